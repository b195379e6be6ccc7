#include "util/url.h"

#include <curl/curl.h>

#include <memory>

#include "util/strings.h"

namespace tarnix {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string part(CURLU* u, CURLUPart what) {
  char* v = nullptr;
  if (curl_url_get(u, what, &v, 0) != CURLUE_OK || !v) return {};
  std::string s(v);
  curl_free(v);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<ParsedURL> parseURL(const std::string& link) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, link.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  ParsedURL p;
  p.scheme = toLowerASCII(part(u.get(), CURLUPART_SCHEME));
  p.host = part(u.get(), CURLUPART_HOST);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
    p.host = p.host.substr(1, p.host.size() - 2);
  p.port = part(u.get(), CURLUPART_PORT);
  p.path = part(u.get(), CURLUPART_PATH);
  p.query = part(u.get(), CURLUPART_QUERY);
  p.fragment = part(u.get(), CURLUPART_FRAGMENT);
  return p;
}

std::string percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace tarnix
