// A download survives the engine being killed: a new engine asked for the same file continues
// from the part file and its saved state.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/engine_process.h"
#include "support/fault_server.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

json call(const testing::EngineProcess& e, const std::string& path, const std::string& body = "") {
  httplib::Client c("127.0.0.1", e.port());
  c.set_read_timeout(std::chrono::seconds(60));
  auto r = body.empty() ? c.Get(path) : c.Post(path, body, "application/json");
  return r ? json::parse(r->body, nullptr, false) : json();
}

TEST(RestartResume, KilledMidDownloadResumesInANewEngine) {
  const int64_t size = 8 * 1024 * 1024;
  std::string data = testing::randomBytes(size, 42);
  testing::FaultServer files;
  // Paced per connection, and more segments than connections, so that the kill lands after
  // some segments are finished and saved.
  files.set("/big.bin", testing::FaultResource(data).then(testing::FaultReply().rate(512 * 1024)));
  testing::EnvOverrides env{
      {"TARN_ALLOW_LOCAL_TEST", "1"}, {"TARN_MAX_CONNS", "2"}, {"TARN_DL_SEG_MB", "1"}};
  std::string request = json{{"url", files.url("/big.bin")}, {"fileName", "big.bin"}}.dump();

  testing::EngineProcess first(env);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.waitHealthy());
  json started = call(first, "/download", request);
  ASSERT_EQ(started["ok"], true) << started.dump();
  std::string root = std::filesystem::canonical(first.downloadRoot()).string();
  std::string state = root + "/big.bin.tarnstate.json";
  // Wait for a good share of the file and a state file written after it.
  ASSERT_TRUE(testing::waitFor(
      [&] {
        json t = call(first, "/download/status?id=" + started["id"].get<std::string>())["task"];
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
  json again = call(second, "/download", request);
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["task"]["dest"], root + "/big.bin");
  json task;
  ASSERT_TRUE(testing::waitFor(
      [&] {
        task = call(second, "/download/status?id=" + again["id"].get<std::string>())["task"];
        return task.is_object() && (task["state"] == "done" || task["state"] == "error");
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(task["state"], "done") << task.dump();
  EXPECT_GT(task["resumedSegs"].get<int>(), 0);
  int64_t servedAfter = files.bytesServed("/big.bin") - servedBefore;
  EXPECT_LT(servedAfter, size / 2) << "the new engine fetched " << servedAfter << " bytes";
  EXPECT_EQ(testing::sha256Hex(testing::readFile(root + "/big.bin")), testing::sha256Hex(data));
  EXPECT_FALSE(std::filesystem::exists(state));
}

}  // namespace
}  // namespace tarnix
