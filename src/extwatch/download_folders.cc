#include "extwatch/download_folders.h"

#include <map>
#include <nlohmann/json.hpp>

#include "engine/settings.h"
#include "extwatch/folder_listing.h"
#include "platform/platform.h"
#include "util/mutex.h"
#include "util/strings.h"
#include "util/sysfile.h"
#include "util/whole_file.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

// The text of a member, "" when it is missing or null; nullopt when it has another type.
std::optional<std::string> stringMember(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return trimSpace(it->get<std::string>());
}

// The default_directory of one section; nullopt on a type mismatch.
std::optional<std::string> sectionDirectory(const json& prefs, const char* section) {
  auto it = prefs.find(section);
  if (it == prefs.end() || it->is_null()) return std::string();
  if (!it->is_object()) return std::nullopt;
  return stringMember(*it, "default_directory");
}

// The file's text; nullopt when it cannot be read, is empty or is too large.
std::optional<std::string> readPreferences(const std::string& path) {
  auto text = readFile(path, {.limit = static_cast<size_t>(kMaxPreferencesBytes)});
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

// The folders each Preferences file named when it was last read, kept while the file's
// identity, size and modification time stay the same: browsers rewrite the whole file on
// every change, and decoding megabytes of settings at every poll would cost more than the
// whole rest of it. Thread-safe: mu guards entries.
class PreferencesCache {
 public:
  std::optional<std::vector<std::string>> dirs(const std::string& path) EXCLUDES(mu) {
    sysStatus st;
    if (!sysStat(path, &st) || !st.isRegular || st.size <= 0 || st.size > kMaxPreferencesBytes)
      return std::nullopt;
    Key key{st.device, st.inode, st.size, st.mtimeNs};
    {
      MutexLock lk(mu);
      auto it = entries.find(path);
      if (it != entries.end() && it->second.key == key) return it->second.dirs;
    }
    std::optional<std::vector<std::string>> dirs;
    if (auto text = readPreferences(path)) dirs = parseBrowserPreferences(*text);
    MutexLock lk(mu);
    if (entries.size() >= kMaxEntries) entries.clear();
    entries[path] = {key, dirs};
    return dirs;
  }

 private:
  struct Key {
    uint64_t dev;
    uint64_t ino;
    int64_t size;
    int64_t mtimeNs;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    std::optional<std::vector<std::string>> dirs;
  };
  static constexpr size_t kMaxEntries = 256;

  Mutex mu;
  std::map<std::string, Entry> entries GUARDED_BY(mu);
};

PreferencesCache& preferencesCache() {
  static auto* cache = new PreferencesCache();
  return *cache;
}

}  // namespace

FolderSources FolderSources::platform() {
  return {tarnix::homeDir, tarnix::browserUserDataDirs, tarnix::platformExtraDownloadDirs};
}

std::optional<std::vector<std::string>> parseBrowserPreferences(std::string_view text) {
  json prefs = json::parse(text, nullptr, false);
  if (prefs.is_discarded()) return std::nullopt;
  if (prefs.is_null()) return std::vector<std::string>();
  if (!prefs.is_object()) return std::nullopt;
  auto download = sectionDirectory(prefs, "download");
  auto saveAs = sectionDirectory(prefs, "savefile");
  if (!download || !saveAs) return std::nullopt;
  std::vector<std::string> out;
  if (!download->empty()) out.push_back(*download);
  if (!saveAs->empty()) out.push_back(*saveAs);
  return out;
}

std::vector<std::string> browserProfileDownloadDirs(const std::string& userDataDir) {
  std::vector<std::string> profiles = {"Default"};
  if (auto entries = listFolder(userDataDir)) {
    for (const auto& e : *entries)
      if (e.isDir && e.name.starts_with("Profile ")) profiles.push_back(e.name);
  }
  std::vector<std::string> out;
  for (const auto& profile : profiles) {
    auto dirs = preferencesCache().dirs(userDataDir + "/" + profile + "/Preferences");
    if (!dirs) continue;
    out.insert(out.end(), dirs->begin(), dirs->end());
  }
  return out;
}

std::vector<std::string> discoverBrowserDownloadDirs(const FolderSources& src) {
  std::vector<std::string> out;
  for (const auto& userData : src.browserUserDataDirs()) {
    auto dirs = browserProfileDownloadDirs(userData);
    out.insert(out.end(), dirs.begin(), dirs.end());
  }
  auto extra = src.extraDownloadDirs();
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<std::string> extWatchAllowedRoots(const PathRules& rules, const FolderSources& src) {
  std::vector<std::string> roots, seen;
  auto add = [&](const std::string& candidate) {
    if (candidate.empty()) return;
    std::string abs = rules.absPath(candidate);
    if (abs.empty()) return;
    std::string resolved = rules.resolvedPath(abs);
    if (resolved.empty()) resolved = abs;
    std::string cmp = rules.normPathCmp(resolved);
    for (const auto& s : seen)
      if (s == cmp) return;
    seen.push_back(cmp);
    roots.push_back(resolved);
  };
  add(rules.downloadRoot());
  if (std::string home = src.homeDir(); !home.empty()) {
    add(home + "/Downloads");
    add(home + "/Desktop");
  }
  for (const auto& dir : discoverBrowserDownloadDirs(src)) add(dir);
  return roots;
}

std::vector<std::string> extWatchScanDirs(const std::vector<std::string>& roots,
                                          const PathRules& rules) {
  std::vector<std::string> dirs, seen;
  auto offer = [&](const std::string& dir) {
    if (!isFolder(dir)) return;
    std::string cmp = rules.normPathCmp(dir);
    for (const auto& s : seen)
      if (s == cmp) return;
    seen.push_back(cmp);
    dirs.push_back(dir);
  };
  for (const auto& root : roots) {
    offer(root);
    for (const char* category : kCategoryFolders) offer(root + "/" + category);
  }
  return dirs;
}

}  // namespace tarnix
