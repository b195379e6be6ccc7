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

}  // namespace tarnix
