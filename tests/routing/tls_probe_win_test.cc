// The TLS edge probe over the system's TLS (libcurl with Schannel) against a loopback listener
// that tests/windows/run.sh starts on the Linux side: TARN_TEST_TLS_EDGE is its address
// (127.a.b.1, port 443; nobody listens on 127.a.b.2), TARN_TEST_TLS_CA the certificate it
// presents, made for "edge.tarnix.test".
#include <gtest/gtest.h>

#include <string>

#include "routing/tls_handshake.h"
#include "routing/tls_probe.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

constexpr const char* kServerName = "edge.tarnix.test";

class TLSProbeWin : public testing::Test {
 protected:
  void SetUp() override {
    edge_ = sysGetEnv("TARN_TEST_TLS_EDGE");
    ca_ = sysGetEnv("TARN_TEST_TLS_CA");
    ASSERT_FALSE(edge_.empty() || ca_.empty())
        << "run through tests/windows/run.sh, which starts the TLS listener";
    silent_ = edge_.substr(0, edge_.rfind('.')) + ".2";
  }
  std::string edge_, ca_, silent_;
};

TEST_F(TLSProbeWin, HandshakeWithTheEdgeIsTimedAndVerified) {
  auto prober = tlsEdgeProber::make(ca_);
  ASSERT_TRUE(prober);
  Ctx ctx;
  auto r = prober->probe(ctx, edge_, kServerName);
  ASSERT_TRUE(r) << "no handshake with " << edge_;
  EXPECT_EQ(r->ip, edge_);
  EXPECT_GT(r->rtt.count(), 0);
  // A certificate for another name fails the check: the handshake counts for nothing.
  EXPECT_FALSE(prober->probe(ctx, edge_, "other.tarnix.test"));
  // Nobody listens there: nothing, within the connect limit.
  EXPECT_FALSE(prober->probe(ctx, silent_, kServerName));
}

TEST_F(TLSProbeWin, ProbingRanksOnlyTheEdgesThatAnswer) {
  Ctx ctx;
  TLSProbeOutcome out = probeEdgesByTLS(ctx, {silent_, edge_}, kServerName, ca_);
  EXPECT_EQ(out.ranked, EdgeList{edge_});
  EXPECT_EQ(out.chosen, EdgeList{edge_});
}

}  // namespace
}  // namespace tarnix
