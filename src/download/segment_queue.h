// Segments of a file and the queue that hands them to the segment workers of one run:
// unclaimed segments first, in index order; once none is left, a second fetcher ("racer") for
// the segment that has been in flight longest, so one slow connection does not hold up the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "util/clock.h"
#include "util/mutex.h"

namespace tarnix {

// Smallest segment unit; a smaller segment size is raised to it when a file is cut.
inline constexpr int64_t kMinSegUnit = 256 * 1024;

// One byte range of the file; `end` is inclusive.
struct segment {
  int idx = 0;
  int64_t start = 0;
  int64_t end = 0;
  int64_t length() const { return end - start + 1; }
};

// Indices of segments, ascending.
using SegSet = std::set<int>;

// Cuts a file of `total` bytes into units of `segSize` (raised to kMinSegUnit). No segments
// when the size is unknown (0 or less).
[[nodiscard]] std::vector<segment> cutSegments(int64_t total, int64_t segSize);
// Number of segments cutSegments gives; 1 for an unknown size, as the resume checks expect.
[[nodiscard]] int segmentCount(int64_t total, int64_t segSize);

// Result of segQueue::claim: `ok` false (and idx -1) when nothing was handed out.
struct segClaim {
  int idx = -1;
  bool racer = false;
  bool ok = false;
};

// The segment queue of one run of one task; a new run builds a new queue from the resume state.
// Thread-safe: every method takes mu for its whole duration. A segment has at most two fetchers;
// a finished segment never returns; a first fetcher's 25th failure gives the segment up.
class segQueue {
 public:
  static constexpr int kMaxFails = 25;

  // Segments 0..nsegs-1; those in `finished` start done, the others unclaimed. Indices of
  // `finished` outside that range are ignored. `clock` dates the claims (hedging age).
  segQueue(int nsegs, const SegSet& finished, const Clock& clock = systemClock());
  segQueue(const segQueue&) = delete;
  segQueue& operator=(const segQueue&) = delete;

  // The lowest unclaimed segment as a first claim; else, when every remaining segment is in
  // flight, a racer for the oldest one with a single fetcher that has been in flight for at
  // least `hedgeAfter` (hedgeAfterSec(); infinity means never); else nothing.
  [[nodiscard]] segClaim claim(std::chrono::duration<double> hedgeAfter) EXCLUDES(mu_);
  // Hands a claim back. Success finishes the segment (harmless when already finished). A failed
  // first fetcher counts a failure; a failed racer costs nothing.
  void release(int idx, bool success, bool racer) EXCLUDES(mu_);
  [[nodiscard]] bool isDone(int idx) EXCLUDES(mu_);
  // Some segment is neither finished nor given up.
  [[nodiscard]] bool hasPending() EXCLUDES(mu_);
  [[nodiscard]] SegSet doneSnapshot() EXCLUDES(mu_);
  int maxFails() const { return kMaxFails; }

 private:
  struct segState {
    bool remaining = false;  // still to be fetched: not finished, not given up
    bool done = false;
    int racers = 0;        // fetchers working on it; 0 = not in flight
    SteadyTime since{};    // the claim that put it in flight; unchanged when a racer joins
    int fails = 0;         // failed first fetches
    int inflightPos = -1;  // position in inflight_, -1 when not in flight
  };

  void markUnclaimedLocked(int idx) REQUIRES(mu_);
  void clearUnclaimedLocked(int idx) REQUIRES(mu_);
  void leaveInflightLocked(int idx) REQUIRES(mu_);
  bool validLocked(int idx) const REQUIRES(mu_) {
    return idx >= 0 && idx < static_cast<int>(segs_.size());
  }

  const Clock& clock_;
  Mutex mu_;
  std::vector<segState> segs_ GUARDED_BY(mu_);
  std::vector<uint64_t> unclaimedBits_ GUARDED_BY(mu_);  // remaining and not in flight
  size_t firstWord_ GUARDED_BY(mu_) = 0;                 // no unclaimed bit below this word
  std::vector<int> inflight_ GUARDED_BY(mu_);            // in-flight indices, no fixed order
  int remainingCount_ GUARDED_BY(mu_) = 0;
};

// How many bytes from its start each segment of one run has written, for the state saver.
// Lock-free: fetchers note progress after every write; the saver reads it.
class segProgress {
 public:
  // Segments 0..nsegs-1 with the bytes in `start` (index -> bytes) already written.
  segProgress(int nsegs, const std::map<int, int64_t>& start);
  segProgress(const segProgress&) = delete;
  segProgress& operator=(const segProgress&) = delete;

  // Segment `idx` has `bytes` from its start written; a lower count than before changes nothing.
  void note(int idx, int64_t bytes);
  [[nodiscard]] int64_t bytesOf(int idx) const;
  // Whether anything was noted since the last call.
  [[nodiscard]] bool takeChanged() { return changed_.exchange(false, std::memory_order_acq_rel); }
  int size() const { return n_; }

 private:
  const int n_;
  std::unique_ptr<std::atomic<int64_t>[]> bytes_;
  std::atomic<bool> changed_{false};
};

}  // namespace tarnix
