#include "download/sizing_policy.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "download/dest_name.h"
#include "engine/settings.h"
#include "routing/r2_hosts.h"
#include "util/strings.h"
#include "util/url.h"
#include "util/url_text.h"
#include "util/utf8_text.h"

namespace tarnix {
namespace {

constexpr int64_t kMinSeg = 256 * kKiB;
constexpr const char* kDefaultFileName = "download.bin";

int capConns(int64_t n) {
  int64_t cap = settings::maxConns();
  if (n > cap) n = cap;
  if (n < 1) n = 1;
  return static_cast<int>(std::min<int64_t>(n, std::numeric_limits<int>::max()));
}

int64_t explicitSegBytes() {
  int64_t mb = envInt("TARN_DL_SEG_MB", 2);
  if (mb < 1) mb = 1;
  // An absurd setting must not overflow the byte count.
  constexpr int64_t kMaxMB = std::numeric_limits<int64_t>::max() / kMiB;
  if (mb > kMaxMB) mb = kMaxMB;
  return mb * kMiB;
}

bool isUnsafeRune(char32_t r) {
  switch (r) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return r <= 31;
  }
}

std::string_view trimSpacesDots(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '.')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '.')) --e;
  return s.substr(b, e - b);
}

bool isReservedDeviceName(std::string_view name) {
  std::string stem = toUpperASCII(name.substr(0, name.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

int pickConns(int64_t size, int requested) {
  if (requested >= 1) return capConns(requested);
  int64_t env = settings::dlConns();
  if (env >= 1) return capConns(env);
  if (size <= 0 || size < 16 * kMiB) return capConns(16);
  if (size < 256 * kMiB) return capConns(32);
  return capConns(64);
}

int64_t pickSeg(int64_t size, int conns) {
  int64_t seg;
  if (hasExplicitSegMB()) {
    seg = explicitSegBytes();
  } else if (size <= 0 || size < 16 * kMiB) {
    seg = 512 * kKiB;
  } else if (size < 128 * kMiB) {
    seg = kMiB;
  } else {
    seg = 2 * kMiB;
  }
  if (size > 0 && conns > 1) {
    int64_t count = size / seg + (size % seg != 0 ? 1 : 0);
    if (count < conns) {
      int64_t per = size / conns;
      if (per > 0 && per < seg) seg = per;
    }
  }
  return seg < kMinSeg ? kMinSeg : seg;
}

int pickConnsForURL(std::string_view link, int64_t size, int requested) {
  if (!isR2Host(link)) return pickConns(size, requested);
  int n;
  if (size <= 0 || size < 16 * kMiB) {
    n = 8;
  } else if (size < 64 * kMiB) {
    n = 16;
  } else if (size < 256 * kMiB) {
    n = 24;
  } else {
    n = 32;
  }
  return capConns(n);
}

int64_t pickSegForURL(std::string_view link, int64_t size, int conns) {
  if (!isR2Host(link) || hasExplicitSegMB()) return pickSeg(size, conns);
  int64_t base;
  if (size <= 0 || size < 32 * kMiB) {
    base = 2 * kMiB;
  } else if (size < 256 * kMiB) {
    base = 4 * kMiB;
  } else {
    base = 8 * kMiB;
  }
  int64_t seg = (size >= kMinSeg && size < base) ? size : base;
  return seg < kMinSeg ? kMinSeg : seg;
}

bool hasExplicitSegMB() { return !envTrimmed("TARN_DL_SEG_MB").empty(); }

double hedgeAfterSec() {
  constexpr double kDefault = 3.5;
  std::string v = envTrimmed("TARN_HEDGE_AFTER");
  std::string_view s = v;
  if (s.starts_with('+')) s.remove_prefix(1);
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return kDefault;
  return d > 0 ? d : kDefault;  // NaN fails the test too
}

std::string safeName(std::string_view name, std::string_view fallback) {
  std::string_view in = trimView(name);
  std::string cleaned;
  cleaned.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    char32_t r = nextRune(in, i);
    appendRune(cleaned, isUnsafeRune(r) ? U'_' : r);
  }
  std::string out(trimSpacesDots(cleaned));
  // Cut at 160 characters, not bytes, so a multi-byte character is never split.
  size_t pos = 0, count = 0;
  while (pos < out.size() && count < 160) {
    nextRune(out, pos);
    ++count;
  }
  if (pos < out.size()) out = std::string(trimSpacesDots(std::string_view(out).substr(0, pos)));
  // The name, numbered when taken, and every file kept beside it must fit the file system.
  out = fitName(out, kMaxDownloadNameUnits);
  if (out.empty()) return std::string(fallback);
  if (isReservedDeviceName(out)) return "m" + out;
  return out;
}

std::string filenameFromURL(std::string_view link) {
  auto u = parseURL(std::string(link));
  if (!u) return kDefaultFileName;
  for (const char* key : {"dlname", "filename", "attname"}) {
    auto value = firstQueryValue(u->query, key);
    if (!value) continue;
    std::string trimmed = trimSpace(*value);
    if (trimmed.empty()) continue;
    // Some links carry the name encoded twice; one more decoding yields the real name.
    auto decoded = unescapeStrict(trimmed, true);
    std::string name = decoded && !decoded->empty() ? *decoded : trimmed;
    for (char& c : name)
      if (c == '\\') c = '/';
    if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    return safeName(name, kDefaultFileName);
  }
  std::string_view path = u->path;
  std::string_view last =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (last.empty() || last == ".") return kDefaultFileName;
  auto decoded = unescapeStrict(last, false);
  std::string name = decoded && !decoded->empty() ? *decoded : std::string(last);
  return safeName(name, kDefaultFileName);
}

}  // namespace tarnix
