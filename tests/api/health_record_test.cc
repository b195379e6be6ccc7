// The health record's "r2Edge": the pool's host and active edges, byte for byte as pages read
// them, with null in place of an empty list.
#include <gtest/gtest.h>

#include "api/health.h"
#include "routing/edge_pool.h"

namespace tarnix {
namespace {

TEST(HealthRecord, R2EdgeMembers) {
  EXPECT_EQ(r2EdgeRecord({}).dump(), R"({"active":false,"host":"","routes":0,"ips":null})");
  EXPECT_EQ(r2EdgeRecord({"files.kovalo.com", {"203.0.113.9"}}).dump(),
            R"({"active":true,"host":"files.kovalo.com","routes":1,"ips":["203.0.113.9"]})");
}

}  // namespace
}  // namespace tarnix
