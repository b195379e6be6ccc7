// Names of a download's files on disk: the length every name beside a download must keep and
// the numbered alternative ("film (1).mkv") of a name that is taken.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnix {

// The file system's limit for one name: bytes here, UTF-16 units on Windows.
inline constexpr size_t kMaxNameUnits = 255;
// The longest suffix a download puts after its name: ".tarnstate.json.tmp".
inline constexpr size_t kLongestSiblingSuffix = 19;
// The longest numbering a taken name may get: " (<unix seconds>)".
inline constexpr size_t kLongestNumbering = 13;
// Longest name a download may be given, so its numbered form and every file beside it fit.
inline constexpr size_t kMaxDownloadNameUnits =
    kMaxNameUnits - kLongestSiblingSuffix - kLongestNumbering;

// Length of a name in the file system's units.
[[nodiscard]] size_t nameUnits(std::string_view name);

// `name` cut at a character boundary to at most `maxUnits`; the extension (from the last dot,
// when short) is kept and the stem shortened, with blanks and dots trimmed off its end.
[[nodiscard]] std::string fitName(std::string_view name, size_t maxUnits);

// "<stem> (n)<ext>" of a path: the extension starts at the last dot of the last element.
[[nodiscard]] std::string numberedName(const std::string& path, long long n);

}  // namespace tarnix
