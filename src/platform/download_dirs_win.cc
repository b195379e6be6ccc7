// Download folders named by the Windows shell and by IDM, and the browsers' user-data folders.
#include "engine/settings.h"
#include "platform/platform.h"
#include "platform/platform_detail.h"

namespace tarnix {

std::vector<std::string> browserUserDataDirs() {
  std::string base = envRaw("LOCALAPPDATA");
  if (base.empty()) return {};
  return {base + "\\Google\\Chrome\\User Data", base + "\\Microsoft\\Edge\\User Data",
          base + "\\BraveSoftware\\Brave-Browser\\User Data", base + "\\Chromium\\User Data"};
}

std::vector<std::string> platformExtraDownloadDirs() {
  static constexpr const char* kDownloadsGUID = "{374DE290-123F-4565-9164-39C4925E467B}";
  static constexpr const char* kIDM = "Software\\DownloadManager";
  const std::pair<const char*, const char*> values[] = {
      {"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
       kDownloadsGUID},
      {"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", kDownloadsGUID},
      {kIDM, "LocalPathW"},
      {kIDM, "LocalPath"},
      {kIDM, "DefaultDir"},
  };
  std::vector<std::string> out;
  for (const auto& [key, name] : values) {
    std::string v = platform_detail::readHKCUString(key, name);
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tarnix
