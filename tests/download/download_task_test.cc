/*
 * Exercises one DownloadTask at a time: how progress reports turn into the byte counts, speed and
 * remaining time of a snapshot, and how pause, resume, cancel and relink move its state. Progress
 * enters through setSegBytes and comes out through Snapshot, while DownloadTaskPeer sets up or
 * inspects the fields in between. The tests of figures and rules run on a FakeClock, so times and
 * speeds follow from arithmetic; the two with threads use the default clock. Methods ending in
 * Locked, and direct writes to a task already in use, go under the task's mu, which is released
 * before Snapshot or setSegBytes is called.
 */
#include "download/download_task.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "download/download_task_peer.h"
#include "support/test_util.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

// The destination mixes "/" and "\" on purpose: the snapshot's file name must still come out as
// "film.mkv". Pass total 0 for a download of unknown size.
NewTaskArgs args(int64_t total = 100 * kMiB) {
  NewTaskArgs a;
  a.rec.url = "https://files.example.com/a/film.mkv?sig=1";
  a.rec.origURL = a.rec.url;
  a.rec.dest = "/downloads/sub\\film.mkv";
  a.rec.shortID = "s1";
  a.rec.conns = 8;
  a.rec.total = total;
  a.rec.supportsRange = true;
  a.rec.segSize = 2 * kMiB;
  return a;
}

// Puts the task straight into running, without the resets that slotTakenLocked makes. It takes mu
// itself, so call it before locking.
void setRunning(DownloadTask& t) {
  std::lock_guard lk(t.mu);
  DownloadTaskPeer::state(t) = taskState::running;
}

TEST(DownloadTask, NewTaskDefaultsAndIdentifier) {
  FakeClock clock;
  NewTaskArgs a = args();
  // Zero connections and an empty mode stand for a caller that left them unset; the task must fill
  // in 1 and "direct".
  a.rec.conns = 0;
  a.rec.mode = "";
  auto t1 = newDownloadTask(a, clock);
  auto t2 = newDownloadTask(a, clock);
  EXPECT_EQ(DownloadTaskPeer::record(*t1).conns, 1);
  EXPECT_EQ(DownloadTaskPeer::record(*t1).mode, "direct");
  EXPECT_STREQ(stateName(DownloadTaskPeer::state(*t1)), "pending");
  EXPECT_EQ(DownloadTaskPeer::runGen(*t1), 1u);
  EXPECT_EQ(DownloadTaskPeer::t0(*t1), clock.now());
  EXPECT_FALSE(t1->currentPhaseCtx().done());

  // Same millisecond: the counter part tells them apart.
  std::string ms = std::to_string(clock.unixMillis());
  // An assertion rather than an expectation, because the parsing below relies on this prefix: with
  // "1700000000000_5", substr skips the 13 digits and the underscore and leaves "5".
  ASSERT_TRUE(t1->ID().starts_with(ms + "_"));
  ASSERT_TRUE(t2->ID().starts_with(ms + "_"));
  long long n1 = std::stoll(t1->ID().substr(ms.size() + 1));
  long long n2 = std::stoll(t2->ID().substr(ms.size() + 1));
  // Only a lower bound, since tasks made earlier in the same process may already have advanced the
  // counter.
  EXPECT_GE(n1, 1);
  EXPECT_EQ(n2, n1 + 1);
}

// Reports are totals per segment, not increments, so a segment adds only what exceeds its highest
// report so far.
TEST(DownloadTask, SetSegBytesCountsEachSegmentOnceAndClamps) {
  FakeClock clock;
  auto t = newDownloadTask(args(1000), clock);
  t->setSegBytes(0, 300);
  t->setSegBytes(0, 200);  // a slower fetcher of the same segment
  EXPECT_EQ(DownloadTaskPeer::done(*t), 300);
  EXPECT_EQ(DownloadTaskPeer::newBytes(*t), 300);
  t->setSegBytes(1, 900);
  EXPECT_EQ(DownloadTaskPeer::done(*t), 1000);  // clamped to total
  // 300 + 900 = 1200: newBytes keeps the full sum although done stops at the total of 1000, so the
  // two may differ.
  EXPECT_EQ(DownloadTaskPeer::newBytes(*t), 1200);
  EXPECT_EQ(DownloadTaskPeer::segBytes(*t).at(1), 900);

  // Unknown size: never clamped; pct and eta stay 0.
  auto u = newDownloadTask(args(0), clock);
  // Speed is reported only for a running task, so without this the mbps check at the end would see
  // 0.
  setRunning(*u);
  u->setSegBytes(0, 5 * kMiB);
  clock.advance(1s);
  u->setSegBytes(0, 10 * kMiB);
  auto s = u->Snapshot();
  EXPECT_EQ(s.done, 10 * kMiB);
  EXPECT_EQ(s.pct, 0);
  EXPECT_EQ(s.etaSec, 0);
  EXPECT_GT(s.mbps, 0);
}

TEST(DownloadTask, SpeedWindowKeepsAboutThreeSeconds) {
  FakeClock clock;
  auto t = newDownloadTask(args(1000 * kMiB), clock);
  setRunning(*t);
  // 1 MiB every 10 ms for 10 s: 100 MiB/s, with a sample at most every 100 ms.
  for (int i = 1; i <= 1000; ++i) {
    // The steps are ten times finer than the sample spacing, so most reports must not add a sample
    // of their own.
    clock.advance(10ms);
    t->setSegBytes(0, int64_t{i} * kMiB);
  }
  // Held to the end of the test, as speedMBpsLocked and the sample window are both used under mu.
  std::lock_guard lk(t->mu);
  // 3 s at one sample per 100 ms is about 31 samples, plus one older; the bounds leave a little
  // slack for where the samples fall.
  EXPECT_LE(DownloadTaskPeer::samples(*t).size(), 33u);
  EXPECT_GE(DownloadTaskPeer::samples(*t).size(), 30u);
  // The second-oldest sample lies within 3 s of the newest; the oldest one before that.
  EXPECT_LE(DownloadTaskPeer::samples(*t).back().ts - DownloadTaskPeer::samples(*t)[1].ts, 3s);
  // Keeping one sample from beyond the limit lets the speed cover at least the full 3 s instead of
  // slightly less.
  EXPECT_GT(DownloadTaskPeer::samples(*t).back().ts - DownloadTaskPeer::samples(*t)[0].ts, 3s);
  EXPECT_NEAR(t->speedMBpsLocked(), 100.0, 0.5);
}

// Each row drives one task with the fake clock and checks the snapshot.
TEST(DownloadTask, SnapshotFigures) {
  struct Case {
    const char* name;
    std::function<void(DownloadTask&, FakeClock&)> drive;
    std::function<void(const TaskSnapshot&)> check;
  };
  // A double, so that the expected values below divide in floating point rather than truncating as
  // kMiB would.
  const double mb = kMiB;
  std::vector<Case> cases = {
      {"first progress after 10 ms divides by 0.15 s",
       [](DownloadTask& t, FakeClock& c) {
         setRunning(t);
         c.advance(10ms);
         // Dividing by the real 0.01 s would show 100 MB/s; the floor of 0.15 s brings that down
         // to 6.67.
         t.setSegBytes(0, kMiB);
       },
       [&](const TaskSnapshot& s) { EXPECT_DOUBLE_EQ(s.mbps, roundTo(1 / 0.15, 2)); }},
      {"3 s without progress reads as standing still; the average stays",
       [](DownloadTask& t, FakeClock& c) {
         setRunning(t);
         for (int i = 1; i <= 20; ++i) {
           c.advance(100ms);
           t.setSegBytes(0, int64_t{i} * kMiB);
         }
         // 20 MiB arrived in 2 s; with this silence the task is 5.1 s old, so the average is 20 /
         // 5.1 = 3.92 while the current speed falls to 0 and takes the remaining time with it.
         c.advance(3100ms);
       },
       [&](const TaskSnapshot& s) {
         EXPECT_EQ(s.mbps, 0);
         EXPECT_DOUBLE_EQ(s.avgMbps, roundTo(20 / 5.1, 2));
         EXPECT_EQ(s.etaSec, 0);
       }},
      {"exactly 0.05 MB/s gives no time to completion",
       [](DownloadTask& t, FakeClock& c) {
         setRunning(t);
         t.setSegBytes(0, 1);
         c.advance(2500ms);
         t.setSegBytes(0, 131072);  // 0.125 MiB over 2.5 s
       },
       [&](const TaskSnapshot& s) {
         EXPECT_DOUBLE_EQ(s.mbps, 0.05);
         // The limit is exclusive: a speed of exactly 0.05 still counts as too slow for an
         // estimate.
         EXPECT_EQ(s.etaSec, 0);
       }},
      {"just above 0.05 MB/s gives a time to completion",
       [](DownloadTask& t, FakeClock& c) {
         setRunning(t);
         t.setSegBytes(0, 1);
         c.advance(2500ms);
         t.setSegBytes(0, 131072 + 1024);
       },
       [&](const TaskSnapshot& s) {
         double speed = (131072.0 + 1024) / mb / 2.5;
         // About 99.874 MiB at 0.05039 MB/s is 1981.996 s, and the cast cuts it to 1981. The
         // estimate has to use the unrounded speed: with the displayed 0.05 it would be 1997.
         EXPECT_EQ(s.etaSec, static_cast<int64_t>((100 * mb - 131072 - 1024) / mb / speed));
       }},
      {"task resumed whole shows an average from done",
       [](DownloadTask& t, FakeClock&) {
         std::lock_guard lk(t.mu);
         // newBytes stays 0, as nothing was fetched in this run, so an average taken from it would
         // be 0; done gives 100 MiB / 2 s = 50.
         DownloadTaskPeer::done(t) = 100 * kMiB;
         DownloadTaskPeer::state(t) = taskState::done;
         DownloadTaskPeer::elapsed(t) = 2.0;
       },
       [&](const TaskSnapshot& s) {
         EXPECT_DOUBLE_EQ(s.avgMbps, 50);
         EXPECT_EQ(s.pct, 100);
         EXPECT_EQ(s.elapsed, 2.0);
       }},
      {"a 0.0004 s old task shows elapsed 0", [](DownloadTask&, FakeClock& c) { c.advance(400us); },
       [&](const TaskSnapshot& s) {
         EXPECT_EQ(s.elapsed, 0);
         EXPECT_EQ(s.avgMbps, 0);
       }},
      {"elapsed rounds halves away from zero",
       [](DownloadTask&, FakeClock& c) { c.advance(1250ms); },
       [&](const TaskSnapshot& s) { EXPECT_DOUBLE_EQ(s.elapsed, 1.3); }},
      {"paused: no speed, relink offered",
       [](DownloadTask& t, FakeClock& c) {
         setRunning(t);
         c.advance(1s);
         t.setSegBytes(0, kMiB);
         // Taken only after setSegBytes has returned and released when the lambda ends, before the
         // loop calls Snapshot.
         std::lock_guard lk(t.mu);
         (void)t.pauseLocked();
       },
       [&](const TaskSnapshot& s) {
         EXPECT_EQ(s.state, "paused");
         EXPECT_TRUE(s.paused);
         EXPECT_EQ(s.mbps, 0);
         EXPECT_TRUE(s.canRelink);
       }},
      {"error text is sanitised once more",
       [](DownloadTask& t, FakeClock&) {
         std::lock_guard lk(t.mu);
         // Written past the task's own methods, so the raw text with its signed URL can only be
         // cleaned by Snapshot itself.
         DownloadTaskPeer::errMsg(t) =
             "Get https://a.example.com/x?sig=1: read: connection reset by peer";
         DownloadTaskPeer::state(t) = taskState::error;
       },
       [&](const TaskSnapshot& s) {
         EXPECT_EQ(s.error, "下载连接中断，可点击续链继续传输");
         EXPECT_TRUE(s.canRelink);
       }},
      {"not running: no speed even with fresh bytes",
       [](DownloadTask& t, FakeClock& c) {
         c.advance(1s);
         t.setSegBytes(0, kMiB);
       },
       [&](const TaskSnapshot& s) {
         EXPECT_EQ(s.mbps, 0);
         EXPECT_FALSE(s.canRelink);
       }},
      {"percentage, segment and resumed figures",
       [](DownloadTask& t, FakeClock&) {
         std::lock_guard lk(t.mu);
         DownloadTaskPeer::done(t) = 33 * kMiB + kMiB / 2;
         DownloadTaskPeer::resumedBytes(t) = 3 * kMiB + kMiB / 4;  // 3.25 rounds up
         DownloadTaskPeer::resumedSegs(t) = 2;
         DownloadTaskPeer::retries(t) = 4;
         DownloadTaskPeer::failedSegs(t)[3] = true;
         DownloadTaskPeer::failedSegs(t)[7] = true;
         DownloadTaskPeer::errMsg(t) = "有 2 个分片下载失败，可点击重试或续链";
         DownloadTaskPeer::state(t) = taskState::error;
       },
       [&](const TaskSnapshot& s) {
         EXPECT_DOUBLE_EQ(s.pct, 33.5);
         EXPECT_DOUBLE_EQ(s.segMB, 2);
         EXPECT_DOUBLE_EQ(s.resumedMB, 3.3);
         EXPECT_EQ(s.resumedSegs, 2);
         EXPECT_EQ(s.retries, 4);
         EXPECT_EQ(s.failedSegs, 2);
         // A message already fit for display passes through the same cleaning unchanged.
         EXPECT_EQ(s.error, "有 2 个分片下载失败，可点击重试或续链");
         EXPECT_TRUE(s.canRelink);
         EXPECT_EQ(s.file, "film.mkv");
       }},
  };
  // A fresh clock and task for each row, so no row sees another's bytes or time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto t = newDownloadTask(args(), clock);
    c.drive(*t, clock);
    c.check(t->Snapshot());
  }
}

TEST(DownloadTask, RoundingIsHalfAwayFromZero) {
  EXPECT_EQ(roundTo(0.25, 1), 0.3);
  EXPECT_EQ(roundTo(-0.25, 1), -0.3);
  EXPECT_EQ(roundTo(0.125, 2), 0.13);
  EXPECT_EQ(roundTo(0.0004, 1), 0);
}

// Waiting for a slot must not count as download time, but once bytes have arrived the start time
// has to stay, or the average would ignore the earlier transfer.
TEST(DownloadTask, SlotResetsStartOnlyBeforeTheFirstByte) {
  FakeClock clock;
  auto t = newDownloadTask(args(), clock);
  clock.advance(5s);  // waited for a slot
  {
    std::lock_guard lk(t->mu);
    t->slotTakenLocked();
    EXPECT_STREQ(stateName(DownloadTaskPeer::state(*t)), "running");
    EXPECT_EQ(DownloadTaskPeer::t0(*t), clock.now());
    ASSERT_EQ(DownloadTaskPeer::samples(*t).size(), 1u);
  }
  clock.advance(1s);
  t->setSegBytes(0, kMiB);
  SteadyTime firstStart = DownloadTaskPeer::t0(*t);
  {
    std::lock_guard lk(t->mu);
    (void)t->pauseLocked();
    EXPECT_TRUE(t->resumeLocked());
    EXPECT_STREQ(stateName(DownloadTaskPeer::state(*t)), "queued");
  }
  clock.advance(5s);
  std::lock_guard lk(t->mu);
  t->slotTakenLocked();
  EXPECT_EQ(DownloadTaskPeer::t0(*t), firstStart);
  ASSERT_EQ(DownloadTaskPeer::samples(*t).size(), 1u);
  // The window restarts from the bytes already present, so neither the old MiB nor the paused time
  // enters the new speed.
  EXPECT_EQ(DownloadTaskPeer::samples(*t)[0].bytes, kMiB);
}

TEST(DownloadTask, PauseResumeCancelRelinkRules) {
  FakeClock clock;
  auto t = newDownloadTask(args(), clock);
  std::unique_lock lk(t->mu);
  // A copy of the first phase's token, kept so that its cancellation can be told apart from that
  // of the phase after resume.
  Ctx first = DownloadTaskPeer::phaseCtx(*t);
  auto cancelFirst = t->pauseLocked();
  ASSERT_TRUE(cancelFirst);
  EXPECT_TRUE(t->pauseLocked());  // pausing a paused task still takes effect
  EXPECT_TRUE(t->resumeLocked());
  EXPECT_FALSE(t->resumeLocked());  // not paused any more
  // pauseLocked only hands back the cancel function. Called this late, after the resume, it must
  // end the old phase and leave the new one alone.
  cancelFirst();
  EXPECT_TRUE(first.done());
  EXPECT_FALSE(DownloadTaskPeer::phaseCtx(*t).done());  // resume made a fresh token

  for (taskState end : {taskState::done, taskState::error, taskState::canceled}) {
    DownloadTaskPeer::state(*t) = end;
    // In an ended state there is nothing to pause, and the returned function is empty.
    EXPECT_FALSE(t->pauseLocked()) << stateName(end);
  }
  DownloadTaskPeer::state(*t) = taskState::running;
  auto cancel = t->cancelLocked();
  EXPECT_STREQ(stateName(DownloadTaskPeer::state(*t)), "canceled");
  EXPECT_TRUE(t->canceledLocked());
  // Set by hand so that the resume below can be refused only because of the cancellation, not for
  // want of a pause.
  DownloadTaskPeer::paused(*t) = true;
  EXPECT_FALSE(t->resumeLocked());  // a cancelled task never resumes

  // Relink starts a new generation and clears the last one's failure and progress.
  DownloadTaskPeer::done(*t) = 10;
  DownloadTaskPeer::newBytes(*t) = 10;
  DownloadTaskPeer::retries(*t) = 3;
  DownloadTaskPeer::segBytes(*t)[0] = 10;
  DownloadTaskPeer::failedSegs(*t)[1] = true;
  DownloadTaskPeer::errMsg(*t) = "x";
  DownloadTaskPeer::expired(*t) = true;
  DownloadTaskPeer::elapsed(*t) = 9;
  Ctx old = DownloadTaskPeer::phaseCtx(*t);
  clock.advance(1s);
  auto cancelOld = t->relinkResetLocked();
  EXPECT_EQ(DownloadTaskPeer::runGen(*t), 2u);
  EXPECT_STREQ(stateName(DownloadTaskPeer::state(*t)), "pending");
  EXPECT_FALSE(t->canceledLocked() || DownloadTaskPeer::paused(*t) ||
               DownloadTaskPeer::expired(*t));
  EXPECT_TRUE(DownloadTaskPeer::segBytes(*t).empty() && DownloadTaskPeer::failedSegs(*t).empty() &&
              DownloadTaskPeer::errMsg(*t).empty());
  EXPECT_EQ(DownloadTaskPeer::newBytes(*t), 0);
  EXPECT_EQ(DownloadTaskPeer::elapsed(*t), 0);
  // done and retries survive the reset, unlike newBytes and the segment maps.
  EXPECT_EQ(DownloadTaskPeer::done(*t), 10);
  EXPECT_EQ(DownloadTaskPeer::retries(*t), 3);
  EXPECT_EQ(DownloadTaskPeer::t0(*t), clock.now());
  ASSERT_EQ(DownloadTaskPeer::samples(*t).size(), 1u);
  EXPECT_EQ(DownloadTaskPeer::samples(*t)[0].ts, DownloadTaskPeer::t0(*t));
  lk.unlock();
  cancelOld();
  EXPECT_TRUE(old.done());
  EXPECT_FALSE(t->currentPhaseCtx().done());
}

// waitUnpaused returns true only if the run it was asked about may go on; a cancel or a relink has
// to wake it too, with false, or the thread would wait forever.
TEST(DownloadTask, WaitUnpausedWakesOnResumeCancelAndRelink) {
  enum Wake { kResume, kCancel, kRelink };
  for (Wake w : {kResume, kCancel, kRelink}) {
    SCOPED_TRACE(w);
    auto t = newDownloadTask(args());
    {
      std::lock_guard lk(t->mu);
      (void)t->pauseLocked();
    }
    // -1 is neither answer, so it shows that the waiter has not returned yet.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = t->waitUnpaused(1) ? 1 : 0; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(result.load(), -1);  // still waiting while paused
    {
      std::lock_guard lk(t->mu);
      if (w == kResume) {
        EXPECT_TRUE(t->resumeLocked());
      } else if (w == kCancel) {
        (void)t->cancelLocked();
      } else {
        (void)t->relinkResetLocked();
      }
    }
    ASSERT_TRUE(testing::waitFor([&] { return result.load() != -1; }));
    waiter.join();
    EXPECT_EQ(result.load(), w == kResume ? 1 : 0);
  }
  // Not paused: returns at once.
  auto t = newDownloadTask(args());
  EXPECT_TRUE(t->waitUnpaused(1));
  // The task is still in generation 1, so a caller naming another one gets false even though
  // nothing is paused.
  EXPECT_FALSE(t->waitUnpaused(2));
}

// Each worker owns one segment and raises it to 2,000,000 bytes, so the sum must be exactly
// 16,000,000; a lost update between threads would leave it different. Total 0 keeps clamping from
// hiding an error.
TEST(DownloadTask, ConcurrentProgressAddsUp) {
  auto t = newDownloadTask(args(0));
  setRunning(*t);
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= 2000; ++i) {
        t->setSegBytes(w, int64_t{i} * 1000);
        // Snapshots are mixed in so that reading the figures competes with the updates.
        if (i % 100 == 0) (void)t->Snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(DownloadTaskPeer::done(*t), 8 * 2000 * 1000);
  EXPECT_EQ(DownloadTaskPeer::newBytes(*t), 8 * 2000 * 1000);
}

}  // namespace
}  // namespace tarnix
