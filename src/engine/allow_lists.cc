#include "engine/allow_lists.h"

#include <array>
#include <regex>
#include <set>

#include "engine/endpoints.h"
#include "engine/settings.h"
#include "util/strings.h"

namespace tarnix {
namespace {

std::set<std::string, std::less<>>& extraOrigins() {
  static auto* s = new std::set<std::string, std::less<>>();
  return *s;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsFold(s.substr(0, prefix.size()), prefix);
}

bool hostUnder(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

constexpr std::array<std::string_view, 25> kBlockedExts = {
    ".exe", ".msi", ".bat",     ".cmd", ".ps1", ".vbs", ".vbe", ".js",  ".jse",
    ".wsf", ".wsh", ".hta",     ".scr", ".com", ".pif", ".reg", ".lnk", ".cpl",
    ".inf", ".app", ".command", ".sh",  ".dmg", ".pkg", ".scpt"};

const std::regex& serviceHostPattern() {
  static const std::regex* re = [] {
    std::string alt;
    for (auto d : endpoints::kServiceDomains) {
      if (!alt.empty()) alt += "|";
      for (char c : d) {
        if (c == '.') alt += "\\";
        alt += c;
      }
    }
    return new std::regex("\\b[a-z0-9-]+\\.(?:" + alt + ")\\b",
                          std::regex::ECMAScript | std::regex::icase);
  }();
  return *re;
}

}  // namespace

void initAllowLists() {
  auto& set = extraOrigins();
  set.clear();
  for (const auto& piece : splitOn(envRaw("TARN_EXTRA_ORIGINS"), ',')) {
    std::string o = toLowerASCII(trimView(piece));
    if (!o.empty()) set.insert(std::move(o));
  }
  serviceHostPattern();  // built here so that no request pays for it
}

bool isBuiltinSiteOrigin(std::string_view origin) {
  for (auto o : endpoints::kSiteOrigins)
    if (o == origin) return true;
  return false;
}

bool isExtraOrigin(std::string_view origin) { return extraOrigins().contains(origin); }

bool matchesExtensionOrigin(std::string_view origin) {
  for (std::string_view scheme : {"chrome-extension://", "moz-extension://"}) {
    if (!hasPrefixFold(origin, scheme)) continue;
    std::string_view id = origin.substr(scheme.size());
    return !id.empty() && id.find('/') == std::string_view::npos;
  }
  return false;
}

bool matchesLocalPageOrigin(std::string_view origin) {
  for (std::string_view base : {"http://127.0.0.1", "http://localhost"}) {
    if (!hasPrefixFold(origin, base)) continue;
    std::string_view rest = origin.substr(base.size());
    if (rest.empty()) return true;
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return false;
    return true;
  }
  return false;
}

bool downloadHostAllowed(std::string_view rawHost) {
  std::string host = toLowerASCII(rawHost);
  for (auto d : endpoints::kServiceDomains)
    if (hostUnder(host, d)) return true;
  if (hostUnder(host, endpoints::kR2EndpointDomain)) return true;
  return host == endpoints::kR2CustomDomain;
}

bool hasDriveLetter(std::string_view s) {
  return s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) &&
         s[1] == ':';
}

std::string replaceDriveLetter(std::string_view s, std::string_view repl) {
  if (!hasDriveLetter(s)) return std::string(s);
  return std::string(repl) + std::string(s.substr(2));
}

bool isBlockedExt(std::string_view ext) {
  for (auto e : kBlockedExts)
    if (e == ext) return true;
  return false;
}

std::string redactLinks(std::string_view text, std::string_view repl) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t schemeLen = 0;
    std::string_view rest = text.substr(i);
    if (hasPrefixFold(rest, "http://")) schemeLen = 7;
    if (hasPrefixFold(rest, "https://")) schemeLen = 8;
    if (schemeLen) {
      size_t end = i + schemeLen;
      while (end < text.size()) {
        char c = text[end];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '"' || c == '\'' ||
            c == '<' || c == '>')
          break;
        ++end;
      }
      if (end > i + schemeLen) {
        out += repl;
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string redactServiceHosts(std::string_view text, std::string_view repl) {
  return std::regex_replace(std::string(text), serviceHostPattern(), std::string(repl));
}

}  // namespace tarnix
