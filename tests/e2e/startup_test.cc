// Port choice and hand-over between engines, with real processes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/engine_process.h"

namespace tarnix {
namespace {

using testing::EngineProcess;

// A loopback service on a chosen port that answers /health with a fixed record and, when
// asked, stops on POST /shutdown.
class FakeService {
 public:
  FakeService(int port, std::string health) : health_(std::move(health)) {
    srv_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(health_, "application/json");
    });
    srv_.Post("/shutdown", [this](const httplib::Request&, httplib::Response& res) {
      shutdowns_++;
      // Stop listening before answering, so that however slowly the asking side polls, it
      // never finds the port answering yet unbindable.
      srv_.stop();
      res.set_content(R"({"ok":true})", "application/json");
    });
    // Like an engine's listener (and unlike the library's default SO_REUSEPORT): the sockets it
    // accepts then do not keep a successor from binding the port once the listener is closed.
    srv_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    bound_ = srv_.bind_to_port("127.0.0.1", port);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    testing::waitFor([this] { return srv_.is_running(); });
  }
  ~FakeService() {
    srv_.stop();
    thread_.join();
  }
  bool bound() const { return bound_; }
  int shutdowns() const { return shutdowns_; }

 private:
  std::string health_;
  httplib::Server srv_;
  bool bound_ = false;
  std::thread thread_;
  std::atomic<int> shutdowns_{0};
};

TEST(Startup, ExplicitPortBindsAndLogsStartLine) {
  EngineProcess engine;
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.waitHealthy());
  std::string log = engine.logText();
  std::string want =
      "TarnixComponent/2.5.0 (go) listening on http://127.0.0.1:" + std::to_string(engine.port()) +
      " root=" + engine.downloadRoot() + " boost=false\n";
  EXPECT_TRUE(log.ends_with(want)) << log;
}

TEST(Startup, SameVersionAlreadyRunningEndsWithZero) {
  EngineProcess first;
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.waitHealthy());
  EngineProcess second(testing::EnvOverrides{{"TARN_PORT", std::to_string(first.port())}});
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.waitExit(5000), 0);
  // The first engine is untouched.
  EXPECT_TRUE(first.waitHealthy());
}

TEST(Startup, OtherVersionIsAskedToLeaveAndItsPortTaken) {
#ifdef __SANITIZE_THREAD__
  // The hand-over gives the old engine 200 ms per probe to answer; a fake slowed down by
  // ThreadSanitizer under a full test run can miss that and look gone while it still listens.
  GTEST_SKIP() << "timing-bound; covered by the plain and AddressSanitizer builds";
#endif
  int port = testing::freePort();
  FakeService old(port, R"({"ok":true,"app":"kovalo-dl-go","version":"2.4.1"})");
  ASSERT_TRUE(old.bound());
  EngineProcess engine(testing::EnvOverrides{{"TARN_PORT", std::to_string(port)}});
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.waitHealthy());
  EXPECT_EQ(old.shutdowns(), 1);
  auto rec = nlohmann::json::parse(httplib::Client("127.0.0.1", port).Get("/health")->body);
  EXPECT_EQ(rec["version"], "2.5.0");
  EXPECT_NE(engine.logText().find("检测到旧版 Go 下载器 v2.4.1 (:" + std::to_string(port) +
                                  ")，发送平滑退出以升级到 v2.5.0"),
            std::string::npos);
}

TEST(Startup, ForeignServiceOnExplicitPortEndsWithOne) {
  int port = testing::freePort();
  FakeService foreign(port, R"({"ok":true,"version":"9"})");
  ASSERT_TRUE(foreign.bound());
  EngineProcess engine(testing::EnvOverrides{{"TARN_PORT", std::to_string(port)}});
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(engine.waitExit(5000), 1);
  EXPECT_EQ(foreign.shutdowns(), 0);
  std::string log = engine.logText();
  EXPECT_NE(log.find("端口 127.0.0.1:" + std::to_string(port) +
                     " 已被非当前 Go 引擎占用 (version=9)，自动避让顺延下一端口"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("listen failed on ports [" + std::to_string(port) + "]: "), std::string::npos)
      << log;
}

// The system refuses the only port (on Windows: a range kept for Hyper-V, WSL or Docker, bind
// fails with an access error). The log and the terminal say so and how to find the ranges,
// not merely that the port is in use.
TEST(Startup, RefusedPortIsExplained) {
  int port = testing::freePort();
  EngineProcess engine(testing::EnvOverrides{{"TARN_PORT", std::to_string(port)},
                                             {"TARN_TEST_BIND_REFUSED", std::to_string(port)}});
  engine.stderrToTerminal();
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(engine.waitExit(5000), 1);
  const std::string command = "netsh interface ipv4 show excludedportrange protocol=tcp";
  std::string log = engine.logText();
  EXPECT_NE(
      log.find("listen failed on ports [" + std::to_string(port) +
               "]: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: permission denied"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("端口 " + std::to_string(port) + " 被系统拒绝"), std::string::npos) << log;
  EXPECT_NE(log.find(command), std::string::npos) << log;
  ASSERT_TRUE(testing::waitFor([&] {
    return engine.terminalText().find(command) != std::string::npos;
  })) << engine.terminalText();

  // A port that is merely taken gets no such advice.
  int busy = testing::freePort();
  FakeService foreign(busy, R"({"ok":false})");
  ASSERT_TRUE(foreign.bound());
  EngineProcess second(testing::EnvOverrides{{"TARN_PORT", std::to_string(busy)}});
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.waitExit(5000), 1);
  EXPECT_EQ(second.logText().find(command), std::string::npos) << second.logText();
}

TEST(Startup, NotOkAnswerCountsAsNothing) {
  int port = testing::freePort();
  FakeService odd(port, R"({"ok":false,"app":"kovalo-dl-go","version":"1.0"})");
  ASSERT_TRUE(odd.bound());
  EngineProcess engine(testing::EnvOverrides{{"TARN_PORT", std::to_string(port)}});
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(engine.waitExit(5000), 1);
  EXPECT_EQ(odd.shutdowns(), 0);
  EXPECT_EQ(engine.logText().find("占用"), std::string::npos);
}

}  // namespace
}  // namespace tarnix
