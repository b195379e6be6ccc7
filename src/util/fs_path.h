// std::filesystem paths from and to UTF-8 text: the path's own narrow form is the system code
// page on Windows, so every conversion goes through char8_t.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnix {

inline std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string fsText(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace tarnix
