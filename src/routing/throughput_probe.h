// Measures route-optimization edges by real throughput: the first MiB of a download's own link
// fetched through port 443 of each edge, at most 6 at once, and the ranking that follows.
// Thread-safe: a measurement keeps its state to itself; its threads end before it returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "routing/edge_filter.h"
#include "util/cancel.h"

namespace tarnix {

// One measurement: MiB per second of the edge.
struct speedRes {
  std::string ip;
  double mbps = 0;
};

// GET of link with "Range: bytes=0-1048575" over a fresh connection to edge:443 (TLS server
// name and Host stay the link's; no proxy, no keep-alive): connect and handshake 2 s each,
// response head 2 s, everything 2.6 s. Measured only when the answer is 206 and at least
// 128 KiB arrived in the time (bytes that came before a time-out count). Certificates are
// verified unless TARN_INSECURE_SSL is "1" (against caFile when given).
std::optional<double> measureEdgeThroughput(const Ctx& ctx, const std::string& edge,
                                            const std::string& link, const std::string& caFile);

// Measures every edge, at most 6 at the same time; the measured ones in no particular order.
std::vector<speedRes> measureEdges(const Ctx& ctx, const EdgeList& edges, const std::string& link,
                                   const std::string& caFile);

struct ThroughputRanking {
  EdgeList selected;  // spread over /16 networks, fastest first
  EdgeList backups;   // every measured edge by speed, then the known ones
  double top1 = 0;    // the best speed
};

// The ranking of the measurements (at least one): 6 selected edges when even the best is
// below 4 MiB/s and 6 or more were measured, else 4.
ThroughputRanking rankByThroughput(std::vector<speedRes> measured, const EdgeList& known);

}  // namespace tarnix
