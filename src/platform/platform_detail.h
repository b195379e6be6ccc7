// Building blocks of the platform implementations, exposed so their tests can drive them with
// a chosen program, program path or environment. Other subsystems use platform.h only.
// All functions are stateless and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarnix::platform_detail {

// The environment of a detached start: env (a null-terminated "NAME=value" list) without any
// entry whose upper-cased text begins with "TARN_PORT=", then "TARN_PORT=<port>" last.
std::vector<std::string> detachedChildEnv(const char* const* env, int port);

#ifndef _WIN32

// setAutostart with the program path that the entry should start.
AutostartRecord setAutostartFor(bool wanted, const std::string& exePath);

// The text of the autostart entry file: a desktop entry whose Exec is exePath in double
// quotes (escaped as desktop entries require), with nothing after the closing quote.
std::string desktopEntryText(const std::string& exePath);

// spawnDetachedSelf for any program.
int64_t spawnDetached(const std::string& program, int port);

// "file://" plus the absolute path, percent-encoded except for unreserved characters and "/".
std::string fileURI(const std::string& absPath);

#endif

}  // namespace tarnix::platform_detail
