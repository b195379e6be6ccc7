/*
 * Pins down which addresses count as edges and how a ranked list is cut to a few. Filtering trims,
 * validates and removes duplicates while keeping the order; selection then spreads the picks over
 * /16 networks. Validation depends on an environment switch, so the filter tests set or clear it
 * first.
 */
#include "routing/edge_filter.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace tarnix {
namespace {

using testing::ScopedEnv;

// Brackets the refused ranges from both sides, for example 172.15 and 172.32 around 172.16 to
// 172.31. IPv4 mapped into IPv6 passes; a leading zero does not.
TEST(EdgeFilter, PublicIPv4Rule) {
  struct Case {
    const char* in;
    bool pub;
  } cases[] = {
      {"203.0.113.5", true},
      {" 198.51.100.7 ", true},
      {"172.15.0.1", true},
      {"172.32.0.1", true},
      {"223.255.255.255", true},
      {"100.64.0.1", true},
      {"::ffff:203.0.113.5", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"224.0.0.1", false},
      {"10.0.0.1", false},
      {"127.0.0.1", false},
      {"0.1.2.3", false},
      {"192.168.1.1", false},
      {"169.254.1.1", false},
      {"2001:db8::1", false},
      {"abc", false},
      {"", false},
      {"1.2.3", false},
      {"01.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidPublicIPv4(c.in), c.pub) << c.in;
}

TEST(EdgeFilter, CleansTrimsAndDeduplicates) {
  ScopedEnv off("TARN_ALLOW_LOCAL_TEST", std::nullopt);
  EdgeList in = {" 203.0.113.5", "203.0.113.5", "", "10.0.0.1", "abc", "198.51.100.7"};
  EXPECT_EQ(filterEdges(in), (EdgeList{"203.0.113.5", "198.51.100.7"}));
  EXPECT_FALSE(isTestEdgeAllowed("127.0.0.1"));
}

TEST(EdgeFilter, LocalTestSwitchAdmitsAnyIPv4Only) {
  ScopedEnv on("TARN_ALLOW_LOCAL_TEST", "1");
  EXPECT_EQ(filterEdges({"127.0.0.1", "192.168.1.10", "::1", "10.1.2.3"}),
            (EdgeList{"127.0.0.1", "192.168.1.10", "10.1.2.3"}));
  // The value must be exactly "1": with a trailing blank the switch is off.
  ScopedEnv blank("TARN_ALLOW_LOCAL_TEST", "1 ");
  EXPECT_EQ(filterEdges({"127.0.0.1"}), EdgeList{});
}

TEST(EdgeFilter, Subnet16) {
  EXPECT_EQ(subnet16("203.0.113.1"), "203.0");
  EXPECT_EQ(subnet16("nodots"), "nodots");
}

TEST(EdgeFilter, SelectDistinctTopSpreadsOverNetworks) {
  EdgeList ranked = {"203.0.113.1", "203.0.7.7", "198.51.100.1", "192.0.2.1"};
  EXPECT_EQ(selectDistinctTop(ranked, 3), (EdgeList{"203.0.113.1", "198.51.100.1", "192.0.2.1"}));
  // The second 203.0 address is passed over at first and fills the fourth place once each network
  // has one.
  EXPECT_EQ(selectDistinctTop(ranked, 4),
            (EdgeList{"203.0.113.1", "198.51.100.1", "192.0.2.1", "203.0.7.7"}));
  // Repeats are dropped even when places stay empty.
  EXPECT_EQ(selectDistinctTop({"1.1.1.1", "1.1.1.1", "1.1.2.2", "1.1.1.1"}, 5),
            (EdgeList{"1.1.1.1", "1.1.2.2"}));
  EXPECT_EQ(selectDistinctTop({}, 3), EdgeList{});
}

}  // namespace
}  // namespace tarnix
