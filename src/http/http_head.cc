#include "http/http_head.h"

#include "util/strings.h"

namespace tarnix {

HeadLine parseHeadLine(std::string_view line) {
  HeadLine out;
  if (line.starts_with("HTTP/")) {
    out.kind = HeadLine::kStatus;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return out;
    std::string_view code = line.substr(sp + 1);
    bool digits = code.size() >= 3 && code[0] >= '1' && code[0] <= '9';
    for (size_t i = 0; digits && i < 3; ++i) digits = code[i] >= '0' && code[i] <= '9';
    // The code ends where the reason (or the line) begins: "2000" is no status.
    if (digits && code.size() > 3 && code[3] != ' ' && code[3] != '\r' && code[3] != '\n')
      digits = false;
    if (digits) out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    return out;
  }
  std::string_view t = trimView(line);
  if (t.empty()) {
    out.kind = HeadLine::kEnd;
    return out;
  }
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return out;
  out.kind = HeadLine::kField;
  out.name = std::string(trimView(t.substr(0, colon)));
  out.value = std::string(trimView(t.substr(colon + 1)));
  return out;
}

std::string headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equalsFold(h.first, name)) return h.second;
  return {};
}

int64_t declaredLength(const HeaderList& headers) {
  if (toLowerASCII(headerValue(headers, "Transfer-Encoding")).find("chunked") != std::string::npos)
    return -1;
  std::string cl = headerValue(headers, "Content-Length");
  int64_t v = 0;
  if (!cl.empty() && parseInt64(trimView(cl), &v) && v >= 0) return v;
  return -1;
}

}  // namespace tarnix
