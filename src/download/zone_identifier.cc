#include "download/zone_identifier.h"

#include "util/strings.h"
#include "util/url.h"

namespace tarnix {

std::string zoneIdentifierText(std::string_view link) {
  if (link.empty()) return {};
  auto u = parseURL(std::string(link));
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return {};
  std::string host = toLowerASCII(u->host);
  // Only the characters of names and address literals: nothing may end the line early.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '@' || c == '?' ||
        c == '#')
      return {};
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string origin = u->scheme + "://" + host;
  bool ownPort = u->port.empty() || (u->scheme == "http" && u->port == "80") ||
                 (u->scheme == "https" && u->port == "443");
  if (!ownPort) origin += ":" + u->port;
  return "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=" + origin + "/\r\n";
}

}  // namespace tarnix
