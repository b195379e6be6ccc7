#include "download/segment_queue.h"

#include <bit>

namespace tarnix {

std::vector<segment> cutSegments(int64_t total, int64_t segSize) {
  std::vector<segment> out;
  if (total <= 0) return out;
  int64_t unit = segSize < kMinSegUnit ? kMinSegUnit : segSize;
  int64_t n = total / unit + (total % unit != 0 ? 1 : 0);
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    int64_t start = i * unit;
    int64_t end = std::min(start + unit - 1, total - 1);
    out.push_back(segment{static_cast<int>(i), start, end});
  }
  return out;
}

int segmentCount(int64_t total, int64_t segSize) {
  if (total <= 0) return 1;
  int64_t unit = segSize < kMinSegUnit ? kMinSegUnit : segSize;
  return static_cast<int>(total / unit + (total % unit != 0 ? 1 : 0));
}

segQueue::segQueue(int nsegs, const SegSet& finished, const Clock& clock)
    : clock_(clock),
      segs_(static_cast<size_t>(std::max(nsegs, 0))),
      unclaimedBits_((segs_.size() + 63) / 64, 0) {
  for (int i = 0; i < static_cast<int>(segs_.size()); ++i) {
    if (finished.contains(i)) {
      segs_[i].done = true;
    } else {
      segs_[i].remaining = true;
      ++remainingCount_;
      markUnclaimedLocked(i);
    }
  }
  firstWord_ = 0;
}

void segQueue::markUnclaimedLocked(int idx) {
  size_t w = static_cast<size_t>(idx) / 64;
  unclaimedBits_[w] |= uint64_t{1} << (idx % 64);
  if (w < firstWord_) firstWord_ = w;
}

void segQueue::clearUnclaimedLocked(int idx) {
  unclaimedBits_[static_cast<size_t>(idx) / 64] &= ~(uint64_t{1} << (idx % 64));
}

void segQueue::leaveInflightLocked(int idx) {
  segState& s = segs_[idx];
  if (s.inflightPos < 0) return;
  int last = inflight_.back();
  inflight_[s.inflightPos] = last;
  segs_[last].inflightPos = s.inflightPos;
  inflight_.pop_back();
  s.inflightPos = -1;
  s.racers = 0;
}

segClaim segQueue::claim(std::chrono::duration<double> hedgeAfter) {
  SteadyTime now = clock_.now();
  MutexLock lk(mu_);
  for (size_t w = firstWord_; w < unclaimedBits_.size(); ++w) {
    if (unclaimedBits_[w] == 0) continue;
    firstWord_ = w;
    int idx = static_cast<int>(w * 64) + std::countr_zero(unclaimedBits_[w]);
    clearUnclaimedLocked(idx);
    segState& s = segs_[idx];
    s.racers = 1;
    s.since = now;
    s.inflightPos = static_cast<int>(inflight_.size());
    inflight_.push_back(idx);
    return segClaim{idx, false, true};
  }
  firstWord_ = unclaimedBits_.size();

  int best = -1;
  std::chrono::nanoseconds bestAge{};
  for (int idx : inflight_) {
    const segState& s = segs_[idx];
    if (s.done || !s.remaining || s.racers >= 2) continue;
    auto age = now - s.since;
    if (age < hedgeAfter) continue;
    if (best < 0 || age > bestAge) {
      best = idx;
      bestAge = age;
    }
  }
  if (best < 0) return segClaim{};
  ++segs_[best].racers;
  return segClaim{best, true, true};
}

void segQueue::release(int idx, bool success, bool racer) {
  MutexLock lk(mu_);
  if (!validLocked(idx)) return;
  segState& s = segs_[idx];
  if (success) {
    s.done = true;
    if (s.remaining) {
      s.remaining = false;
      --remainingCount_;
    }
    clearUnclaimedLocked(idx);
    leaveInflightLocked(idx);
    return;
  }
  if (s.inflightPos >= 0 && --s.racers <= 0) {
    leaveInflightLocked(idx);
    if (s.remaining && !s.done) markUnclaimedLocked(idx);
  }
  if (racer) return;
  if (++s.fails >= kMaxFails && s.remaining) {
    s.remaining = false;
    --remainingCount_;
    clearUnclaimedLocked(idx);
  }
}

bool segQueue::isDone(int idx) {
  MutexLock lk(mu_);
  return validLocked(idx) && segs_[idx].done;
}

bool segQueue::hasPending() {
  MutexLock lk(mu_);
  return remainingCount_ > 0;
}

SegSet segQueue::doneSnapshot() {
  MutexLock lk(mu_);
  SegSet out;
  for (int i = 0; i < static_cast<int>(segs_.size()); ++i)
    if (segs_[i].done) out.insert(out.end(), i);
  return out;
}

segProgress::segProgress(int nsegs, const std::map<int, int64_t>& start)
    : n_(nsegs < 0 ? 0 : nsegs), bytes_(std::make_unique<std::atomic<int64_t>[]>(n_)) {
  for (int i = 0; i < n_; ++i) bytes_[i].store(0);
  for (const auto& [idx, b] : start)
    if (idx >= 0 && idx < n_) bytes_[idx].store(b);
}

void segProgress::note(int idx, int64_t bytes) {
  if (idx < 0 || idx >= n_) return;
  int64_t cur = bytes_[idx].load(std::memory_order_relaxed);
  while (bytes > cur && !bytes_[idx].compare_exchange_weak(cur, bytes, std::memory_order_relaxed)) {
  }
  changed_.store(true, std::memory_order_release);
}

int64_t segProgress::bytesOf(int idx) const {
  if (idx < 0 || idx >= n_) return 0;
  return bytes_[idx].load(std::memory_order_relaxed);
}

}  // namespace tarnix
