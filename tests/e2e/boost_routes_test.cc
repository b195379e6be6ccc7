// Route optimization through the real program: the switch and status routes, the health
// record, the start line, a restart with the switch on, and a kill in the middle of a save.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/engine_process.h"
#include "support/fake_service.h"

namespace tarnix {
namespace {

using json = nlohmann::json;
using testing::EngineProcess;
using testing::EnvOverrides;
using testing::TempDir;
using testing::waitFor;

struct Reply {
  int status = 0;
  json body;
};

Reply call(const EngineProcess& e, const std::string& path, const std::string& body = "") {
  httplib::Client c("127.0.0.1", e.port());
  c.set_read_timeout(std::chrono::seconds(60));
  auto r = body.empty() ? c.Get(path) : c.Post(path, body, "application/json");
  if (!r) return {};
  return {r->status, json::parse(r->body, nullptr, false)};
}

// The engine's settings: a fake edges service as the only API base, a fixed test edge list
// (no probing), and a settings folder that outlives one engine.
struct BoostWorld {
  TempDir config;
  testing::FakeService service;
  BoostWorld() { serve(R"({"ok":true,"edges":[]})"); }
  void serve(const std::string& body, int status = 200, const char* type = "application/json") {
    service.script("/api/boost/edges", {{status, body, std::chrono::milliseconds(0), type}});
  }
  EnvOverrides env() const {
    return {{"TARN_ALLOW_LOCAL_TEST", "1"},
            {"TARN_API_BASES", service.base()},
            {"TARN_TEST_BOOST_EDGES", "127.0.0.1,127.0.0.2"},
            {"TARN_CONFIG_DIR", config.path()}};
  }
  std::string file() const { return config.file("boost.json"); }
};

TEST(BoostRoutes, SwitchStatusAndHealthEndToEnd) {
  BoostWorld w;
  EngineProcess e(w.env());
  ASSERT_TRUE(e.start());
  ASSERT_TRUE(e.waitHealthy());
  EXPECT_NE(e.logText().find("boost=false"), std::string::npos) << e.logText();

  // The record as the manager builds it, members in its order.
  httplib::Client c("127.0.0.1", e.port());
  auto raw = c.Get("/boost/status");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(nlohmann::ordered_json::parse(raw->body).dump(),
            R"({"ok":true,"enabled":false,"active":false,"mode":"direct","activeRoutes":0,)"
            R"("error":""})");

  // The switch must be a JSON boolean.
  for (const char* body :
       {R"({})", R"({"enabled":"true"})", R"({"enabled":1})", R"({"enabled":null})"}) {
    auto r = call(e, "/boost/config", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body.value("error", ""), "bad_params") << body;
    EXPECT_EQ(r.body.value("message", ""), "enabled 必须为布尔值") << body;
  }
  EXPECT_EQ(w.service.count("/api/boost/edges"), 0u);

  auto on = call(e, "/boost/config", R"({"enabled":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, json::parse(R"({"ok":true,"enabled":true,"active":true,"mode":"boost",
                                     "activeRoutes":2,"error":""})"));
  auto h = call(e, "/health").body;
  EXPECT_EQ(h.value("boostEnabled", false), true);
  EXPECT_EQ(h.value("boostActive", false), true);
  EXPECT_EQ(h.value("boostMode", ""), "boost");
  EXPECT_EQ(json::parse(testing::readFile(w.file())).value("enabled", false), true);

  // A service that answers with a page instead of JSON: the switch-on fails and changes nothing.
  w.serve("<html>not found</html>", 404, "text/html");
  auto off = call(e, "/boost/config", R"({"enabled":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body.value("enabled", true), false);
  auto failed = call(e, "/boost/config", R"({"enabled":true})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, json::parse(R"({"ok":false,"code":"NETWORK",
                                         "message":"连接加速服务失败：响应解析失败（HTTP 404）"})"));
  h = call(e, "/health").body;
  EXPECT_EQ(h.value("boostEnabled", true), false);
  EXPECT_EQ(h.value("boostActive", true), false);
  EXPECT_EQ(h.value("boostMode", ""), "direct");
  EXPECT_EQ(json::parse(testing::readFile(w.file())).value("enabled", true), false);
}

TEST(BoostRoutes, ARestartWithTheSwitchOnRefreshesAtOnce) {
  BoostWorld w;
  {
    EngineProcess first(w.env());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.waitHealthy());
    ASSERT_EQ(call(first, "/boost/config", R"({"enabled":true})").status, 200);
    first.kill(SIGKILL);
  }
  size_t asked = w.service.count("/api/boost/edges");
  EngineProcess second(w.env());
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.waitHealthy());
  ASSERT_TRUE(waitFor([&] { return call(second, "/boost/status").body.value("active", false); }));
  EXPECT_EQ(w.service.count("/api/boost/edges"), asked + 1);
  EXPECT_EQ(call(second, "/health").body.value("boostMode", ""), "boost");
}

TEST(BoostRoutes, AKillDuringASaveLeavesTheLastWholeFile) {
  BoostWorld w;
  {
    EngineProcess first(w.env());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.waitHealthy());
    ASSERT_EQ(call(first, "/boost/config", R"({"enabled":true})").status, 200);
    ASSERT_EQ(call(first, "/boost/config", R"({"enabled":false})").status, 200);
    first.kill(SIGKILL);
  }
  const std::string before = testing::readFile(w.file());
  ASSERT_EQ(json::parse(before).value("enabled", true), false);

  // The engine dies with half of the new file written: the file the next engine reads is the
  // last whole one.
  EnvOverrides env = w.env();
  env["TARN_TEST_CRASH_AT"] = "boost-save";
  EngineProcess dying(env);
  ASSERT_TRUE(dying.start());
  ASSERT_TRUE(dying.waitHealthy());
  EXPECT_EQ(call(dying, "/boost/config", R"({"enabled":true})").status, 0) << "no reply";
  auto status = dying.waitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  EXPECT_EQ(testing::readFile(w.file()), before);
  ASSERT_TRUE(std::filesystem::exists(w.file() + ".tmp"));
  EXPECT_LT(std::filesystem::file_size(w.file() + ".tmp"), before.size());

  EngineProcess after(w.env());
  ASSERT_TRUE(after.start());
  ASSERT_TRUE(after.waitHealthy());
  EXPECT_EQ(call(after, "/boost/status").body.value("enabled", true), false);
  // Its own save replaces the leftover.
  ASSERT_EQ(call(after, "/boost/config", R"({"enabled":true})").status, 200);
  EXPECT_EQ(json::parse(testing::readFile(w.file())).value("enabled", false), true);
  EXPECT_FALSE(std::filesystem::exists(w.file() + ".tmp"));
}

}  // namespace
}  // namespace tarnix
