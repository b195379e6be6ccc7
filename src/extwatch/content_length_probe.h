// The size probe of a watch: one GET of the first byte of a link, read for its size only.
// A client of its own: a fresh connection closed afterwards, no proxy, 6 s for the whole
// request. Any thread; blocks up to 6 s, less when the token stops (its hook breaks the
// connection at once).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/cancel.h"

namespace tarnix {

// The User-Agent of the probe: a shorter form than the browser's of the transfers.
inline constexpr const char* kWatchProbeUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131.0.0.0 "
    "Safari/537.36";

// The size the reply's head tells: the number after the last "/" of Content-Range when it is
// above 0, else a declared length above 1; 0 otherwise (contentLength -1 = not declared).
int64_t sizeFromReplyHead(std::string_view contentRange, int64_t contentLength);

// The link's size in bytes from a 2xx reply's head, 0 when it cannot be learned. The caller
// checks the link rule.
int64_t probeContentLength(const Ctx& ctx, const std::string& link);

}  // namespace tarnix
