// The ways a new connection of the transport is dialed, in order: the slot's kept connection;
// for port 443 the object-storage edges (two tries), then the route-optimization edges (two
// tries); then the host by name over IPv4; then by name over any address family. A way whose
// dial fails hands on to the next; any other failure ends the ladder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/edge_sources.h"
#include "http/exchange.h"
#include "util/result.h"

namespace tarnix {

struct dialWays {
  PoolEdgeSource* pool = nullptr;    // may be null
  BoostEdgeSource* boost = nullptr;  // may be null
  const std::function<void(std::string_view)>* log = nullptr;
};

// Climbs the ladder for the exchange `x` (its request options set, its slot checked out) until
// its response head is in. On failure the exchange still holds its slot.
[[nodiscard]] Status dialLadder(HttpResponse::Impl& x, const dialWays& ways);

}  // namespace tarnix
