// The request headers that make a request look like the browser's own fetch of a download:
// the browser's User-Agent and, where the site's pages would send one, the home page as the
// Referer. Every request to a file or object-store host starts from these. Pure; any thread.
#pragma once

#include "http/http_head.h"

namespace tarnix {

enum class Referer { kNone, kHomePage };

// User-Agent, then (with kHomePage) Referer.
[[nodiscard]] HeaderList browserHeaders(Referer referer);

}  // namespace tarnix
