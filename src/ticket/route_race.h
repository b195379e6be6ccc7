// The dual-route race of a ticket download: the first 64 KiB of the storage link and of the
// CDN link are fetched at once and the link that delivers first is downloaded. A CDN winner on
// an object-storage host that the edge pool serves is labelled "r2-edge" (same link; the
// transport then dials the pool's edge).
// Threads: raceR2Routes runs on the caller's thread, starts two contestant threads and joins
// both before it returns (the loser is aborted at once). Bounded by 2.8 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/edge_sources.h"

namespace tarnix {

inline constexpr const char* kRouteS3Direct = "s3_direct";
inline constexpr const char* kRouteCDNDirect = "cdn_direct";
inline constexpr const char* kRouteR2Edge = "r2-edge";
inline constexpr const char* kRouteCDN = "cdn";

struct RaceOutcome {
  std::string url;
  std::string route;
};

struct RaceOptions {
  PoolEdgeSource* pool = nullptr;             // nullptr: the process-wide edge pool
  std::function<void(std::string_view)> log;  // empty: logMsg
  std::chrono::milliseconds deadline{2800};   // the whole race
  std::chrono::milliseconds tlsLimit{2000};   // each contestant's connect and handshake
  std::string caFile;                         // extra trust anchors, for tests
};

[[nodiscard]] RaceOutcome raceR2Routes(const std::string& storageURL, const std::string& cdnURL,
                                       const RaceOptions& opts = {});

}  // namespace tarnix
