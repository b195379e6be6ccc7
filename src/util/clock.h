// Time as a dependency: rules about seconds and minutes read "now" from a Clock so that tests
// can drive it instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarnix {

using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time for durations and windows.
  virtual SteadyTime now() const = 0;
  // Wall time in Unix milliseconds, for identifiers and records shown to people.
  virtual int64_t unixMillis() const = 0;
};

// The real clocks; one process-wide instance, never destroyed.
Clock& systemClock();

// A clock that moves only when told. Thread-safe.
class FakeClock final : public Clock {
 public:
  FakeClock();
  SteadyTime now() const override;
  int64_t unixMillis() const override;
  void advance(std::chrono::nanoseconds d);

 private:
  std::atomic<int64_t> offsetNs_{0};
  SteadyTime base_;
  int64_t baseUnixMs_;
};

}  // namespace tarnix
