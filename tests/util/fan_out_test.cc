#include "util/fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "support/test_util.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::waitFor;

TEST(FanOut, OneAtATimeRunsTheJobsInIndexOrder) {
  std::vector<size_t> begun;  // one worker: no lock needed
  auto got = FanOut<size_t>(6, 1, Ctx(), [&](size_t i) -> std::optional<size_t> {
               begun.push_back(i);
               if (i % 2) return std::nullopt;  // jobs without a result give none
               return i * 10;
             }).all();
  EXPECT_EQ(begun, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(got, (std::vector<size_t>{0, 20, 40}));
}

TEST(FanOut, RunsAtMostParallelJobsAtOnce) {
  std::atomic<int> running{0}, most{0};
  std::atomic<bool> open{false};
  FanOut<int> fan(12, 3, Ctx(), [&](size_t) -> std::optional<int> {
    int now = ++running;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    waitFor([&] { return open.load(); });
    --running;
    return 1;
  });
  ASSERT_TRUE(waitFor([&] { return running.load() == 3; }));
  open = true;
  EXPECT_EQ(fan.all().size(), 12u);
  EXPECT_EQ(most.load(), 3);
}

TEST(FanOut, SkipsTheJobsNotBegunOnceItsTokenIsDone) {
  Ctx ctx;
  std::vector<size_t> begun;
  auto got = FanOut<size_t>(5, 1, ctx, [&](size_t i) -> std::optional<size_t> {
               begun.push_back(i);
               if (i == 1) ctx.cancel();
               return i;
             }).all();
  EXPECT_EQ(begun, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(got, (std::vector<size_t>{0, 1}));
}

TEST(FanOut, NextTakesResultsAsTheyComeAndEndsWhenAllAreTaken) {
  std::atomic<bool> open{false};
  FanOut<int> fan(2, 2, Ctx(), [&](size_t i) -> std::optional<int> {
    if (i == 1) waitFor([&] { return open.load(); });
    return static_cast<int>(i);
  });
  EXPECT_EQ(fan.next(), 0);
  // The second is held: a wait with a limit ends without it.
  EXPECT_EQ(fan.next(std::chrono::steady_clock::now() + 20ms), std::nullopt);
  open = true;
  EXPECT_EQ(fan.next(), 1);
  EXPECT_EQ(fan.next(), std::nullopt);
}

}  // namespace
}  // namespace tarnix
