// Files of other programs that name download folders: a browser profile's Preferences, the
// desktop's user-dirs.dirs, and %NAME% references in registry-style values. Any text gives an
// answer or none; a folder from user-dirs is absolute or empty.
#include <cstdint>
#include <string>

#include "extwatch/download_folders.h"
#include "fuzz_support.h"
#include "platform/platform_detail.h"

using tarnix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), data ? size : 0);
  if (auto dirs = tarnix::parseBrowserPreferences(text)) {
    for (const auto& d : *dirs) check(!d.empty(), "no empty folder from Preferences");
  }
  std::string dl = tarnix::platform_detail::userDirsDownloadDir(text, "/home/u");
  check(dl.empty() || dl[0] == '/', "a download folder from user-dirs is absolute");
  std::string expanded = tarnix::platform_detail::expandPercentVars(
      text, [](const std::string& name) { return name == "APPDATA" ? std::string("/a") : ""; });
  check(expanded.size() <= text.size() * 2 + 2, "expansion grows only by known values");
  return 0;
}
