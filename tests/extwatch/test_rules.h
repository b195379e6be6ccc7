// Path rules for the watch's own tests: the download root given, POSIX path forms, a link rule
// that admits loopback links only, and a file-name cleaning that keeps the last path element.
#pragma once

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "extwatch/path_rules.h"

namespace tarnix::testing {

inline PathRules testRules(const std::string& root) {
  PathRules r;
  r.downloadRoot = [root] { return root; };
  r.absPath = [](std::string_view p) {
    std::error_code ec;
    auto a = std::filesystem::absolute(std::string(p), ec).lexically_normal().string();
    while (a.size() > 1 && a.back() == '/') a.pop_back();
    return ec ? std::string() : a;
  };
  r.resolvedPath = [](std::string_view p) {
    char buf[PATH_MAX];
    return ::realpath(std::string(p).c_str(), buf) ? std::string(buf) : std::string();
  };
  r.normPathCmp = [abs = r.absPath](std::string_view p) { return abs(p); };
  r.urlAllowed = [](std::string_view link) { return link.starts_with("http://127.0.0.1:"); };
  r.cleanFileName = [](std::string_view name, std::string_view) {
    auto slash = name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
  };
  return r;
}

}  // namespace tarnix::testing
