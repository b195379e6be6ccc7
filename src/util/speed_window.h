// The recent progress of a transfer as (time, bytes so far) samples, oldest first, over a span
// of time: what a current speed is measured from. A sample is kept while it is within the span
// of the newest, and so is the newest one before it, so that a speed over the whole span always
// has a base. Who samples when, and how a speed is told, is the owner's rule.
// Not thread-safe: its owner guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "util/clock.h"

namespace tarnix {

struct SpeedSample {
  SteadyTime ts;
  int64_t bytes = 0;  // the count at `ts`
};

class SpeedWindow {
 public:
  explicit SpeedWindow(std::chrono::nanoseconds span) : span_(span) {}

  // Appends a sample (its time not before the newest) and drops the ones that left the span.
  void push(SteadyTime ts, int64_t bytes) {
    samples_.push_back(SpeedSample{ts, bytes});
    while (samples_.size() > 2 && samples_[1].ts < ts - span_) samples_.pop_front();
  }
  // The single sample (ts, bytes).
  void restart(SteadyTime ts, int64_t bytes) {
    samples_.clear();
    samples_.push_back(SpeedSample{ts, bytes});
  }
  // The newest sample at least the span before `now`, else the oldest. Not on an empty window.
  [[nodiscard]] const SpeedSample& baseAt(SteadyTime now) const {
    for (auto it = samples_.rbegin(); it != samples_.rend(); ++it)
      if (it->ts <= now - span_) return *it;
    return samples_.front();
  }

  [[nodiscard]] bool empty() const { return samples_.empty(); }
  [[nodiscard]] size_t size() const { return samples_.size(); }
  [[nodiscard]] const SpeedSample& front() const { return samples_.front(); }
  [[nodiscard]] const SpeedSample& back() const { return samples_.back(); }
  [[nodiscard]] const SpeedSample& operator[](size_t i) const { return samples_[i]; }

 private:
  std::chrono::nanoseconds span_;
  std::deque<SpeedSample> samples_;
};

}  // namespace tarnix
