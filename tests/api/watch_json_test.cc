// The API's JSON of a watch: its twelve members in order, as a fresh watch shows them.
#include "api/watch_json.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

TEST(WatchJSON, TwelveMembersInOrder) {
  extWatchTask w;
  w.id = "ew_5_2";
  w.fileName = "Report.PDF";
  w.source = "aria2c";
  w.dest = "/x/Report.PDF";
  EXPECT_EQ(watchJSON(w.Snapshot()).dump(),
            R"({"id":"ew_5_2","file":"Report.PDF","state":"waiting","done":0,"total":0,)"
            R"("pct":0.0,"mbps":0.0,"avgMbps":0.0,"elapsed":0.0,"etaSec":0,"source":"aria2c",)"
            R"("hasPath":true})");
}

}  // namespace
}  // namespace tarnix
