// A download is always one version of the file: a file replaced on the server while it
// downloads, while the engine was down, or behind a relink is never joined to bytes of another
// version. And a throttling server's Retry-After sets the wait.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "download/manager_fixture.h"
#include "download/resume_state.h"
#include "support/reply_gate.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing::ReplyGate;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kSize = 8 * kMiB;
constexpr const char* kProbeRange = "bytes=0-0";

constexpr const char* kRestartLine = "服务器上的文件在下载期间已更改，从头重新下载";
constexpr const char* kChangedAgain = "服务器上的文件在下载期间再次更改，已停止下载，请稍后重试";

// How a version of the file names itself.
struct Version {
  const char* name;
  const char* etag;  // "" for none
  const char* lastModified;
};

struct VersionCase {
  std::string name;
  Version v1, v2, v3;
  bool dropsRange = false;  // the server answers any If-Range with the whole file
};

FaultResource versionOf(const std::string& data, const Version& v) {
  FaultResource r(data);
  r.etag = v.etag;
  r.lastModified = v.lastModified;
  return r;
}

bool hasLine(LineLog& log, const std::string& part) {
  for (const auto& l : log.all())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Segments of 1 MiB, 4 connections: the first four segments are asked for at once, the other
// four only as those end.
class FileVersions : public ManagerTest, public ::testing::WithParamInterface<VersionCase> {
 protected:
  // The file as the case's server offers it. Answers other than to the one-byte size probe
  // wait at `gate` while `hold` says so.
  FaultResource served(
      const std::string& data, const Version& v, const ReplyGate* gate = nullptr,
      std::function<bool()> hold = [] { return true; }) {
    FaultResource r(data);
    r.etag = v.etag;
    r.lastModified = v.lastModified;
    FaultReply reply;
    if (gate)
      reply.onRequest([wait = gate->hook(), hold](const FaultRequest& q) {
        if (q.range != kProbeRange && hold()) wait();
      });
    r.then(reply);
    if (GetParam().dropsRange) r.dropRangeUnderIfRange();
    return r;
  }

  ScopedEnv oneMiBSegs_{"TARN_DL_SEG_MB", "1"};
  ScopedEnv fourConns_{"TARN_MAX_CONNS", "4"};
};

// Replaced once while it downloads: the download starts over and ends as the new version,
// byte for byte.
TEST_P(FileVersions, ReplacedMidDownloadEndsAsTheNewVersion) {
  const VersionCase& c = GetParam();
  std::string v1 = randomBytes(static_cast<size_t>(kSize), 71);
  std::string v2 = randomBytes(static_cast<size_t>(kSize), 72);
  ReplyGate v1Held;
  srv.set("/f", served(v1, c.v1, &v1Held));
  manager();
  auto t = start("/f", "f.bin");
  ASSERT_TRUE(t);
  // Every connection waits in an answer of v1; the segments after them meet v2.
  ASSERT_TRUE(v1Held.waitArrived(4));
  srv.set("/f", served(v2, c.v2));
  v1Held.open();
  TaskSnapshot s = waitEnd(t, 90s);
  EXPECT_EQ(s.state, "done") << s.error;
  expectFile("f.bin", v2);
  EXPECT_TRUE(hasLine(lines, kRestartLine));
  EXPECT_FALSE(fs::exists(dir.file("f.bin") + kStateSuffix));
}

// Replaced again after the restart: the task ends in error and leaves no file behind.
TEST_P(FileVersions, ChangedTwiceEndsInError) {
  const VersionCase& c = GetParam();
  std::string v1 = randomBytes(static_cast<size_t>(kSize), 73);
  std::string v2 = randomBytes(static_cast<size_t>(kSize), 74);
  std::string v3 = randomBytes(static_cast<size_t>(kSize), 75);
  ReplyGate v1Held, v2Held;
  srv.set("/f", served(v1, c.v1, &v1Held));
  manager();
  auto t = start("/f", "f.bin");
  ASSERT_TRUE(t);
  ASSERT_TRUE(v1Held.waitArrived(4));
  // The restarted run's answers wait at the gate: its later segments are asked for only after
  // v3 is served.
  srv.set("/f", served(v2, c.v2, &v2Held, [this] { return hasLine(lines, kRestartLine); }));
  v1Held.open();
  ASSERT_TRUE(
      waitFor([&] { return hasLine(lines, kRestartLine) || endState(t->Snapshot().state); }, 60s));
  ASSERT_TRUE(hasLine(lines, kRestartLine)) << t->Snapshot().state << " " << t->Snapshot().error;
  ASSERT_EQ(t->Snapshot().state, "running");
  srv.set("/f", served(v3, c.v3));
  v2Held.open();
  TaskSnapshot s = waitEnd(t, 90s);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, kChangedAgain);
  EXPECT_FALSE(fs::exists(dir.file("f.bin")));
  EXPECT_FALSE(fs::exists(dir.file("f.bin") + kPartSuffix));
}

INSTANTIATE_TEST_SUITE_P(
    Validators, FileVersions,
    ::testing::Values(
        // A strong ETag goes into If-Range: the server answers a changed file with 200.
        VersionCase{"StrongETag",
                    {"v1", "\"v1\"", "Tue, 01 Dec 2026 10:00:00 GMT"},
                    {"v2", "\"v2\"", "Tue, 01 Dec 2026 10:00:00 GMT"},
                    {"v3", "\"v3\"", "Tue, 01 Dec 2026 10:00:00 GMT"}},
        // A weak ETag says nothing about the bytes: Last-Modified decides.
        VersionCase{"WeakETagAndLastModified",
                    {"v1", "W/\"same\"", "Tue, 01 Dec 2026 10:00:00 GMT"},
                    {"v2", "W/\"same\"", "Wed, 02 Dec 2026 10:00:00 GMT"},
                    {"v3", "W/\"same\"", "Thu, 03 Dec 2026 10:00:00 GMT"}},
        VersionCase{"LastModifiedOnly",
                    {"v1", "", "Tue, 01 Dec 2026 10:00:00 GMT"},
                    {"v2", "", "Wed, 02 Dec 2026 10:00:00 GMT"},
                    {"v3", "", "Thu, 03 Dec 2026 10:00:00 GMT"}},
        // Ranges come only without If-Range: the answers' ETags are compared on this side.
        VersionCase{"StrongETagRangeDroppedUnderIfRange",
                    {"v1", "\"v1\"", "Tue, 01 Dec 2026 10:00:00 GMT"},
                    {"v2", "\"v2\"", "Tue, 01 Dec 2026 10:00:00 GMT"},
                    {"v3", "\"v3\"", "Tue, 01 Dec 2026 10:00:00 GMT"},
                    true}),
    caseName<VersionCase>);

using FileVersionsOnce = FileVersions;

// Every range request of a task with a strong ETag names it in If-Range.
TEST_F(FileVersionsOnce, RangeRequestsCarryIfRange) {
  std::string v1 = randomBytes(static_cast<size_t>(4 * kMiB), 76);
  srv.set("/f", versionOf(v1, {"v1", "\"abc\"", ""}));
  manager();
  auto t = start("/f", "f.bin");
  ASSERT_TRUE(t);
  EXPECT_EQ(waitEnd(t).state, "done");
  expectFile("f.bin", v1);
  auto got = fetches("/f");
  ASSERT_FALSE(got.empty());
  for (const auto& r : got) {
    std::string ifRange;
    for (const auto& [k, v] : r.headers)
      if (k == "If-Range") ifRange = v;
    EXPECT_EQ(ifRange, "\"abc\"") << r.range;
  }
}

// The file was replaced while the engine was down: a new request for it keeps nothing of the
// old version's bytes and ends byte-exact.
TEST_F(FileVersionsOnce, ReplacedWhileTheEngineWasDown) {
  std::string v1 = randomBytes(static_cast<size_t>(kSize), 77);
  std::string v2 = randomBytes(static_cast<size_t>(kSize), 78);
  // The second half is held back: the engine stops with the first half on record.
  ReplyGate secondHalf;
  srv.set("/f", FaultResource(v1).withETag("\"v1\"").then(
                    FaultReply().onRequest([wait = secondHalf.hook()](const FaultRequest& q) {
                      if (rangeStart(q.range) >= kSize / 2) wait();
                    })));
  manager();
  auto t = start("/f", "f.bin");
  ASSERT_TRUE(t);
  ASSERT_TRUE(waitFor([&] { return t->Snapshot().done >= kSize / 2; }, 30s));
  mgr().Shutdown();
  mgr_.reset();
  auto kept = loadResumePoint(dir.file("f.bin") + kStateSuffix, taskKey(srv.url("/f"), kSize), "",
                              kMiB, kSize, 8, false);
  ASSERT_TRUE(kept);
  ASSERT_FALSE(kept->done.empty() && kept->partial.empty());  // something of v1 is on record

  srv.set("/f", versionOf(v2, {"v2", "\"v2\"", ""}));
  manager();
  auto again = start("/f", "f.bin");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Snapshot().dest, dir.file("f.bin"));  // the same download, continued
  TaskSnapshot s = waitEnd(again);
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(s.resumedSegs, 0);
  expectFile("f.bin", v2);
  EXPECT_GE(srv.bytesServed("/f"), kSize);  // every byte fetched anew
  EXPECT_TRUE(hasLine(lines, "续传记录属于服务器上文件的旧版本，从头下载"));
}

// Relink compares ETags: another object of the same size is refused and the task stays as it
// was; the same object on another path keeps the finished segments.
TEST_F(FileVersionsOnce, RelinkComparesETags) {
  std::string data = randomBytes(static_cast<size_t>(kSize), 79);
  std::string other = randomBytes(static_cast<size_t>(kSize), 80);
  srv.set("/a", FaultResource(data).withETag("\"obj\"").expireAfter(3 * kMiB, 403));
  srv.set("/vol2", FaultResource(other).withETag("\"vol2\""));
  srv.set("/b", FaultResource(data).withETag("\"obj\""));
  manager();
  auto t = start("/a", "a.bin");
  ASSERT_TRUE(t);
  TaskSnapshot ended = waitEnd(t);
  ASSERT_EQ(ended.state, "error");
  ASSERT_TRUE(ended.expired);
  ASSERT_GT(ended.done, 0);
  std::string stateBefore = readFile(dir.file("a.bin") + kStateSuffix);

  auto refused = mgr().Relink(t->ID(), srv.url("/vol2"), lines.sink());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.reason, "新直链对应的文件与原任务不是同一版本（ETag 不同），请重新下载");
  TaskSnapshot after = t->Snapshot();
  EXPECT_EQ(after.state, "error");
  EXPECT_TRUE(after.expired);
  EXPECT_EQ(after.done, ended.done);
  {
    std::lock_guard lk(t->mu);
    EXPECT_EQ(t->recordLocked().url, srv.url("/a"));
    EXPECT_EQ(t->runGenLocked(), 1u);
  }
  EXPECT_EQ(readFile(dir.file("a.bin") + kStateSuffix), stateBefore);
  EXPECT_EQ(fetches("/vol2").size(), 0u);

  auto accepted = mgr().Relink(t->ID(), srv.url("/b"), lines.sink());
  ASSERT_TRUE(accepted.ok) << accepted.reason;
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "done") << s.error;
  // What the first link delivered (whole segments or parts of them) is not fetched again.
  EXPECT_LT(srv.bytesServed("/b"), kSize);
  expectFile("a.bin", data);
}

// The gap between a throttled answer and the next request for the same range.
std::chrono::milliseconds retryGap(const std::vector<FaultRequest>& reqs) {
  for (size_t i = 0; i + 1 < reqs.size(); ++i) {
    if (reqs[i].status != 429 && reqs[i].status != 503) continue;
    for (size_t j = i + 1; j < reqs.size(); ++j)
      if (reqs[j].range == reqs[i].range)
        return std::chrono::duration_cast<std::chrono::milliseconds>(reqs[j].at - reqs[i].at);
  }
  return std::chrono::milliseconds(-1);
}

std::string httpDateIn(std::chrono::seconds d) {
  std::time_t at = std::time(nullptr) + d.count();
  std::tm tm{};
  gmtime_r(&at, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Retry-After in seconds or as an HTTP date sets the wait after a 429/503 (the random wait
// would be under a second).
TEST_F(FileVersionsOnce, RetryAfterIsHonoured) {
  struct Case {
    const char* name;
    int status;
    std::function<std::string()> value;  // made as the answer is sent
    std::chrono::milliseconds atLeast;
  };
  const Case cases[] = {
      {"seconds", 429, [] { return std::string("2"); }, 2000ms},
      // A date names whole seconds: 4 s from the answer, less what truncation takes, leaves
      // more than 3 s.
      {"date", 503, [] { return httpDateIn(4s); }, 2000ms},
  };
  ScopedEnv conns("TARN_MAX_CONNS", "1");
  manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/") + c.name;
    std::string data = randomBytes(static_cast<size_t>(kMiB), 81);
    srv.set(path,
            FaultResource(data)
                .then(FaultReply())
                .then(FaultReply().withStatus(c.status).withLateHeader("Retry-After", c.value))
                .then(FaultReply()));
    auto t = start(path, std::string(c.name) + ".bin");
    ASSERT_TRUE(t);
    TaskSnapshot s = waitEnd(t);
    EXPECT_EQ(s.state, "done") << s.error;
    expectFile(std::string(c.name) + ".bin", data);
    EXPECT_GE(retryGap(fetches(path)), c.atLeast);
  }
}

}  // namespace
}  // namespace tarnix
