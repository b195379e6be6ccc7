// A kill at any step of a download costs at most what was not yet on record: the engine is
// killed (SIGKILL, from inside, at a named step), started again on the same folders, and the
// download comes back by itself, under the same name, without fetching a recorded byte again
// and without leaving anything behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "download/resume_state.h"
#include "support/api_calls.h"
#include "support/engine_process.h"
#include "support/fault_server.h"

namespace tarnix {
namespace {

using json = nlohmann::json;
using testing::apiGet;
using testing::apiPost;
namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::EnvOverrides;

constexpr int64_t kMiB = 1 << 20;

// The byte ranges a state file has on record.
std::vector<std::pair<int64_t, int64_t>> recorded(const std::string& statePath) {
  std::vector<std::pair<int64_t, int64_t>> out;
  auto st = decodeState(testing::readFile(statePath));
  if (!st) return out;
  int64_t unit = std::max<int64_t>(st->Seg, 256 * 1024);
  for (int idx : st->Done) out.emplace_back(idx * unit, std::min((idx + 1) * unit, st->Total) - 1);
  for (const auto& [idx, bytes] : st->Partial) out.emplace_back(idx * unit, idx * unit + bytes - 1);
  return out;
}

// The names in a folder.
std::set<std::string> leftIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The range of a "bytes=a-b" request.
std::pair<int64_t, int64_t> rangeOf(const std::string& h) {
  auto dash = h.find('-');
  return {std::stoll(h.substr(6, dash - 6)), std::stoll(h.substr(dash + 1))};
}

// How the download is fetched and finished.
enum class Road {
  segmented,  // ranges: a part file and a state file
  stream,     // no ranges: one stream into a part file, no state file
  numbered,   // segmented, and another file takes the name meanwhile: it ends as "c (1).bin"
};

struct CrashCase {
  const char* name;
  const char* step;  // TARN_TEST_CRASH_AT
  Road road = Road::segmented;
};

// Steps after which the file has its final name: the restarted engine fetches nothing at all.
bool renamedBy(const std::string& step) {
  return step == "renamed" || step == "state-removed" || step == "removal-queued";
}

class CrashResume : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashResume, ComesBackAndFetchesNothingTwice) {
  const CrashCase& c = GetParam();
  const int64_t size = 8 * kMiB;
  std::string data = testing::randomBytes(size, 77);
  testing::FaultServer files;
  // Four connections of 512 KiB/s: saves come while segments are half done. The stream runs
  // at 2 MiB/s on its one connection.
  if (c.road == Road::stream)
    files.set("/c.bin", testing::FaultResource(data).then(
                            testing::FaultReply().ignoreRange().noAcceptRanges().rate(2 * kMiB)));
  else
    files.set("/c.bin", testing::FaultResource(data).then(testing::FaultReply().rate(kMiB / 2)));
  EnvOverrides env{{"TARN_ALLOW_LOCAL_TEST", "1"},
                   {"TARN_MAX_CONNS", "4"},
                   {"TARN_DL_SEG_MB", "1"},
                   {"TARN_TEST_CRASH_AT", c.step}};
  EngineProcess first(env);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.waitHealthy());
  const json request = json{{"url", files.url("/c.bin")}, {"fileName", "c.bin"}};
  // The earliest step may end the engine before it answers.
  json started = apiPost(first.port(), "/download", request);
  const std::string root = fs::canonical(first.downloadRoot()).string();
  std::set<std::string> expectLeft{"c.bin"};
  std::string dest = root + "/c.bin";
  if (c.road == Road::numbered) {
    ASSERT_EQ(started["ok"], true) << started.dump();
    // Another program saves a file under the name while the download runs.
    testing::writeFile(root + "/c.bin", "someone else's");
    dest = root + "/c (1).bin";
    expectLeft.insert("c (1).bin");
  }
  ASSERT_TRUE(first.waitExit(60000).has_value()) << "never reached " << c.step;

  auto onRecord = recorded(root + "/c.bin" + kStateSuffix);
  size_t requestsBefore = files.requests().size();

  // Started again on the same folders, without the crash.
  EngineProcess second(EnvOverrides{{"TARN_ALLOW_LOCAL_TEST", "1"},
                                    {"TARN_MAX_CONNS", "4"},
                                    {"TARN_DL_SEG_MB", "1"},
                                    {"LOCALAPPDATA", first.env().at("LOCALAPPDATA")},
                                    {"HOME", first.env().at("HOME")},
                                    {"TARN_DOWNLOAD_ROOT", root}});
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.waitHealthy());
  json tasks = apiGet(second.port(), "/downloads")["tasks"];
  std::string id;
  if (tasks.is_array() && tasks.size() == 1) {
    id = tasks[0]["id"];
    if (started.is_object()) {
      EXPECT_EQ(id, started["id"]) << "restored under another id";
    }
  } else {
    // Killed before its admission was answered: the page posts it again.
    ASSERT_EQ(std::string(c.step), "part-open") << tasks.dump();
    json again = apiPost(second.port(), "/download", request);
    ASSERT_EQ(again["ok"], true) << again.dump();
    id = again["id"];
  }
  json task;
  ASSERT_TRUE(testing::waitFor(
      [&] {
        task = apiGet(second.port(), "/download/status?id=" + id)["task"];
        return task.is_object() && (task["state"] == "done" || task["state"] == "error");
      },
      std::chrono::seconds(60)));
  // Nothing but the finished file is left the moment it shows "done".
  EXPECT_EQ(leftIn(root), expectLeft) << testing::readFile(root + "/c.bin.tarnstate.json");
  ASSERT_EQ(task["state"], "done") << task.dump();
  EXPECT_EQ(task["dest"], dest);
  EXPECT_EQ(testing::sha256Hex(testing::readFile(dest)), testing::sha256Hex(data));

  auto all = files.requests();
  if (renamedBy(c.step)) {
    EXPECT_EQ(all.size(), requestsBefore) << "a finished download was fetched again";
  }
  for (size_t i = requestsBefore; i < all.size(); ++i) {
    if (all[i].range.empty() || all[i].range == "bytes=0-0") continue;
    auto [a, b] = rangeOf(all[i].range);
    for (auto [x, y] : onRecord)
      EXPECT_TRUE(b < x || a > y) << all[i].range << " refetches recorded bytes " << x << "-" << y;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CrashResume,
    ::testing::Values(
        CrashCase{"AfterPartFileCreated", "part-open"}, CrashCase{"BetweenTwoSaves", "saved:2"},
        CrashCase{"MidSegment", "saved-partial:3"}, CrashCase{"AfterLastSave", "last-save"},
        CrashCase{"AfterFinalNameRecorded", "final-named"}, CrashCase{"AfterRename", "renamed"},
        CrashCase{"AfterStateRemoved", "state-removed"},
        // Shown "done", its removal from the journal not yet flushed.
        CrashCase{"AfterDone", "removal-queued"},
        CrashCase{"StreamAfterFinalNameRecorded", "final-named", Road::stream},
        CrashCase{"StreamAfterRename", "renamed", Road::stream},
        CrashCase{"NumberedAfterFinalNameRecorded", "final-named", Road::numbered},
        CrashCase{"NumberedAfterRename", "renamed", Road::numbered},
        CrashCase{"NumberedAfterStateRemoved", "state-removed", Road::numbered},
        CrashCase{"NumberedAfterDone", "removal-queued", Road::numbered}),
    [](const auto& p) { return std::string(p.param.name); });

// Killed again and again at random moments, restarted each time on the same folders: every
// restart takes the download up by itself, and the file ends whole under its own name with
// nothing left beside it.
TEST(KillLoop, EveryRestartContinues) {
  const int64_t size = 16 * kMiB;
  std::string data = testing::randomBytes(size, 78);
  testing::FaultServer files;
  files.set("/k.bin", testing::FaultResource(data).then(testing::FaultReply().rate(kMiB / 2)));
  testing::TempDir sandbox;
  const EnvOverrides env = testing::onFolders(
      sandbox, {{"TARN_ALLOW_LOCAL_TEST", "1"}, {"TARN_MAX_CONNS", "4"}, {"TARN_DL_SEG_MB", "1"}});
  const std::string root = sandbox.path() + "/dl";
  std::mt19937 rng(4242);
  std::string id;
  json task;
  for (int round = 0; round < 4; ++round) {
    EngineProcess engine(env);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitHealthy());
    if (round == 0) {
      json r = apiPost(engine.port(), "/download",
                       json{{"url", files.url("/k.bin")}, {"fileName", "k.bin"}});
      ASSERT_EQ(r["ok"], true) << r.dump();
      id = r["id"];
    } else {
      json tasks = apiGet(engine.port(), "/downloads")["tasks"];
      ASSERT_EQ(tasks.size(), 1u) << "round " << round << ": " << tasks.dump();
      ASSERT_EQ(tasks[0]["id"], id);
    }
    if (round < 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 1000));
      engine.kill(SIGKILL);
      ASSERT_TRUE(engine.waitExit(5000).has_value());
      continue;
    }
    ASSERT_TRUE(testing::waitFor(
        [&] {
          task = apiGet(engine.port(), "/download/status?id=" + id)["task"];
          return task.is_object() && (task["state"] == "done" || task["state"] == "error");
        },
        std::chrono::seconds(60)));
    // Nothing but the finished file is left once it shows "done".
    EXPECT_EQ(leftIn(root), std::set<std::string>{"k.bin"});
  }
  ASSERT_EQ(task["state"], "done") << task.dump();
  EXPECT_EQ(task["dest"], fs::canonical(root).string() + "/k.bin");
  EXPECT_EQ(testing::sha256Hex(testing::readFile(root + "/k.bin")), testing::sha256Hex(data));
  // Each kill costs at most about a second of work (2 MiB here) and what was on its way.
  EXPECT_LT(files.bytesServed("/k.bin"), size * 2);
}

}  // namespace
}  // namespace tarnix
