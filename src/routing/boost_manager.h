// Route optimization: when the user switches it on, HTTPS connections to the service's own
// hosts go to a few edge addresses that the service suggests and that this manager measures
// (TLS handshake time, then real throughput of a large download), instead of the addresses
// name resolution gives. The switch survives restarts in the settings file; the edge list is
// fetched again every 15 minutes.
//
// Threads: every public method may be called from any thread. mu guards every member below
// it but rr; IsActive, Status and PickEdge take it shared. Network work (service requests, TLS
// and throughput probes) and writing the settings file run without it; saveMu_ keeps the
// writes of the file in order.
// Background threads (the refresher, the first refresh after loading, throughput probings)
// are the manager's own: Shutdown() ends their requests and probes at once and joins them.
// Lifetime: one per process, built before the download manager that dials through it; it
// must outlive every transport given it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/edge_sources.h"
#include "routing/boost_service.h"
#include "routing/edge_fail_state.h"
#include "routing/edge_filter.h"
#include "util/cancel.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/thread_set.h"

namespace tarnix {

struct BoostOptions {
  Clock* clock = nullptr;                      // null: the system clock
  std::function<void(std::string_view)> log;   // empty: logMsg
  std::string caFile;                          // extra trust anchors, for tests
  BoostServiceOptions service;                 // limits of the service requests
  std::chrono::milliseconds clockCheck{1000};  // how often the refresher looks at the clock
  bool startRefresher = true;                  // false: no periodic refresh (tests)
};

// Route optimization as it stands.
struct boostStatus {
  bool enabled = false;     // switched on
  bool active = false;      // switched on with edges in use: connections go through them
  size_t activeRoutes = 0;  // edges in use
  std::string error{};      // an initializer, so that designated initializers may leave it out
  bool operator==(const boostStatus&) const = default;
};

class BoostManager final : public BoostEdgeSource {
 public:
  // Loads the settings file and starts the refresher; with the switch on in the file, one
  // refresh starts at once in the background.
  explicit BoostManager(BoostOptions opts = {});
  ~BoostManager() override;  // Shutdown()
  BoostManager(const BoostManager&) = delete;
  BoostManager& operator=(const BoostManager&) = delete;

  // Switches route optimization. On: asks the service for edges, probes and installs them
  // (blocks for the request and up to 1.5 s of probing). Returns the status, or, when the
  // service gave no edges, the failure ("连接加速服务失败：<why>") with the switch unchanged.
  [[nodiscard]] Result<boostStatus> Configure(bool enabled) EXCLUDES(mu);
  boostStatus Status() const EXCLUDES(mu);

  // The edges in use, best first (empty when off).
  EdgeList SelectedEdges() const EXCLUDES(mu);

  bool IsActive() const override EXCLUDES(mu);
  std::string PickEdge(std::string_view host) override EXCLUDES(mu);
  void ReportEdgeFail(std::string_view addr) override EXCLUDES(mu);
  // Re-ranks the edges by the throughput of the first MiB of link through each; blocks for
  // several seconds. Does nothing unless active for a service host, and at most once per
  // 10 minutes, one probing at a time.
  void ProbeForURL(const std::string& link) EXCLUDES(mu);
  // ProbeForURL on a thread of the manager's own.
  void StartProbeForURL(const std::string& link) override EXCLUDES(tasksMu_);

  // Ends service requests and probes in flight and joins every thread. Idempotent.
  void Shutdown() EXCLUDES(tasksMu_);

  // One refresh: when switched on, fetch the edges and install them. Run by the refresher.
  void syncEdgesFromServer() EXCLUDES(mu);

 private:
  void loadFromDisk() EXCLUDES(mu);
  // Writes the switch as it is now to the settings file.
  void save() EXCLUDES(saveMu_, mu);
  // Refreshes the edges every period, the first time at `next`, until `st` stops it.
  void refreshLoop(std::stop_token st, SteadyTime next) EXCLUDES(tasksMu_);
  [[nodiscard]] Result<ServiceObject> callAPI(const std::string& path, const std::string& method);
  void applyCandidates(const EdgeList& candidates) EXCLUDES(mu);
  bool coolingLocked(const std::string& addr, SteadyTime now) const REQUIRES_SHARED(mu);
  bool isActiveLocked() const REQUIRES_SHARED(mu);
  // Runs f on a tracked thread; nothing once shutting down.
  void spawn(std::function<void()> f) EXCLUDES(tasksMu_);

  Clock& clock_;
  std::function<void(std::string_view)> log_;
  BoostOptions opts_;
  Ctx life_;  // ended by Shutdown: every request and probe hangs off it

  Mutex saveMu_ ACQUIRED_BEFORE(mu);  // held across a write of the settings file
  mutable SharedMutex mu;
  bool enabled GUARDED_BY(mu) = false;
  bool active GUARDED_BY(mu) = false;
  std::string errMsg GUARDED_BY(mu);
  EdgeList selected GUARDED_BY(mu);          // at most 6, best first
  EdgeList backups GUARDED_BY(mu);           // ranked, best first
  SteadyTime lastURLProbe GUARDED_BY(mu){};  // zero before the first
  bool probingURL GUARDED_BY(mu) = false;
  std::map<std::string, edgeFailState> fails GUARDED_BY(mu);
  std::atomic<uint64_t> rr{0};

  Mutex tasksMu_;
  CondVarAny wake_;                       // with tasksMu_: wakes the refresher at shutdown
  ThreadSet tasks_ GUARDED_BY(tasksMu_);  // closed by Shutdown
  std::jthread refresher_;
};

}  // namespace tarnix
