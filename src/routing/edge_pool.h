// The object-storage edge pool: a few preferred edge addresses, measured by TCP connect time
// and spread over /16 networks, bound to one object-storage host. The transport's dialer
// rotates over them for HTTPS connections to that host; an edge that fails twice within 60 s
// cools down for 60 s.
//
// Threads: every method may be called from any thread. ActiveFor, Pick and Snapshot take mu_
// shared; ReportFail and the commit of Update take it exclusively. Update probes without the
// lock (two updates may both probe; the later commit wins). The rotation counter is atomic.
// Lifetime: the process-wide instance (r2EdgePool()) is never destroyed; tests make their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/edge_sources.h"
#include "routing/edge_fail_state.h"
#include "routing/edge_filter.h"
#include "util/cancel.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace tarnix {

// Connect time of one edge, and whether it connected.
struct EdgeProbeResult {
  std::chrono::nanoseconds elapsed{0};
  bool ok = false;
};
using r2EdgeProbeFn = std::function<EdgeProbeResult(const Ctx& ctx, const std::string& addr,
                                                    const std::string& port)>;

// TCP connect over IPv4 within 1.8 s under the token, then an immediate reset.
EdgeProbeResult probeR2EdgeTCP(const Ctx& ctx, const std::string& addr, const std::string& port);

// What an edge pool holds: the host it serves ("" before the first update) and its active
// edges, fastest first (empty when none).
struct edgePoolState {
  std::string host;
  EdgeList ips;
};

class R2EdgePool final : public PoolEdgeSource {
 public:
  using LogFn = std::function<void(std::string_view)>;
  // `log` empty means logMsg; `probe` empty means probeR2EdgeTCP.
  explicit R2EdgePool(Clock& clock = systemClock(), LogFn log = {}, r2EdgeProbeFn probe = {});
  R2EdgePool(const R2EdgePool&) = delete;
  R2EdgePool& operator=(const R2EdgePool&) = delete;

  // Probes the suggested edges and the built-in list and, when any connects, binds the best to
  // the host (the storage custom domain when empty). Blocks up to about 1.8 s. Does nothing
  // when the pool is already fresh for the host and nothing was suggested.
  void Update(std::string_view host, const EdgeList& suggested) EXCLUDES(mu_);
  bool ActiveFor(std::string_view host) const override EXCLUDES(mu_);
  std::string Pick(std::string_view host) override EXCLUDES(mu_);
  void ReportFail(std::string_view addr) override EXCLUDES(mu_);
  // The host the pool serves and its active edges, from one moment.
  [[nodiscard]] edgePoolState Snapshot() const EXCLUDES(mu_);

 private:
  struct Selection {
    EdgeList active;
    EdgeList backup;
  };
  Selection selectEdges(const EdgeList& candidates) const;
  bool coolingLocked(const std::string& addr, SteadyTime now) const REQUIRES_SHARED(mu_);

  Clock& clock_;
  LogFn log_;
  r2EdgeProbeFn probe_;

  mutable SharedMutex mu_;
  std::string host_ GUARDED_BY(mu_);  // lower case
  EdgeList active_ GUARDED_BY(mu_);   // at most 6, best first
  EdgeList backup_ GUARDED_BY(mu_);
  std::map<std::string, edgeFailState> fails_ GUARDED_BY(mu_);
  SteadyTime updatedAt_ GUARDED_BY(mu_){};  // zero before the first update
  std::atomic<int64_t> rotation_{0};
};

// The process-wide pool (its Snapshot() is the health record's "r2Edge").
R2EdgePool& r2EdgePool();

// Primes the pool from a ticket exchange reply (its CDN host, CDN link and preferred edges);
// true when the pool is then active for that host. Blocks for the probing.
bool primeR2EdgePool(R2EdgePool& pool, std::string_view cdnHost, std::string_view cdnURL,
                     const EdgeList& preferredIPs);
bool primeR2EdgePool(std::string_view cdnHost, std::string_view cdnURL,
                     const EdgeList& preferredIPs);

}  // namespace tarnix
