// Where a task's messages go: the probes and runs hand each line to the sink its caller gave.
#pragma once

#include <functional>
#include <string>

namespace tarnix {

// Receives one line of a task's messages; callers prefix and log it.
using MessageSink = std::function<void(const std::string&)>;

}  // namespace tarnix
