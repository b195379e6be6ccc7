// The API's JSON of a watch of another program's download: the twelve members of its snapshot
// that GET /ext/watches and the watch member of replies carry. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "extwatch/watch_task.h"

namespace tarnix {

[[nodiscard]] nlohmann::ordered_json watchJSON(const extWatchSnapshot& s);

}  // namespace tarnix
