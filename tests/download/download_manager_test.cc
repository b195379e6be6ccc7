// The download manager end to end against the fault-scripted loopback server: completion,
// connection policy, slots, pause/resume/cancel, admission refusals, eviction and shutdown.
#include "download/download_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "download/download_task_peer.h"
#include "download/manager_fixture.h"
#include "download/resume_state.h"
#include "support/reply_gate.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing::ReplyGate;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

#ifdef TARNIX_SANITIZED
constexpr int64_t kLargeSize = 16 * kMiB;  // the full size is slow under the sanitizers
#else
constexpr int64_t kLargeSize = 100 * kMiB;
#endif

struct SizeCase {
  const char* name;
  int64_t size;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class Completion : public ManagerTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(Completion, FileArrivesByteExact) {
  const SizeCase& c = GetParam();
  ScopedEnv noRacers("TARN_HEDGE_AFTER", "1000");  // every byte once, however slow the build
  std::string data = randomBytes(static_cast<size_t>(c.size), 11);
  srv.set("/f", FaultResource(data));
  manager();
  auto t = start("/f", "a.bin");
  ASSERT_TRUE(t);
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(s.done, c.size);
  EXPECT_EQ(s.total, c.size);
  EXPECT_EQ(s.pct, 100.0);
  EXPECT_EQ(s.failedSegs, 0);
  expectFile("a.bin", data);
  EXPECT_FALSE(fs::exists(dir.file("a.bin.part")));
  EXPECT_TRUE(noStateFile("a.bin"));
  EXPECT_EQ(lines.endLines(), std::vector<std::string>{"下载 done -> a.bin 100.0% "});
  // Every byte of the file was fetched once; no segment twice.
  int64_t fetched = 0;
  for (const auto& r : fetches("/f")) {
    auto cr = r.range.substr(6);
    fetched += std::stoll(cr.substr(cr.find('-') + 1)) - std::stoll(cr) + 1;
  }
  EXPECT_EQ(fetched, c.size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Completion,
                         ::testing::Values(SizeCase{"OneByte", 1}, SizeCase{"Kib600", 600 * 1024},
                                           SizeCase{"Mib10", 10 * kMiB},
                                           SizeCase{"Large", kLargeSize}),
                         caseName<SizeCase>);

// The object-store profile for loopback links (TARN_ALLOW_LOCAL_TEST) and the general one for
// another loopback address, as the server sees them: distinct connections at once.
struct PolicyCase {
  const char* name;
  const char* addr;
  int64_t size;
  int requested;
  const char* maxConns;  // TARN_MAX_CONNS, nullptr for unset
  int conns;
  int64_t seg;
};
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class ConnectionPolicy : public ManagerTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(ConnectionPolicy, AsSeenByTheServer) {
  const PolicyCase& c = GetParam();
  ScopedEnv cap("TARN_MAX_CONNS",
                c.maxConns ? std::optional<std::string>(c.maxConns) : std::nullopt);
  ScopedEnv noRacers("TARN_HEDGE_AFTER", "1000");  // each segment asked for once
  FaultServer own(c.addr, 0, std::nullopt, 64);
  std::string data = randomBytes(static_cast<size_t>(c.size), 5);
  const int64_t nsegs = (c.size + c.seg - 1) / c.seg;
  const int64_t workers = std::min<int64_t>(nsegs, c.conns);
  // The first answers wait until every worker has asked: each has a connection open at once.
  ReplyGate firstRound;
  own.set("/p", FaultResource(data).then(
                    FaultReply().onRequest([wait = firstRound.hook()](const FaultRequest& q) {
                      if (q.range != "bytes=0-0") wait();
                    })));
  manager();
  auto r = mgr().Start(own.url("/p"), dir.file("p.bin"), "", c.requested, lines.sink());
  ASSERT_TRUE(r.has_value());
  auto t = *r;
  ASSERT_TRUE(firstRound.waitArrived(static_cast<size_t>(workers)));
  firstRound.open();
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(s.conns, c.conns);
  EXPECT_EQ(s.segMB, roundTo(static_cast<double>(c.seg) / kMiB, 2));
  expectFile("p.bin", data);

  std::set<std::string> conns;
  int64_t segRequests = 0;
  for (const auto& q : own.requests()) {
    if (q.range == "bytes=0-0") continue;
    conns.insert(q.remote);
    ++segRequests;
  }
  EXPECT_EQ(segRequests, nsegs);
  EXPECT_EQ(static_cast<int64_t>(conns.size()), workers);
  mgr_.reset();  // close the client's connections before the server stops
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ConnectionPolicy,
    ::testing::Values(
        // Object store, 10 MiB: 8 connections, 2 MiB segments; the requested count plays no part.
        PolicyCase{"ObjectStore", "127.0.0.1", 10 * kMiB, 3, nullptr, 8, 2 * kMiB},
        PolicyCase{"ObjectStoreCapped", "127.0.0.1", 6 * kMiB, 0, "3", 3, 2 * kMiB},
        // Any other host: the requested count wins; automatic is 16 with 512 KiB segments.
        PolicyCase{"GeneralRequested", "127.0.0.2", 2 * kMiB, 3, nullptr, 3, 512 * 1024},
        // 6 MiB in 512 KiB would leave 4 of the 16 connections idle: spread over all 16.
        PolicyCase{"GeneralAutomatic", "127.0.0.2", 6 * kMiB, 0, nullptr, 16, 6 * kMiB / 16}),
    caseName<PolicyCase>);

TEST_F(ManagerTest, ObjectStoreProfileLine) {
  // Only the admission matters here: a 403 after the probe keeps the run short.
  FaultResource res(std::string(static_cast<size_t>(100 * kMiB), 'z'));
  res.then(FaultReply()).then(FaultReply().withStatus(403));
  srv.set("/big", std::move(res));
  manager();
  auto t = start("/big", "big.bin");
  ASSERT_TRUE(t);
  auto all = lines.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "[r2] 专属画像: conns=24 seg=4.0MB total=100.0MB");
  waitEnd(t);
}

// Pauses while the segments are half way, checks that nothing moves, resumes and checks that
// the run continues every segment from its first missing byte.
TEST_F(ManagerTest, PauseStopsEveryRequestAndResumeContinues) {
  std::string data = randomBytes(static_cast<size_t>(10 * kMiB), 21);
  srv.set("/f", FaultResource(data).then(FaultReply()).then(FaultReply().rate(3 * kMiB)));
  manager();
  auto t = start("/f", "f.bin");
  ASSERT_TRUE(t);
  ASSERT_TRUE(waitFor([&] { return t->Snapshot().done > 3 * kMiB; }));
  ASSERT_TRUE(mgr().Pause(t->ID()));

  EXPECT_TRUE(waitFor([&] { return t->activeConnCount() == 0 || t->Snapshot().paused; }));
  // Every aborted request has wound down: the pause closed the task's connections, the idle
  // ones too, and the server has seen each close.
  EXPECT_TRUE(waitFor([&] { return srv.openConnections() == 0; }));
  size_t requests = srv.requestCount();
  int64_t served = srv.bytesServed("/f");
  std::map<int, int64_t> atPause;
  {
    std::lock_guard lk(t->mu);
    atPause = DownloadTaskPeer::segBytes(*t);
  }
  TaskSnapshot p = t->Snapshot();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.state, "paused");
  EXPECT_EQ(p.mbps, 0);
  EXPECT_EQ(srv.requestCount(), requests);
  EXPECT_EQ(srv.bytesServed("/f"), served);
  EXPECT_EQ(t->Snapshot().done, p.done);
  EXPECT_FALSE(mgr().Pause("no-such-task"));
  EXPECT_TRUE(mgr().Pause(t->ID()));  // pausing a paused task is accepted

  ASSERT_TRUE(mgr().Resume(t->ID()));
  EXPECT_FALSE(mgr().Resume(t->ID()));  // no longer paused
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "done") << s.error;
  expectFile("f.bin", data);

  auto segs = segmentsOf(t);
  auto all = fetches("/f");
  for (size_t i = 0; i < all.size(); ++i) {
    if (i < requests - 1) continue;  // before the pause (the probe is not in this list)
    int64_t from = rangeStart(all[i].range);
    for (const segment& sg : segs) {
      if (from < sg.start || from > sg.end) continue;
      int64_t had = atPause.contains(sg.idx) ? atPause[sg.idx] : 0;
      EXPECT_LT(had, sg.length()) << "finished segment " << sg.idx << " fetched again";
      EXPECT_EQ(from, sg.start + had) << "segment " << sg.idx;
    }
  }
}

TEST_F(ManagerTest, CancelRemovesFilesWithoutEndLine) {
  std::string data = randomBytes(static_cast<size_t>(8 * kMiB), 3);
  srv.set("/f", FaultResource(data).then(FaultReply()).then(FaultReply().rate(1 * kMiB)));
  ScopedEnv seg("TARN_DL_SEG_MB", "1");
  ScopedEnv conns("TARN_MAX_CONNS", "2");
  ScaledClock fast(10);  // state saves every 0.15 s
  manager(fast);
  auto t = start("/f", "c.bin");
  ASSERT_TRUE(t);
  // The state file exists from the moment the part file does.
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir.file("c.bin.tarnstate.json")); }));
  ASSERT_TRUE(mgr().Cancel(t->ID()));
  EXPECT_EQ(t->Snapshot().state, "canceled");
  waitQuiet(t);
  EXPECT_TRUE(waitFor([&] {
    return !fs::exists(dir.file("c.bin.part")) && !fs::exists(dir.file("c.bin.tarnstate.json"));
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(dir.file("c.bin.tarnstate.json")));
  EXPECT_FALSE(fs::exists(dir.file("c.bin")));
  EXPECT_TRUE(lines.endLines().empty());
  EXPECT_EQ(t->Snapshot().state, "canceled");
  EXPECT_FALSE(mgr().Resume(t->ID()));
  EXPECT_FALSE(mgr().Pause(t->ID()));
  mgr().Shutdown();  // every run has ended before the clock above goes
}

// A task that ended in "error" has no runner; cancelling it must still remove its files.
TEST_F(ManagerTest, CancelOfAnEndedTaskRemovesItsFiles) {
  std::string data = randomBytes(static_cast<size_t>(6 * kMiB), 4);
  FaultResource res(data);
  res.expireAfter(2 * kMiB, 403);
  srv.set("/f", res.then(FaultReply()).then(FaultReply().rate(4 * kMiB)));
  ScopedEnv conns("TARN_MAX_CONNS", "1");
  manager();
  auto t = start("/f", "e.bin");
  ASSERT_TRUE(t);
  TaskSnapshot s = waitEnd(t);
  ASSERT_EQ(s.state, "error");
  ASSERT_TRUE(s.expired);
  ASSERT_TRUE(fs::exists(dir.file("e.bin.part")));
  ASSERT_TRUE(fs::exists(dir.file("e.bin.tarnstate.json")));
  waitQuiet(t);
  ASSERT_TRUE(mgr().Cancel(t->ID()));
  EXPECT_EQ(t->Snapshot().state, "canceled");
  EXPECT_FALSE(fs::exists(dir.file("e.bin.part")));
  EXPECT_FALSE(fs::exists(dir.file("e.bin.tarnstate.json")));
}

TEST_F(ManagerTest, CancelOfADoneTaskKeepsTheFile) {
  std::string data = randomBytes(300000, 8);
  srv.set("/f", FaultResource(data));
  manager();
  auto t = start("/f", "d.bin");
  ASSERT_TRUE(t);
  ASSERT_EQ(waitEnd(t).state, "done");
  EXPECT_FALSE(mgr().Pause(t->ID()));
  EXPECT_TRUE(mgr().Cancel(t->ID()));
  EXPECT_EQ(t->Snapshot().state, "canceled");
  expectFile("d.bin", data);
}

// With one slot, three tasks transfer one after another: no request of a later task arrives
// before the last request of the one before it.
TEST_F(ManagerTest, OneSlotRunsTasksInTurn) {
  ScopedEnv one("TARN_MAX_ACTIVE", "1");
  std::vector<std::string> data;
  for (int i = 0; i < 3; ++i) {
    data.push_back(randomBytes(static_cast<size_t>(3 * kMiB), 30 + i));
    srv.set("/t" + std::to_string(i),
            FaultResource(data[i]).then(FaultReply()).then(FaultReply().rate(8 * kMiB)));
  }
  manager();
  EXPECT_EQ(mgr().MaxActive(), 1);
  std::vector<std::shared_ptr<DownloadTask>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(start("/t" + std::to_string(i), "t.bin"));
  for (auto& t : tasks) ASSERT_TRUE(t);
  EXPECT_EQ(tasks[2]->Snapshot().state, "queued");

  int maxRunning = 0;
  waitFor(
      [&] {
        int running = 0, ended = 0;
        for (const auto& s : mgr().List()) {
          running += s.state == "running";
          ended += endState(s.state);
        }
        maxRunning = std::max(maxRunning, running);
        return ended == 3;
      },
      60s);
  EXPECT_EQ(maxRunning, 1);

  // List shows the newest admission first.
  auto list = mgr().List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, tasks[2]->ID());
  EXPECT_EQ(list[2].id, tasks[0]->ID());

  // Three requests for one name: three files, each with its own bytes.
  std::set<std::string> dests;
  for (int i = 0; i < 3; ++i) {
    TaskSnapshot s = tasks[i]->Snapshot();
    EXPECT_EQ(s.state, "done") << s.error;
    dests.insert(s.file);
    expectFile(s.file, data[i]);
  }
  EXPECT_EQ(dests, (std::set<std::string>{"t.bin", "t (1).bin", "t (2).bin"}));

  std::vector<std::pair<size_t, size_t>> spans(3, {SIZE_MAX, 0});
  auto all = srv.requests();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].range == "bytes=0-0") continue;
    int k = all[i].path.back() - '0';
    spans[k].first = std::min(spans[k].first, i);
    spans[k].second = std::max(spans[k].second, i);
  }
  std::sort(spans.begin(), spans.end());
  EXPECT_LT(spans[0].second, spans[1].first);
  EXPECT_LT(spans[1].second, spans[2].first);
}

// Pausing a running task frees its slot for a queued one at once.
TEST_F(ManagerTest, PauseHandsTheSlotOn) {
  ScopedEnv one("TARN_MAX_ACTIVE", "1");
  std::string a = randomBytes(static_cast<size_t>(6 * kMiB), 41);
  std::string b = randomBytes(static_cast<size_t>(1 * kMiB), 42);
  srv.set("/a", FaultResource(a).then(FaultReply()).then(FaultReply().rate(2 * kMiB)));
  srv.set("/b", FaultResource(b));
  manager();
  auto ta = start("/a", "a.bin");
  ASSERT_TRUE(waitFor([&] { return ta->Snapshot().state == "running"; }));
  auto tb = start("/b", "b.bin");
  EXPECT_EQ(tb->Snapshot().state, "queued");
  ASSERT_TRUE(mgr().Pause(ta->ID()));
  EXPECT_EQ(waitEnd(tb).state, "done");
  expectFile("b.bin", b);
  ASSERT_TRUE(mgr().Resume(ta->ID()));
  EXPECT_EQ(waitEnd(ta).state, "done");
  expectFile("a.bin", a);
}

TEST_F(ManagerTest, AdmissionRefusals) {
  std::string data = randomBytes(static_cast<size_t>(2 * kMiB), 9);
  srv.set("/f", FaultResource(data));
  manager();

  {
    ScopedEnv margin("TARN_DISK_MARGIN_MB", "1000000000");
    auto r = mgr().Start(srv.url("/f"), dir.file("full.bin"), "", 0, lines.sink());
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().disk.has_value());
    const std::string& msg = r.error().disk->msg;
    EXPECT_EQ(msg.rfind("磁盘剩余空间不足（需要 1000000002.0 MB，当前仅剩 ", 0), 0u) << msg;
    EXPECT_NE(msg.find(" MB）"), std::string::npos) << msg;
  }
  {
    testing::writeFile(dir.file("plain"), "x");
    auto r = mgr().Start(srv.url("/f"), dir.file("plain/sub/x.bin"), "", 0, lines.sink());
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().disk.has_value());
    EXPECT_EQ(r.error().msg.rfind("mkdir " + dir.file("plain/sub") + ": ", 0), 0u) << r.error().msg;
  }
  EXPECT_TRUE(mgr().List().empty());
  EXPECT_FALSE(fs::exists(dir.file("full.bin.part")));

  // A missing folder is created.
  auto t = start("/f", "new/deeper/n.bin");
  ASSERT_TRUE(t);
  EXPECT_EQ(waitEnd(t).state, "done");
  expectFile("new/deeper/n.bin", data);
}

// A request for a file whose state file lists every segment continues it: no refusal for
// lack of space, no segment fetched, the part file finalised at once.
TEST_F(ManagerTest, EarlierDownloadIsContinued) {
  std::string data = randomBytes(static_cast<size_t>(5 * kMiB), 80);
  srv.set("/f", FaultResource(data));
  std::string link = srv.url("/f");
  testing::writeFile(dir.file("c.bin.part"), data);
  saveState(dir.file("c.bin.tarnstate.json"), taskKey(link, 5 * kMiB), "", 2 * kMiB, 5 * kMiB, 3,
            {0, 1, 2});
  ScopedEnv margin("TARN_DISK_MARGIN_MB", "1000000000");
  manager();
  auto t = start("/f", "c.bin");
  ASSERT_TRUE(t);
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(s.resumedSegs, 3);
  EXPECT_EQ(s.resumedMB, 5.0);
  expectFile("c.bin", data);
  EXPECT_TRUE(fetches("/f").empty());
  EXPECT_TRUE(noStateFile("c.bin"));
}

// Records what the runs ask of the manager's file layer and makes the real calls.
class RecordingOps final : public FileOps {
 public:
  Status markSparse(int fd) override {
    std::lock_guard lk(mu);
    ++sparse;
    return FileOps::markSparse(fd);
  }
  Status writeStream(const std::string& path, const std::string& stream,
                     const std::string& bytes) override {
    std::lock_guard lk(mu);
    streams.push_back(path + ":" + stream + " " + bytes);
    return FileOps::writeStream(path, stream, bytes);
  }
  std::mutex mu;
  int sparse = 0;
  std::vector<std::string> streams;
};

// Through the runs' file layer: a sized part file is asked to be sparse, and every finished
// file, sized or streamed, is marked as from the origin of its link.
TEST_F(ManagerTest, RunsAskForSparsePartsAndMarkFinishedFiles) {
  std::string sized = randomBytes(300 * 1024, 81), streamed = randomBytes(200 * 1024, 82);
  srv.set("/s", FaultResource(sized));
  FaultReply chunked = FaultReply().ignoreRange().noAcceptRanges().unknownSize();
  srv.set("/u", FaultResource(streamed).then(chunked).then(chunked));
  RecordingOps ops;
  manager().useFileOps(ops);
  auto ts = start("/s", "s.bin");
  auto tu = start("/u", "u.bin");
  ASSERT_TRUE(ts && tu);
  EXPECT_EQ(waitEnd(ts).state, "done");
  EXPECT_EQ(waitEnd(tu).state, "done");
  expectFile("s.bin", sized);
  expectFile("u.bin", streamed);
  std::string link = srv.url("/s");
  std::string mark = "Zone.Identifier [ZoneTransfer]\r\nZoneId=3\r\nHostUrl=" +
                     link.substr(0, link.find('/', 8) + 1) + "\r\n";
  std::lock_guard lk(ops.mu);
  EXPECT_EQ(ops.sparse, 1);
  EXPECT_EQ(std::set<std::string>(ops.streams.begin(), ops.streams.end()),
            (std::set<std::string>{dir.file("s.bin.part") + ":" + mark,
                                   dir.file("u.bin.part") + ":" + mark}));
}

// Two requests for one name wait behind a busy slot; neither has a file yet, and still they
// end in two files.
TEST_F(ManagerTest, QueuedRequestsForOneNameGetTwoFiles) {
  ScopedEnv one("TARN_MAX_ACTIVE", "1");
  std::string blocker = randomBytes(static_cast<size_t>(4 * kMiB), 50);
  std::string x = randomBytes(700000, 51), y = randomBytes(900000, 52);
  srv.set("/block", FaultResource(blocker).then(FaultReply()).then(FaultReply().rate(4 * kMiB)));
  srv.set("/x", FaultResource(x));
  srv.set("/y", FaultResource(y));
  manager();
  auto tb = start("/block", "block.bin");
  auto tx = start("/x", "same.bin");
  auto ty = start("/y", "same.bin");
  ASSERT_TRUE(tb && tx && ty);
  EXPECT_NE(tx->Snapshot().dest, ty->Snapshot().dest);
  EXPECT_EQ(waitEnd(tx).state, "done");
  EXPECT_EQ(waitEnd(ty).state, "done");
  expectFile(tx->Snapshot().file, x);
  expectFile(ty->Snapshot().file, y);
  waitEnd(tb);
}

// Tasks beyond 100 push out the oldest ended ones; a running task is never forgotten.
TEST_F(ManagerTest, EvictsOldestEndedTasks) {
  std::string data = randomBytes(static_cast<size_t>(2 * kMiB), 60);
  srv.set("/slow", FaultResource(data).then(FaultReply()).then(FaultReply().rate(256 * 1024)));
  FaultResource gone("x");
  gone.then(FaultReply().withStatus(403));
  srv.set("/gone", gone);
  manager();
  auto running = start("/slow", "slow.bin");
  ASSERT_TRUE(running);
  std::vector<std::string> ids;
  for (int i = 0; i < 101; ++i) {
    auto t = start("/gone", "g.bin");
    ASSERT_TRUE(t);
    TaskSnapshot s = t->Snapshot();
    ASSERT_EQ(s.state, "error");  // an expired link gets no runner
    ASSERT_TRUE(s.expired);
    EXPECT_EQ(s.error, "直链已过期（HTTP 403），正在自动续链或可点击续链续传");
    ids.push_back(t->ID());
  }
  auto list = mgr().List();
  EXPECT_EQ(list.size(), 100u);
  EXPECT_TRUE(mgr().Status(running->ID()).has_value());
  EXPECT_FALSE(mgr().Status(ids[0]).has_value());
  EXPECT_FALSE(mgr().Status(ids[1]).has_value());
  EXPECT_TRUE(mgr().Status(ids[2]).has_value());
  EXPECT_EQ(list.front().id, ids.back());
  EXPECT_FALSE(mgr().Cancel(ids[0]));
  EXPECT_TRUE(mgr().Cancel(running->ID()));
}

// An ended task that a relink brought back is skipped by eviction while it runs, and is
// forgotten first once it has ended again (cancelled, its run over).
TEST_F(ManagerTest, EvictionFollowsTasksThatEndAgain) {
  srv.set("/slow", FaultResource(randomBytes(static_cast<size_t>(2 * kMiB), 61))
                       .then(FaultReply())
                       .then(FaultReply().rate(64 * 1024)));
  FaultResource gone("x");
  gone.then(FaultReply().withStatus(403));
  srv.set("/gone", gone);
  manager();
  auto back = start("/gone", "back.bin");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Snapshot().state, "error");
  RelinkResult r = mgr().Relink(back->ID(), srv.url("/slow"), lines.sink());
  ASSERT_TRUE(r.ok) << r.reason;
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    auto t = start("/gone", "g.bin");
    ASSERT_TRUE(t);
    ids.push_back(t->ID());
  }
  EXPECT_TRUE(mgr().Status(back->ID()).has_value());
  EXPECT_FALSE(mgr().Status(ids[0]).has_value());
  EXPECT_TRUE(mgr().Status(ids[1]).has_value());

  ASSERT_TRUE(mgr().Cancel(back->ID()));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(back->mu);
    return DownloadTaskPeer::runsAlive(*back) == 0;
  }));
  ASSERT_TRUE(start("/gone", "g.bin"));
  EXPECT_FALSE(mgr().Status(back->ID()).has_value());
  EXPECT_TRUE(mgr().Status(ids[1]).has_value());
  EXPECT_EQ(mgr().List().size(), 100u);
}

// Shutdown ends every run in a known way: the threads are joined, nothing is left in flight,
// the files stay for a later resume, and no task reports an end.
TEST_F(ManagerTest, ShutdownJoinsRunsAndKeepsFiles) {
  std::string data = randomBytes(static_cast<size_t>(8 * kMiB), 70);
  srv.set("/a", FaultResource(data).then(FaultReply()).then(FaultReply().rate(1 * kMiB)));
  srv.set("/b", FaultResource(data).then(FaultReply()).then(FaultReply().rate(1 * kMiB)));
  srv.set("/c", FaultResource(data).then(FaultReply()).then(FaultReply().rate(1 * kMiB)));
  manager();
  auto a = start("/a", "a.bin");
  auto b = start("/b", "b.bin");
  auto c = start("/c", "c.bin");  // queued behind the two slots
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(waitFor([&] { return a->Snapshot().done > 0 && b->Snapshot().done > 0; }));
  ASSERT_TRUE(mgr().Pause(b->ID()));
  mgr().Shutdown();
  EXPECT_EQ(a->activeConnCount(), 0);
  EXPECT_EQ(b->activeConnCount(), 0);
  EXPECT_TRUE(fs::exists(dir.file("a.bin.part")));
  EXPECT_TRUE(fs::exists(dir.file("a.bin.tarnstate.json")));
  EXPECT_TRUE(lines.endLines().empty());
  EXPECT_EQ(a->Snapshot().state, "running");
  EXPECT_EQ(b->Snapshot().state, "paused");
  auto r = mgr().Start(srv.url("/a"), dir.file("later.bin"), "", 0, lines.sink());
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace tarnix
