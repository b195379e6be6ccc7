#include "util/thread_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

// Jobs that wait() stay running until the test opens the gate.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> shared = opened.get_future().share();
  std::function<void()> wait() const {
    return [f = shared] { f.wait(); };
  }
  void open() { opened.set_value(); }
};

// Reaps until at most `want` threads are left or ten seconds pass.
void reapUntil(ThreadSet& set, size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (set.reap(); set.size() > want && std::chrono::steady_clock::now() < deadline; set.reap())
    std::this_thread::sleep_for(1ms);
}

TEST(ThreadSet, StartedJobRunsOnAThreadOfItsOwn) {
  ThreadSet set;
  std::promise<std::thread::id> ran;
  ASSERT_TRUE(set.start([&] { ran.set_value(std::this_thread::get_id()); }));
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
  TrackedThreads all = set.close();
  joinAll(all);
  EXPECT_TRUE(all.empty());
}

TEST(ThreadSet, FinishedThreadsAreReapedRunningOnesKept) {
  ThreadSet set;
  Gate gate;
  ASSERT_TRUE(set.start(gate.wait()));
  ASSERT_TRUE(set.start([] {}));
  reapUntil(set, 1);
  EXPECT_EQ(set.size(), 1u);
  // A start joins the finished ones first too.
  ASSERT_TRUE(set.start([] {}));
  reapUntil(set, 1);
  EXPECT_EQ(set.size(), 1u);
  gate.open();
  reapUntil(set, 0);
  EXPECT_EQ(set.size(), 0u);
  TrackedThreads all = set.close();
  EXPECT_TRUE(all.empty());
}

TEST(ThreadSet, CloseHandsOverEveryThreadAndRefusesLaterStarts) {
  ThreadSet set;
  Gate gate;
  std::atomic<int> ended{0};
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(set.start([wait = gate.wait(), &ended] {
      wait();
      ++ended;
    }));
  TrackedThreads all = set.close();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(set.size(), 0u);
  bool ranLate = false;
  EXPECT_FALSE(set.start([&] { ranLate = true; }));
  gate.open();
  joinAll(all);
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(all.empty());
  EXPECT_FALSE(ranLate);
}

}  // namespace
}  // namespace tarnix
