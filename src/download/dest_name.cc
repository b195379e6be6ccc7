#include "download/dest_name.h"

namespace tarnix {
namespace {

#ifdef _WIN32
constexpr bool kUnitsAreUTF16 = true;
#else
constexpr bool kUnitsAreUTF16 = false;
#endif

// Extensions longer than this are part of the name, not worth keeping whole.
constexpr size_t kMaxKeptExtBytes = 32;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Units of one UTF-8 sequence starting with lead byte c.
size_t unitsOfLead(unsigned char c) {
  if (!kUnitsAreUTF16) return 1;
  return c >= 0xF0 ? 2 : 1;  // four-byte sequences are surrogate pairs
}

// The longest prefix of s within maxUnits that ends on a character boundary.
std::string_view prefixWithin(std::string_view s, size_t maxUnits) {
  size_t units = 0, end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    while (i + len < s.size() && isContinuation(static_cast<unsigned char>(s[i + len]))) ++len;
    size_t u = kUnitsAreUTF16 ? unitsOfLead(static_cast<unsigned char>(s[i])) : len;
    if (units + u > maxUnits) break;
    units += u;
    i += len;
    end = i;
  }
  return s.substr(0, end);
}

std::string_view trimEndBlanksDots(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.remove_suffix(1);
  return s;
}

}  // namespace

size_t nameUnits(std::string_view name) {
  if (!kUnitsAreUTF16) return name.size();
  size_t units = 0;
  for (unsigned char c : name)
    if (!isContinuation(c)) units += unitsOfLead(c);
  return units;
}

std::string fitName(std::string_view name, size_t maxUnits) {
  if (nameUnits(name) <= maxUnits) return std::string(name);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxKeptExtBytes &&
      nameUnits(name.substr(dot)) < maxUnits) {
    std::string_view ext = name.substr(dot);
    std::string_view stem =
        trimEndBlanksDots(prefixWithin(name.substr(0, dot), maxUnits - nameUnits(ext)));
    if (!stem.empty()) return std::string(stem) + std::string(ext);
  }
  return std::string(trimEndBlanksDots(prefixWithin(name, maxUnits)));
}

std::string numberedName(const std::string& path, long long n) {
  size_t elem = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  bool hasExt = dot != std::string::npos && (elem == std::string::npos || dot > elem);
  std::string stem = hasExt ? path.substr(0, dot) : path;
  std::string ext = hasExt ? path.substr(dot) : std::string();
  return stem + " (" + std::to_string(n) + ")" + ext;
}

}  // namespace tarnix
