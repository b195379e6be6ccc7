#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <thread>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool waitFor(Pred p, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every job must get a thread at once: jobs that wait for each other would never end if one
// queued behind another.
TEST(ThreadPool, EveryJobRunsAtOnceBesideTheOthers) {
  ThreadPool pool;
  for (int round = 0; round < 3; ++round) {  // later rounds run on kept threads
    constexpr int kJobs = 16;
    std::latch all(kJobs);
    JobGroup group;
    for (int i = 0; i < kJobs; ++i) group.post(pool, [&] { all.arrive_and_wait(); });
    group.wait();
    // Threads go back to the pool just after their group's last job returns.
    ASSERT_TRUE(waitFor([&] { return pool.idleThreads() == kJobs; }));
    EXPECT_EQ(pool.threads(), static_cast<size_t>(kJobs));
  }
}

TEST(ThreadPool, KeepsFinishedThreadsForTheNextJobs) {
  ThreadPool pool;
  std::set<std::thread::id> seen;
  std::mutex mu;
  for (int i = 0; i < 20; ++i) {
    JobGroup group;
    group.post(pool, [&] {
      std::lock_guard lk(mu);
      seen.insert(std::this_thread::get_id());
    });
    group.wait();
    // The thread is idle again once it has counted itself back.
    ASSERT_TRUE(waitFor([&] { return pool.idleThreads() == 1; }));
    EXPECT_EQ(pool.threads(), 1u);
  }
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ThreadPool, IdleThreadsEndAfterTheirLife) {
  ThreadPool pool(50ms);
  {
    JobGroup group;
    for (int i = 0; i < 4; ++i) group.post(pool, [] {});
  }
  EXPECT_TRUE(waitFor([&] { return pool.threads() == 0; }));
  // And a new job still runs.
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

// A group's wait returns only after what its jobs hold is gone, as a join would.
TEST(ThreadPool, GroupWaitsForItsJobsAndWhatTheyHold) {
  ThreadPool pool;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<int> done{0};
  {
    JobGroup group;
    for (int i = 0; i < 3; ++i)
      group.post(pool, [&done, h = held] {
        std::this_thread::sleep_for(20ms);
        done.fetch_add(1);
      });
    held.reset();
    group.wait();
    EXPECT_EQ(done.load(), 3);
    EXPECT_TRUE(watch.expired());
  }
}

// Destruction waits for jobs in flight, including those a running job posts meanwhile.
TEST(ThreadPool, DestructionWaitsForJobsAndTheJobsTheyPost) {
  std::atomic<int> done{0};
  std::promise<void> started;
  {
    ThreadPool pool;
    pool.post([&] {
      started.set_value();
      std::this_thread::sleep_for(50ms);
      pool.post([&] {
        std::this_thread::sleep_for(20ms);
        done.fetch_add(1);
      });
      done.fetch_add(1);
    });
    started.get_future().wait();
  }
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace tarnix
