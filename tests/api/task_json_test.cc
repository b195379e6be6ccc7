// The API's JSON of a task: its members in order, and the text written straight from a
// snapshot, byte for byte the library's own dump.
#include "api/task_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/download_task.h"
#include "support/test_util.h"

namespace tarnix {
namespace {

TEST(TaskJSON, HasTheTwentyFiveMembers) {
  FakeClock clock;
  NewTaskArgs a;
  a.rec.url = "https://files.example.com/a/film.mkv";
  a.rec.dest = "/downloads/film.mkv";
  a.rec.shortID = "s1";
  auto t = newDownloadTask(a, clock);
  for (int i = 0; i < 3; ++i) t->connOpened();
  auto j = taskJSON(t->Snapshot());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id",        "state",      "paused",      "done",          "total",
                      "pct",       "mbps",       "avgMbps",     "etaSec",        "dest",
                      "file",      "conns",      "activeConns", "segMB",         "elapsed",
                      "retries",   "failedSegs", "error",       "supportsRange", "resumedSegs",
                      "resumedMB", "expired",    "short",       "mode",          "canRelink"}));
  EXPECT_EQ(j["activeConns"], 3);
  EXPECT_EQ(j["short"], "s1");
  EXPECT_TRUE(j["etaSec"].is_number_integer());
}

// The text written straight from a snapshot is byte for byte the library's dump of taskJSON,
// for plain and awkward strings and for whole, fractional, tiny and huge numbers.
TEST(TaskJSON, TextMatchesTheLibrarysDump) {
  struct textCase {
    const char* name;
    std::string str;
    double num;
    int64_t whole;
  };
  const std::vector<textCase> cases = {
      {"plain", "a.bin", 0, 0},
      {"whole", "x", 100, 1},
      {"fraction", "x", 12.34, -5},
      {"tiny", "x", 0.01, 9007199254740993},
      {"huge", "x", 1.5e17, -1},
      {"very small", "x", 3e-7, 0},
      {"negative", "x", -2.5, 0},
      {"quote and backslash", "a\"b\\c", 0.1, 0},
      {"control", std::string("t\x01\n\t\x7f", 5), 0.05, 0},
      {"chinese", "照片 (1).jpg", 99.9, 0},
      {"invalid utf-8", std::string("bad\xff\xfe.bin"), 33.3, 0},
      {"empty", "", 1e-4, 0},
  };
  for (const auto& c : cases) {
    TaskSnapshot s;
    s.id = c.str;
    s.state = "queued";
    s.dest = "/d/" + c.str;
    s.file = c.str;
    s.error = c.str;
    s.shortID = c.str;
    s.mode = "direct";
    s.pct = s.mbps = s.avgMbps = s.segMB = s.elapsed = s.resumedMB = c.num;
    s.done = s.total = s.etaSec = s.activeConns = c.whole;
    s.conns = s.retries = s.failedSegs = s.resumedSegs = static_cast<int>(c.whole % 1000);
    s.paused = s.supportsRange = s.canRelink = c.whole > 0;
    std::string text;
    appendTaskJSON(text, s);
    EXPECT_EQ(text, taskJSON(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << c.name;
  }
}

}  // namespace
}  // namespace tarnix
