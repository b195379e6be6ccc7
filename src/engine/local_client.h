// One-shot HTTP requests to another engine on this machine (health probe, shutdown request).
// Each call uses its own connection (no reuse) and never a proxy. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tarnix {

struct LocalReply {
  long status = 0;
  std::string body;  // at most the requested number of bytes
  bool truncated = false;
};

struct LocalRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{1000};
  size_t maxBody = 1 << 20;
};

// Fails when the request cannot complete (refused, timed out, reset, ...).
[[nodiscard]] Result<LocalReply> localRequest(const LocalRequest& req);

}  // namespace tarnix
