#include "download/segment_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr auto kHedge = 3500ms;

TEST(CutSegments, UnitsAndLastSegment) {
  struct Case {
    int64_t total, seg;
    int count;
    int64_t lastStart, lastEnd;
  };
  const Case cases[] = {
      {600 * 1024, 256 * 1024, 3, 512 * 1024, 600 * 1024 - 1},  // last one 88 KiB
      {600 * 1024, 1024, 3, 512 * 1024, 600 * 1024 - 1},        // raised to 256 KiB
      {4 << 20, 1 << 20, 4, 3 << 20, (4 << 20) - 1},            // exact multiple
      {1, 1 << 20, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    auto segs = cutSegments(c.total, c.seg);
    ASSERT_EQ(static_cast<int>(segs.size()), c.count);
    EXPECT_EQ(segmentCount(c.total, c.seg), c.count);
    EXPECT_EQ(segs.back().idx, c.count - 1);
    EXPECT_EQ(segs.back().start, c.lastStart);
    EXPECT_EQ(segs.back().end, c.lastEnd);
    int64_t sum = 0;
    for (const auto& s : segs) sum += s.length();
    EXPECT_EQ(sum, c.total);
  }
  EXPECT_TRUE(cutSegments(0, 1 << 20).empty());
  EXPECT_EQ(segmentCount(0, 1 << 20), 1);
  EXPECT_EQ(segmentCount(-5, 1 << 20), 1);
}

TEST(SegQueue, FirstClaimsInOrderThenRacerForTheOldest) {
  FakeClock clock;
  segQueue q(3, {}, clock);
  for (int want = 0; want < 3; ++want) {
    auto c = q.claim(kHedge);
    EXPECT_TRUE(c.ok);
    EXPECT_FALSE(c.racer);
    EXPECT_EQ(c.idx, want);
    clock.advance(100ms);  // segment 0 is the oldest
  }
  auto none = q.claim(kHedge);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.idx, -1);
  EXPECT_FALSE(none.racer);
  EXPECT_TRUE(q.hasPending());

  clock.advance(kHedge - 300ms);  // segment 0 in flight for exactly the delay
  auto r = q.claim(kHedge);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.racer);
  EXPECT_EQ(r.idx, 0);
  clock.advance(100ms);
  auto r2 = q.claim(kHedge);
  ASSERT_TRUE(r2.ok);
  EXPECT_EQ(r2.idx, 1);  // 0 already has two fetchers
  clock.advance(10s);
  auto r3 = q.claim(kHedge);
  ASSERT_TRUE(r3.ok);
  EXPECT_EQ(r3.idx, 2);
  EXPECT_FALSE(q.claim(kHedge).ok);  // never a third fetcher

  // A delay of any size, infinity included, is compared without overflow.
  segQueue never(1, {}, clock);
  ASSERT_TRUE(never.claim(kHedge).ok);
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(never.claim(std::chrono::duration<double>(1e300)).ok);
  EXPECT_FALSE(never.claim(std::chrono::duration<double>(INFINITY)).ok);
}

TEST(SegQueue, RacerFinishingFirst) {
  FakeClock clock;
  segQueue q(1, {}, clock);
  ASSERT_EQ(q.claim(kHedge).idx, 0);
  clock.advance(kHedge);
  auto r = q.claim(kHedge);
  ASSERT_TRUE(r.racer);
  q.release(0, true, true);
  EXPECT_TRUE(q.isDone(0));
  EXPECT_FALSE(q.hasPending());
  q.release(0, true, false);  // the first fetcher sees isDone and reports success too
  EXPECT_TRUE(q.isDone(0));
  EXPECT_EQ(q.doneSnapshot(), SegSet{0});
  EXPECT_FALSE(q.claim(kHedge).ok);
}

TEST(SegQueue, FailedRacerCostsNothingAndKeepsTheFirstFetcher) {
  FakeClock clock;
  segQueue q(2, {}, clock);
  ASSERT_EQ(q.claim(kHedge).idx, 0);
  ASSERT_EQ(q.claim(kHedge).idx, 1);
  q.release(1, true, false);
  clock.advance(kHedge);
  for (int i = 0; i < 30; ++i) {  // more racer failures than the give-up limit
    auto r = q.claim(kHedge);
    ASSERT_TRUE(r.ok && r.racer && r.idx == 0);
    q.release(0, false, true);
  }
  EXPECT_TRUE(q.hasPending());
  // Still in flight with its first fetcher: not handed out as a first claim.
  auto r = q.claim(0ns);
  EXPECT_TRUE(r.racer);
  q.release(0, false, true);
  // The first fetcher fails: back to unclaimed, one failure counted.
  q.release(0, false, false);
  auto again = q.claim(kHedge);
  EXPECT_TRUE(again.ok);
  EXPECT_FALSE(again.racer);
  EXPECT_EQ(again.idx, 0);
}

TEST(SegQueue, FailedFirstFetcherWhileRacerWorks) {
  FakeClock clock;
  segQueue q(1, {}, clock);
  ASSERT_EQ(q.claim(kHedge).idx, 0);
  clock.advance(kHedge);
  ASSERT_TRUE(q.claim(kHedge).racer);
  q.release(0, false, false);  // the first fetcher gives up this try; the racer goes on
  // Still in flight, so the next fetcher joins as a racer, dated from the original claim.
  auto r = q.claim(kHedge);
  EXPECT_TRUE(r.ok && r.racer && r.idx == 0);
  EXPECT_FALSE(q.claim(0ns).ok);
}

TEST(SegQueue, TwentyFifthFailureGivesUp) {
  FakeClock clock;
  segQueue q(3, {}, clock);
  for (int i = 0; i < 24; ++i) {
    auto c = q.claim(kHedge);
    ASSERT_EQ(c.idx, 0);
    q.release(0, false, false);
  }
  auto c = q.claim(kHedge);
  ASSERT_EQ(c.idx, 0);
  q.release(0, false, false);  // the 25th
  EXPECT_EQ(q.claim(kHedge).idx, 1);
  EXPECT_EQ(q.claim(kHedge).idx, 2);
  EXPECT_TRUE(q.hasPending());
  q.release(1, true, false);
  q.release(2, true, false);
  EXPECT_FALSE(q.hasPending());
  EXPECT_FALSE(q.claim(0ns).ok);
  EXPECT_EQ(q.doneSnapshot(), (SegSet{1, 2}));
  EXPECT_FALSE(q.isDone(0));
}

TEST(SegQueue, BuiltFromResumeState) {
  segQueue all(4, {0, 1, 2, 3});
  EXPECT_FALSE(all.claim(0ns).ok);
  EXPECT_FALSE(all.hasPending());
  EXPECT_EQ(all.doneSnapshot().size(), 4u);

  segQueue some(5, {0, 2, 9});  // 9 is out of range
  EXPECT_EQ(some.claim(kHedge).idx, 1);
  EXPECT_EQ(some.claim(kHedge).idx, 3);
  EXPECT_EQ(some.claim(kHedge).idx, 4);
  EXPECT_EQ(some.doneSnapshot(), (SegSet{0, 2}));
}

TEST(SegQueue, LowerSegmentReturnsBeforeHigherOnes) {
  segQueue q(130, {});
  for (int i = 0; i < 100; ++i) ASSERT_EQ(q.claim(kHedge).idx, i);
  q.release(70, false, false);
  q.release(3, false, false);
  EXPECT_EQ(q.claim(kHedge).idx, 3);
  EXPECT_EQ(q.claim(kHedge).idx, 70);
  EXPECT_EQ(q.claim(kHedge).idx, 100);
}

// Many workers with failures and racers: every segment ends done exactly once.
TEST(SegQueue, ConcurrentWorkersFinishEverySegment) {
  constexpr int kSegs = 2000;
  segQueue q(kSegs, {});
  std::atomic<int> successes{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 16; ++w) {
    workers.emplace_back([&, w] {
      unsigned n = static_cast<unsigned>(w) * 7919u;
      for (;;) {
        auto c = q.claim(0ns);  // racers allowed at once
        if (!c.ok) {
          if (!q.hasPending()) return;
          std::this_thread::yield();
          continue;
        }
        n = n * 1103515245u + 12345u;
        bool okFetch = (n >> 16) % 4 != 0;
        if (okFetch && !q.isDone(c.idx)) successes.fetch_add(1);
        q.release(c.idx, okFetch, c.racer);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(q.doneSnapshot().size(), static_cast<size_t>(kSegs));
  EXPECT_GE(successes.load(), kSegs);
}

}  // namespace
}  // namespace tarnix
