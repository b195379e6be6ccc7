// The dual-route race against a fault-scripted loopback server: the faster link wins, refused
// and empty answers are no results, single links need no race, and a CDN winner that the edge
// pool serves becomes "r2-edge".
#include "ticket/route_race.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "support/fault_server.h"
#include "support/reply_gate.h"
#include "support/test_util.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::FaultReply;
using testing::FaultResource;
using testing::FaultServer;
using testing::randomBytes;
using testing::ReplyGate;
using testing::ScopedEnv;

class FixedPool final : public PoolEdgeSource {
 public:
  explicit FixedPool(std::string edge) : edge_(std::move(edge)) {}
  bool ActiveFor(std::string_view) const override { return !edge_.empty(); }
  std::string Pick(std::string_view host) override {
    picked = std::string(host);
    return edge_;
  }
  void ReportFail(std::string_view) override {}
  std::string picked;

 private:
  std::string edge_;
};

class RaceTest : public ::testing::Test {
 protected:
  RaceOptions opts() {
    RaceOptions o;
    o.pool = &pool;
    o.log = [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
    return o;
  }
  // A 1 MiB file whose head is held back for `delay`, answered with `reply`.
  void serve(const std::string& path, std::chrono::milliseconds delay, FaultReply reply = {}) {
    srv.set(path, FaultResource(randomBytes(1 << 20, 3)).then(reply.delayHead(delay)));
  }
  // A 1 MiB file whose head waits at the gate: the link that cannot win.
  void serveHeld(const std::string& path) { serve(path, 0ms, FaultReply().onHead(loser.hook())); }

  size_t cdnAnswers() const {
    size_t n = 0;
    for (const auto& r : srv.requests()) n += r.path == "/cdn" && r.status != 0;
    return n;
  }

  FaultServer srv;
  ReplyGate loser;  // opens when the test ends, after the race and before the server stops
  FixedPool pool{""};
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(RaceTest, SingleLinksNeedNoRace) {
  struct Case {
    const char* s3;
    const char* cdn;
    RaceOutcome want;
  };
  for (Case c : {Case{"", " https://cdn.example/f ", {"https://cdn.example/f", "cdn"}},
                 Case{" https://s3.example/f", "", {"https://s3.example/f", "s3_direct"}},
                 Case{"  ", "", {"", "cdn"}}}) {
    RaceOutcome got = raceR2Routes(c.s3, c.cdn, opts());
    EXPECT_EQ(got.url, c.want.url);
    EXPECT_EQ(got.route, c.want.route);
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(RaceTest, TheFasterLinkWinsAndRequestsHaveTheRangeAndBrowserAgent) {
  serve("/s3", 100ms);
  serveHeld("/cdn");
  RaceOutcome got = raceR2Routes(srv.url("/s3"), srv.url("/cdn"), opts());
  EXPECT_EQ(got.url, srv.url("/s3"));
  EXPECT_EQ(got.route, "s3_direct");
  ASSERT_EQ(lines.size(), 1u);
  int ms = -1;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "[ticket] dual-route winner: s3_direct (%dms)", &ms), 1)
      << lines[0];
  EXPECT_GE(ms, 100);
  // The loser may be aborted before its request is even read; every request that arrived
  // carries the range and the agent.
  auto reqs = srv.requests();
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [](const auto& r) { return r.path == "/s3"; }));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.range, "bytes=0-65535");
    bool ua = false;
    for (const auto& [k, v] : r.headers)
      ua |= k == "User-Agent" && v.find("Chrome/131.0.0.0 Safari/537.36") != std::string::npos;
    EXPECT_TRUE(ua);
  }
}

TEST_F(RaceTest, RefusedOrEmptyAnswersAreNoResults) {
  struct Case {
    const char* name;
    FaultReply fastCDN;
  };
  for (const Case& c : {Case{"403", FaultReply().withStatus(403).withBody("denied")},
                        Case{"empty 200", FaultReply().withStatus(200).withBody("")}}) {
    SCOPED_TRACE(c.name);
    lines.clear();
    srv.set("/cdn", FaultResource("").then(c.fastCDN));
    // The refused CDN answer comes first.
    size_t answered = cdnAnswers();
    serve("/s3", 0ms, FaultReply().onHead([this, answered] {
      testing::waitFor([&] { return cdnAnswers() > answered; }, 60s);
    }));
    RaceOutcome got = raceR2Routes(srv.url("/s3"), srv.url("/cdn"), opts());
    EXPECT_EQ(got.route, "s3_direct");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[ticket] dual-route winner: s3_direct (", 0), 0u) << lines[0];
  }
}

TEST_F(RaceTest, CDNWinnerOnAPoolHostBecomesR2Edge) {
  ScopedEnv local("TARN_ALLOW_LOCAL_TEST", "1");  // 127.0.0.1 counts as an object-store host
  serveHeld("/s3");
  serve("/cdn", 0ms);
  {
    RaceOutcome got = raceR2Routes(srv.url("/s3"), srv.url("/cdn"), opts());
    EXPECT_EQ(got.route, "cdn_direct");  // the pool has no edge
    EXPECT_EQ(got.url, srv.url("/cdn"));
  }
  FixedPool serving("104.16.123.96");
  RaceOptions o = opts();
  o.pool = &serving;
  lines.clear();
  RaceOutcome got = raceR2Routes(srv.url("/s3"), srv.url("/cdn"), o);
  EXPECT_EQ(got.route, "r2-edge");
  EXPECT_EQ(got.url, srv.url("/cdn"));
  EXPECT_EQ(serving.picked, "127.0.0.1");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[ticket] dual-route winner: cdn_direct (", 0), 0u);
  EXPECT_EQ(lines[1], "[ticket] CDN 线路改用 R2 边缘池直连 IP: 104.16.123.96");
}

TEST_F(RaceTest, NoResultFallsBackToTheStorageLinkAtTheDeadline) {
  int dead = testing::freePort();
  std::string s3 = "http://127.0.0.1:" + std::to_string(dead) + "/s3";
  RaceOutcome got = raceR2Routes(s3, "http://127.0.0.1:" + std::to_string(dead) + "/cdn", opts());
  EXPECT_EQ(got.url, s3);
  EXPECT_EQ(got.route, "s3_direct");
  EXPECT_EQ(lines,
            std::vector<std::string>{"[ticket] dual-route race timeout, defaulting to s3_direct"});
}

}  // namespace
}  // namespace tarnix
