#include "util/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_util.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

TEST(Ctx, ChildStopsWithParentButNotTheReverse) {
  Ctx parent;
  Ctx a = parent.child();
  Ctx b = parent.child();
  a.cancel();
  EXPECT_TRUE(a.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(b.done());
  parent.cancel();
  EXPECT_TRUE(b.done());
  EXPECT_EQ(b.err().msg, kCanceledText);
}

TEST(Ctx, DeadlineStopsTokenAndRunsHooks) {
  Ctx root;
  Ctx timed = root.withTimeout(30ms);
  std::atomic<bool> fired{false};
  CancelHook hook(timed.token(), [&] { fired = true; });
  EXPECT_TRUE(testing::waitFor([&] { return fired.load(); }, 2s));
  EXPECT_TRUE(timed.done());
  EXPECT_EQ(timed.err().msg, kDeadlineText);
  EXPECT_FALSE(root.done());
  // A child of an expired context reports the deadline too.
  EXPECT_EQ(timed.child().err().msg, kDeadlineText);
}

TEST(Ctx, ChildDeadlineNeverLaterThanParent) {
  Ctx parent = Ctx().withTimeout(50ms);
  Ctx c = parent.withTimeout(10s);
  ASSERT_TRUE(c.deadline());
  EXPECT_EQ(*c.deadline(), *parent.deadline());
}

TEST(Ctx, SleepWakesOnCancel) {
  Ctx ctx;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  // Only the cancel can end a sleep this long.
  EXPECT_FALSE(ctx.sleepFor(std::chrono::hours(24)));
  t.join();
  EXPECT_TRUE(Ctx().sleepFor(1ms));
}

}  // namespace
}  // namespace tarnix
