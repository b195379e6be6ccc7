// The native-messaging host driven through real pipes, as the browser drives it.
#include "nativehost/native_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "support/engine_process.h"
#include "test_paths.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

struct HostRun {
  int status = -1;
  std::string out;
};

std::string frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string f = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                   static_cast<char>(n >> 24)};
  return f + body;
}

// Runs "tarnix-component ARGS" (by default "--native-host") in the sandbox's environment, feeds
// it `input`, closes its standard input and collects standard output until it exits.
HostRun runHost(const testing::EngineProcess& sandbox, const std::string& input,
                std::vector<std::string> args = {"--native-host"}) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> envStore;
  for (auto& [k, v] : sandbox.env()) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = TARNIX_BIN;
  std::vector<char*> argv = {bin.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  std::thread writer([fd = in[1], input] {
    size_t put = 0;
    while (put < input.size()) {
      ssize_t n = ::write(fd, input.data() + put, input.size() - put);
      if (n <= 0) break;
      put += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  HostRun run;
  char buf[65536];
  bool silent = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) {
      silent = true;
      break;
    }
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  writer.join();
  int st = 0;
  // A program that neither answers nor ends (it did not take the host's part) is ended by
  // its id.
  if (silent) ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return run;
}

// The reply of a run, checking that standard output held exactly one framed message.
json reply(const HostRun& run) {
  EXPECT_GE(run.out.size(), 4u);
  if (run.out.size() < 4) return json();
  uint32_t n = static_cast<uint8_t>(run.out[0]) | static_cast<uint8_t>(run.out[1]) << 8 |
               static_cast<uint8_t>(run.out[2]) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(run.out[3])) << 24;
  EXPECT_EQ(run.out.size(), 4u + n);
  return json::parse(run.out.substr(4), nullptr, false);
}

class NativeHost : public ::testing::Test {
 protected:
  testing::EngineProcess sandbox;  // not started: supplies the environment and a free port
};

TEST_F(NativeHost, FramingLimits) {
  struct Case {
    const char* what;
    std::string input;
  } silent[] = {
      {"empty input", ""},
      {"short length", std::string("\x05\x00", 2)},
      {"length 0", std::string(4, '\0')},
      {"over 1 MiB", std::string("\x01\x00\x10\x00", 4) + std::string(16, ' ')},
      {"truncated body", frame(R"({"action":"ping"})").substr(0, 12)},
  };
  for (const auto& c : silent) {
    HostRun run = runHost(sandbox, c.input);
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
  }
  std::string head = R"({"action":"ping","pad":")", tail = R"("})";
  std::string exact = head + std::string(1048576 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 1048576u);
  HostRun big = runHost(sandbox, frame(exact));
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(reply(big)["host"], true);
}

TEST_F(NativeHost, Actions) {
  struct Case {
    std::string body;
    std::string want;  // the whole reply
  } cases[] = {
      {"[]", R"({"ok":false,"error":"bad_json"})"},
      {"null", R"({"ok":false,"error":"bad_json"})"},
      {"{", R"({"ok":false,"error":"bad_json"})"},
      {R"({"action":"PING"})", R"({"ok":false,"error":"bad_action"})"},
      {R"({"action":"ping"})",
       R"({"ok":true,"app":"kovalo-dl-go","engine":"go","version":"2.5.0","host":true,"platform":"linux"})"},
  };
  for (const auto& c : cases) {
    HostRun run = runHost(sandbox, frame(c.body));
    EXPECT_EQ(run.status, 0) << c.body;
    EXPECT_EQ(reply(run), json::parse(c.want)) << c.body;
  }
}

// Each browser starts the host its own way: Chromium with the extension's origin (and on Windows
// a window handle), Firefox with the path of the manifest and the add-on's id.
TEST_F(NativeHost, EveryBrowsersLaunchFormEntersHostMode) {
  const std::vector<std::vector<std::string>> launches = {
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window=0"},
      {sandbox.sandbox().path() +
           "/home/.mozilla/native-messaging-hosts/com.kovalo.downloader.json",
       "downloader@kovalo.com"},
      {"C:\\Programs\\Tarnix\\com.kovalo.downloader.firefox.json", "downloader@kovalo.com", "0"},
  };
  for (const auto& args : launches) {
    HostRun run = runHost(sandbox, frame(R"({"action":"ping"})"), args);
    EXPECT_EQ(run.status, 0) << args[0];
    EXPECT_EQ(reply(run)["host"], true) << args[0];
  }
}

TEST_F(NativeHost, AutostartSetAndGet) {
  json on = reply(runHost(sandbox, frame(R"({"action":"autostart_set","enabled":true})")));
  EXPECT_EQ(on["ok"], true);
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["error"], "");
  json got = reply(runHost(sandbox, frame(R"({"action":"autostart_get"})")));
  EXPECT_EQ(got["ok"], true);
  EXPECT_EQ(got["enabled"], true);
  EXPECT_EQ(got["platform"], "linux");
  // Only the boolean true switches on.
  json off = reply(runHost(sandbox, frame(R"({"action":"autostart_set","enabled":"true"})")));
  EXPECT_EQ(off["ok"], true);
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(reply(runHost(sandbox, frame(R"({"action":"autostart_get"})")))["enabled"], false);
}

TEST_F(NativeHost, EnsureRunningStartsADetachedEngineOnce) {
  // An empty object means "ensure_running"; TARN_PORT makes the sandbox port the only one.
  json started = reply(runHost(sandbox, frame("{}")));
  // Whatever the host started is ended when the test ends, passed or failed.
  int pid = started.value("pid", 0);
  std::unique_ptr<int, void (*)(int*)> reaper(&pid, [](int* p) {
    if (*p > 0 && ::kill(*p, 0) == 0) ::kill(*p, SIGKILL);
  });
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["started"], true);
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["port"], sandbox.port());
  EXPECT_EQ(started["version"], "2.5.0");
  ASSERT_GT(pid, 0);

  httplib::Client c("127.0.0.1", sandbox.port());
  auto health = c.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(json::parse(health->body)["pid"], pid);

  // The engine now runs: the host finds it and starts nothing.
  json found = reply(runHost(sandbox, frame(R"({"action":"ensure_running"})")));
  EXPECT_EQ(found["started"], false);
  EXPECT_EQ(found["running"], true);
  EXPECT_EQ(found["pid"], 0);
  EXPECT_EQ(found["port"], sandbox.port());

  // Stop the engine the host started, and make sure it is gone.
  c.Post("/shutdown", "{}", "application/json");
  EXPECT_TRUE(testing::waitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5)));
}

TEST(NativeHostBusy, NoFreePortAnswersAllPortsBusy) {
  httplib::Server foreign;
  int port = foreign.bind_to_any_port("127.0.0.1");  // bound, never answering
  testing::EngineProcess sandbox(testing::EnvOverrides{{"TARN_PORT", std::to_string(port)}});
  json r = reply(runHost(sandbox, frame(R"({"action":"ensure_running"})")));
  EXPECT_EQ(r,
            json::parse(
                R"({"ok":false,"running":false,"started":false,"error":"all_ports_busy","port":)" +
                std::to_string(port) + R"(,"pid":0})"));
}

// Refused by the system rather than taken (a range Windows keeps for Hyper-V, WSL or Docker):
// the answer says so, and how to find the ranges.
TEST(NativeHostBusy, RefusedPortsAnswerWithTheReason) {
  int port = testing::freePort();
  testing::EngineProcess sandbox(testing::EnvOverrides{
      {"TARN_PORT", std::to_string(port)}, {"TARN_TEST_BIND_REFUSED", std::to_string(port)}});
  json r = reply(runHost(sandbox, frame(R"({"action":"ensure_running"})")));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "all_ports_busy");
  EXPECT_EQ(r["port"], port);
  EXPECT_EQ(r["pid"], 0);
  EXPECT_EQ(r["reason"], "ports_reserved");
  std::string msg = r.value("message", "");
  EXPECT_NE(msg.find("端口 " + std::to_string(port) + " 被系统拒绝"), std::string::npos) << msg;
  EXPECT_NE(msg.find("netsh interface ipv4 show excludedportrange protocol=tcp"), std::string::npos)
      << msg;
  EXPECT_NE(sandbox.logText().find("[nm] 端口 " + std::to_string(port)), std::string::npos);
}

}  // namespace
}  // namespace tarnix
