// A download survives the engine being killed: a new engine asked for the same file continues
// from the part file and its saved state.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/api_calls.h"
#include "support/engine_process.h"
#include "support/fault_server.h"

namespace tarnix {
namespace {

using json = nlohmann::json;
using testing::apiGet;
using testing::apiPost;

TEST(RestartResume, KilledMidDownloadResumesInANewEngine) {
  const int64_t size = 8 * 1024 * 1024;
  std::string data = testing::randomBytes(size, 42);
  testing::FaultServer files;
  // Paced per connection, and more segments than connections, so that the kill lands after
  // some segments are finished and saved.
  files.set("/big.bin", testing::FaultResource(data).then(testing::FaultReply().rate(512 * 1024)));
  testing::EnvOverrides env{
      {"TARN_ALLOW_LOCAL_TEST", "1"}, {"TARN_MAX_CONNS", "2"}, {"TARN_DL_SEG_MB", "1"}};
  json request = json{{"url", files.url("/big.bin")}, {"fileName", "big.bin"}};

  testing::EngineProcess first(env);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.waitHealthy());
  json started = apiPost(first.port(), "/download", request);
  ASSERT_EQ(started["ok"], true) << started.dump();
  std::string root = std::filesystem::canonical(first.downloadRoot()).string();
  std::string state = root + "/big.bin.tarnstate.json";
  // Wait for a good share of the file and a state file written after it.
  ASSERT_TRUE(testing::waitFor(
      [&] {
        json t =
            apiGet(first.port(), "/download/status?id=" + started["id"].get<std::string>())["task"];
        return t.is_object() && t["done"].get<int64_t>() >= size * 5 / 8;
      },
      std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  first.kill(SIGKILL);
  ASSERT_TRUE(first.waitExit(5000).has_value());
  ASSERT_TRUE(std::filesystem::exists(state)) << "no state file beside the part file";
  int64_t servedBefore = files.bytesServed("/big.bin");

  env["TARN_DOWNLOAD_ROOT"] = root;
  testing::EngineProcess second(env);
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.waitHealthy());
  json again = apiPost(second.port(), "/download", request);
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["task"]["dest"], root + "/big.bin");
  json task;
  ASSERT_TRUE(testing::waitFor(
      [&] {
        task =
            apiGet(second.port(), "/download/status?id=" + again["id"].get<std::string>())["task"];
        return task.is_object() && (task["state"] == "done" || task["state"] == "error");
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(task["state"], "done") << task.dump();
  EXPECT_GT(task["resumedSegs"].get<int>(), 0);
  int64_t servedAfter = files.bytesServed("/big.bin") - servedBefore;
  EXPECT_LT(servedAfter, size / 2) << "the new engine fetched " << servedAfter << " bytes";
  EXPECT_EQ(testing::sha256Hex(testing::readFile(root + "/big.bin")), testing::sha256Hex(data));
  // Gone by the time it shows "done".
  EXPECT_FALSE(std::filesystem::exists(state));
}

// Asked to stop (SIGTERM from the desktop, Ctrl+C, /shutdown or a newer engine taking over),
// the engine first saves what it finished since its last periodic save. Here the first four
// answers are whole segments and the rest stall, so no periodic save ever comes: only the
// stop's can record them.
class StopSavesState : public ::testing::TestWithParam<const char*> {};

TEST_P(StopSavesState, FinishedSegmentsAreOnRecord) {
  const int64_t mib = 1024 * 1024;
  std::string data = testing::randomBytes(8 * mib, 43);
  testing::FaultServer files;
  testing::FaultResource res(data);
  res.then(testing::FaultReply());  // the size probe
  for (int i = 0; i < 4; ++i) res.then(testing::FaultReply());
  res.then(testing::FaultReply().stallAt(0));
  files.set("/s.bin", res);
  testing::EngineProcess engine({{"TARN_ALLOW_LOCAL_TEST", "1"},
                                 {"TARN_MAX_CONNS", "4"},
                                 {"TARN_DL_SEG_MB", "1"},
                                 {"TARN_READ_TIMEOUT", "60"}});
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.waitHealthy());
  json started = apiPost(engine.port(), "/download",
                         json{{"url", files.url("/s.bin")}, {"fileName", "s.bin"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  std::string id = started["id"];
  ASSERT_TRUE(testing::waitFor([&] {
    json t = apiGet(engine.port(), "/download/status?id=" + id)["task"];
    return t.is_object() && t["done"].get<int64_t>() >= 4 * mib;
  }));

  std::string how = GetParam();
  if (how == "SIGTERM") engine.kill(SIGTERM);
  if (how == "SIGINT") engine.kill(SIGINT);
  if (how == "shutdown") {
    EXPECT_EQ(apiPost(engine.port(), "/shutdown", json::object())["ok"], true);
  }
  auto status = engine.waitExit(5000);
  ASSERT_TRUE(status.has_value()) << "still running after " << how;
  EXPECT_EQ(*status, 0);

  std::string root = std::filesystem::canonical(engine.downloadRoot()).string();
  json st = json::parse(testing::readFile(root + "/s.bin.tarnstate.json"), nullptr, false);
  ASSERT_TRUE(st.is_object()) << "no state file after " << how;
  // Which four depends on how the connections' requests interleave.
  EXPECT_EQ(st["done"].size(), 4u) << st.dump();
  EXPECT_TRUE(std::filesystem::exists(root + "/s.bin.part"));
}

INSTANTIATE_TEST_SUITE_P(Stops, StopSavesState, ::testing::Values("SIGTERM", "SIGINT", "shutdown"),
                         [](const auto& p) { return std::string(p.param); });

// A name at the file system's limit (80 Chinese characters are 240 bytes) is shortened so that
// its state file fits beside it too: the state is saved and a relink continues from it.
TEST(RestartResume, LongNameKeepsItsResume) {
  const int64_t mib = 1024 * 1024;
  std::string data = testing::randomBytes(6 * mib, 44);
  testing::FaultServer files;
  testing::FaultResource expiring(data);
  expiring.expireAfter(3 * mib + 1, 403);
  files.set("/a.bin", expiring);
  files.set("/b.bin", testing::FaultResource(data));
  testing::EngineProcess engine(
      {{"TARN_ALLOW_LOCAL_TEST", "1"}, {"TARN_MAX_CONNS", "1"}, {"TARN_DL_SEG_MB", "1"}});
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.waitHealthy());
  std::string name;
  for (int i = 0; i < 80; ++i) name += "电";
  json started = apiPost(engine.port(), "/download",
                         json{{"url", files.url("/a.bin")}, {"fileName", name + ".bin"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  std::string id = started["id"];
  json task;
  auto ended = [&] {
    task = apiGet(engine.port(), "/download/status?id=" + id)["task"];
    return task.is_object() && (task["state"] == "done" || task["state"] == "error");
  };
  ASSERT_TRUE(testing::waitFor(ended, std::chrono::seconds(60)));
  ASSERT_EQ(task["expired"], true) << task.dump();
  std::string dest = task["dest"];
  std::string file = task["file"];
  EXPECT_LE(file.size() + std::string(".tarnstate.json.tmp").size(), 255u) << file;
  EXPECT_TRUE(file.ends_with(".bin")) << file;
  ASSERT_TRUE(std::filesystem::exists(dest + ".tarnstate.json")) << "state not saved";

  json relinked =
      apiPost(engine.port(), "/download/relink", json{{"id", id}, {"url", files.url("/b.bin")}});
  ASSERT_EQ(relinked["ok"], true) << relinked.dump();
  ASSERT_TRUE(testing::waitFor(ended, std::chrono::seconds(60)));
  ASSERT_EQ(task["state"], "done") << task.dump();
  EXPECT_EQ(task["resumedSegs"], 3);
  EXPECT_EQ(testing::sha256Hex(testing::readFile(dest)), testing::sha256Hex(data));
}

}  // namespace
}  // namespace tarnix
