// Download folders as the XDG desktop names them: browser profiles below the configuration
// folder, and the user's download folder from user-dirs.dirs.
#include <fstream>
#include <optional>

#include "engine/settings.h"
#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "util/strings.h"

namespace tarnix {
namespace {

// user-dirs.dirs is a few lines; anything larger is not one.
constexpr std::streamsize kMaxUserDirsBytes = 64 * 1024;

std::string withoutTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The quoted value after `key=` on one line, escapes undone; nullopt when the line is not an
// assignment of key or is malformed.
std::optional<std::string> quotedAssignment(std::string_view line, std::string_view key) {
  line = trimView(line);
  if (!line.starts_with(key)) return std::nullopt;
  line = trimView(line.substr(key.size()));
  if (!line.starts_with('=')) return std::nullopt;
  line = trimView(line.substr(1));
  if (!line.starts_with('"')) return std::nullopt;
  std::string value;
  for (size_t i = 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return value;
    if (c == '\\' && i + 1 < line.size()) c = line[++i];
    value += c;
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

namespace platform_detail {

std::string xdgConfigHome() {
  std::string base = envRaw("XDG_CONFIG_HOME");
  // A relative value is invalid under the XDG rules and is ignored.
  if (base.empty() || base.front() != '/') {
    std::string home = homeDir();
    if (home.empty()) return {};
    base = home + "/.config";
  }
  return withoutTrailingSlashes(base);
}

std::string userDirsDownloadDir(std::string_view text, const std::string& home) {
  std::string found;
  for (const auto& line : splitOn(text, '\n')) {
    auto value = quotedAssignment(line, "XDG_DOWNLOAD_DIR");
    if (!value) continue;
    std::string dir;
    if (value->starts_with("$HOME") && (value->size() == 5 || (*value)[5] == '/')) {
      if (home.empty()) {
        found.clear();
        continue;
      }
      dir = home + value->substr(5);
    } else if (value->starts_with('/')) {
      dir = *value;
    } else {
      continue;
    }
    dir = withoutTrailingSlashes(dir);
    // "$HOME/" is how the desktop says the folder is switched off.
    found = dir == withoutTrailingSlashes(home) ? std::string() : dir;
  }
  return found;
}

}  // namespace platform_detail

std::vector<std::string> browserUserDataDirs() {
  std::string base = platform_detail::xdgConfigHome();
  if (base.empty()) return {};
  return {base + "/google-chrome", base + "/microsoft-edge", base + "/BraveSoftware/Brave-Browser",
          base + "/chromium"};
}

std::vector<std::string> platformExtraDownloadDirs() {
  std::string base = platform_detail::xdgConfigHome();
  if (base.empty()) return {};
  std::ifstream in(base + "/user-dirs.dirs", std::ios::binary);
  if (!in) return {};
  std::string text(kMaxUserDirsBytes, '\0');
  in.read(text.data(), kMaxUserDirsBytes);
  text.resize(static_cast<size_t>(in.gcount()));
  std::string dir = platform_detail::userDirsDownloadDir(text, homeDir());
  if (dir.empty()) return {};
  return {dir};
}

}  // namespace tarnix
