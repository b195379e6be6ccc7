// The API's JSON of a download task: the 25 members of a snapshot that GET /downloads, /events
// and the task member of replies carry. One list of members serves both forms, the library
// object and the compact text written straight into a reply. Pure functions; any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "download/task_snapshot.h"

namespace tarnix {

[[nodiscard]] nlohmann::ordered_json taskJSON(const TaskSnapshot& s);
// Appends taskJSON(s) as compact text (invalid UTF-8 replaced), the same bytes as its dump,
// without building the object: a list of ten thousand tasks is written directly.
void appendTaskJSON(std::string& out, const TaskSnapshot& s);

}  // namespace tarnix
