#include "routing/boost_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <set>
#include <thread>

#include "http/transport.h"
#include "routing/boost_fixture.h"
#include "support/fault_server.h"
#include "support/no_edges.h"
#include "util/strings.h"

namespace tarnix {

void PrintTo(const boostStatus& s, std::ostream* os) {
  *os << "{enabled " << s.enabled << ", active " << s.active << ", routes " << s.activeRoutes
      << ", error \"" << s.error << "\"}";
}

namespace {

using namespace std::chrono_literals;
using testing::BoostSandbox;
using testing::FaultResource;
using testing::FaultServer;
using testing::ScopedEnv;
using testing::ServiceReplyScript;
using testing::SilentListener;
using testing::waitFor;

constexpr const char* kServiceHost = "dl.kovalo.com";

#define NEED(listener, addr) \
  if (!(listener).ok()) GTEST_SKIP() << "cannot listen on " << (addr) << ":443"

// Picks n edges for the host in a row.
std::vector<std::string> picks(BoostManager& m, const std::string& host, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(m.PickEdge(host));
  return out;
}

TEST(BoostManager, SwitchOnKeepsHandshakingEdgesSpreadOverNetworksAndTheDialerUsesThem) {
  BoostSandbox sb;
  auto cert = testing::makeTestCert(sb.dir.path(), {"vip-n2.kovalo.com", kServiceHost}, {});
  const std::vector<std::string> good = {"127.71.0.1", "127.71.0.2", "127.72.0.1", "127.72.0.2",
                                         "127.73.0.1"};
  std::vector<std::unique_ptr<FaultServer>> edges;
  for (const auto& a : good) {
    edges.push_back(std::make_unique<FaultServer>(a, 443, cert));
    NEED(*edges.back(), a);
    edges.back()->set("/f", FaultResource("via " + a));
  }
  SilentListener silent("127.74.0.1");
  NEED(silent, "127.74.0.1");
  FaultServer plain("127.75.0.1", 443);  // speaks HTTP, not TLS
  NEED(plain, "127.75.0.1");
  // 127.76.0.1 has no listener at all.
  sb.serveEdges(
      {"127.74.0.1", "127.75.0.1", "127.76.0.1", good[0], good[1], good[2], good[3], good[4]});

  BoostManager m(sb.options(cert.certFile));
  auto st = m.Configure(true);
  EdgeList chosen = m.SelectedEdges();
  // Four when all five handshakes finish within the budget (a loaded machine may miss one).
  ASSERT_FALSE(chosen.empty());
  EXPECT_LE(chosen.size(), 4u);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (boostStatus{.enabled = true, .active = true, .activeRoutes = chosen.size()}));
  // Spread: every /16 network among them shows up before any shows up twice.
  std::set<std::string> nets;
  for (const auto& e : chosen) nets.insert(subnet16(e));
  std::set<std::string> leading;
  for (size_t i = 0; i < nets.size(); ++i) leading.insert(subnet16(chosen[i]));
  EXPECT_EQ(leading, nets);
  for (const auto& e : chosen)
    EXPECT_TRUE(std::find(good.begin(), good.end(), e) != good.end()) << e;
  // The picker rotates over exactly these.
  auto p = picks(m, kServiceHost, static_cast<int>(chosen.size()));
  EXPECT_EQ(std::set<std::string>(p.begin(), p.end()),
            std::set<std::string>(chosen.begin(), chosen.end()));
  EXPECT_EQ(sb.file().value("enabled", false), true);
  ASSERT_EQ(sb.log.starting("[boost] 已就绪").size(), 1u);
  EXPECT_EQ(sb.log.starting("[boost] 已就绪")[0],
            "[boost] 已就绪 active=true routes=" + std::to_string(chosen.size()) + " candidates=8");

  // The download transport reaches the service's host through the chosen edges; the name
  // itself would lead nowhere of ours.
  testing::NoEdges noPool;
  TransportOptions o;
  o.pool = &noPool;
  o.caFile = cert.certFile;
  o.log = [](std::string_view) {};
  o.resolve = {std::string(kServiceHost) + ":443:127.0.0.9"};
  auto t = newDirectTransport(&m, o);
  HttpRequest req;
  req.url = std::string("https://") + kServiceHost + "/f";
  auto r = t->send(Ctx(), req);
  ASSERT_TRUE(r) << r.error().msg;
  std::string body(64, '\0');
  auto n = (*r)->read(body.data(), body.size());
  ASSERT_TRUE(n);
  body.resize(*n);
  EXPECT_TRUE(body.starts_with("via 127.7")) << body;
  size_t served = 0;
  for (auto& e : edges)
    for (const auto& q : e->requests()) served += q.host == kServiceHost;
  EXPECT_EQ(served, 1u);
}

TEST(BoostManager, SwitchingOffEmptiesEverythingAndTheFileSaysSo) {
  BoostSandbox sb;
  ScopedEnv fixed("TARN_TEST_BOOST_EDGES", "127.81.0.1,127.82.0.1,127.83.0.1");
  sb.serveEdges({});
  BoostManager m(sb.options());
  ASSERT_TRUE(m.Configure(true).value_or(boostStatus{}).active);
  EXPECT_FALSE(m.PickEdge(kServiceHost).empty());

  auto st = m.Configure(false);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, boostStatus{});
  EXPECT_FALSE(m.IsActive());
  EXPECT_TRUE(m.SelectedEdges().empty());
  EXPECT_EQ(m.PickEdge(kServiceHost), "");
  auto f = sb.file();
  EXPECT_EQ(f.value("enabled", true), false);
  // The save time: local "YYYY-MM-DD hh:mm:ss".
  std::string at = f.value("updatedAt", "");
  ASSERT_EQ(at.size(), 19u) << at;
  EXPECT_EQ(at[4], '-');
  EXPECT_EQ(at[10], ' ');
  EXPECT_EQ(at[13], ':');
  // Two-space indentation, owner-only permission, nothing left beside it.
  EXPECT_NE(testing::readFile(sb.filePath()).find("\n  \"enabled\": false"), std::string::npos);
  struct stat s {};
  ASSERT_EQ(::stat(sb.filePath().c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(sb.filePath() + ".tmp"));
  EXPECT_EQ(sb.log.starting("[boost] 用户已关闭极速线路优化，切回纯宽带直连").size(), 1u);
}

TEST(BoostManager, FailedSwitchOnChangesNothing) {
  BoostSandbox sb;
  ScopedEnv fixed("TARN_TEST_BOOST_EDGES", "127.81.0.1,127.82.0.1");
  struct Case {
    const char* name;
    ServiceReplyScript reply;
    std::string message;
  } cases[] = {
      {"html 404",
       {404, "<html></html>", 0ms, "text/html"},
       "连接加速服务失败：响应解析失败（HTTP 404）"},
      {"500 without a message", {500, "{}"}, "连接加速服务失败：http_500"},
      {"refused with a message",
       {200, R"({"ok":false,"message":"线路维护中"})"},
       "连接加速服务失败：线路维护中"},
  };
  for (const auto& c : cases) {
    sb.service.script("/api/boost/edges", {c.reply});
    BoostManager m(sb.options());
    auto r = m.Configure(true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().msg, c.message) << c.name;
    EXPECT_FALSE(m.Status().enabled) << c.name;
    EXPECT_FALSE(std::filesystem::exists(sb.filePath())) << c.name;
  }
}

TEST(BoostManager, TwoFailuresCoolAnEdgeAndThenTheBackupsServe) {
  BoostSandbox sb;
  // Without probing the first two spread edges are selected; all four are the backups.
  ScopedEnv fixed("TARN_TEST_BOOST_EDGES", "127.81.0.1,127.82.0.1,127.83.0.1,127.84.0.1");
  sb.serveEdges({});
  BoostManager m(sb.options());
  ASSERT_TRUE(m.Configure(true).value_or(boostStatus{}).active);
  ASSERT_EQ(m.SelectedEdges(), (EdgeList{"127.81.0.1", "127.82.0.1"}));

  auto distinct = [&](int n) {
    auto p = picks(m, kServiceHost, n);
    return std::set<std::string>(p.begin(), p.end());
  };
  using Set = std::set<std::string>;

  // One failure, a minute, another single failure: no cool-down.
  m.ReportEdgeFail("127.81.0.1");
  sb.clock.advance(61s);
  m.ReportEdgeFail("127.81.0.1");
  EXPECT_EQ(distinct(4), (Set{"127.81.0.1", "127.82.0.1"}));

  // The second failure within the window cools it for 60 s.
  m.ReportEdgeFail("127.81.0.1");
  EXPECT_EQ(distinct(4), (Set{"127.82.0.1"}));
  // Both selected edges cooling: the first two backups that are not.
  m.ReportEdgeFail("127.82.0.1");
  m.ReportEdgeFail("127.82.0.1");
  EXPECT_EQ(distinct(6), (Set{"127.83.0.1", "127.84.0.1"}));
  sb.clock.advance(61s);
  EXPECT_EQ(distinct(4), (Set{"127.81.0.1", "127.82.0.1"}));
  // An address is taken as given: a blank makes it another one.
  m.ReportEdgeFail(" 127.81.0.1");
  m.ReportEdgeFail(" 127.81.0.1");
  m.ReportEdgeFail("");
  EXPECT_EQ(distinct(4), (Set{"127.81.0.1", "127.82.0.1"}));
}

TEST(BoostManager, PicksOnlyForTheServicesHosts) {
  BoostSandbox sb;
  ScopedEnv fixed("TARN_TEST_BOOST_EDGES", "127.81.0.1,127.82.0.1");
  sb.serveEdges({});
  BoostManager m(sb.options());
  EXPECT_EQ(m.PickEdge(kServiceHost), "") << "off";
  ASSERT_TRUE(m.Configure(true).value_or(boostStatus{}).active);
  struct Case {
    std::string host;
    bool edge;
  } cases[] = {
      {"dl.kovalo.com", true},    {" VIP-N2.Kovalo.COM ", true}, {"x.kovalo.cn", true},
      {"kovalo.com", false},      {"kovalo.cn", false},          {"evilkovalo.com", false},
      {"kovalo.com.evil", false}, {"127.0.0.1", true},           {"localhost", true},
      {"127.0.0.2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!m.PickEdge(c.host).empty(), c.edge) << c.host;
  ScopedEnv strict("TARN_ALLOW_LOCAL_TEST", "1 ");
  EXPECT_EQ(m.PickEdge("localhost"), "");
}

TEST(BoostManager, StartWithTheSwitchOnRefreshesAtOnce) {
  BoostSandbox sb;
  ScopedEnv fixed("TARN_TEST_BOOST_EDGES", "127.81.0.1,127.82.0.1");
  testing::writeFile(sb.filePath(), R"({"enabled": true, "updatedAt": "2026-01-02 03:04:05"})");
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  sb.service.handle("/api/boost/edges", [open](const testing::ServiceRequest&) {
    open.wait();
    return ServiceReplyScript{200, R"({"ok":true,"edges":[]})"};
  });
  BoostManager m(sb.options());
  // No time passes on the clock: the refresh comes from the file's switch.
  ASSERT_TRUE(waitFor([&] { return sb.edgeRequests() == 1; }));
  EXPECT_EQ(m.Status(), boostStatus{.enabled = true});
  gate.set_value();
  ASSERT_TRUE(waitFor([&] { return m.IsActive(); }));
  EXPECT_EQ(m.SelectedEdges(), (EdgeList{"127.81.0.1", "127.82.0.1"}));
}

TEST(BoostManager, UnreadableOrForeignFilesLeaveTheSwitchOff) {
  BoostSandbox sb;
  for (const char* text : {"", "{", R"({"enabled":"true"})", R"([true])", R"({"enabled":1})",
                           R"({"enabled":true,"updatedAt":5})"}) {
    testing::writeFile(sb.filePath(), text);
    BoostManager m(sb.options());
    EXPECT_FALSE(m.Status().enabled) << text;
  }
  EXPECT_EQ(sb.edgeRequests(), 0u);
}

TEST(BoostManager, RefreshesEveryFifteenMinutesOfTheClockAndKeepsStateOnFailure) {
  BoostSandbox sb;
  ScopedEnv fixed("TARN_TEST_BOOST_EDGES", "127.81.0.1,127.82.0.1");
  sb.serveEdges({});
  BoostManager m(sb.options());
  ASSERT_TRUE(m.Configure(true).value_or(boostStatus{}).active);
  ASSERT_EQ(sb.edgeRequests(), 1u);

  sb.clock.advance(899s);
  std::this_thread::sleep_for(300ms);  // the refresher looks at the clock every 20 ms
  EXPECT_EQ(sb.edgeRequests(), 1u);
  sb.clock.advance(1s);
  ASSERT_TRUE(waitFor([&] { return sb.log.starting("[boost] 已就绪").size() == 2; }));
  EXPECT_EQ(sb.edgeRequests(), 2u);

  // A failing refresh is logged and changes nothing.
  sb.service.script("/api/boost/edges", {{500, "oops", 0ms, "text/plain"}});
  sb.clock.advance(900s);
  ASSERT_TRUE(waitFor([&] {
    return !sb.log.starting("[boost] 定期校验网络失败（保留当前状态）: http_500").empty();
  }));
  EXPECT_TRUE(m.IsActive());
  EXPECT_EQ(m.SelectedEdges().size(), 2u);

  // Switched off, the refresher asks nothing.
  ASSERT_TRUE(m.Configure(false));
  size_t before = sb.edgeRequests();
  sb.clock.advance(900s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sb.edgeRequests(), before);
}

TEST(BoostManager, ARefreshThatEndsAfterASwitchOffInstallsNothing) {
  BoostSandbox sb;
  ScopedEnv fixed("TARN_TEST_BOOST_EDGES", "127.81.0.1,127.82.0.1");
  std::promise<void> arrivedP, gateP;
  std::shared_future<void> gate = gateP.get_future().share();
  std::atomic<int> asked{0};
  sb.service.handle("/api/boost/edges", [&, gate](const testing::ServiceRequest&) {
    if (asked++ == 1) {
      arrivedP.set_value();
      gate.wait();
    }
    return ServiceReplyScript{200, R"({"ok":true,"edges":[]})"};
  });
  BoostManager m(sb.options());
  ASSERT_TRUE(m.Configure(true).value_or(boostStatus{}).active);
  sb.clock.advance(900s);
  // The refresh asks the service and waits for its answer.
  ASSERT_EQ(arrivedP.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(m.Configure(false));
  gateP.set_value();
  ASSERT_TRUE(waitFor([&] { return sb.log.starting("[boost] 已就绪").size() == 2; }));
  EXPECT_EQ(sb.log.starting("[boost] 已就绪")[1],
            "[boost] 已就绪 active=false routes=0 candidates=2");
  EXPECT_TRUE(m.SelectedEdges().empty());
  EXPECT_EQ(m.Status().activeRoutes, 0u);
  EXPECT_EQ(sb.file().value("enabled", true), false);
}

TEST(BoostManager, ShutdownEndsARefreshInFlightAndJoinsItsThreads) {
  BoostSandbox sb;
  testing::writeFile(sb.filePath(), R"({"enabled": true})");
  sb.service.script("/api/boost/edges", {{200, R"({"ok":true,"edges":[]})", 120s}});
  auto o = sb.options();
  o.service.totalLimit = 120s;
  auto m = std::make_unique<BoostManager>(o);
  ASSERT_TRUE(waitFor([&] { return sb.edgeRequests() == 1; }));
  auto done = std::async(std::launch::async, [&] { m->Shutdown(); });
  // The request would hold for two minutes; shutting down aborts it.
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  done.get();
  EXPECT_TRUE(sb.log.starting("[boost] 定期校验网络失败").empty());
  m.reset();
}

}  // namespace
}  // namespace tarnix
