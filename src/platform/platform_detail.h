// Building blocks of the platform implementations, exposed so their tests can drive them with
// a chosen program, program path or environment. Other subsystems use platform.h only.
// All functions are stateless and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tarnix::platform_detail {

// The environment of a detached start: env (a null-terminated "NAME=value" list) without any
// entry whose upper-cased text begins with "TARN_PORT=", then "TARN_PORT=<port>" last.
std::vector<std::string> detachedChildEnv(const char* const* env, int port);

// Every %NAME% reference replaced by the value of getenv(NAME). A reference to a variable that
// is unset or empty stays as written, percent signs included, and scanning goes on after it; a
// "%" that opens no complete reference stays too.
std::string expandPercentVars(std::string_view text,
                              const std::function<std::string(const std::string&)>& getenv);

// setAutostart with the program path that the entry should start.
AutostartRecord setAutostartFor(bool wanted, const std::string& exePath);

// spawnDetachedSelf for any program.
int64_t spawnDetached(const std::string& program, int port);

// A native-messaging manifest file: written through a temporary file and a rename, its folders
// made as needed; `unchanged` when it already holds the text.
Result<SlotChange> writeManifestFile(const std::string& path, const std::string& text);
// `removed`, or `absent` when there was no such file.
Result<SlotChange> removeManifestFile(const std::string& path);

#ifdef _WIN32

// A string value below HKEY_CURRENT_USER, read into 512 UTF-16 units (a longer value reads as
// empty), %NAME% references expanded from the environment, trimmed; empty when unreadable.
std::string readHKCUString(const std::string& keyPath, const std::string& valueName);

#else

// The text of the autostart entry file: a desktop entry whose Exec is exePath in double
// quotes (escaped as desktop entries require), with nothing after the closing quote.
std::string desktopEntryText(const std::string& exePath);

// "file://" plus the absolute path, percent-encoded except for unreserved characters and "/".
std::string fileURI(const std::string& absPath);

// $XDG_CONFIG_HOME when it is absolute, else the home folder's ".config"; no trailing
// separator; empty when neither is known.
std::string xdgConfigHome();

// The download folder that a user-dirs.dirs text names in XDG_DOWNLOAD_DIR (the last
// assignment counts): "$HOME/..." with home put in, or an absolute path. Empty when the entry
// is missing or malformed, when it names the home folder itself (the folder is then switched
// off) or when it starts with "$HOME" and home is empty.
std::string userDirsDownloadDir(std::string_view text, const std::string& home);

#endif

}  // namespace tarnix::platform_detail
