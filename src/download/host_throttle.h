// Fewer connections to a host that throttles. A run's connLimiter bounds how many of its
// fetches have a request open at once: when the host keeps answering 429/503 (3 throttled
// answers within 2 s, counting only requests sent at the current bound) the bound halves (at
// least 1); after 10 s of good answers without throttling it rises by one, up to the run's
// connections. The bound a host was last given is remembered for the life of the process
// (hostThrottleMemory) and is where later runs on that host start.
//
// Beside it, the hosts that answer a range request carrying If-Range with the whole file even
// when the version matches (some CDNs do): their fetches leave If-Range out and compare each
// answer's validator themselves (hostIfRangeMemory), also for the life of the process.
//
// Threads: every method of these classes may be called from any thread (one mutex each; the
// limiter's is never held while the memory's is taken by another path, and none is held
// across network work).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "util/cancel.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace tarnix {

// The server a link names, as both memories know it: the lower-case host name, with ":port"
// when the link gives one; the link itself when it does not parse.
[[nodiscard]] std::string hostKeyOf(const std::string& link);

class hostThrottleMemory {
 public:
  // The process-wide memory.
  static hostThrottleMemory& global();
  // The bound last given to `host` (lower-case name, with ":port" when the link had one), if
  // it ever throttled.
  [[nodiscard]] std::optional<int> boundFor(const std::string& host) EXCLUDES(mu_);
  void remember(const std::string& host, int bound) EXCLUDES(mu_);
  void forget(const std::string& host) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::string, int> bounds_ GUARDED_BY(mu_);
};

class hostIfRangeMemory {
 public:
  // The process-wide memory.
  static hostIfRangeMemory& global();
  // Whether `host` (as hostKeyOf names it) was seen to drop Range under If-Range.
  [[nodiscard]] bool dropsRange(const std::string& host) EXCLUDES(mu_);
  // Notes it; the first time for a host, also in the log.
  void remember(const std::string& host) EXCLUDES(mu_);
  void forget(const std::string& host) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::set<std::string> hosts_ GUARDED_BY(mu_);
};

inline constexpr int kThrottleBurst = 3;
inline constexpr std::chrono::seconds kThrottleWindow{2};
inline constexpr std::chrono::seconds kRaiseAfter{10};

class connLimiter {
 public:
  // `conns`: the run's connections; the start is the host's remembered bound when lower.
  connLimiter(std::string host, int conns, const Clock& clock,
              hostThrottleMemory& memory = hostThrottleMemory::global());
  connLimiter(const connLimiter&) = delete;
  connLimiter& operator=(const connLimiter&) = delete;

  // A permit to open one request; waits while the bound is used up. False (no permit) when
  // `ctx` ends first.
  [[nodiscard]] bool acquire(const Ctx& ctx) EXCLUDES(mu_);
  void release() EXCLUDES(mu_);
  // The count of lowerings so far; a throttled answer to a request sent before the last one
  // does not count again.
  [[nodiscard]] uint64_t epoch() EXCLUDES(mu_);
  // A 429/503 answered a request sent at `sentAt` (epoch()).
  void throttled(uint64_t sentAt) EXCLUDES(mu_);
  // A usable answer arrived.
  void good() EXCLUDES(mu_);
  [[nodiscard]] int bound() EXCLUDES(mu_);

 private:
  // Also tells the memory, whose lock is taken inside mu_.
  void setBoundLocked(int b, const char* why) REQUIRES(mu_);

  const std::string host_;
  const int max_;
  const Clock& clock_;
  hostThrottleMemory& memory_;
  Mutex mu_;
  CondVar cv_;
  int bound_ GUARDED_BY(mu_);
  int inUse_ GUARDED_BY(mu_) = 0;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
  std::deque<SteadyTime> recent_ GUARDED_BY(mu_);  // throttled answers of this epoch
  SteadyTime calmSince_ GUARDED_BY(mu_);           // last throttle or change of the bound
};

}  // namespace tarnix
