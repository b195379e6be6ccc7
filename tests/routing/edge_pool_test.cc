/*
 * Exercises the pool that measures candidate edges for one R2 host, keeps the fastest as active
 * and hands them out in turn. Update or primeR2EdgePool feeds candidates to a probe function;
 * Snapshot, ActiveFor and Pick then show the result, and ReportFail takes edges out of rotation
 * for a while. Most tests script the probe and, where time matters, the clock, so nothing waits;
 * the last two use real listeners on loopback addresses. Probe and log objects are declared before
 * the pool that calls into them, so they outlive it.
 */
#include "routing/edge_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "engine/endpoints.h"
#include "http/transport.h"
#include "routing/r2_hosts.h"
#include "support/fault_server.h"
#include "support/log_lines.h"
#include "support/test_util.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::FaultResource;
using testing::FaultServer;
using testing::LogLines;
using testing::ScopedEnv;

// A probe without network: each address answers after its scripted time, or fails.
struct ScriptedProbe {
  std::map<std::string, std::chrono::milliseconds> times;  // absent = fails
  // Guards probed, since the pool may run probes on several threads.
  std::mutex mu;
  std::vector<std::string> probed;

  // The returned function captures this, so the object must stay in place while a pool can still
  // probe. It reports the scripted time without waiting for it.
  r2EdgeProbeFn fn() {
    return [this](const Ctx&, const std::string& addr, const std::string& port) {
      EXPECT_EQ(port, "443");
      std::lock_guard lk(mu);
      probed.push_back(addr);
      auto it = times.find(addr);
      if (it == times.end()) return EdgeProbeResult{};
      return EdgeProbeResult{it->second, true};
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return probed;
  }
};

EdgeList builtins() {
  return EdgeList(endpoints::kBuiltinEdges.begin(), endpoints::kBuiltinEdges.end());
}

// Host names are trimmed and compared without regard to case, and the suffix must begin at a label
// boundary, so "xr2.cloudflarestorage.com" fails. URLs need http or https; scheme, port and path
// are removed before the host is judged. Loopback names count just while the local switch is on.
TEST(R2Hosts, Recognition) {
  ScopedEnv off("TARN_ALLOW_LOCAL_TEST", std::nullopt);
  EXPECT_TRUE(isR2EdgeHostname(" BUCKET.R2.CLOUDFLARESTORAGE.COM "));
  EXPECT_TRUE(isR2EdgeHostname("files.kovalo.com"));
  EXPECT_FALSE(isR2EdgeHostname("xr2.cloudflarestorage.com"));
  EXPECT_FALSE(isR2EdgeHostname("localhost"));
  EXPECT_FALSE(isR2Host("ftp://files.kovalo.com/x"));
  EXPECT_TRUE(isR2Host("HTTPS://b.r2.cloudflarestorage.com:8443/x"));
  EXPECT_EQ(r2EdgeHostOf(" https://Files.Kovalo.com:444/a "), "files.kovalo.com");
  ScopedEnv on("TARN_ALLOW_LOCAL_TEST", "1");
  EXPECT_TRUE(isR2EdgeHostname("localhost"));
  EXPECT_TRUE(isR2Host("http://[::1]:80/x"));
}

TEST(R2EdgePool, ProbesSuggestionsFirstThenBuiltinsUpToTwelve) {
  ScriptedProbe probe;
  EdgeList suggested = {"203.0.113.1", "203.0.113.2", "198.51.100.3", "192.0.2.4", "100.64.1.5"};
  for (const auto& s : suggested) probe.times[s] = 50ms;
  LogLines logs;
  R2EdgePool pool(systemClock(), logs.sink(), probe.fn());
  pool.Update("files.kovalo.com", suggested);

  // Sorted on both sides because the order of the probes is not what is checked; an address probed
  // twice would still show.
  auto seen = probe.seen();
  std::sort(seen.begin(), seen.end());
  EdgeList want = suggested;
  // Five suggestions leave seven of the twelve probe places for the built-in edges.
  for (size_t i = 0; i < 7; ++i) want.push_back(builtins()[i]);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(pool.ActiveFor("FILES.kovalo.com "));
  auto snap = pool.Snapshot();
  EXPECT_EQ(snap.ips.size(), 4u);  // fastest at most 250 ms
  ASSERT_EQ(logs.all().size(), 1u);
  // The 17 exceeds the twelve probed because it also counts candidates that were not probed. Just
  // the start of the line is compared.
  EXPECT_EQ(logs.all()[0].rfind("[r2-edge] host=files.kovalo.com 优选 4/17 个边缘 IP: ", 0), 0u)
      << logs.all()[0];
}

// With a fastest time of 120 ms four edges suffice. At 300 ms more are kept if enough answer: six
// of eight, but four of five, and all three when no more answer.
TEST(R2EdgePool, ActiveCountFollowsTheFastestTime) {
  struct Case {
    std::chrono::milliseconds fastest;
    int answering;
    int wantActive;
  } cases[] = {{120ms, 10, 4}, {300ms, 8, 6}, {300ms, 5, 4}, {300ms, 3, 3}};
  for (const auto& c : cases) {
    ScriptedProbe probe;
    EdgeList suggested;
    for (int i = 0; i < c.answering; ++i) {
      std::string a = "203." + std::to_string(i) + ".0.1";  // each in its own /16
      suggested.push_back(a);
      probe.times[a] = c.fastest + std::chrono::milliseconds(10 * i);
    }
    R2EdgePool pool(
        systemClock(), [](std::string_view) {}, probe.fn());
    pool.Update("files.kovalo.com", suggested);
    auto snap = pool.Snapshot();
    ASSERT_EQ(snap.ips.size(), static_cast<size_t>(c.wantActive))
        << c.fastest.count() << "/" << c.answering;
    // Best first.
    EXPECT_EQ(snap.ips[0], "203.0.0.1");
  }
}

// Priming takes the host from the first argument or, if that is blank, from the URL. It returns
// false without probing when the host is not an R2 one, or is a local test host without
// suggestions.
TEST(R2EdgePool, PrimeRules) {
  ScopedEnv on("TARN_ALLOW_LOCAL_TEST", "1");
  ScriptedProbe probe;
  // Lets the built-in edges answer, so that a real host can be primed without suggestions.
  for (const auto& b : builtins()) probe.times[b] = 30ms;
  R2EdgePool pool(
      systemClock(), [](std::string_view) {}, probe.fn());

  EXPECT_FALSE(primeR2EdgePool(pool, "", "https://example.com/f", {}));
  EXPECT_FALSE(primeR2EdgePool(pool, "localhost", "", {}));  // a test host needs suggestions
  EXPECT_TRUE(probe.seen().empty());

  EXPECT_TRUE(primeR2EdgePool(pool, " ", "https://FILES.kovalo.com/obj?sig=1", {}));
  EXPECT_EQ(pool.Snapshot().host, "files.kovalo.com");
  // The pool serves one host at a time; another R2 host is not covered by it.
  EXPECT_FALSE(pool.ActiveFor("b.r2.cloudflarestorage.com"));
}

TEST(R2EdgePool, FreshnessFailureAndEmptySnapshot) {
  FakeClock clock;
  ScriptedProbe probe;
  probe.times["203.0.113.9"] = 40ms;
  LogLines logs;
  R2EdgePool pool(clock, logs.sink(), probe.fn());

  auto empty = pool.Snapshot();
  EXPECT_EQ(empty.host, "");
  EXPECT_TRUE(empty.ips.empty());

  pool.Update("files.kovalo.com", {"203.0.113.9"});
  // The baseline for the checks below: a count that stays equal means Update returned without
  // probing.
  size_t probes = probe.seen().size();
  EXPECT_EQ(pool.Snapshot().host, "files.kovalo.com");
  EXPECT_EQ(pool.Snapshot().ips, EdgeList{"203.0.113.9"});

  clock.advance(30s);
  pool.Update("files.kovalo.com", {});  // fresh: nothing to do
  EXPECT_EQ(probe.seen().size(), probes);
  pool.Update("files.kovalo.com", {"203.0.113.9"});  // suggestions always probe
  EXPECT_GT(probe.seen().size(), probes);
  probes = probe.seen().size();
  // 61 s after the last successful update the result is stale, so even an update without
  // suggestions probes again; after 30 s it was still fresh.
  clock.advance(61s);
  pool.Update("files.kovalo.com", {});
  EXPECT_GT(probe.seen().size(), probes);

  // Nothing connects: the binding stays and the fallback line is logged.
  probe.times.clear();
  pool.Update("b.r2.cloudflarestorage.com", {"198.51.100.1"});
  EXPECT_TRUE(pool.ActiveFor("files.kovalo.com"));
  EXPECT_EQ(logs.all().back(), "[r2-edge] 边缘 IP 择优失败，回退运营商 DNS 解析");
}

TEST(R2EdgePool, PickRotatesAndSkipsCoolingEdges) {
  FakeClock clock;
  ScriptedProbe probe;
  EdgeList three = {"203.0.113.1", "198.51.100.2", "192.0.2.3"};
  for (size_t i = 0; i < three.size(); ++i) probe.times[three[i]] = 10ms * (i + 1);
  probe.times["100.64.0.4"] = 500ms;  // answers, but is not among the first picks
  R2EdgePool pool(
      clock, [](std::string_view) {}, probe.fn());
  EdgeList suggested = three;
  suggested.push_back("100.64.0.4");
  pool.Update("files.kovalo.com", suggested);
  // The fastest edge takes 10 ms, which gives four places, and just four candidates answer. So the
  // 500 ms edge is active as well and takes part in the rotation.
  ASSERT_EQ(pool.Snapshot().ips.size(), 4u);

  EXPECT_EQ(pool.Pick("other.example"), "");
  std::vector<std::string> picks;
  for (int i = 0; i < 5; ++i) picks.push_back(pool.Pick("files.kovalo.com"));
  // Four picks visit four different edges and the fifth starts the round again.
  EXPECT_EQ(std::set<std::string>(picks.begin(), picks.begin() + 4).size(), 4u);
  EXPECT_EQ(picks[4], picks[0]);

  // Two failures within 60 s: skipped for 60 s.
  pool.ReportFail(" 203.0.113.1 ");
  clock.advance(10s);
  pool.ReportFail("203.0.113.1");
  // Eight picks are two rounds of four, enough for the edge to appear if it were not skipped. The
  // first report had blanks around the address and still counted.
  for (int i = 0; i < 8; ++i) EXPECT_NE(pool.Pick("files.kovalo.com"), "203.0.113.1");
  clock.advance(61s);
  std::set<std::string> back;
  for (int i = 0; i < 8; ++i) back.insert(pool.Pick("files.kovalo.com"));
  EXPECT_TRUE(back.count("203.0.113.1"));

  // One failure, 61 s, one more: the window started again, no cool-down.
  pool.ReportFail("198.51.100.2");
  clock.advance(61s);
  pool.ReportFail("198.51.100.2");
  back.clear();
  for (int i = 0; i < 8; ++i) back.insert(pool.Pick("files.kovalo.com"));
  EXPECT_TRUE(back.count("198.51.100.2"));

  // Every active edge cooling: the first two backups that are not cooling (after the ranked
  // edges come the unprobed candidates, here the built-in list).
  for (const auto& e : suggested) {
    // Two reports at the same instant lie within the 60 s window, so each of the four edges starts
    // cooling.
    pool.ReportFail(e);
    pool.ReportFail(e);
  }
  std::set<std::string> spare;
  for (int i = 0; i < 6; ++i) spare.insert(pool.Pick("files.kovalo.com"));
  EXPECT_EQ(spare, (std::set<std::string>{builtins()[0], builtins()[1]}));
  // Exactly 60 s is enough to end the cool-down. The active edges return and the two backups are
  // no longer picked.
  clock.advance(60s);
  spare.clear();
  for (int i = 0; i < 8; ++i) spare.insert(pool.Pick("files.kovalo.com"));
  EXPECT_EQ(spare, std::set<std::string>(suggested.begin(), suggested.end()));
}

// Real listeners on 127.44.x.y:443 measured by the real TCP probe, which is wrapped so that
// it adds a scripted delay and never reaches an address outside the loopback network.
struct LocalEdges {
  std::vector<std::unique_ptr<FaultServer>> servers;
  // Delay per address, absent meaning none. The probes read it without taking mu, so fill it
  // before the first update.
  std::map<std::string, std::chrono::milliseconds> extra;
  std::mutex mu;
  std::vector<std::string> outside;

  // False when the address cannot be bound, as for a user who may not open port 443; the callers
  // then skip the test.
  bool listen(const std::string& addr) {
    auto s = std::make_unique<FaultServer>(addr, 443);
    if (!s->ok()) return false;
    // The body names the address, so a client can tell which listener answered.
    s->set("/f", FaultResource("from " + addr));
    servers.push_back(std::move(s));
    return true;
  }
  r2EdgeProbeFn probe() {
    return [this](const Ctx& ctx, const std::string& addr, const std::string& port) {
      if (addr.rfind("127.", 0) != 0) {
        std::lock_guard lk(mu);
        outside.push_back(addr);
        return EdgeProbeResult{};
      }
      auto d = extra.count(addr) ? extra.at(addr) : 0ms;
      // A sleep cut short by the context counts as a failed probe.
      if (d.count() > 0 && !ctx.sleepFor(d)) return EdgeProbeResult{};
      EdgeProbeResult r = probeR2EdgeTCP(ctx, addr, port);
      // The real probe starts its timing after the sleep, so the delay is added to make the edge
      // look slow.
      r.elapsed += d;
      return r;
    };
  }
};

TEST(R2EdgePoolLocal, FasterListenersAreChosenAndServeTheTransport) {
  ScopedEnv on("TARN_ALLOW_LOCAL_TEST", "1");
  LocalEdges edges;
  // All these addresses share one /16, which must not keep four of them from being active
  // together.
  EdgeList fast = {"127.44.1.1", "127.44.1.2", "127.44.1.3", "127.44.1.4"};
  EdgeList slow = {"127.44.1.5", "127.44.1.6"};
  for (const auto& a : fast)
    if (!edges.listen(a)) GTEST_SKIP() << "cannot listen on " << a << ":443";
  for (const auto& a : slow) {
    if (!edges.listen(a)) GTEST_SKIP() << "cannot listen on " << a << ":443";
    edges.extra[a] = 400ms;
  }
  // The slow ones go first, so choosing the fast four must come from the measured times and not
  // from the order of the suggestions.
  EdgeList suggested = slow;
  suggested.insert(suggested.end(), fast.begin(), fast.end());
  suggested.push_back("127.44.1.7");  // nobody listens
  R2EdgePool pool(
      systemClock(), [](std::string_view) {}, edges.probe());
  ASSERT_TRUE(primeR2EdgePool(pool, "localhost", "", suggested));

  auto snap = pool.Snapshot();
  ASSERT_EQ(snap.ips.size(), 4u);
  std::set<std::string> active(snap.ips.begin(), snap.ips.end());
  EXPECT_EQ(active, std::set<std::string>(fast.begin(), fast.end()));
  // The built-in edges were candidates too, but no probe left the loopback network.
  EXPECT_FALSE(edges.outside.empty());

  // The transport dials "localhost:443" through the pool's edges, in rotation.
  TransportOptions o;
  o.pool = &pool;
  o.log = [](std::string_view) {};
  auto t = newDirectTransport(nullptr, o);
  std::set<std::string> answers;
  for (int i = 0; i < 4; ++i) {
    HttpRequest req;
    req.url = "http://localhost:443/f";
    auto r = t->send(Ctx(), req);
    ASSERT_TRUE(r) << r.error().msg;
    char buf[64];
    auto n = (*r)->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    answers.emplace(buf, *n);
    (*r)->abort();  // a fresh connection, hence a fresh pick, for the next request
  }
  // Four requests and four different bodies: each active edge served exactly one.
  EXPECT_EQ(answers.size(), 4u);
}

// Seven listeners at 300 ms or more exceed the fast limit, so six become active instead of four.
// The second pool gets addresses where this test has no listener, and the wrapper refuses the
// built-in edges, so nothing answers and the pool stays unbound.
TEST(R2EdgePoolLocal, AllSlowListenersGiveSixAndNoneGivesTheFallback) {
  ScopedEnv on("TARN_ALLOW_LOCAL_TEST", "1");
  LocalEdges edges;
  EdgeList addrs;
  for (int i = 1; i <= 7; ++i) {
    std::string a = "127.44.2." + std::to_string(i);
    if (!edges.listen(a)) GTEST_SKIP() << "cannot listen on " << a << ":443";
    edges.extra[a] = 300ms;
    addrs.push_back(a);
  }
  LogLines logs;
  R2EdgePool pool(systemClock(), logs.sink(), edges.probe());
  pool.Update("localhost", addrs);
  EXPECT_EQ(pool.Snapshot().ips.size(), 6u);

  R2EdgePool empty(systemClock(), logs.sink(), edges.probe());
  empty.Update("localhost", {"127.44.2.50", "127.44.2.51"});
  EXPECT_FALSE(empty.ActiveFor("localhost"));
  EXPECT_EQ(logs.all().back(), "[r2-edge] 边缘 IP 择优失败，回退运营商 DNS 解析");
}

}  // namespace
}  // namespace tarnix
