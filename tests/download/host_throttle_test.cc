// A host that keeps throttling gets fewer connections, and later tasks on it start with the
// count that worked.
#include <gtest/gtest.h>

#include "download/host_throttle.h"
#include "download/manager_fixture.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

// A clock the test moves by hand.
class ManualClock final : public Clock {
 public:
  SteadyTime now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  int64_t unixMillis() const override { return systemClock().unixMillis(); }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  SteadyTime now_ = std::chrono::steady_clock::now();
};

// Halving on a burst of throttled answers, ignoring answers to requests sent before the last
// halving, rising by one after a calm spell, and the memory the next limiter starts from.
TEST(ConnLimiter, HalvesOnBurstsAndRisesSlowly) {
  ManualClock clock;
  hostThrottleMemory memory;
  connLimiter lim("h", 16, clock, memory);
  EXPECT_EQ(lim.bound(), 16);
  uint64_t e0 = lim.epoch();
  lim.throttled(e0);
  lim.throttled(e0);
  EXPECT_EQ(lim.bound(), 16);  // two are not yet a burst
  lim.throttled(e0);
  EXPECT_EQ(lim.bound(), 8);
  for (int i = 0; i < 6; ++i) lim.throttled(e0);  // the same burst, answered already
  EXPECT_EQ(lim.bound(), 8);
  uint64_t e1 = lim.epoch();
  lim.throttled(e1);
  lim.throttled(e1);
  clock.advance(2500ms);  // spread over more than 2 s: no burst
  lim.throttled(e1);
  EXPECT_EQ(lim.bound(), 8);
  lim.throttled(e1);
  lim.throttled(e1);
  EXPECT_EQ(lim.bound(), 4);
  EXPECT_EQ(memory.boundFor("h"), 4);

  connLimiter next("h", 16, clock, memory);
  EXPECT_EQ(next.bound(), 4);
  connLimiter fewer("h", 2, clock, memory);
  EXPECT_EQ(fewer.bound(), 2);  // never more than the run's own connections

  lim.good();
  EXPECT_EQ(lim.bound(), 4);  // not calm long enough
  clock.advance(kRaiseAfter);
  lim.good();
  EXPECT_EQ(lim.bound(), 5);
  lim.good();
  EXPECT_EQ(lim.bound(), 5);  // one step per calm spell
  EXPECT_EQ(memory.boundFor("h"), 5);

  // Down to one, never below.
  connLimiter two("x", 2, clock, memory);
  for (int round = 0; round < 3; ++round) {
    uint64_t e = two.epoch();
    for (int i = 0; i < 3; ++i) two.throttled(e);
  }
  EXPECT_EQ(two.bound(), 1);
}

// Permits: no more requests open than the bound; a waiter gets one when another is given
// back, and gives up when its token ends.
TEST(ConnLimiter, PermitsFollowTheBound) {
  ManualClock clock;
  hostThrottleMemory memory;
  memory.remember("h", 2);
  connLimiter lim("h", 8, clock, memory);
  Ctx ctx;
  ASSERT_TRUE(lim.acquire(ctx));
  ASSERT_TRUE(lim.acquire(ctx));
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = lim.acquire(ctx); });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(got.load());
  lim.release();
  waiter.join();
  EXPECT_TRUE(got.load());
  Ctx ended;
  ended.cancel();
  EXPECT_FALSE(lim.acquire(ended));
}

using Throttling = ManagerTest;

// A host that answers 429 to more than 4 requests at once: the task ends done, the bound for
// the host is at most 4, and a second task on it starts there and is not throttled at all.
TEST_F(Throttling, FewerConnectionsForAHostThatThrottles) {
  ScopedEnv seg("TARN_DL_SEG_MB", "1");
  ScopedEnv conns("TARN_MAX_CONNS", "16");
  const std::string host = "127.0.0.1:" + std::to_string(srv.port());
  std::string a = randomBytes(static_cast<size_t>(24 * kMiB), 91);
  std::string b = randomBytes(static_cast<size_t>(24 * kMiB), 92);
  srv.set("/a",
          FaultResource(a).limitInFlight(4).then(FaultReply()).then(FaultReply().rate(4 * kMiB)));
  srv.set("/b",
          FaultResource(b).limitInFlight(4).then(FaultReply()).then(FaultReply().rate(4 * kMiB)));
  manager();
  auto ta = mgr().Start(srv.url("/a"), dir.file("a.bin"), "", 16, lines.sink());
  ASSERT_TRUE(ta);
  TaskSnapshot s = waitEnd(*ta, 120s);
  EXPECT_EQ(s.state, "done") << s.error;
  expectFile("a.bin", a);
  auto bound = hostThrottleMemory::global().boundFor(host);
  ASSERT_TRUE(bound);
  // 16 connections halved twice; the server never throttles 4.
  EXPECT_EQ(*bound, 4);
  int throttledA = 0;
  for (const auto& r : fetches("/a")) throttledA += r.status == 429;
  EXPECT_GT(throttledA, 0);

  auto tb = mgr().Start(srv.url("/b"), dir.file("b.bin"), "", 16, lines.sink());
  ASSERT_TRUE(tb);
  TaskSnapshot sb = waitEnd(*tb, 120s);
  EXPECT_EQ(sb.state, "done") << sb.error;
  expectFile("b.bin", b);
  EXPECT_LE(srv.peakInFlight("/b"), *bound);
  for (const auto& r : fetches("/b")) EXPECT_NE(r.status, 429) << r.range;
  hostThrottleMemory::global().forget(host);
}

}  // namespace
}  // namespace tarnix
