// Where downloads may go and which links may be fetched: the link rule, the download root,
// cleaning of requested subfolders and names, the destination and containment tests.
// Pure functions of their inputs, the environment and the file system; any thread.
#pragma once

#include <string>
#include <string_view>

#include "extwatch/path_rules.h"
#include "util/result.h"

namespace tarnix {

// http(s) links to the service's and object store's hosts (and loopback hosts under
// TARN_ALLOW_LOCAL_TEST).
bool urlAllowed(std::string_view link);

// TARN_DOWNLOAD_ROOT (trimmed) or the home folder's "Downloads", made absolute and resolved
// where possible. Not created here.
std::string downloadRoot();

// Lexical cleaning as the platform does it: repeated separators collapse, "." vanishes,
// "x/.." cancels, no trailing separator (but for the root itself). Touches no file.
std::string cleanPath(std::string_view p);

// The form paths are compared in: cleaned, and letter case folded where the platform's paths
// ignore case.
std::string normPathCmp(std::string_view p);

// The root itself or a path below it.
bool withinRoot(std::string_view root, std::string_view path);

// A relative subfolder of at most four safe levels; the error "bad_subdir" for "..".
[[nodiscard]] Result<std::string> cleanSubdir(std::string_view requested);

// A safe file name from the requested one, else from the link, else "download.bin".
std::string cleanFileName(std::string_view requested, std::string_view link);

// The absolute destination strictly inside the root; empty when refused.
std::string destFor(std::string_view root, std::string_view subdir, std::string_view name);

// Absolute form: joined to the working directory and cleaned; empty when that fails.
std::string absPath(std::string_view p);
// The absolute form with links followed; empty when the path does not exist.
std::string resolvedPath(std::string_view p);
// The absolute form with links followed through its longest existing leading part; the rest
// is appended as written.
std::string resolveExistingPrefix(std::string_view p);

// These rules as the watch of other programs' downloads uses them.
PathRules apiPathRules();

}  // namespace tarnix
