// The size probe (one-byte range request: size, range support, expiry) and the choice among a
// link and its VIP alternatives, probed in parallel.
// Thread-safe: every function may be called from any thread; probeBestURL runs one thread per
// candidate and joins them before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/transport.h"
#include "http/validator.h"
#include "util/cancel.h"
#include "util/message_sink.h"

namespace tarnix {

struct SizeProbe {
  int64_t tot = 0;    // total size, 0 when the server did not tell it
  bool sr = false;    // the server honours byte ranges
  bool exp = false;   // 403 or 410: the link has expired
  fileValidator val;  // of a 200/206 answer
};

// Result of one candidate probe.
struct probeRes {
  size_t idx = 0;
  std::string url;
  int64_t tot = 0;
  bool sr = false;
  bool exp = false;
  fileValidator val;
};

struct BestURL {
  std::string url;
  int64_t tot = 0;
  bool sr = false;
  bool vip = false;   // the chosen link is on a VIP host
  bool exp = false;   // no usable candidate, and one answered 403/410
  fileValidator val;  // the chosen answer's validator; empty when it gave none
};

// Probes the link under a child of ctx that ends after `limit`.
SizeProbe probeSizeCtx(const Ctx& ctx, DirectTransport& client, const std::string& link,
                       std::chrono::nanoseconds limit);
// What the answer to a probe (a request for byte 0 only) tells: its status, head and declared
// body length (-1 when none).
SizeProbe sizeFromAnswer(int status, const HeaderList& headers, int64_t declared);
// The link parses and its host is one of the VIP hosts.
bool isVIPHost(std::string_view link);
// The link on the VIP host of that index (0..2), port kept; empty when there is no such
// alternative (not under the primary service domain, already on a VIP host, bad index).
std::string makeVIPCandidate(std::string_view link, int idx);
// Chooses among the link and its VIP alternatives. Blocks up to about 12 s (15 s for a link
// without alternatives). `sink` hears of unusable alternatives.
BestURL probeBestURL(DirectTransport& client, const std::string& link,
                     const MessageSink& sink = {});

}  // namespace tarnix
