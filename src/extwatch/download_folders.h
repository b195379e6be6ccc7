// Where downloads of other programs may land: the download-folder roots (the engine's download
// root, the home folder's Downloads and Desktop, the folders named in Chromium-family browser
// profiles and by the platform) and the scan folders below them (the roots and their category
// subfolders that exist). Every call looks again: a Preferences file is decoded anew whenever
// its identity, size or modification time changed, the platform's settings are read anew.
// Stateless free functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extwatch/path_rules.h"

namespace tarnix {

// Where the folder candidates come from; the defaults ask the platform layer.
struct FolderSources {
  std::function<std::string()> homeDir;
  std::function<std::vector<std::string>()> browserUserDataDirs;
  std::function<std::vector<std::string>()> extraDownloadDirs;

  static FolderSources platform();
};

// Largest Preferences file that is read.
inline constexpr int64_t kMaxPreferencesBytes = 8 * 1024 * 1024;

// The download directory, then the save-as directory, of a profile's Preferences text, each
// trimmed and only when not empty; nullopt when the text is not a preferences record (invalid
// JSON, or a member of the wrong type).
std::optional<std::vector<std::string>> parseBrowserPreferences(std::string_view text);

// The folders that the profiles of one browser user-data folder name: "Default", then every
// subfolder named "Profile ..." in listing order.
std::vector<std::string> browserProfileDownloadDirs(const std::string& userDataDir);

// The browser folders followed by the platform's folders, repeats included.
std::vector<std::string> discoverBrowserDownloadDirs(const FolderSources& src);

// The download-folder roots: absolute, links resolved where possible, no two with the same
// comparison form, in the order met. Whether they exist is not tested.
std::vector<std::string> extWatchAllowedRoots(const PathRules& rules, const FolderSources& src);

// Category subfolders looked at below every root, in this order.
inline constexpr const char* kCategoryFolders[] = {"Compressed", "Video", "Programs",
                                                   "Documents",  "Music", "General"};

// The existing scan folders: each root, then its category subfolders, no repeats.
std::vector<std::string> extWatchScanDirs(const std::vector<std::string>& roots,
                                          const PathRules& rules);

}  // namespace tarnix
