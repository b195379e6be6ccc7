// The slot queue: first come first served, a resumed task behind those already waiting, no
// thread for a queued task, cancel of a queued task, and a stop with many tasks queued.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <thread>

#include "download/download_manager.h"
#include "download/manager_fixture.h"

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
