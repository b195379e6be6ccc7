#include "routing/throughput_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/endpoints.h"
#include "routing/boost_fixture.h"
#include "support/fault_server.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::BoostSandbox;
using testing::FaultReply;
using testing::FaultResource;
using testing::FaultServer;
using testing::ScopedEnv;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;

TEST(ThroughputRanking, TargetCountFollowsTheBestSpeed) {
  auto measured = [](double best, int n) {
    std::vector<speedRes> v;
    for (int i = 0; i < n; ++i)
      v.push_back({"127." + std::to_string(100 + i) + ".0.1", best - 0.1 * (n - 1 - i)});
    return v;
  };
  struct Case {
    double best;
    int n;
    size_t selected;
  } cases[] = {{3.5, 8, 6}, {4.0, 8, 4}, {3.5, 5, 4}, {3.5, 6, 6}, {9.0, 2, 2}};
  ScopedEnv local("TARN_ALLOW_LOCAL_TEST", "1");
  for (const auto& c : cases) {
    auto r = rankByThroughput(measured(c.best, c.n), {"127.100.0.1", "127.200.0.1"});
    EXPECT_EQ(r.selected.size(), c.selected) << c.best << " " << c.n;
    EXPECT_DOUBLE_EQ(r.top1, c.best);
    // The fastest first (the input came slowest first), then the known ones not measured.
    EXPECT_EQ(r.selected.front(), "127." + std::to_string(100 + c.n - 1) + ".0.1");
    EXPECT_EQ(r.backups.size(), static_cast<size_t>(c.n) + 1);
    EXPECT_EQ(r.backups.back(), "127.200.0.1");
  }
}

// Edges on loopback addresses of port 443, each serving the same file at its own pace.
struct PacedEdge {
  std::string addr;
  FaultReply reply;
};

class ThroughputProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = testing::makeTestCert(sb_.dir.path(), {"vip-n2.kovalo.com", "dl.kovalo.com"}, {});
  }
  // Starts the edges; false (with the test skipped) when an address cannot be bound.
  bool listen(const std::vector<PacedEdge>& edges) {
    for (const auto& e : edges) {
      servers_.push_back(std::make_unique<FaultServer>(e.addr, 443, cert_));
      if (!servers_.back()->ok()) return false;
      servers_.back()->set("/big.bin", FaultResource(data_).then(e.reply));
    }
    return true;
  }
  size_t requestsTo(size_t i) const { return servers_[i]->requestCount(); }

  BoostSandbox sb_;
  testing::TestCert cert_;
  std::string data_ = testing::randomBytes(2 * kMiB, 5);
  std::vector<std::unique_ptr<FaultServer>> servers_;
};

TEST_F(ThroughputProbe, ReRanksByWhatEachEdgeDeliversOfTheLink) {
  const std::vector<PacedEdge> edges = {
      {"127.91.0.1", FaultReply().rate(256 * kKiB)},  // about 0.25 MiB/s
      {"127.92.0.1", FaultReply().rate(8 * kMiB)},   {"127.93.0.1", FaultReply().rate(1 * kMiB)},
      {"127.94.0.1", FaultReply().ignoreRange()},    // 200: not measured
      {"127.95.0.1", FaultReply().rate(30 * kKiB)},  // under 128 KiB in time: not measured
  };
  if (!listen(edges)) GTEST_SKIP() << "cannot listen on 127.9x.0.1:443";
  sb_.serveEdges(
      {"127.91.0.1", "127.92.0.1", "127.93.0.1", "127.94.0.1", "127.95.0.1", "127.96.0.1"});
  BoostManager m(sb_.options(cert_.certFile));
  ASSERT_TRUE(m.Configure(true).value_or(boostStatus{}).active);

  // Outside the service's hosts nothing is measured.
  m.ProbeForURL("https://example.com/big.bin");
  m.ProbeForURL("not a link");
  for (size_t i = 0; i < servers_.size(); ++i) EXPECT_EQ(requestsTo(i), 0u);

  // The link's port is not the edge's: every edge is reached on 443.
  m.ProbeForURL("https://dl.kovalo.com:8443/big.bin");
  EXPECT_EQ(m.SelectedEdges(), (EdgeList{"127.92.0.1", "127.93.0.1", "127.91.0.1"}));
  auto done = sb_.log.starting("[boost] 吞吐测速择优完成 routes=3 top1=");
  EXPECT_EQ(done.size(), 1u);
  for (size_t i = 0; i < servers_.size(); ++i) ASSERT_EQ(requestsTo(i), 1u) << edges[i].addr;
  auto req = servers_[1]->requests()[0];
  EXPECT_EQ(req.host, "dl.kovalo.com:8443");
  EXPECT_EQ(req.range, "bytes=0-1048575");
  for (const auto& [k, v] : req.headers) {
    if (k == "User-Agent") {
      EXPECT_EQ(v, endpoints::kBrowserUserAgent);
    }
    if (k == "Referer") {
      EXPECT_EQ(v, endpoints::kHomePageURL);
    }
    EXPECT_NE(k, "Accept-Encoding");
  }
  // The 8 MiB/s edge sent its MiB, no more.
  EXPECT_EQ(servers_[1]->bytesServed("/big.bin"), kMiB);

  // Again within ten minutes: nothing.
  sb_.clock.advance(599s);
  m.ProbeForURL("https://dl.kovalo.com/big.bin");
  EXPECT_EQ(requestsTo(1), 1u);
  sb_.clock.advance(2s);
  m.ProbeForURL("https://dl.kovalo.com/big.bin");
  EXPECT_EQ(requestsTo(1), 2u);
}

TEST_F(ThroughputProbe, ASwitchOffDuringTheProbeDiscardsItsResult) {
  std::promise<void> arrivedP, gateP;
  std::shared_future<void> arrived = arrivedP.get_future().share();
  std::shared_future<void> gate = gateP.get_future().share();
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto hold = [&, once] {
    if (!once->exchange(true)) arrivedP.set_value();
    gate.wait();
  };
  const std::vector<PacedEdge> edges = {{"127.97.0.1", FaultReply().onHead(hold)},
                                        {"127.98.0.1", FaultReply().onHead(hold)}};
  if (!listen(edges)) GTEST_SKIP() << "cannot listen on 127.9x.0.1:443";
  sb_.serveEdges(
      {"127.97.0.1", "127.98.0.1", "127.99.0.1", "127.99.0.2", "127.99.0.3", "127.99.0.4"});
  BoostManager m(sb_.options(cert_.certFile));
  ASSERT_TRUE(m.Configure(true).value_or(boostStatus{}).active);
  ASSERT_EQ(m.SelectedEdges().size(), 2u);

  auto probe =
      std::async(std::launch::async, [&] { m.ProbeForURL("https://dl.kovalo.com/big.bin"); });
  arrived.wait();
  // A second probing while this one runs returns at once.
  m.ProbeForURL("https://dl.kovalo.com/big.bin");
  ASSERT_TRUE(m.Configure(false));
  gateP.set_value();
  probe.get();

  // The measurements were made and logged, and not installed.
  EXPECT_EQ(sb_.log.starting("[boost] 吞吐测速择优完成 routes=2 top1=").size(), 1u);
  EXPECT_TRUE(m.SelectedEdges().empty());
  EXPECT_EQ(m.Status().activeRoutes, 0u);
  EXPECT_FALSE(m.IsActive());
  EXPECT_EQ(requestsTo(0) + requestsTo(1), 2u);
}

TEST_F(ThroughputProbe, AFixedEdgeListIsNeverProbed) {
  if (!listen({{"127.90.0.1", FaultReply()}})) GTEST_SKIP() << "cannot listen on 127.90.0.1:443";
  ScopedEnv fixed("TARN_TEST_BOOST_EDGES", "127.90.0.1,127.90.0.2");
  sb_.serveEdges({});
  BoostManager m(sb_.options(cert_.certFile));
  ASSERT_TRUE(m.Configure(true).value_or(boostStatus{}).active);
  m.ProbeForURL("https://dl.kovalo.com/big.bin");
  EXPECT_EQ(requestsTo(0), 0u);
  EXPECT_TRUE(sb_.log.starting("[boost] 吞吐测速").empty());
}

}  // namespace
}  // namespace tarnix
