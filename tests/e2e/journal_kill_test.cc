// Once the engine has answered a change (an admission, a pause, a resume, a cancel, a relink),
// a kill cannot undo it: the engine started again on the same folders shows it. The same holds
// when the kill comes inside the journal's own steps: an append, the writing of a fresh file,
// its rename, and the carry-over of the whole-file journal of earlier versions.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "download/journal_entry.h"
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

// The listed tasks by id.
std::map<std::string, json> listed(const EngineProcess& e) {
  std::map<std::string, json> out;
  json tasks = apiGet(e.port(), "/downloads")["tasks"];
  if (tasks.is_array())
    for (const json& t : tasks) out[t["id"].get<std::string>()] = t;
  return out;
}

// An engine on the folders of `sandbox`, optionally armed to die at a journal step.
EnvOverrides envOf(const testing::TempDir& sandbox, const char* crashAt = nullptr) {
  EnvOverrides env = testing::onFolders(sandbox, {{"TARN_ALLOW_LOCAL_TEST", "1"},
                                                  {"TARN_MAX_ACTIVE", "1"},
                                                  {"TARN_MAX_CONNS", "2"},
                                                  {"TARN_DL_SEG_MB", "1"}});
  if (crashAt) env["TARN_TEST_CRASH_AT"] = crashAt;
  return env;
}

enum class Op { admit, pause, resume, cancel, relink };

struct OpCase {
  const char* name;
  Op op;
};

class AnsweredThenKilled : public ::testing::TestWithParam<OpCase> {};

TEST_P(AnsweredThenKilled, TheChangeSurvives) {
  const Op op = GetParam().op;
  const std::string data = testing::randomBytes(8 * kMiB, 71);
  testing::FaultServer files;
  files.set("/old.bin", testing::FaultResource(data).then(testing::FaultReply().rate(kMiB / 4)));
  files.set("/new.bin", testing::FaultResource(data).then(testing::FaultReply().rate(kMiB / 4)));
  testing::TempDir sandbox;
  fs::create_directories(sandbox.path() + "/dl");
  const std::string root = fs::canonical(sandbox.path() + "/dl").string();
  std::string id;
  size_t oldFetches = 0;
  {
    EngineProcess first(envOf(sandbox));
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.waitHealthy());
    json r =
        apiPost(first.port(), "/download", {{"url", files.url("/old.bin")}, {"fileName", "c.bin"}});
    ASSERT_EQ(r["ok"], true) << r;
    id = r["id"];
    if (op != Op::admit) {
      // Long enough for a journal that writes a while after a change to have the admission.
      ASSERT_TRUE(testing::waitFor([&] {
        json t = apiGet(first.port(), "/download/status?id=" + id)["task"];
        return t.is_object() && t["done"].is_number() && t["done"].get<int64_t>() >= kMiB;
      }));
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    auto answered = [&](const std::string& route, json body) {
      json a = apiPost(first.port(), route, body);
      ASSERT_EQ(a["ok"], true) << route << " " << a;
    };
    if (op == Op::pause || op == Op::resume || op == Op::relink)
      answered("/download/pause", {{"id", id}});
    if (op == Op::resume) {
      // The pause has long been written down; only the resume is new.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      answered("/download/resume", {{"id", id}});
    }
    if (op == Op::cancel) answered("/download/cancel", {{"id", id}});
    if (op == Op::relink)
      answered("/download/relink", {{"id", id}, {"url", files.url("/new.bin")}});
    first.kill(SIGKILL);
    ASSERT_TRUE(first.waitExit(5000).has_value());
    for (const auto& q : files.requests()) oldFetches += q.path == "/old.bin";
  }

  EngineProcess second(envOf(sandbox));
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.waitHealthy());
  auto tasks = listed(second);
  if (op == Op::cancel) {
    EXPECT_EQ(tasks.count(id), 0u) << "a cancelled download came back";
    EXPECT_FALSE(fs::exists(root + "/c.bin.part"));
    EXPECT_FALSE(fs::exists(root + "/c.bin.tarnstate.json"));
    return;
  }
  ASSERT_EQ(tasks.count(id), 1u) << "an answered download was lost";
  EXPECT_EQ(tasks[id]["paused"], op == Op::pause) << tasks[id];
  if (op == Op::relink) {
    // Taken up again with the new link, never the old one.
    ASSERT_TRUE(testing::waitFor([&] {
      for (const auto& q : files.requests())
        if (q.path == "/new.bin" && !q.range.empty() && q.range != "bytes=0-0") return true;
      return false;
    }));
    size_t old = 0;
    for (const auto& q : files.requests()) old += q.path == "/old.bin";
    EXPECT_EQ(old, oldFetches);
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, AnsweredThenKilled,
                         ::testing::Values(OpCase{"Admission", Op::admit},
                                           OpCase{"Pause", Op::pause}, OpCase{"Resume", Op::resume},
                                           OpCase{"Cancel", Op::cancel},
                                           OpCase{"Relink", Op::relink}),
                         [](const auto& p) { return std::string(p.param.name); });

struct StepCase {
  const char* name;
  const char* step;  // TARN_TEST_CRASH_AT
  bool fromOldFile;  // a whole-file journal of an earlier version waits to be carried over
};

class JournalStepKilled : public ::testing::TestWithParam<StepCase> {};

// Downloads are admitted, paused and resumed one after another until the engine dies at the
// step; the restarted engine shows every answered admission with the last answered pause or
// resume (the change in flight when it died may or may not have landed).
TEST_P(JournalStepKilled, NothingAnsweredIsLost) {
  const StepCase& c = GetParam();
  testing::FaultServer files;
  files.set("/f.bin", testing::FaultResource(testing::randomBytes(4 * kMiB, 72))
                          .then(testing::FaultReply().rate(64 * 1024)));
  testing::TempDir sandbox;
  fs::create_directories(sandbox.path() + "/dl");
  fs::create_directories(sandbox.path() + "/appdata/TarnixComponent");
  const std::string dataDir = sandbox.path() + "/appdata/TarnixComponent";
  const std::string root = fs::canonical(sandbox.path() + "/dl").string();

  std::map<std::string, bool> acked;  // id -> paused, as last answered
  // Tasks whose last change got no answer: the one in flight when the engine died.
  std::set<std::string> unsure;
  if (c.fromOldFile) {
    journalEntry e;
    e.rec.id = "1700000000000_1";
    e.rec.url = e.rec.origURL = files.url("/f.bin");
    e.rec.dest = e.rec.reqDest = root + "/old.bin";
    e.rec.total = 4 * kMiB;
    e.rec.supportsRange = true;
    e.rec.segSize = kMiB;
    e.paused = true;
    testing::writeFile(dataDir + "/tasks.json", encodeJournal({e}));
    acked[e.rec.id] = true;
    // The carry-over at start is the first file the journal writes.
    EngineProcess first(envOf(sandbox, c.step));
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.waitExit(10000).has_value()) << "never reached " << c.step;
  } else {
    EngineProcess first(envOf(sandbox, c.step));
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.waitHealthy());
    // A call without an answer from an engine that no longer answers /health: it died there.
    auto died = [&](const json& answer) {
      return answer.is_null() && apiGet(first.port(), "/health").is_null();
    };
    bool alive = true;
    for (int k = 0; alive && k < 200; ++k) {
      json r =
          apiPost(first.port(), "/download",
                  {{"url", files.url("/f.bin")}, {"fileName", "q" + std::to_string(k) + ".bin"}});
      if (died(r)) break;
      ASSERT_EQ(r["ok"], true) << r;
      std::string id = r["id"];
      acked[id] = false;
      // Each download gets a few more records than it needs live, so the file grows.
      for (int i = 0; alive && i < 3; ++i) {
        bool pause = i % 2 == 0;
        json a =
            apiPost(first.port(), pause ? "/download/pause" : "/download/resume", {{"id", id}});
        if (a.is_null()) {
          unsure.insert(id);
          alive = !died(a);
          ASSERT_FALSE(alive) << "a live engine gave no answer to "
                              << (pause ? "pause " : "resume ") << id;
          continue;
        }
        ASSERT_EQ(a["ok"], true) << (pause ? "pause " : "resume ") << id << ": " << a;
        acked[id] = pause;
        unsure.erase(id);
      }
    }
    ASSERT_TRUE(first.waitExit(10000).has_value())
        << "never reached " << c.step << " after " << acked.size() << " downloads";
  }

  EngineProcess second(envOf(sandbox));
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.waitHealthy());
  auto tasks = listed(second);
  for (const auto& [id, paused] : acked) {
    ASSERT_EQ(tasks.count(id), 1u) << id << " was answered and lost";
    if (!unsure.contains(id)) {
      EXPECT_EQ(tasks[id]["paused"], paused) << id;
    }
  }
  EXPECT_LE(tasks.size(), acked.size() + 1);
  EXPECT_FALSE(fs::exists(dataDir + "/tasks.json"));
  EXPECT_FALSE(fs::exists(dataDir + "/tasks.journal.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Steps, JournalStepKilled,
                         ::testing::Values(StepCase{"Append", "journal-append:7", false},
                                           StepCase{"WritingAfresh", "journal-compact:2", false},
                                           StepCase{"AfterRename", "journal-renamed:2", false},
                                           StepCase{"CarryOverWritten", "journal-compact:1", true},
                                           StepCase{"CarryOverRenamed", "journal-renamed:1", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tarnix
