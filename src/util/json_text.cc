#include "util/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace tarnix::jsonText {

void appendStr(std::string& out, std::string_view s) {
  // Plain ASCII is copied; anything else (escapes, UTF-8, invalid bytes) goes through the
  // library itself.
  bool plain = std::all_of(s.begin(), s.end(),
                           [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += nlohmann::ordered_json(std::string(s))
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void appendNum(std::string& out, double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view t(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
  // Fixed notation as the library writes it ("100.0"); anything else is left to the library.
  if (t.empty() || t.find_first_of("eEn") != std::string_view::npos || !std::isfinite(v)) {
    out += nlohmann::ordered_json(v).dump();
    return;
  }
  out += t;
  if (t.find('.') == std::string_view::npos) out += ".0";
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

}  // namespace tarnix::jsonText
