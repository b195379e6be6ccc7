#include "api/path_policy.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <vector>

#include "download/sizing_policy.h"
#include "engine/allow_lists.h"
#include "engine/settings.h"
#include "util/strings.h"
#include "util/sysfile.h"
#include "util/url.h"

namespace tarnix {
namespace {

#ifdef _WIN32
constexpr bool kFoldCase = true;
#else
// Linux paths differ by letter case: folding would let "downloads" pass for "Downloads".
constexpr bool kFoldCase = false;
#endif

// Number of code points in valid UTF-8 (stray bytes count one each).
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string firstCodePoints(std::string_view s, size_t count) {
  size_t n = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == count) break;
      ++n;
    }
  }
  return std::string(s.substr(0, i));
}

std::string trimBlanksAndDots(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}

}  // namespace

bool urlAllowed(std::string_view link) {
  auto u = parseURL(std::string(link));
  if (!u) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  std::string host = toLowerASCII(trimView(u->host));
  if (host.empty()) return false;
  if (downloadHostAllowed(host)) return true;
  return settings::allowLocalTest() &&
         (host == "127.0.0.1" || host == "localhost" || host == "::1");
}

std::string cleanPath(std::string_view raw) {
  if (raw.empty()) return ".";
  std::string whole = sysForwardSlashes(std::string(raw));
  size_t rootLen = sysRootLength(whole);
  std::string root = whole.substr(0, rootLen);
  if (rootLen == 3) root[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  std::string_view p = std::string_view(whole).substr(rootLen);
  bool rooted = rootLen > 0;
  std::vector<std::string> parts;
  for (const auto& piece : splitOn(p, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back("..");
      continue;
    }
    parts.push_back(piece);
  }
  std::string out = root;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

std::string normPathCmp(std::string_view p) {
  std::string c = cleanPath(p);
  return kFoldCase ? toLowerASCII(c) : c;
}

bool withinRoot(std::string_view root, std::string_view path) {
  std::string r = normPathCmp(root), q = normPathCmp(path);
  if (r == q) return true;
  if (!r.ends_with('/')) r += '/';
  return q.starts_with(r);
}

Result<std::string> cleanSubdir(std::string_view requested) {
  std::string s = trimSpace(requested);
  if (s.empty()) return std::string();
  for (char& c : s)
    if (c == '\\') c = '/';
  s = replaceDriveLetter(s, "");
  size_t lead = s.find_first_not_of('/');
  s = lead == std::string::npos ? std::string() : s.substr(lead);
  std::vector<std::string> kept;
  for (const auto& raw : splitOn(s, '/')) {
    std::string piece = trimSpace(raw);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return fail("bad_subdir");
    for (char& c : piece) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' ||
          c == '*')
        c = '_';
    }
    piece = trimBlanksAndDots(piece);
    if (piece.empty()) continue;
    if (codePoints(piece) > 60) {
      piece = trimBlanksAndDots(firstCodePoints(piece, 60));
      if (piece.empty()) continue;
    }
    kept.push_back(piece);
    if (kept.size() == 4) break;
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
  return out;
}

std::string cleanFileName(std::string_view requested, std::string_view link) {
  std::string name = trimSpace(requested);
  for (char& c : name)
    if (c == '\\') c = '/';
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  name = trimSpace(name);
  std::string safe = safeName(name, "");
  if (!safe.empty()) return safe;
  return safeName(filenameFromURL(link), "download.bin");
}

std::string absPath(std::string_view p) {
  std::string s(p);
  if (s.empty()) return {};
  if (!sysIsAbsolute(s)) {
    std::string cwd = sysCurrentDir();
    if (cwd.empty()) return {};
    s = cwd + "/" + s;
  }
  return cleanPath(s);
}

std::string resolvedPath(std::string_view p) {
  std::string abs = absPath(p);
  if (abs.empty()) return {};
  std::string real = sysRealPath(abs);
  return real.empty() ? real : cleanPath(real);
}

std::string resolveExistingPrefix(std::string_view p) {
  std::string abs = absPath(p);
  if (abs.empty()) return {};
  std::string head = abs, tail;
  for (;;) {
    std::string resolved = resolvedPath(head);
    if (!resolved.empty()) {
      if (tail.empty()) return resolved;
      return resolved.ends_with('/') ? resolved + tail : resolved + "/" + tail;
    }
    size_t rootLen = sysRootLength(head);
    auto slash = head.rfind('/');
    if (slash == std::string::npos || head.size() <= rootLen) return abs;
    tail = head.substr(slash + 1) + (tail.empty() ? "" : "/" + tail);
    head = slash < rootLen ? head.substr(0, rootLen) : head.substr(0, slash);
  }
}

std::string downloadRoot() {
  std::string root = envTrimmed("TARN_DOWNLOAD_ROOT");
  if (root.empty()) {
    std::string home = homeDir();
    root = home.empty() ? std::string("Downloads") : home + "/Downloads";
  }
  std::string abs = absPath(root);
  if (abs.empty()) return root;
  std::string resolved = resolvedPath(abs);
  return resolved.empty() ? abs : resolved;
}

std::string destFor(std::string_view rootArg, std::string_view subdir, std::string_view name) {
  std::string root = downloadRoot();
  if (!rootArg.empty()) {
    std::string abs = absPath(rootArg);
    if (!abs.empty()) {
      std::string resolved = resolvedPath(abs);
      root = resolved.empty() ? abs : resolved;
    }
  }
  std::string joined = root;
  if (!subdir.empty()) joined += "/" + std::string(subdir);
  if (!name.empty()) joined += "/" + std::string(name);
  std::string dest = absPath(joined);
  if (dest.empty()) return {};
  // Resolve the folders that exist already: a link inside the root that points elsewhere must
  // not carry a file that does not exist yet out of the root.
  dest = resolveExistingPrefix(dest);
  if (normPathCmp(dest) == normPathCmp(root) || !withinRoot(root, dest)) return {};
  return dest;
}

PathRules apiPathRules() {
  PathRules r;
  r.downloadRoot = downloadRoot;
  r.absPath = absPath;
  r.resolvedPath = resolvedPath;
  r.normPathCmp = normPathCmp;
  r.urlAllowed = urlAllowed;
  r.cleanFileName = cleanFileName;
  return r;
}

}  // namespace tarnix
