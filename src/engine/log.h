// The one log writer of the process: "component.log" in the component data directory, one line
// per call as "YYYY-MM-DD HH:MM:SS text", rotated once past 2 MiB. Never writes to stdout or
// stderr. Thread-safe: one process-wide mutex serialises rotation, opening and writing.
#pragma once

#include <string>
#include <string_view>

namespace tarnix {

// Decides the log path (creating the data directory); called once at start.
void initLog();
// The current log path; empty when there is no log.
std::string logPath();
// Appends one line. Every failure is ignored.
void logMsg(std::string_view text);

}  // namespace tarnix
