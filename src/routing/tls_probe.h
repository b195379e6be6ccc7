// Measures edge addresses by the time of a TLS handshake: connect to port 443 of each edge and
// complete a handshake with a chosen server name, all edges at once, within a fixed budget.
// Thread-safe: a probing keeps its state to itself; its threads end before it returns.
#pragma once

#include <string>

#include "routing/edge_filter.h"
#include "util/cancel.h"

namespace tarnix {

struct TLSProbeOutcome {
  EdgeList chosen;  // a few fast edges spread over /16 networks, best first
  EdgeList ranked;  // every edge that answered, fastest first
};

// Probes the first 36 edges at once within 1.5 s: a connect to port 443 within 1.2 s, then a
// TLS 1.2+ handshake with serverName within 1.2 s of the connect, certificates verified unless
// TARN_INSECURE_SSL is "1" (against caFile when given, else the system store); every probe
// connection ends with a reset. Chooses 4 of the answering edges spread over /16 networks.
// With TARN_TEST_BOOST_EDGES set nothing is probed: the first 2 spread edges are chosen and the
// whole list is the ranking.
TLSProbeOutcome probeEdgesByTLS(const Ctx& ctx, const EdgeList& edges,
                                const std::string& serverName, const std::string& caFile = "");

}  // namespace tarnix
