#include "routing/r2_hosts.h"

#include "engine/endpoints.h"
#include "engine/settings.h"
#include "util/strings.h"
#include "util/url.h"

namespace tarnix {

bool isLocalTestHost(std::string_view host) {
  std::string h = toLowerASCII(trimView(host));
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

bool isR2EdgeHostname(std::string_view host) {
  std::string h = toLowerASCII(trimView(host));
  if (h.empty()) return false;
  if (h == endpoints::kR2CustomDomain || h == endpoints::kR2EndpointDomain) return true;
  std::string suffix = "." + std::string(endpoints::kR2EndpointDomain);
  if (h.size() > suffix.size() && h.ends_with(suffix)) return true;
  return settings::allowLocalTest() && isLocalTestHost(h);
}

bool isR2Host(std::string_view link) {
  auto u = parseURL(trimSpace(link));
  if (!u || u->host.empty()) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  return isR2EdgeHostname(u->host);
}

std::string r2EdgeHostOf(std::string_view link) {
  auto u = parseURL(trimSpace(link));
  if (!u) return {};
  return toLowerASCII(u->host);
}

}  // namespace tarnix
