#include "util/clock.h"

namespace tarnix {
namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  int64_t unixMillis() const override {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock* c = new SystemClock();
  return *c;
}

FakeClock::FakeClock()
    : base_(std::chrono::steady_clock::now()), baseUnixMs_(systemClock().unixMillis()) {}

SteadyTime FakeClock::now() const {
  return base_ + std::chrono::nanoseconds(offsetNs_.load(std::memory_order_acquire));
}

int64_t FakeClock::unixMillis() const {
  return baseUnixMs_ + offsetNs_.load(std::memory_order_acquire) / 1'000'000;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  offsetNs_.fetch_add(d.count(), std::memory_order_acq_rel);
}

}  // namespace tarnix
