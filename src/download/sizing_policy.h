// How many connections a download uses, how large its segments are, how long a segment may be
// in flight before a racer joins it, and how a file name from a caller or a link is made safe
// for the file systems we write to.
// Pure functions of their arguments and the environment (TARN_MAX_CONNS, TARN_DL_CONNS,
// TARN_DL_SEG_MB, TARN_HEDGE_AFTER, read afresh on every call); thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnix {

inline constexpr int64_t kKiB = 1024;
inline constexpr int64_t kMiB = 1024 * 1024;

// Connection count for a link that is not an object-store link. `requested` of 1 or more wins;
// else TARN_DL_CONNS; else 16/32/64 by size; never above TARN_MAX_CONNS. A size of 0 or less
// means unknown.
[[nodiscard]] int pickConns(int64_t size, int requested);
// Segment size in bytes for such a link, at least 256 KiB; small files are spread over all
// `conns` connections.
[[nodiscard]] int64_t pickSeg(int64_t size, int conns);

// The entry points of admission and relink: object-store links (isR2Host) get their own
// profile (8..32 connections by size, 2..8 MiB segments or the whole file as one segment);
// other links go to pickConns / pickSeg. An explicit TARN_DL_SEG_MB applies to every link.
[[nodiscard]] int pickConnsForURL(std::string_view link, int64_t size, int requested);
[[nodiscard]] int64_t pickSegForURL(std::string_view link, int64_t size, int conns);

// TARN_DL_SEG_MB is set to a non-blank value (parsable or not).
[[nodiscard]] bool hasExplicitSegMB();

// Seconds a segment must have been in flight before a racer may join it: TARN_HEDGE_AFTER
// when it parses as a number above 0, else 3.5.
[[nodiscard]] double hedgeAfterSec();

// A file name that is safe to create: control characters and < > : " / \ | ? * become "_",
// blanks, spaces and dots around it go, at most 160 characters, reserved device names get an
// "m" in front (con.txt -> mcon.txt). `fallback` when nothing usable is left.
[[nodiscard]] std::string safeName(std::string_view name, std::string_view fallback);

// A safe file name for a link: the first non-blank of its "dlname", "filename", "attname"
// query values, else the last element of its path; "download.bin" when neither gives one.
[[nodiscard]] std::string filenameFromURL(std::string_view link);

}  // namespace tarnix
