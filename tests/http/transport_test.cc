#include "http/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "http/error_text.h"
#include "support/black_hole.h"
#include "support/fault_server.h"
#include "support/log_lines.h"
#include "support/no_edges.h"
#include "support/reply_gate.h"
#include "support/test_util.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::BlackHole;
using testing::FaultReply;
using testing::FaultResource;
using testing::FaultServer;
using testing::LogLines;
using testing::ReplyGate;
using testing::ScopedEnv;
using testing::TempDir;

// An edge source that hands out scripted addresses and records what the dialer asked.
class FakeEdges : public PoolEdgeSource, public BoostEdgeSource {
 public:
  explicit FakeEdges(std::vector<std::string> picks, bool active = true)
      : picks_(std::move(picks)), active_(active) {}
  bool ActiveFor(std::string_view) const override {
    ++asked;
    return active_;
  }
  bool IsActive() const override {
    ++asked;
    return active_;
  }
  std::string Pick(std::string_view) override { return next(); }
  std::string PickEdge(std::string_view) override { return next(); }
  void ReportFail(std::string_view a) override { record(a); }
  void ReportEdgeFail(std::string_view a) override { record(a); }

  std::vector<std::string> failures() const {
    std::lock_guard lk(mu_);
    return fails_;
  }
  mutable std::atomic<int> asked{0};
  std::atomic<int> picked{0};

 private:
  std::string next() {
    int i = picked++;
    if (picks_.empty()) return {};
    return picks_[std::min<size_t>(static_cast<size_t>(i), picks_.size() - 1)];
  }
  void record(std::string_view a) {
    std::lock_guard lk(mu_);
    fails_.emplace_back(a);
  }
  std::vector<std::string> picks_;
  bool active_;
  mutable std::mutex mu_;
  std::vector<std::string> fails_;
};

TransportOptions plainOptions() {
  TransportOptions o;
  static auto* none = new testing::NoEdges;  // never destroyed: outlives every dial
  o.pool = none;
  o.log = [](std::string_view) {};
  return o;
}

Result<std::string> getAll(DirectTransport& t, const std::string& url, const Ctx& ctx = Ctx(),
                           HeaderList headers = {}, bool bulk = false) {
  HttpRequest req;
  req.url = url;
  req.bulk = bulk;
  req.headers = std::move(headers);
  auto r = t.send(ctx, req);
  if (!r) return std::unexpected(r.error());
  std::string body;
  std::vector<char> buf(128 * 1024);
  for (;;) {
    auto n = (*r)->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    body.append(buf.data(), *n);
  }
  return body;
}

// The transfer behaviour holds for both kinds of request: those the caller's thread drives
// and bulk ones on the shared loops.
class TransportKind : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Both, TransportKind, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Bulk" : "OwnThread"; });

TEST(Transport, RangeRequestStreamsExactBytesAndReusesTheConnection) {
  FaultServer srv;
  std::string data = testing::randomBytes(3 << 20, 11);
  srv.set("/f", FaultResource(data));
  auto t = newDirectTransport(nullptr, plainOptions());

  HttpRequest req;
  req.url = srv.url("/f");
  req.setHeader("Range", "bytes=1000-2999999");
  req.setHeader("User-Agent", "ua-test");
  auto r = t->send(Ctx(), req);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ((*r)->status(), 206);
  EXPECT_EQ((*r)->contentLength(), 2999000);
  EXPECT_EQ((*r)->header("content-range"), "bytes 1000-2999999/3145728");
  std::string body;
  std::vector<char> buf(128 * 1024);
  while (auto n = (*r)->read(buf.data(), buf.size())) {
    if (*n == 0) break;
    ASSERT_LE(*n, buf.size());
    body.append(buf.data(), *n);
  }
  EXPECT_EQ(testing::sha256Hex(body), testing::sha256Hex(data.substr(1000, 2999000)));
  r->reset();

  auto whole = getAll(*t, srv.url("/f"));
  ASSERT_TRUE(whole) << whole.error().msg;
  EXPECT_EQ(testing::sha256Hex(*whole), testing::sha256Hex(data));
  EXPECT_EQ(srv.connectionCount(), 1u);

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto has = [&](const testing::FaultRequest& q, const char* name) {
    for (const auto& [k, v] : q.headers)
      if (equalsFold(k, name)) return true;
    return false;
  };
  EXPECT_EQ(reqs[0].range, "bytes=1000-2999999");
  EXPECT_TRUE(has(reqs[0], "User-Agent"));
  // No Accept unless asked for, never compression.
  EXPECT_FALSE(has(reqs[1], "Accept"));
  EXPECT_FALSE(has(reqs[1], "Accept-Encoding"));
}

// Blocks larger or smaller than the reader's buffer, declared length or chunked, all arrive
// byte-exact.
TEST_P(TransportKind, AnyReadSizeGetsTheExactBody) {
  FaultServer srv;
  std::string data = testing::randomBytes(1 << 20, 5);
  srv.set("/len", FaultResource(data));
  srv.set("/chunked", FaultResource(data).then(FaultReply().unknownSize()));
  auto t = newDirectTransport(nullptr, plainOptions());
  for (const char* path : {"/len", "/chunked"}) {
    for (size_t bufSize : {size_t{1000}, size_t{4096}, size_t{65536}, size_t{300000}}) {
      HttpRequest req;
      req.bulk = GetParam();
      req.url = srv.url(path);
      auto r = t->send(Ctx(), req);
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ((*r)->contentLength(), path == std::string("/len") ? (1 << 20) : -1);
      std::string body;
      std::vector<char> buf(bufSize);
      for (;;) {
        auto n = (*r)->read(buf.data(), buf.size());
        ASSERT_TRUE(n) << n.error().msg;
        if (*n == 0) break;
        body.append(buf.data(), *n);
      }
      EXPECT_EQ(testing::sha256Hex(body), testing::sha256Hex(data)) << path << " " << bufSize;
    }
  }
  EXPECT_EQ(srv.connectionCount(), 1u);
}

TEST_P(TransportKind, BodyClosedEarlyIsNotReusedButAFinishedOneIs) {
  FaultServer srv;
  srv.set("/big", FaultResource(testing::randomBytes(4 << 20, 3)));
  srv.set("/small", FaultResource("hello"));
  auto t = newDirectTransport(nullptr, plainOptions());

  HttpRequest req;
  req.bulk = GetParam();
  req.url = srv.url("/big");
  auto r = t->send(Ctx(), req);
  ASSERT_TRUE(r);
  char buf[64];
  ASSERT_TRUE((*r)->read(buf, sizeof buf));
  (*r)->discard(64);  // far from the end: the connection is dropped
  auto a = getAll(*t, srv.url("/small"), Ctx(), {}, GetParam());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "hello");
  auto b = getAll(*t, srv.url("/small"), Ctx(), {}, GetParam());
  ASSERT_TRUE(b);
  EXPECT_EQ(srv.connectionCount(), 2u);
  t->closeIdleConnections();
  ASSERT_TRUE(getAll(*t, srv.url("/small"), Ctx(), {}, GetParam()));
  EXPECT_EQ(srv.connectionCount(), 3u);
}

// Closing the idle connections neither waits for a transfer in flight nor breaks it.
TEST_P(TransportKind, ClosingIdleConnectionsSparesTheOneInUse) {
  FaultServer srv;
  ReplyGate rest;  // the body after its first 1000 bytes
  const std::string data = testing::randomBytes(1 << 20, 9);
  srv.set("/small", FaultResource("hello"));
  srv.set("/held", FaultResource(data).then(FaultReply().holdAt(1000, rest.hook())));
  auto t = newDirectTransport(nullptr, plainOptions());
  HttpRequest req;
  req.url = srv.url("/held");
  req.bulk = GetParam();
  auto r = t->send(Ctx(), req);
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_TRUE(getAll(*t, srv.url("/small"), Ctx(), {}, GetParam()));  // an idle one beside it
  ASSERT_EQ(srv.openConnections(), 2u);

  std::atomic<size_t> got{0};
  Result<size_t> last;
  std::string body;
  std::thread reader([&] {
    std::vector<char> buf(4096);
    while ((last = (*r)->read(buf.data(), buf.size())) && *last > 0) {
      body.append(buf.data(), *last);
      got += *last;
    }
  });
  ASSERT_TRUE(testing::waitFor([&] { return got.load() == 1000; }));  // the rest is held
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    t->closeIdleConnections();
    closed = true;
  });
  bool returned = testing::waitFor([&] { return closed.load(); }, 60s);
  EXPECT_TRUE(returned) << "closing waited for the transfer in flight";
  // The idle connection is gone; the one in use is still open and carries the rest.
  EXPECT_TRUE(testing::waitFor([&] { return srv.openConnections() == 1; }));
  rest.open();
  closer.join();
  reader.join();
  ASSERT_TRUE(last) << last.error().msg;
  EXPECT_EQ(testing::sha256Hex(body), testing::sha256Hex(data));
  EXPECT_EQ(srv.connectionCount(), 2u);
}

// Local (AF_UNIX) sockets the process has open: curl's wake-up pairs, two per multi handle.
int localSocketCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX) ++n;
  }
  return n;
}

// Many transfers open at once share a few wake-up pairs instead of holding one each, and
// their bodies, read in turns, still arrive exact.
TEST(Transport, OpenTransfersShareWakeUpPairsAndStayExact) {
  constexpr int kOpen = 24;
  FaultServer srv("127.0.0.1", 0, std::nullopt, kOpen + 4);
  std::vector<std::string> bodies;
  for (int i = 0; i < kOpen; ++i) {
    bodies.push_back(testing::randomBytes(300000 + i * 1000, 40 + i));
    srv.set("/f" + std::to_string(i), FaultResource(bodies.back()));
  }
  int before = localSocketCount();
  auto t = newDirectTransport(nullptr, plainOptions());
  std::vector<std::unique_ptr<HttpResponse>> open;
  for (int i = 0; i < kOpen; ++i) {
    HttpRequest req;
    req.url = srv.url("/f" + std::to_string(i));
    req.bulk = true;
    auto r = t->send(Ctx(), req);
    ASSERT_TRUE(r) << r.error().msg;
    open.push_back(std::move(*r));
  }
  EXPECT_EQ(srv.connectionCount(), static_cast<size_t>(kOpen));
  // One pair per handful of transfers; a pair per transfer would be 2 * kOpen.
  EXPECT_LE(localSocketCount() - before, kOpen / 2);

  std::vector<std::string> got(kOpen);
  std::vector<char> buf(50000);
  for (bool any = true; any;) {
    any = false;
    for (int i = 0; i < kOpen; ++i) {
      if (!open[i]) continue;
      auto n = open[i]->read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().msg;
      if (*n == 0) {
        open[i].reset();
        continue;
      }
      got[i].append(buf.data(), *n);
      any = true;
    }
  }
  for (int i = 0; i < kOpen; ++i)
    EXPECT_EQ(testing::sha256Hex(got[i]), testing::sha256Hex(bodies[i])) << "transfer " << i;
}

// A pump hands the body to its sink in order and exactly, whatever the buffer, stops where
// its limit or its sink says, and comes back when its time is up though no byte came.
TEST_P(TransportKind, PumpDeliversExactBodiesAndStopsWhereTold) {
  FaultServer srv;
  std::string data = testing::randomBytes(1 << 20, 7);
  srv.set("/len", FaultResource(data));
  srv.set("/chunked", FaultResource(data).then(FaultReply().unknownSize()));
  srv.set("/stall", FaultResource(data).then(FaultReply().stallAt(1000)));
  auto t = newDirectTransport(nullptr, plainOptions());
  auto open = [&](const char* path) {
    HttpRequest req;
    req.bulk = GetParam();
    req.url = srv.url(path);
    auto r = t->send(Ctx(), req);
    EXPECT_TRUE(r) << r.error().msg;
    return r ? std::move(*r) : nullptr;
  };

  for (const char* path : {"/len", "/chunked"}) {
    for (size_t bufSize : {size_t{1000}, size_t{65536}, size_t{300000}}) {
      auto r = open(path);
      ASSERT_TRUE(r);
      std::vector<char> buf(bufSize);
      std::string body;
      HttpResponse::Pumped p;
      while (!p.ended) {
        auto got = r->pump(buf, 1 << 30, 50ms, [&](std::span<const char> b) {
          body.append(b.data(), b.size());
          return true;
        });
        ASSERT_TRUE(got) << got.error().msg;
        p = *got;
      }
      EXPECT_EQ(testing::sha256Hex(body), testing::sha256Hex(data)) << path << " " << bufSize;
    }
  }

  {  // the limit holds, and the rest is still there to read
    auto r = open("/len");
    ASSERT_TRUE(r);
    std::vector<char> buf(65536);
    std::string body;
    auto got = r->pump(buf, 100000, 5s, [&](std::span<const char> b) {
      body.append(b.data(), b.size());
      return true;
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, 100000u);
    EXPECT_FALSE(got->ended);
    EXPECT_EQ(body, data.substr(0, 100000));
    char c;
    auto n = r->read(&c, 1);
    ASSERT_TRUE(n);
    EXPECT_EQ(c, data[100000]);
  }
  {  // a sink that says stop gets no further block
    auto r = open("/len");
    ASSERT_TRUE(r);
    std::vector<char> buf(4096);
    int calls = 0;
    auto got = r->pump(buf, 1 << 30, 5s, [&](std::span<const char>) { return ++calls < 3; });
    ASSERT_TRUE(got);
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(got->ended);
  }
  {  // a stalled body: the pump returns at its time with what came
    auto r = open("/stall");
    ASSERT_TRUE(r);
    std::vector<char> buf(65536);
    size_t total = 0;
    for (int i = 0; i < 3; ++i) {  // the stall lasts until the server stops
      auto got = r->pump(buf, 1 << 30, 100ms, [&](std::span<const char> b) {
        total += b.size();
        return true;
      });
      ASSERT_TRUE(got) << got.error().msg;
      EXPECT_FALSE(got->ended);
    }
    EXPECT_EQ(total, 1000u);
  }
}

TEST(Transport, NeverUsesTheEnvironmentsProxy) {
  FaultServer srv;
  srv.set("/f", FaultResource("direct"));
  ScopedEnv p1("http_proxy", "http://127.0.0.1:9");
  ScopedEnv p2("HTTP_PROXY", "http://127.0.0.1:9");
  ScopedEnv p3("ALL_PROXY", "http://127.0.0.1:9");
  auto t = newDirectTransport(nullptr, plainOptions());
  auto r = getAll(*t, srv.url("/f"));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "direct");
}

TEST(Transport, FollowsRedirects) {
  FaultServer srv;
  srv.set("/old",
          FaultResource().then(FaultReply().withStatus(302).withHeader("Location", "/new")));
  srv.set("/new", FaultResource("moved"));
  auto t = newDirectTransport(nullptr, plainOptions());
  HttpRequest req;
  req.url = srv.url("/old");
  auto r = t->send(Ctx(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->status(), 200);
  EXPECT_EQ((*r)->url(), srv.url("/new"));
}

TEST(Transport, BrokenBodiesGiveErrorsTheSanitiserKnows) {
  FaultServer srv;
  srv.set("/cut", FaultResource(std::string(100000, 'x')).then(FaultReply().closeAt(5000)));
  auto t = newDirectTransport(nullptr, plainOptions());
  auto r = getAll(*t, srv.url("/cut"));
  ASSERT_FALSE(r);
  EXPECT_EQ(sanitizeErrText(r.error().msg), "下载连接中断，可点击续链继续传输") << r.error().msg;

  int port = testing::freePort();  // nothing listens there now
  auto refused = getAll(*t, "http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().msg.find("connection refused"), std::string::npos)
      << refused.error().msg;
}

// The read timeout is an idle limit, both for the head and for every body read.
TEST_P(TransportKind, IdleLimitEndsStalledHeadAndStalledBody) {
  ScopedEnv rt("TARN_READ_TIMEOUT", "1");  // raised to the 3 s minimum
  FaultServer srv;
  srv.set("/body", FaultResource(std::string(1 << 20, 'b')).then(FaultReply().stallAt(70000)));
  srv.set("/head", FaultResource("late").then(FaultReply().delayHead(30s)));
  auto t = newDirectTransport(nullptr, plainOptions());
  EXPECT_EQ(t->idleLimit(), 3s);

  Result<std::string> body, head;
  std::chrono::steady_clock::duration bodyTook{}, headTook{};
  std::thread th([&] {
    auto s = std::chrono::steady_clock::now();
    head = getAll(*t, srv.url("/head"), Ctx(), {}, GetParam());
    headTook = std::chrono::steady_clock::now() - s;
  });
  auto s = std::chrono::steady_clock::now();
  body = getAll(*t, srv.url("/body"), Ctx(), {}, GetParam());
  bodyTook = std::chrono::steady_clock::now() - s;
  th.join();
  ASSERT_FALSE(body);
  ASSERT_FALSE(head);
  EXPECT_EQ(sanitizeErrText(body.error().msg), "网络连接超时，请点击续链或重试")
      << body.error().msg;
  EXPECT_EQ(sanitizeErrText(head.error().msg), "网络连接超时，请点击续链或重试")
      << head.error().msg;
  // Not before the 3 s floor (a late answer only makes them longer).
  EXPECT_GE(bodyTook, 2900ms);
  EXPECT_GE(headTook, 2900ms);

  ScopedEnv bad("TARN_READ_TIMEOUT", "soon");
  EXPECT_EQ(newDirectTransport(nullptr, plainOptions())->idleLimit(), 12s);
}

// Cancelling the token aborts the request at once, whatever it is waiting for.
TEST_P(TransportKind, CancelAbortsWaitingForHeadAndReadingBody) {
  FaultServer srv;
  ReplyGate head, body;  // open when the test ends, before the server stops
  srv.set("/head", FaultResource("late").then(FaultReply().onHead(head.hook())));
  srv.set("/body",
          FaultResource(std::string(1 << 20, 'b')).then(FaultReply().holdAt(1000, body.hook())));
  auto t = newDirectTransport(nullptr, plainOptions());

  {
    Ctx ctx;
    std::thread canceller([&] {
      // Once the request waits for its head.
      testing::waitFor([&] { return head.arrived() == 1; }, 60s);
      ctx.cancel();
    });
    HttpRequest req;
    req.bulk = GetParam();
    req.url = srv.url("/head");
    auto r = t->send(ctx, req);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "context canceled");
    EXPECT_EQ(srv.requests().at(0).status, 0);  // ended while its head was still held
  }
  {
    Ctx ctx;
    HttpRequest req;
    req.bulk = GetParam();
    req.url = srv.url("/body");
    auto r = t->send(ctx, req);
    ASSERT_TRUE(r) << r.error().msg;
    std::vector<char> buf(4096);
    size_t got = 0;
    while (got < 1000) {
      auto n = (*r)->read(buf.data(), buf.size());
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    // The rest of the body is held until the test ends: only the cancel ends this read.
    std::thread canceller([&] { ctx.cancel(); });
    auto n = (*r)->read(buf.data(), buf.size());
    canceller.join();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().msg, "context canceled");
  }
}

TEST(Transport, CertificatesAreVerifiedUnlessSwitchedOffExactly) {
  TempDir dir;
  auto cert = testing::makeTestCert(dir.path(), {"localhost"}, {"127.0.0.1"});
  FaultServer srv("127.0.0.1", 0, cert);
  ASSERT_TRUE(srv.ok());
  srv.set("/f", FaultResource("secret"));

  struct Case {
    std::optional<std::string> insecure;
    bool trustTestCert;
    bool ok;
  } cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"1 ", false, false},
      {"true", false, false},     {"1", false, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TARN_INSECURE_SSL", c.insecure);
    auto o = plainOptions();
    if (c.trustTestCert) o.caFile = cert.certFile;
    auto t = newDirectTransport(nullptr, o);
    auto r = getAll(*t, srv.url("/f", "localhost"));
    EXPECT_EQ(r.has_value(), c.ok)
        << c.insecure.value_or("(unset)") << " " << (r ? *r : r.error().msg);
  }
}

// Listens on addr:443 for the dial tests (tests run as root); skips when it cannot.
#define LISTEN_443(srv, addr) \
  FaultServer srv(addr, 443); \
  if (!srv.ok()) GTEST_SKIP() << "cannot listen on " << addr << ":443"

TEST(TransportDial, PlainHTTPPortNeverConsultsEdges) {
  FakeEdges pool({"127.43.1.9"}), boost({"127.43.1.9"});
  auto o = plainOptions();
  o.pool = &pool;
  FaultServer srv;
  srv.set("/f", FaultResource("by name"));
  auto t = newDirectTransport(&boost, o);
  auto r = getAll(*t, srv.url("/f"));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(pool.asked.load() + pool.picked.load() + boost.asked.load() + boost.picked.load(), 0);
}

TEST(TransportDial, PoolEdgeCarriesTheConnectionWithTheLinksHostAndName) {
  TempDir dir;
  auto cert = testing::makeTestCert(dir.path(), {"localhost"}, {});
  FaultServer edge("127.43.2.1", 443, cert);
  if (!edge.ok()) GTEST_SKIP() << "cannot listen on 127.43.2.1:443";
  edge.set("/f", FaultResource("via edge"));
  FakeEdges pool({"127.43.2.1"});
  auto o = plainOptions();
  o.pool = &pool;
  o.caFile = cert.certFile;
  auto t = newDirectTransport(nullptr, o);
  // "localhost" would resolve to 127.0.0.1:443, where nothing of ours listens.
  auto r = getAll(*t, "https://localhost/f");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "via edge");
  ASSERT_EQ(edge.requests().size(), 1u);
  EXPECT_EQ(edge.requests()[0].host, "localhost");
  // The connection keeps its edge: a second request reuses it without a new pick.
  ASSERT_TRUE(getAll(*t, "https://localhost/f"));
  EXPECT_EQ(pool.picked.load(), 1);
  EXPECT_EQ(edge.connectionCount(), 1u);
}

TEST(TransportDial, DeadOrRepeatedEdgesCostOneAttemptThenTheNormalDial) {
  LISTEN_443(srv, "127.43.3.1");
  srv.set("/f", FaultResource("normal"));
  struct Case {
    const char* name;
    std::vector<std::string> poolPicks;
    std::vector<std::string> boostPicks;
    int poolPicked, boostPicked;
    std::vector<std::string> poolFails, boostFails;
    size_t logLines;
  } cases[] = {
      // 127.43.3.2 refuses at once; the second pick repeats it and ends the stage.
      {"dead pool edge", {"127.43.3.2"}, {}, 2, 1, {"127.43.3.2"}, {}, 1},
      {"two dead pool edges",
       {"127.43.3.2", "127.43.3.3"},
       {},
       2,
       1,
       {"127.43.3.2", "127.43.3.3"},
       {},
       2},
      {"dead boost edge", {}, {"127.43.3.4"}, 1, 2, {}, {"127.43.3.4"}, 0},
  };
  for (const auto& c : cases) {
    FakeEdges pool(c.poolPicks), boost(c.boostPicks);
    LogLines log;
    auto o = plainOptions();
    o.pool = &pool;
    o.log = log.sink();
    auto t = newDirectTransport(&boost, o);
    auto r = getAll(*t, "http://127.43.3.1:443/f");
    ASSERT_TRUE(r) << c.name << ": " << r.error().msg;
    EXPECT_EQ(*r, "normal");
    EXPECT_EQ(pool.picked.load(), c.poolPicked) << c.name;
    EXPECT_EQ(boost.picked.load(), c.boostPicked) << c.name;
    EXPECT_EQ(pool.failures(), c.poolFails) << c.name;
    EXPECT_EQ(boost.failures(), c.boostFails) << c.name;
    EXPECT_EQ(log.count(), c.logLines) << c.name;
    for (const auto& l : log.all())
      EXPECT_EQ(l.rfind("[r2-edge] 边缘 IP 连接失败，切换下一路: 127.43.3.", 0), 0u) << l;
  }
}

TEST(TransportDial, BoostEdgeServesWhenThePoolHasNone) {
  LISTEN_443(edge, "127.43.4.1");
  edge.set("/f", FaultResource("boosted"));
  FakeEdges pool({}, true), boost({"127.43.4.1"});
  auto o = plainOptions();
  o.pool = &pool;
  auto t = newDirectTransport(&boost, o);
  // The link's own address (127.43.4.2) has no listener: only the edge can answer.
  auto r = getAll(*t, "http://127.43.4.2:443/f");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "boosted");
  ASSERT_EQ(edge.requests().size(), 1u);
  EXPECT_EQ(edge.requests()[0].host, "127.43.4.2:443");
}

TEST(TransportDial, CancelledTokenEndsTheDialWithoutAnotherOne) {
  BlackHole hole;
  auto t = newDirectTransport(nullptr, plainOptions());
  Ctx ctx;
  // Cancels once the dial waits in the hole, and notes every dial seen waiting there until
  // the request has ended: a second dial would hang in the hole until its own limit.
  std::atomic<bool> ended{false};
  std::set<std::string> dials;
  std::thread watcher([&] {
    std::set<std::string> fillers;
    for (const auto& d : hole.pending()) fillers.insert(d);
    while (!ended.load()) {
      for (const auto& d : hole.pending())
        if (!fillers.count(d)) dials.insert(d);
      if (!dials.empty()) ctx.cancel();
      std::this_thread::sleep_for(1ms);
    }
  });
  auto r = getAll(*t, "http://127.0.0.1:" + std::to_string(hole.port()) + "/f", ctx);
  ended = true;
  watcher.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "context canceled");
  EXPECT_EQ(dials.size(), 1u);

  // A token that ended before the request starts dials nothing at all.
  FaultServer srv;
  srv.set("/f", FaultResource("x"));
  Ctx done;
  done.cancel();
  auto r2 = getAll(*t, srv.url("/f"), done);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().msg, "context canceled");
  EXPECT_EQ(srv.requestCount(), 0u);
}

// A dial to an edge that the caller's own cancellation ends is not the edge's failure.
TEST(TransportDial, CancelledEdgeDialIsNotCountedAgainstTheEdge) {
  BlackHole hole("127.43.6.1", 443);
  if (!hole.ok()) GTEST_SKIP() << "cannot listen on 127.43.6.1:443";
  FakeEdges pool({"127.43.6.1"});
  LogLines log;
  auto o = plainOptions();
  o.pool = &pool;
  o.log = log.sink();
  auto t = newDirectTransport(nullptr, o);
  Ctx ctx;
  std::thread canceller([&] {
    // While the edge's dial waits in the hole.
    testing::waitFor([&] { return hole.dialsWaiting() > 0; }, 60s);
    ctx.cancel();
  });
  auto r = getAll(*t, "http://127.43.6.2:443/f", ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "context canceled");
  EXPECT_EQ(pool.picked.load(), 1);
  EXPECT_TRUE(pool.failures().empty());
  EXPECT_EQ(log.count(), 0u);
}

TEST(TransportDial, IPv6OnlyHostTakesTheUnrestrictedDial) {
  FaultServer srv("::1", 0);
  if (!srv.ok()) GTEST_SKIP() << "no IPv6 loopback";
  srv.set("/f", FaultResource("six"));
  auto t = newDirectTransport(nullptr, plainOptions());
  auto r = getAll(*t, srv.url("/f"));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "six");
}

}  // namespace
}  // namespace tarnix
