// The slot queue: its rules on their own (who gets a freed slot, parking, moves, the stop), and
// through the manager: first come first served, a resumed task behind those already waiting, no
// thread for a queued task, cancel of a queued task, and a stop with many tasks queued.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "download/download_manager.h"
#include "download/manager_fixture.h"
#include "download/slot_queue.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

int threadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// ---- The queue's rules, without a manager. ----

// A queue whose hooks write what happened into `log` ("granted a", "queued b", "dropped c")
// and whose tasks stand as `standing` says.
struct slotBench {
  std::map<std::string, slotStanding> standing;
  std::vector<std::string> log;
  slotQueue q;

  explicit slotBench(int64_t maxActive)
      : q(maxActive, slotHooks{
                         .standing = [this](const slotWaiter& w) { return standing[w.id]; },
                         .queued = [this](slotWaiter& w) { log.push_back("queued " + w.id); },
                         .granted = [this](slotWaiter& w) { log.push_back("granted " + w.id); },
                         .dropped = [this](slotWaiter& w) { log.push_back("dropped " + w.id); },
                     }) {}

  // Runs steps such as "new a; wait b; pause b; release a": new (a run not started yet), wait
  // (the threads of started run 1), park, unpark, release, leave, front, back, stop, and the
  // task facts stale, pause, resume.
  void run(const std::string& steps) {
    std::istringstream in(steps);
    std::string op, id;
    while (in >> op) {
      if (op.back() == ';') op.pop_back();
      if (op == "stop") {
        q.stop();
        continue;
      }
      in >> id;
      if (!id.empty() && id.back() == ';') id.pop_back();
      if (op == "new") {
        auto w = std::make_shared<slotWaiter>();
        w->id = id;
        w->gen = 1;
        w->deferred = true;
        q.grant(w);
      } else if (op == "wait") {
        (void)q.await(id, 1, nullptr);
      } else if (op == "park") {
        q.park(id);
      } else if (op == "unpark") {
        q.unpark(id);
      } else if (op == "release") {
        q.release(id);
      } else if (op == "leave") {
        q.leave(id);
      } else if (op == "front") {
        EXPECT_TRUE(q.moveToFront(id)) << id;
      } else if (op == "back") {
        EXPECT_TRUE(q.moveToBack(id)) << id;
      } else if (op == "stale") {
        standing[id].stale = true;
      } else if (op == "pause") {
        standing[id].paused = true;
      } else if (op == "resume") {
        standing[id].paused = false;
      } else {
        ADD_FAILURE() << "unknown step " << op;
      }
    }
  }
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

TEST(SlotQueueRules, WhoGetsASlot) {
  struct tc {
    const char* name;
    int64_t maxActive;
    const char* steps;
    const char* log;
    std::vector<std::string> order;
  };
  const tc cases[] = {
      {"free slots first, then the queue in arrival order",
       2,
       "new a; new b; new c; new d",
       "granted a, granted b, queued c, queued d",
       {"c", "d"}},
      {"a released slot goes to the oldest waiter",
       1,
       "new a; new b; new c; release a",
       "granted a, queued b, queued c, granted b",
       {"c"}},
      {"a started run's threads queue behind runs not started",
       1,
       "new a; new b; wait c; release a; release b",
       "granted a, queued b, queued c, granted b, granted c",
       {}},
      {"a cancelled or superseded waiter is dropped, the next one granted",
       1,
       "new a; new b; new c; stale b; release a",
       "granted a, queued b, queued c, dropped b, granted c",
       {}},
      {"release drops the task's own stale waiter",
       1,
       "new a; wait b; stale b; release b",
       "granted a, queued b, dropped b",
       {}},
      {"a paused run not started yet is parked and queues at the back when resumed",
       1,
       "new a; new b; new c; pause b; park b; release a; resume b; unpark b",
       "granted a, queued b, queued c, granted c, queued b",
       {"b"}},
      {"a pause seen at the front parks a run not started, drops a started one's threads",
       1,
       "new a; new b; wait c; new d; pause b; pause c; release a",
       "granted a, queued b, queued c, queued d, dropped c, granted d",
       {}},
      {"pausing a holder hands its slot on",
       1,
       "new a; new b; pause a; park a",
       "granted a, queued b, granted b",
       {}},
      {"leave frees only a slot that is held",
       1,
       "new a; new b; leave b; leave a",
       "granted a, queued b, granted b",
       {}},
      {"every slot serves: three at once",
       3,
       "new a; new b; new c; new d; new e; release b; release c",
       "granted a, granted b, granted c, queued d, queued e, granted d, granted e",
       {}},
      {"moves change who is next",
       1,
       "new a; new b; new c; new d; front d; back b; release a",
       "granted a, queued b, queued c, queued d, granted d",
       {"c", "b"}},
      {"stopped: waiters are dropped and none is granted",
       1,
       "new a; new b; stop; wait c; release a",
       "granted a, queued b, dropped b, queued c, dropped c",
       {}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    slotBench b(c.maxActive);
    b.run(c.steps);
    EXPECT_EQ(joined(b.log), c.log);
    EXPECT_EQ(b.q.order(), c.order);
  }
}

TEST(SlotQueueRules, ThreadsOfOneRunShareTheirWaiter) {
  slotBench b(1);
  b.run("new a");
  auto first = b.q.await("b", 1, nullptr);
  EXPECT_EQ(b.q.await("b", 1, nullptr), first);
  EXPECT_FALSE(first->settled);
  // A newer run of the task replaces the waiter; the old one's threads are woken to look again.
  auto newer = b.q.await("b", 2, nullptr);
  EXPECT_NE(newer, first);
  EXPECT_TRUE(first->settled);
  EXPECT_EQ(joined(b.log), "granted a, queued b, dropped b, queued b");
  b.run("release a");
  EXPECT_TRUE(newer->settled);
  EXPECT_TRUE(b.q.holds("b"));
}

TEST(SlotQueueRules, PositionsFollowTheOrder) {
  slotBench b(1);
  b.run("new a; new b; new c; new d; pause c; park c");
  EXPECT_EQ(b.q.position("a"), std::nullopt);  // holds its slot
  EXPECT_EQ(b.q.position("b"), 0u);
  EXPECT_EQ(b.q.position("c"), std::nullopt);  // parked
  EXPECT_EQ(b.q.position("d"), 1u);
  EXPECT_FALSE(b.q.moveToFront("c"));
  EXPECT_FALSE(b.q.moveToBack("a"));
  b.run("front d");
  EXPECT_EQ(b.q.position("d"), 0u);
  EXPECT_EQ(b.q.position("b"), 1u);
  EXPECT_TRUE(b.q.wouldWait());
}

// ---- Through the manager. ----

class SlotQueueTest : public ManagerTest {
 protected:
  // One slot, held by a slow download with one connection until it is cancelled.
  std::shared_ptr<DownloadTask> startBlocker() {
    srv.set("/block", FaultResource(randomBytes(static_cast<size_t>(8 * kMiB), 90))
                          .then(FaultReply())
                          .then(FaultReply().rate(4096)));
    manager();
    auto b = start("/block", "block.bin", 1);
    EXPECT_TRUE(b && waitFor([&] { return b->Snapshot().state == "running"; }, 30s));
    return b;
  }
  // Small files f<i>.bin, each admitted behind the blocker.
  std::vector<std::shared_ptr<DownloadTask>> queueSmall(int n, const std::string& prefix = "f") {
    std::vector<std::shared_ptr<DownloadTask>> out;
    for (int i = 0; i < n; ++i) {
      std::string name = prefix + std::to_string(i);
      srv.set("/" + name, FaultResource(randomBytes(16 * 1024, static_cast<uint64_t>(100 + i))));
      out.push_back(start("/" + name, name + ".bin"));
      EXPECT_TRUE(out.back());
      EXPECT_EQ(out.back()->Snapshot().state, "queued");
    }
    return out;
  }
  // File names of the end lines, in the order the tasks ended, once `want` lines are in (a
  // line goes out just after its task's state changed).
  std::vector<std::string> endOrder(size_t want) {
    waitFor([&] { return lines.endLines().size() >= want; });
    std::vector<std::string> out;
    for (const std::string& l : lines.endLines()) {
      size_t a = l.find("-> ") + 3;
      out.push_back(l.substr(a, l.find(' ', a) - a));
    }
    return out;
  }
};

TEST_F(SlotQueueTest, FiftyQueuedTasksRunInAdmissionOrder) {
  ScopedEnv one("TARN_MAX_ACTIVE", "1");
  auto blocker = startBlocker();
  auto queued = queueSmall(50);
  ASSERT_TRUE(mgr().Cancel(blocker->ID()));
  for (auto& t : queued) EXPECT_EQ(waitEnd(t).state, "done");
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) want.push_back("f" + std::to_string(i) + ".bin");
  EXPECT_EQ(endOrder(want.size()), want);
}

// A resumed task, whether its run had started or not, queues behind every task already waiting.
TEST_F(SlotQueueTest, ResumedTaskQueuesAtTheEnd) {
  ScopedEnv one("TARN_MAX_ACTIVE", "1");
  std::string big = randomBytes(static_cast<size_t>(6 * kMiB), 91);
  srv.set("/a", FaultResource(big).then(FaultReply()).then(FaultReply().rate(1 * kMiB)));
  auto blocker = startBlocker();
  auto qs = queueSmall(3);  // f0 f1 f2
  auto a = start("/a", "a.bin", 1);
  ASSERT_TRUE(a);

  // f1 never started: paused and resumed, it goes behind f2 and a.
  ASSERT_TRUE(mgr().Pause(qs[1]->ID()));
  EXPECT_EQ(qs[1]->Snapshot().state, "paused");
  ASSERT_TRUE(mgr().Resume(qs[1]->ID()));
  EXPECT_EQ(qs[1]->Snapshot().state, "queued");

  ASSERT_TRUE(mgr().Cancel(blocker->ID()));
  // a runs after f0 and f2; paused while running, its slot passes on, and resumed it queues
  // behind f1.
  ASSERT_TRUE(waitFor([&] { return a->Snapshot().state == "running"; }, 60s));
  ASSERT_TRUE(mgr().Pause(a->ID()));
  ASSERT_TRUE(mgr().Resume(a->ID()));
  EXPECT_EQ(waitEnd(a).state, "done");
  expectFile("a.bin", big);
  EXPECT_EQ(endOrder(4), (std::vector<std::string>{"f0.bin", "f2.bin", "f1.bin", "a.bin"}));
}

TEST_F(SlotQueueTest, QueuedTasksHoldNoThread) {
  ScopedEnv one("TARN_MAX_ACTIVE", "1");
  auto blocker = startBlocker();
  const int before = threadCount();
  auto queued = queueSmall(200);
  const int after = threadCount();
  // The loopback server and the client's pool may add a few; a thread per task would add 200.
  EXPECT_LT(after - before, 20) << before << " -> " << after;
  for (auto& t : queued) EXPECT_EQ(t->Snapshot().state, "queued");
  ASSERT_TRUE(mgr().Cancel(blocker->ID()));
  for (auto& t : queued) EXPECT_EQ(waitEnd(t).state, "done");
}

// A cancelled queued task never runs: no request beyond its probe, no file, no end line; its
// name is free again and the tasks behind it keep their turn.
TEST_F(SlotQueueTest, CancelOfAQueuedTask) {
  ScopedEnv one("TARN_MAX_ACTIVE", "1");
  auto blocker = startBlocker();
  auto qs = queueSmall(3);
  ASSERT_TRUE(mgr().Cancel(qs[1]->ID()));
  EXPECT_EQ(qs[1]->Snapshot().state, "canceled");
  EXPECT_FALSE(mgr().Cancel("no-such-id"));
  auto again = start("/f1", "f1.bin");  // the name is free again
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Snapshot().dest, dir.file("f1.bin"));
  ASSERT_TRUE(mgr().Cancel(blocker->ID()));
  EXPECT_EQ(waitEnd(qs[0]).state, "done");
  EXPECT_EQ(waitEnd(qs[2]).state, "done");
  EXPECT_EQ(waitEnd(again).state, "done");
  EXPECT_EQ(qs[1]->Snapshot().state, "canceled");
  EXPECT_EQ(endOrder(3), (std::vector<std::string>{"f0.bin", "f2.bin", "f1.bin"}));
  int dataRequests = 0;
  for (const auto& r : srv.requests()) dataRequests += r.path == "/f1" && r.range != "bytes=0-0";
  EXPECT_EQ(dataRequests, 1);  // the second task's only
}

// Stopping the engine with a thousand queued tasks starts none of them and returns at once:
// only the running task has a run to end.
TEST_F(SlotQueueTest, ShutdownWithAThousandQueued) {
  ScopedEnv one("TARN_MAX_ACTIVE", "1");
  auto blocker = startBlocker();
  std::vector<std::shared_ptr<DownloadTask>> queued;
  srv.set("/q", FaultResource(randomBytes(4096, 92)));
  for (int i = 0; i < 1000; ++i) {
    auto r =
        mgr().Start(srv.url("/q"), dir.file("q" + std::to_string(i) + ".bin"), "", 0, lines.sink());
    ASSERT_TRUE(r.has_value());
    queued.push_back(*r);
  }
  EXPECT_EQ(mgr().List().size(), 1001u);
  const size_t requestsBefore = srv.requestCount();
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    mgr().Shutdown();
    returned = true;
  });
  // A limit against a hang, far above what the stop takes (printed below).
  EXPECT_TRUE(waitFor([&] { return returned.load(); }, 60s));
  stopper.join();
  std::cout << "shutdown with 1000 queued took "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
            << " s\n";
  EXPECT_EQ(srv.requestCount(), requestsBefore);
  for (auto& t : queued) {
    EXPECT_EQ(t->Snapshot().state, "queued");
    EXPECT_FALSE(fs::exists(t->Snapshot().dest + ".part"));
  }
  EXPECT_TRUE(lines.endLines().empty());
  EXPECT_EQ(blocker->activeConnCount(), 0);
}

}  // namespace
}  // namespace tarnix
