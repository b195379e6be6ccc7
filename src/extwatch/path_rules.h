// The path and link rules of the control API that the watch follows: the download root, the
// path forms used for containment, the link rule and file-name cleaning. The API layer owns
// them and hands them in, so the watch compares paths exactly as the open routes do.
// Plain values; the functions must be safe to call from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnix {

struct PathRules {
  std::function<std::string()> downloadRoot;
  // The absolute form; empty when it cannot be made.
  std::function<std::string(std::string_view)> absPath;
  // The absolute form with links followed; empty when the path does not exist.
  std::function<std::string(std::string_view)> resolvedPath;
  // The form two paths are compared in.
  std::function<std::string(std::string_view)> normPathCmp;
  // The engine may fetch this link.
  std::function<bool(std::string_view)> urlAllowed;
  // A safe, never empty file name from a requested name and a link.
  std::function<std::string(std::string_view, std::string_view)> cleanFileName;
};

}  // namespace tarnix
