#include "engine/instance.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "support/test_util.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

// A loopback server answering /health with a fixed body and /shutdown by stopping itself.
class FakeEngine {
 public:
  explicit FakeEngine(std::string health) : health_(std::move(health)) {
    srv_.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      token_ = req.get_header_value("X-Tarn-Token");
      res.set_content(health_, "application/json");
      // Asked to shut down: this is the last answer, then the port is closed.
      if (shutdownAsked_) {
        srv_.stop();
        ++healthAfterShutdown_;
      }
    });
    srv_.Post("/shutdown", [this](const httplib::Request& req, httplib::Response& res) {
      shutdownBody_ = req.body;
      res.set_content("{\"ok\":true}", "application/json");
      shutdownAsked_ = true;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    testing::waitFor([this] { return srv_.is_running(); });
  }
  ~FakeEngine() {
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string token() const { return token_; }
  std::string shutdownBody() const { return shutdownBody_; }
  // Health requests answered after the shutdown request.
  int healthAfterShutdown() const { return healthAfterShutdown_; }

 private:
  std::string health_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::string token_, shutdownBody_;
  std::atomic<bool> shutdownAsked_{false};
  std::atomic<int> healthAfterShutdown_{0};
};

TEST(IdentityTest, RecordKinds) {
  struct Case {
    const char* rec;
    bool engine;
  } cases[] = {
      {R"({"ok":true,"app":"kovalo-dl-go"})", true},
      {R"({"ok":true,"engine":"go"})", true},
      {R"({"ok":true,"standaloneUI":true})", true},
      {R"({"ok":false,"app":"kovalo-dl-go"})", false},
      {R"({"ok":"true","app":"kovalo-dl-go"})", false},
      {R"({"ok":true,"standaloneUI":"true","engine":1})", false},
      {R"({"ok":true,"app":"other"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isEngineRecord(json::parse(c.rec)), c.engine) << c.rec;
  EXPECT_EQ(recordVersion(json::parse(R"({"version":2})")), "");
  EXPECT_EQ(recordVersion(json::parse(R"({"version":"2.4.9"})")), "2.4.9");
}

TEST(HealthProbe, OkTrueRecordsOnlyAndTokenSent) {
  testing::ScopedEnv token("TARN_TOKEN", " s3cret ");
  FakeEngine good(R"({"ok":true,"app":"kovalo-dl-go","version":"2.5.0"})");
  auto rec = localHealthProbe(good.port(), std::chrono::milliseconds(500));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["version"], "2.5.0");
  EXPECT_EQ(good.token(), "s3cret");

  FakeEngine notOk(R"({"ok":false,"app":"kovalo-dl-go"})");
  EXPECT_FALSE(localHealthProbe(notOk.port(), std::chrono::milliseconds(500)));
  FakeEngine garbage("<html>");
  EXPECT_FALSE(localHealthProbe(garbage.port(), std::chrono::milliseconds(500)));
  EXPECT_FALSE(localHealthProbe(testing::freePort(), std::chrono::milliseconds(300)));
}

TEST(GracefulShutdown, WaitsUntilTheOldEngineStopsAnswering) {
  FakeEngine old(R"({"ok":true,"app":"kovalo-dl-go","version":"2.4.0"})");
  // The old engine answers one more health check after the request, then closes its port.
  requestGracefulShutdown(old.port());
  EXPECT_EQ(old.shutdownBody(), "{}");
  // It asked again after the shutdown request (the server sees it, even if the answer came
  // too late for it) and returns with the old engine gone.
  EXPECT_TRUE(testing::waitFor([&] { return old.healthAfterShutdown() == 1; }));
  EXPECT_FALSE(localHealthProbe(old.port(), std::chrono::milliseconds(200)));
}

TEST(FindBindablePort, SkipsTakenPorts) {
  httplib::Server taken;
  int busy = taken.bind_to_any_port("127.0.0.1");
  int freeOne = testing::freePort();
  EXPECT_EQ(findBindablePort({busy, freeOne}), freeOne);
  EXPECT_EQ(findBindablePort({busy}), 0);
  EXPECT_EQ(findBindablePort({}), 0);
}

// A port the system refuses (a range reserved for Hyper-V, WSL or Docker on Windows) is told
// apart from one in use: the ports refused before a free one are named, with what to do.
TEST(FindBindablePort, TellsRefusedPortsFromTakenOnes) {
  httplib::Server taken;
  int busy = taken.bind_to_any_port("127.0.0.1");
  const int a = 1031, b = 1033;  // refused before any bind: whether they are free never matters
  testing::ScopedEnv refuse("TARN_TEST_BIND_REFUSED", std::to_string(a) + ", " + std::to_string(b));
  std::vector<int> refused;
  EXPECT_EQ(findBindablePort({a, busy, b}, &refused), 0);
  EXPECT_EQ(refused, (std::vector<int>{a, b}));
  refused.clear();
  int c = testing::freePort();
  EXPECT_EQ(findBindablePort({a, c}, &refused), c);
  EXPECT_EQ(refused, std::vector<int>{a});

  std::string advice = refusedPortsAdvice({a, b});
  EXPECT_NE(advice.find(std::to_string(a) + "、" + std::to_string(b)), std::string::npos) << advice;
  EXPECT_NE(advice.find("netsh interface ipv4 show excludedportrange protocol=tcp"),
            std::string::npos);
  EXPECT_NE(advice.find("TARN_PORT"), std::string::npos);
}

}  // namespace
}  // namespace tarnix
