/*
 * Tests the life of a watch in its manager: the record made at the start, stopping, the removal of
 * old watches, and the size probe that runs beside the polls. Most tests use the sandbox fixture
 * with its driven clock, so ages and ids are exact. The probe tests replace the request with a
 * scripted function that can be held in flight, and the last test sends a real request to a local
 * server.
 */
#include "extwatch/watch_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <set>

#include "extwatch/watch_fixture.h"
#include "support/fault_server.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

using WatchManager = testing::WatchFixture;

TEST(WatchNames, StemAndExtension) {
  struct Case {
    const char* name;
    const char* stem;
    const char* ext;
  } cases[] = {
      {"Setup.EXE", "Setup", ".EXE"},           {"README", "README", ""},
      {"archive.tar.gz", "archive.tar", ".gz"}, {".bashrc", "", ".bashrc"},
      {"dir.v2/file", "dir.v2/file", ""},       {"a\\b.c\\d", "a\\b.c\\d", ""},
  };
  // A dot counts only in the last path element, with both slash and backslash as separators. A
  // leading dot starts an extension, so ".bashrc" has an empty stem.
  for (const auto& c : cases) {
    NameParts p = splitFileName(c.name);
    EXPECT_EQ(p.stem, c.stem) << c.name;
    EXPECT_EQ(p.ext, c.ext) << c.name;
  }
}

TEST_F(WatchManager, RecordsOfNewWatches) {
  auto a = mgr->Start("Setup.EXE", "", "");
  // The stem and extension are kept in lower case for matching, while fileName keeps its case.
  // Here the folder part of the name is dropped and the source is trimmed.
  auto b = mgr->Start("  dl/archive.tar.gz", "", "  Chrome  ");
  // An empty name falls back to a fixed one, and a source of 40 characters is cut to 32.
  auto c = mgr->Start("", "", std::string(40, 's'));
  EXPECT_EQ(a->stem, "setup");
  EXPECT_EQ(a->ext, ".exe");
  EXPECT_EQ(a->fileName, "Setup.EXE");
  EXPECT_EQ(a->Snapshot().source, "IDM / NDM");
  EXPECT_EQ(b->stem, "archive.tar");
  EXPECT_EQ(b->Snapshot().source, "Chrome");
  EXPECT_EQ(c->fileName, "download.bin");
  EXPECT_EQ(c->Snapshot().source, std::string(32, 's'));
  EXPECT_EQ(c->Snapshot().state, "waiting");
  // The clock stands still: the same millisecond, told apart by the sequence number.
  std::string ms = std::to_string(clock.unixMillis());
  EXPECT_EQ(a->id, "ew_" + ms + "_1");
  EXPECT_EQ(b->id, "ew_" + ms + "_2");
  EXPECT_EQ(c->id, "ew_" + ms + "_3");
}

TEST_F(WatchManager, StopRemovesOnce) {
  auto w = mgr->Start("a.bin", "", "");
  EXPECT_FALSE(mgr->Stop("ew_0_99"));
  EXPECT_TRUE(mgr->Stop(w->id));
  EXPECT_FALSE(mgr->Stop(w->id));
  EXPECT_EQ(w->Snapshot().state, "stopped");
  EXPECT_EQ(mgr->DestPath(w->id), "");
  EXPECT_EQ(mgr->DestPath("nope"), "");
}

TEST_F(WatchManager, OldWatchesGoWhenTheNextOneStarts) {
  auto old = mgr->Start("old.bin", "", "");
  clock.advance(2700s);
  auto edge = mgr->Start("edge.bin", "", "");  // exactly 45 minutes: kept
  EXPECT_EQ(mgr->PollAll().size(), 2u);
  clock.advance(1ms);
  EXPECT_EQ(mgr->PollAll().size(), 2u);  // listing alone removes nothing
  // At this start the first watch is 2,700,001 ms old and goes, while edge is 1 ms old and stays.
  auto next = mgr->Start("next.bin", "", "");
  std::set<std::string> ids;
  for (const auto& s : mgr->PollAll()) ids.insert(s.id);
  EXPECT_EQ(ids, (std::set<std::string>{edge->id, next->id}));
  EXPECT_FALSE(mgr->Stop(old->id));
}

// The size probe is scripted: it records its links and, when told to, waits for release.
class WatchProbe : public testing::WatchFixture {
 protected:
  int64_t probe(const Ctx& ctx, const std::string& link) override {
    // The hook takes mu_ so that a cancel cannot slip in between the check of the condition and
    // the wait. It is declared before lk, so on return the mutex is released first and a hook
    // still running can finish.
    CancelHook wake(ctx.token(), [this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    links_.push_back(link);
    cv_.notify_all();
    if (hold_) {
      cv_.wait(lk, [&] { return released_ || ctx.done(); });
      if (ctx.done()) {
        sawCancel_ = true;
        return 0;
      }
    }
    return size_;
  }
  // mu_ guards what the probe and the test share; hold_ and size_ are set before the first Start.
  // A test must call Shutdown before it ends, because these members are destroyed before the base
  // fixture's manager and a running probe would still use them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> links_;
  bool hold_ = false, released_ = false, sawCancel_ = false;
  int64_t size_ = 0;
};

TEST_F(WatchProbe, SizeFromAllowedLinksOnly) {
  size_ = 777;
  auto refused = mgr->Start("a.bin", "https://elsewhere.example/a.bin", "");
  auto none = mgr->Start("b.bin", "", "");
  auto ok = mgr->Start("c.bin", "http://127.0.0.1:1/c.bin", "");
  EXPECT_TRUE(testing::waitFor([&] { return ok->Snapshot().total == 777; }));
  // Called without mu_ held, since a probe that is ending needs the mutex.
  mgr->Shutdown();
  std::lock_guard lk(mu_);
  EXPECT_EQ(links_, std::vector<std::string>{"http://127.0.0.1:1/c.bin"});
  EXPECT_EQ(refused->Snapshot().total, 0);
  EXPECT_EQ(none->Snapshot().total, 0);
}

TEST_F(WatchProbe, ASizeFoundByThePollIsKept) {
  hold_ = true;
  size_ = 5000;
  auto w = mgr->Start("r.bin", "http://127.0.0.1:1/r.bin", "");
  {
    std::unique_lock lk(mu_);
    // Waits until the probe has noted its link, so that it is in flight before the file is polled.
    cv_.wait(lk, [&] { return !links_.empty(); });
  }
  file(dir + "/r.bin", 1234);
  poll(w->id);
  // The size is still unknown, so the watch is done only once the file has been quiet for long
  // enough, which 4 s is. The probe's 5000 then arrives late and must not replace 1234.
  clock.advance(4s);
  EXPECT_EQ(poll(w->id).total, 1234);  // done with the size it found
  {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  mgr->Shutdown();
  EXPECT_EQ(w->Snapshot().total, 1234);
}

TEST_F(WatchProbe, ShutdownEndsProbesInFlight) {
  hold_ = true;
  mgr->Start("r.bin", "http://127.0.0.1:1/r.bin", "");
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !links_.empty(); });
  }
  mgr->Shutdown();
  size_t before = 0;
  {
    std::lock_guard lk(mu_);
    // Read straight after Shutdown, so Shutdown must not return before the held probe has seen the
    // cancel.
    EXPECT_TRUE(sawCancel_);
    before = links_.size();
  }
  // Later watches start no probe.
  mgr->Start("s.bin", "http://127.0.0.1:1/s.bin", "");
  std::lock_guard lk(mu_);
  EXPECT_EQ(links_.size(), before);
}

TEST(WatchProbeRequest, RealProbeSetsTheTotal) {
  testing::FaultServer srv;
  srv.set("/f.iso", testing::FaultResource(std::string(4321, 'x')));
  testing::TempDir tmp;
  ExtWatchDeps d;
  d.rules = testing::testRules(tmp.path());
  // With no folders to scan, the total can only come from the reply. The server is declared before
  // the manager and so outlives it.
  d.scanDirs = [] { return std::vector<std::string>(); };
  d.idmDir = [] { return std::string(); };
  ExtWatchManager mgr(std::move(d));
  auto w = mgr.Start("f.iso", srv.url("/f.iso"), "");
  EXPECT_TRUE(testing::waitFor([&] { return w->Snapshot().total == 4321; }));
}

}  // namespace
}  // namespace tarnix
