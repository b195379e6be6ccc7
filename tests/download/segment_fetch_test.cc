// Segment fetches and the single stream against scripted server faults, driven through the
// download manager: failing segments, throttling, stalls, racers, early closes, answers for
// the wrong range, servers that ignore ranges (or drop them under If-Range) or do not tell the
// size, and expiry.
#include "download/segment_fetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "download/manager_fixture.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

TEST(ContentRange, Parse) {
  auto a = parseContentRange("bytes 10-19/100");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, 10);
  EXPECT_EQ(a->last, 19);
  EXPECT_EQ(a->total, 100);
  auto b = parseContentRange("bytes 0-0/*");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->total, -1);
  for (const char* bad : {"", "bytes */100", "bytes 5-4/100", "items 0-1/2", "bytes 0-1",
                          "bytes -1-2/3", "bytes 0-100/100"})
    EXPECT_FALSE(parseContentRange(bad)) << bad;
}

using FetchFaults = ManagerTest;

// 25 failed fetches of 4 requests each give the segment up; the others are kept.
TEST_F(FetchFaults, SegmentThatAlwaysFailsIsGivenUp) {
  std::string data = randomBytes(static_cast<size_t>(5 * kMiB), 100);
  srv.set("/f", FaultResource(data).failRangeAt(2 * kMiB, 500));
  manager();
  auto t = start("/f", "x.bin");
  ASSERT_TRUE(t);
  ASSERT_EQ(segmentsOf(t).size(), 3u);
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "有 1 个分片下载失败，可点击重试或续链");
  EXPECT_EQ(s.failedSegs, 1);
  EXPECT_EQ(s.retries, 25);
  EXPECT_FALSE(s.expired);
  EXPECT_TRUE(s.canRelink);
  int failing = 0;
  for (const auto& r : fetches("/f")) failing += rangeStart(r.range) == 2 * kMiB;
  EXPECT_EQ(failing, 100);
  auto st = nlohmann::json::parse(readFile(dir.file("x.bin.tarnstate.json")), nullptr, false);
  ASSERT_FALSE(st.is_discarded());
  EXPECT_EQ(st["done"], nlohmann::json::parse("[0,2]"));
  EXPECT_EQ(
      lines.endLines(),
      std::vector<std::string>{"下载 error -> x.bin 60.0% 有 1 个分片下载失败，可点击重试或续链"});
}

// Throttled answers wait and cost no attempt; the file completes without a failed fetch.
TEST_F(FetchFaults, ThrottlingIsWaitedOut) {
  std::string data = randomBytes(static_cast<size_t>(5 * kMiB), 101);
  FaultResource res(data);
  res.then(FaultReply());  // the size probe
  for (int s : {429, 503, 429, 503, 429}) res.then(FaultReply().withStatus(s));
  srv.set("/f", res.then(FaultReply()));
  manager();
  auto t = start("/f", "t.bin");
  ASSERT_TRUE(t);
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(s.retries, 0);
  expectFile("t.bin", data);
  int throttled = 0;
  for (const auto& r : fetches("/f")) throttled += r.status == 429 || r.status == 503;
  EXPECT_EQ(throttled, 5);
}

// A connection that trickles while the rest of the download runs well is dropped after 8 s
// (a tenth of that on the scaled clock) and its segment continues from the first missing byte.
TEST_F(FetchFaults, StalledConnectionIsDropped) {
  ScopedEnv noRacers("TARN_HEDGE_AFTER", "1000");
  ScopedEnv seg("TARN_DL_SEG_MB", "1");
  std::string data = randomBytes(static_cast<size_t>(12 * kMiB), 102);
  srv.set("/f", FaultResource(data)
                    .then(FaultReply())
                    .then(FaultReply().rate(10000))
                    .then(FaultReply().rate(kMiB)));
  ScaledClock fast(10);
  manager(fast);
  auto t = start("/f", "s.bin");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Snapshot().conns, 8);
  // At 10,000 bytes per second the trickling segment alone would need 100 s.
  TaskSnapshot s = waitEnd(t, 30s);
  EXPECT_EQ(s.state, "done") << s.error;
  expectFile("s.bin", data);
  int continued = 0;
  for (const auto& r : fetches("/f")) continued += rangeStart(r.range) % kMiB != 0;
  EXPECT_EQ(continued, 1);
}

// The last segment in flight on a slow connection gets a second fetcher, which wins.
TEST_F(FetchFaults, SlowTailIsOvertakenByARacer) {
  ScopedEnv hedge("TARN_HEDGE_AFTER", "0.3");
  std::string data = randomBytes(static_cast<size_t>(5 * kMiB), 103);
  srv.set("/f",
          FaultResource(data).then(FaultReply()).then(FaultReply().rate(50000)).then(FaultReply()));
  manager();
  auto t = start("/f", "r.bin");
  ASSERT_TRUE(t);
  // The slow answer alone would need 20 s or more.
  TaskSnapshot s = waitEnd(t, 15s);
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(s.retries, 0);
  EXPECT_EQ(s.done, static_cast<int64_t>(data.size()));
  expectFile("r.bin", data);
  std::map<std::string, int> byEnd;
  for (const auto& r : fetches("/f")) ++byEnd[r.range.substr(r.range.find('-'))];
  int raced = 0;
  for (const auto& [end, n] : byEnd) raced += n == 2;
  EXPECT_EQ(raced, 1);
}

struct CloseCase {
  const char* name;
  bool always;  // every answer breaks after 100,000 bytes, not just one
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class EarlyClose : public ManagerTest, public ::testing::WithParamInterface<CloseCase> {};

// A body that ends early is continued from its first missing byte, also across the fetch
// calls of one segment, so a link that always breaks still completes.
TEST_P(EarlyClose, ContinuesFromFirstMissingByte) {
  std::string data = randomBytes(static_cast<size_t>(GetParam().always ? kMiB : 5 * kMiB), 104);
  FaultResource res(data);
  res.then(FaultReply()).then(FaultReply().closeAt(100000));
  if (!GetParam().always) res.then(FaultReply());
  srv.set("/f", res);
  manager();
  auto t = start("/f", "e.bin");
  ASSERT_TRUE(t);
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "done") << s.error;
  expectFile("e.bin", data);
  auto segs = segmentsOf(t);
  std::vector<int64_t> starts;
  for (const auto& r : fetches("/f")) starts.push_back(rangeStart(r.range));
  if (GetParam().always) {
    ASSERT_EQ(segs.size(), 1u);
    // 0, 100000, 200000, ...: never a step back to the segment's start.
    ASSERT_EQ(starts.size(), 11u);
    for (size_t i = 0; i < starts.size(); ++i)
      EXPECT_EQ(starts[i], static_cast<int64_t>(i) * 100000);
    EXPECT_EQ(s.retries, 2);  // three calls of four attempts
  } else {
    int continued = 0;
    for (int64_t st : starts)
      for (const segment& sg : segs) continued += st == sg.start + 100000;
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(s.retries, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, EarlyClose,
                         ::testing::Values(CloseCase{"Once", false}, CloseCase{"Always", true}),
                         caseName<CloseCase>);

struct WrongRangeCase {
  const char* name;
  FaultReply reply;
};
void PrintTo(const WrongRangeCase& c, std::ostream* os) { *os << c.name; }

class WrongRange : public ManagerTest, public ::testing::WithParamInterface<WrongRangeCase> {};

// A 206 for another range or another file is never written; it costs an attempt and the range
// is asked again.
TEST_P(WrongRange, AnswerIsDiscarded) {
  ScopedEnv one("TARN_MAX_CONNS", "1");  // one request at a time: the script hits segment 1
  std::string data = randomBytes(static_cast<size_t>(5 * kMiB), 105);
  srv.set("/f", FaultResource(data)
                    .then(FaultReply())
                    .then(FaultReply())
                    .then(GetParam().reply)
                    .then(FaultReply()));
  manager();
  auto t = start("/f", "w.bin");
  ASSERT_TRUE(t);
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "done") << s.error;
  expectFile("w.bin", data);
  auto all = fetches("/f");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(rangeStart(all[1].range), 2 * kMiB);
  EXPECT_EQ(all[2].range, all[1].range);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WrongRange,
    ::testing::Values(
        // The whole file from byte 0, labelled 206.
        WrongRangeCase{"AnotherRange", FaultReply().ignoreRange().withStatus(206)},
        WrongRangeCase{"AnotherFileSize",
                       FaultReply().withContentRange("bytes 2097152-4194303/999")},
        WrongRangeCase{"NoContentRange", FaultReply().withContentRange("")}),
    caseName<WrongRangeCase>);

// A server that advertised ranges and then answers a later range with the whole file: the run
// turns into a single stream from zero instead of failing every segment.
TEST_F(FetchFaults, RangesIgnoredMidDownloadGoesSingleStream) {
  std::string data = randomBytes(static_cast<size_t>(5 * kMiB), 106);
  srv.set("/f", FaultResource(data).then(FaultReply()).then(FaultReply().ignoreRange()));
  manager();
  auto t = start("/f", "i.bin");
  ASSERT_TRUE(t);
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_FALSE(s.supportsRange);
  EXPECT_EQ(s.done, static_cast<int64_t>(data.size()));
  expectFile("i.bin", data);
  EXPECT_LE(fetches("/f").size(), 6u);
  EXPECT_TRUE(noStateFile("i.bin"));
  EXPECT_FALSE(fs::exists(dir.file("i.bin.part")));
}

struct IfRangeCase {
  const char* name;
  bool dropsRange;  // the server answers any If-Range with the whole file, plain Range with 206
};
void PrintTo(const IfRangeCase& c, std::ostream* os) { *os << c.name; }

class IfRange : public ManagerTest, public ::testing::WithParamInterface<IfRangeCase> {
 protected:
  ScopedEnv oneMiBSegs_{"TARN_DL_SEG_MB", "1"};
  ScopedEnv fourConns_{"TARN_MAX_CONNS", "4"};
};

// Two tasks in turn on one host with a strong ETag. Either way each download is byte-exact on
// several connections, and the server sends at most twice the file. A normal server gets
// If-Range on every range request; one that drops Range under If-Range is remembered, and the
// second task asks it for plain ranges from its first request.
TEST_P(IfRange, RangesStayOnSeveralConnections) {
  const IfRangeCase& c = GetParam();
  manager();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string path = "/f" + std::to_string(i), name = "c" + std::to_string(i) + ".bin";
    std::string data = randomBytes(static_cast<size_t>(8 * kMiB), 110 + i);
    FaultResource res(data);
    res.withETag("\"e\"");
    if (c.dropsRange) res.dropRangeUnderIfRange();
    // Paced, as a CDN paces each answer: a whole-file answer that is dropped costs little.
    srv.set(path, res.then(FaultReply()).then(FaultReply().rate(2 * kMiB)));
    auto t = start(path, name);
    ASSERT_TRUE(t);
    TaskSnapshot s = waitEnd(t);
    EXPECT_EQ(s.state, "done") << s.error;
    EXPECT_TRUE(s.supportsRange);
    expectFile(name, data);
    EXPECT_LE(srv.bytesServed(path), 2 * std::ssize(data));
    std::set<std::string> rangedConns;
    size_t withIfRange = 0;
    auto all = fetches(path);
    for (const auto& r : all) {
      if (r.status == 206) rangedConns.insert(r.remote);
      for (const auto& [k, v] : r.headers) withIfRange += k == "If-Range";
    }
    EXPECT_GT(rangedConns.size(), 1u);
    if (!c.dropsRange) {
      EXPECT_EQ(withIfRange, all.size());
    } else if (i == 1) {
      EXPECT_EQ(withIfRange, 0u);
    }
  }
  EXPECT_EQ(hostIfRangeMemory::global().dropsRange(serverHost()), c.dropsRange);
}

INSTANTIATE_TEST_SUITE_P(Servers, IfRange,
                         ::testing::Values(IfRangeCase{"Normal", false},
                                           IfRangeCase{"DropsRangeUnderIfRange", true}),
                         caseName<IfRangeCase>);

struct StreamCase {
  const char* name;
  FaultReply probe;  // the answer to the size probe
  FaultReply reply;  // every answer after it
  bool sizeKnown;
  const char* state;
  const char* error;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const FaultReply kWhole = FaultReply().ignoreRange().noAcceptRanges();
const FaultReply kChunked = FaultReply().ignoreRange().noAcceptRanges().unknownSize();

class SingleStream : public ManagerTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(SingleStream, OnePlainRequest) {
  const StreamCase& c = GetParam();
  std::string data = randomBytes(700000, 107);
  srv.set("/f", FaultResource(data).then(c.probe).then(c.reply));
  manager();
  auto t = start("/f", "u.bin");
  ASSERT_TRUE(t);
  TaskSnapshot at = t->Snapshot();
  EXPECT_FALSE(at.supportsRange);
  EXPECT_EQ(at.total, c.sizeKnown ? static_cast<int64_t>(data.size()) : 0);
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, c.state);
  EXPECT_EQ(s.error, c.error);
  auto all = fetches("/f");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].range, "");
  for (const auto& [k, v] : all[0].headers) EXPECT_NE(k, "Accept");
  EXPECT_FALSE(fs::exists(dir.file("u.bin.tarnstate.json")));
  if (std::string(c.state) == "done") {
    EXPECT_EQ(s.total, static_cast<int64_t>(data.size()));
    EXPECT_EQ(s.done, static_cast<int64_t>(data.size()));
    expectFile("u.bin", data);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SingleStream,
    ::testing::Values(StreamCase{"NoRanges", kWhole, kWhole, true, "done", ""},
                      StreamCase{"UnknownSize", kChunked, kChunked, false, "done", ""},
                      StreamCase{"NotFound", kWhole, FaultReply().withStatus(404), true, "error",
                                 "HTTP 404"},
                      StreamCase{"Expired", kChunked, FaultReply().withStatus(410), false, "error",
                                 "直链已过期（HTTP 403），可续链续传"}),
    caseName<StreamCase>);

// A 410 for one segment stops every other fetch of the task at once.
TEST_F(FetchFaults, ExpiryAbortsEveryFetch) {
  std::string data = randomBytes(static_cast<size_t>(10 * kMiB), 108);
  FaultResource res(data);
  res.then(FaultReply());
  for (int i = 0; i < 3; ++i) res.then(FaultReply().rate(256 * 1024));
  srv.set("/f", res.then(FaultReply().withStatus(410)));
  manager();
  auto t = start("/f", "g.bin");
  ASSERT_TRUE(t);
  TaskSnapshot s = waitEnd(t, 20s);
  EXPECT_EQ(s.state, "error");
  EXPECT_TRUE(s.expired);
  EXPECT_EQ(s.error, "直链已过期（HTTP 403），可续链续传");
  waitQuiet(t);
  // The slow answers would need 8 s for their segments; they were cut short.
  EXPECT_LT(srv.bytesServed("/f"), 4 * kMiB);
  EXPECT_TRUE(fs::exists(dir.file("g.bin.tarnstate.json")));
  // The end line goes out just after the state changed, outside the task's lock.
  EXPECT_TRUE(waitFor([&] { return !lines.endLines().empty(); }));
  auto ends = lines.endLines();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].rfind("下载 error -> g.bin ", 0), 0u) << ends[0];
  EXPECT_TRUE(ends[0].ends_with("% 直链已过期（HTTP 403），可续链续传")) << ends[0];
}

}  // namespace
}  // namespace tarnix
