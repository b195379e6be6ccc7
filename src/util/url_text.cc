#include "util/url_text.h"

#include <charconv>

namespace tarnix {

std::optional<std::string> unescapeStrict(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      unsigned v = 0;
      const char* hex = s.data() + i + 1;
      if (std::from_chars(hex, hex + 2, v, 16).ptr != hex + 2) return std::nullopt;
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(plusAsSpace && c == '+' ? ' ' : c);
    }
  }
  return out;
}

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view key) {
  size_t start = 0;
  while (start <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    auto k = unescapeStrict(rawKey, true);
    if (!k || *k != key) continue;
    auto v = unescapeStrict(rawValue, true);
    if (!v) continue;
    return v;
  }
  return std::nullopt;
}

}  // namespace tarnix
