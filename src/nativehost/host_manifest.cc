#include "nativehost/host_manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/endpoints.h"
#include "platform/platform.h"
#include "util/strings.h"
#include "util/sysfile.h"
#include "util/whole_file.h"

namespace tarnix {
namespace {

// Browser folders under the config home, each with its display name.
constexpr std::pair<const char*, const char*> kBrowsers[] = {
    {"Chrome", "google-chrome"},
    {"Chromium", "chromium"},
    {"Edge", "microsoft-edge"},
    {"Brave", "BraveSoftware/Brave-Browser"},
};

int mkdirs(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (sysMakeDir(part) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Through a temporary file and a rename: a browser never reads half a manifest. Nothing is
// flushed: a manifest lost to a power cut is written again by the next install.
int writeManifest(const std::string& path, const std::string& text) {
  auto w = writeFileAtomic(
      path, text, {.durability = Durability::kNone, .temp = TempFile::kTruncate, .mode = 0666});
  return w ? 0 : (w.error().sys ? w.error().sys : EIO);
}

std::string dirOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

}  // namespace

std::string extensionIdOf(std::string_view arg) {
  std::string_view s = trimView(arg);
  if (s.starts_with("chrome-extension://")) {
    s.remove_prefix(std::strlen("chrome-extension://"));
    if (s.ends_with("/")) s.remove_suffix(1);
  }
  if (s.size() != 32) return {};
  for (char c : s)
    if (c < 'a' || c > 'p') return {};
  return std::string(s);
}

std::string hostManifestText(const std::string& program, const std::vector<std::string>& ids) {
  nlohmann::ordered_json m;
  m["name"] = std::string(endpoints::kNativeHostName);
  m["description"] = "Kovalo 下载引擎";
  m["path"] = program;
  m["type"] = "stdio";
  nlohmann::ordered_json origins = nlohmann::ordered_json::array();
  for (const std::string& id : ids) origins.push_back("chrome-extension://" + id + "/");
  m["allowed_origins"] = origins;
  return m.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::vector<std::string> hostManifestPaths(const std::string& configHome) {
  std::vector<std::string> out;
  for (const auto& [name, dir] : kBrowsers)
    out.push_back(configHome + "/" + dir + "/NativeMessagingHosts/" +
                  std::string(endpoints::kNativeHostName) + ".json");
  return out;
}

std::string userConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config";
  return {};
}

hostReport installHostManifests(const std::string& configHome, const std::string& program,
                                const std::vector<std::string>& ids) {
  hostReport r;
  const std::string text = hostManifestText(program, ids);
  std::vector<std::string> paths = hostManifestPaths(configHome);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    const char* browser = kBrowsers[i].first;
    auto read = readFile(path, {});
    std::optional<std::string> old;
    if (read) old = std::move(*read);
    if (old && *old == text) {
      r.lines.push_back(strf("%s: unchanged %s", browser, path.c_str()));
      continue;
    }
    int err = mkdirs(dirOf(path));
    if (err == 0) err = writeManifest(path, text);
    if (err != 0) {
      r.ok = false;
      r.lines.push_back(
          strf("%s: failed to write %s: %s", browser, path.c_str(), std::strerror(err)));
      continue;
    }
    r.lines.push_back(strf("%s: %s %s", browser, old ? "updated" : "installed", path.c_str()));
  }
  return r;
}

hostReport uninstallHostManifests(const std::string& configHome) {
  hostReport r;
  std::vector<std::string> paths = hostManifestPaths(configHome);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    const char* browser = kBrowsers[i].first;
    if (sysRemove(path) == 0) {
      r.lines.push_back(strf("%s: removed %s", browser, path.c_str()));
    } else if (errno == ENOENT || errno == ENOTDIR) {
      r.lines.push_back(strf("%s: not installed %s", browser, path.c_str()));
    } else {
      r.ok = false;
      r.lines.push_back(
          strf("%s: failed to remove %s: %s", browser, path.c_str(), std::strerror(errno)));
    }
  }
  return r;
}

namespace {

int report(const hostReport& r) {
  for (const std::string& line : r.lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return r.ok ? 0 : 1;
}

}  // namespace

int runInstallNativeHost(const std::vector<std::string>& args) {
  std::vector<std::string> ids;
  for (const std::string& a : args) {
    std::string id = extensionIdOf(a);
    if (id.empty()) {
      std::fprintf(stderr, "not an extension id (32 letters a-p): %s\n", a.c_str());
      return 2;
    }
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  if (ids.empty()) {
    std::fprintf(stderr, "usage: --install-native-host EXTENSION_ID...\n");
    return 2;
  }
  std::string home = userConfigHome();
  std::string program = selfExePath();
  if (home.empty() || program.empty() || program[0] != '/') {
    std::fprintf(stderr, "cannot find the config folder or this program's path\n");
    return 1;
  }
  return report(installHostManifests(home, program, ids));
}

int runUninstallNativeHost() {
  std::string home = userConfigHome();
  if (home.empty()) {
    std::fprintf(stderr, "cannot find the config folder\n");
    return 1;
  }
  return report(uninstallHostManifests(home));
}

}  // namespace tarnix
