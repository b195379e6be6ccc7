// Relink: refusals, an expired link continued on another path without fetching finished
// segments again, a paused or broken task relinked, and the old run's files kept from the new
// run's way.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "download/download_manager.h"
#include "download/manager_fixture.h"
#include "download/resume_state.h"
#include "download/state_saver.h"
#include "support/reply_gate.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing::ReplyGate;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

using RelinkTest = ManagerTest;

// A 403 in the middle ends the task "error" with its state saved; a relink to another path of
// the same bytes continues it and fetches none of the finished segments again.
TEST_F(RelinkTest, ExpiredTaskContinuesOnAnotherPath) {
  ScopedEnv two("TARN_MAX_CONNS", "2");
  std::string data = randomBytes(static_cast<size_t>(10 * kMiB), 200);
  FaultResource a(data);
  a.expireAfter(3 * kMiB, 403);
  srv.set("/a", a.then(FaultReply()).then(FaultReply().rate(8 * kMiB)));
  srv.set("/b/other-name.bin", FaultResource(data));
  manager();
  auto t = start("/a", "r.bin");
  ASSERT_TRUE(t);
  TaskSnapshot e = waitEnd(t);
  ASSERT_EQ(e.state, "error");
  EXPECT_TRUE(e.expired);
  EXPECT_TRUE(e.canRelink);
  EXPECT_EQ(e.error, "直链已过期（HTTP 403），可续链续传");
  waitQuiet(t);
  auto st = nlohmann::json::parse(readFile(dir.file("r.bin.tarnstate.json")), nullptr, false);
  ASSERT_FALSE(st.is_discarded());
  std::set<int> finished = st["done"].get<std::set<int>>();
  ASSERT_FALSE(finished.empty());
  ASSERT_LT(finished.size(), 5u);

  RelinkResult r = mgr().Relink(t->ID(), "  " + srv.url("/b/other-name.bin") + " ", lines.sink());
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.task, t);
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_FALSE(s.expired);
  EXPECT_EQ(s.resumedSegs, static_cast<int>(finished.size()));
  expectFile("r.bin", data);
  EXPECT_TRUE(noStateFile("r.bin"));
  auto segs = segmentsOf(t);
  for (const auto& q : fetches("/b/other-name.bin")) {
    int64_t from = rangeStart(q.range);
    for (int idx : finished)
      EXPECT_FALSE(from >= segs[idx].start && from <= segs[idx].end) << q.range;
  }
  auto ends = lines.endLines();
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1], "下载 done -> r.bin 100.0% ");
}

TEST_F(RelinkTest, Refusals) {
  std::string data = randomBytes(static_cast<size_t>(3 * kMiB), 201);
  srv.set("/run", FaultResource(data).then(FaultReply()).then(FaultReply().rate(kMiB)));
  srv.set("/small", FaultResource(randomBytes(1000, 202)));
  FaultResource dead(data);
  dead.expireAfter(1, 403);  // the probe's byte, then 403 for good
  srv.set("/dead", dead);
  FaultResource gone("x");
  gone.then(FaultReply().withStatus(410));
  srv.set("/gone", gone);
  srv.set("/other-size", FaultResource(randomBytes(static_cast<size_t>(2 * kMiB), 203)));
  srv.set("/same", FaultResource(data));
  manager();

  EXPECT_EQ(mgr().Relink("nope", srv.url("/same"), {}).reason, "not_found");

  auto running = start("/run", "run.bin");
  ASSERT_TRUE(waitFor([&] { return running->Snapshot().state == "running"; }));
  RelinkResult busy = mgr().Relink(running->ID(), srv.url("/same"), {});
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.reason, "任务正在运行中，无需续链");
  EXPECT_EQ(busy.task, nullptr);

  auto done = start("/small", "small.bin");
  ASSERT_EQ(waitEnd(done).state, "done");
  EXPECT_EQ(mgr().Relink(done->ID(), srv.url("/small"), {}).reason, "任务已完成，无需续链");

  auto broken = start("/dead", "dead.bin");
  TaskSnapshot before = waitEnd(broken);
  ASSERT_EQ(before.state, "error");
  ASSERT_TRUE(before.expired);
  waitQuiet(broken);
  std::string url;
  uint64_t gen;
  {
    std::lock_guard lk(broken->mu);
    url = broken->recordLocked().url;
    gen = broken->runGenLocked();
  }
  EXPECT_EQ(mgr().Relink(broken->ID(), srv.url("/gone"), {}).reason, "新直链已失效，请重新换链");
  EXPECT_EQ(mgr().Relink(broken->ID(), srv.url("/other-size"), {}).reason,
            "新直链文件大小与原任务不一致");
  {
    std::lock_guard lk(broken->mu);
    EXPECT_EQ(broken->recordLocked().url, url);
    EXPECT_EQ(broken->runGenLocked(), gen);
  }
  TaskSnapshot after = broken->Snapshot();
  EXPECT_EQ(after.state, "error");
  EXPECT_TRUE(after.expired);

  // The same call is accepted for the expired task once the link is good.
  RelinkResult ok = mgr().Relink(broken->ID(), srv.url("/same"), {});
  EXPECT_TRUE(ok.ok) << ok.reason;
  EXPECT_EQ(waitEnd(broken).state, "done");
  expectFile("dead.bin", data);
  mgr().Cancel(running->ID());
}

// A paused task relinked runs again without a resume; the old run ends silently, and when the
// new run has finished no state file of the old one is left behind.
TEST_F(RelinkTest, PausedTaskRunsAgainWithOneEndLine) {
  ScopedEnv seg("TARN_DL_SEG_MB", "1");
  ScopedEnv two("TARN_MAX_CONNS", "2");
  std::string data = randomBytes(static_cast<size_t>(6 * kMiB), 204);
  srv.set("/a", FaultResource(data).then(FaultReply()).then(FaultReply().rate(kMiB)));
  srv.set("/b", FaultResource(data));
  ScaledClock fast(10);  // state saves every 0.15 s
  manager(fast);
  auto t = start("/a", "p.bin");
  ASSERT_TRUE(t);
  ASSERT_TRUE(waitFor([&] {
    auto st = nlohmann::json::parse(readFile(dir.file("p.bin.tarnstate.json")), nullptr, false);
    return st.is_object() && !st["done"].empty();
  }));
  ASSERT_TRUE(mgr().Pause(t->ID()));
  RelinkResult r = mgr().Relink(t->ID(), srv.url("/b"), lines.sink());
  ASSERT_TRUE(r.ok) << r.reason;
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_FALSE(s.paused);
  EXPECT_GE(s.resumedSegs, 1);
  expectFile("p.bin", data);
  mgr().Shutdown();  // every run of the task has ended now
  EXPECT_FALSE(fs::exists(dir.file("p.bin.tarnstate.json")));
  EXPECT_FALSE(fs::exists(dir.file("p.bin.part")));
  EXPECT_EQ(lines.endLines(), std::vector<std::string>{"下载 done -> p.bin 100.0% "});
}

// The old run's last save comes after the new run claimed the files and finished: it is
// dropped, and the old run can no longer remove the new run's files.
TEST(TaskFiles, SupersededRunNeverWritesOrRemovesTheNewRunsFiles) {
  TempDir dir;
  std::string statePath = dir.file("f.bin.tarnstate.json");
  NewTaskArgs a;
  a.rec.url = "http://127.0.0.1:1/f.bin";
  a.rec.dest = dir.file("f.bin");
  a.rec.total = 3 * kMiB;
  a.rec.supportsRange = true;
  a.rec.segSize = kMiB;
  auto task = newDownloadTask(a);
  segQueue q(3, {0});
  ASSERT_TRUE(task->claimFiles(1));
  stateSaver oldRun(*task, 1, statePath, "k", "", kMiB, 3 * kMiB, 3, q, nullptr);
  oldRun.save(true);
  ASSERT_TRUE(fs::exists(statePath));  // still the owner: it saves

  {
    std::lock_guard lk(task->mu);
    (void)task->relinkResetLocked();
  }
  ASSERT_TRUE(task->claimFiles(2));
  EXPECT_FALSE(task->claimFiles(1));
  fs::remove(statePath);  // the new run finished and removed it

  oldRun.save(true);
  EXPECT_FALSE(fs::exists(statePath));

  stateSaver newRun(*task, 2, statePath, "k", "", kMiB, 3 * kMiB, 3, q, nullptr);
  newRun.save(true);
  EXPECT_TRUE(fs::exists(statePath));
  task->removeFiles(1, {statePath});
  EXPECT_TRUE(fs::exists(statePath));
  task->removeFiles(2, {statePath});
  EXPECT_FALSE(fs::exists(statePath));

  // A cancelled task saves nothing, whatever its generation.
  {
    std::lock_guard lk(task->mu);
    (void)task->cancelLocked();
  }
  newRun.save(true);
  EXPECT_FALSE(fs::exists(statePath));
}

// A task admitted without a size, relinked to a link that tells size and ranges, becomes a
// segmented download with automatic connections and segments for that size.
TEST_F(RelinkTest, UnknownSizeTaskBecomesSegmented) {
  std::string data = randomBytes(static_cast<size_t>(5 * kMiB), 205);
  FaultReply chunked = FaultReply().ignoreRange().noAcceptRanges().unknownSize();
  srv.set("/u", FaultResource(data).then(chunked).then(FaultReply(chunked).rate(kMiB)));
  srv.set("/s", FaultResource(data));
  manager();
  auto t = start("/u", "u.bin");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Snapshot().total, 0);
  ASSERT_TRUE(waitFor([&] { return t->Snapshot().done > 0; }));
  ASSERT_TRUE(mgr().Pause(t->ID()));
  RelinkResult r = mgr().Relink(t->ID(), srv.url("/s"), lines.sink());
  ASSERT_TRUE(r.ok) << r.reason;
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_TRUE(s.supportsRange);
  EXPECT_EQ(s.total, static_cast<int64_t>(data.size()));
  EXPECT_EQ(s.conns, 8);
  EXPECT_EQ(s.segMB, 2);
  expectFile("u.bin", data);
  EXPECT_EQ(fetches("/s").size(), 3u);
}

// A pause breaks a single stream, which cannot wait it out: the task ends "error" with
// `paused` set, and Resume starts the stream again from zero.
TEST_F(RelinkTest, ResumeRestartsABrokenSingleStream) {
  // The first stream stops after a little and waits for the pause to break it; only the pause
  // may end it, not the idle limit.
  ScopedEnv patient("TARN_READ_TIMEOUT", "600");
  ReplyGate rest;
  std::string data = randomBytes(static_cast<size_t>(3 * kMiB), 206);
  FaultReply chunked = FaultReply().ignoreRange().noAcceptRanges().unknownSize();
  srv.set("/u", FaultResource(data)
                    .then(chunked)
                    .then(FaultReply(chunked).holdAt(64 * 1024, rest.hook()))
                    .then(chunked));
  manager();
  auto t = start("/u", "s.bin");
  ASSERT_TRUE(t);
  ASSERT_TRUE(waitFor([&] { return t->Snapshot().done > 0; }));
  ASSERT_TRUE(mgr().Pause(t->ID()));
  ASSERT_TRUE(waitFor([&] { return t->Snapshot().state == "error"; }));
  TaskSnapshot p = t->Snapshot();
  EXPECT_TRUE(p.paused);
  EXPECT_TRUE(p.canRelink);
  ASSERT_TRUE(mgr().Resume(t->ID()));
  ASSERT_TRUE(waitFor([&] { return t->Snapshot().state == "done"; }));
  TaskSnapshot s = t->Snapshot();
  EXPECT_FALSE(s.paused);
  EXPECT_EQ(s.total, static_cast<int64_t>(data.size()));
  expectFile("s.bin", data);
  EXPECT_EQ(fetches("/u").size(), 2u);
  auto ends = lines.endLines();
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back(), "下载 done -> s.bin 100.0% ");
}

}  // namespace
}  // namespace tarnix
