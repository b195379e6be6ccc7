// The program as a person meets it on the command line: --help and --version, the start and
// stop lines on a terminal (and silence when standard error is not one), and the installation
// of the native-messaging manifests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/engine_process.h"
#include "support/fake_service.h"
#include "test_paths.h"

namespace tarnix {
namespace {

using json = nlohmann::json;
using testing::EngineProcess;

TEST(CommandLine, HelpAndVersionAnswerAndExit) {
  struct Case {
    const char* arg;
    const char* expect;
  } cases[] = {
      {"--version", "TarnixComponent 2.5.0\n"},
      {"--help", "--install-native-host ID..."},
      {"-h", "--uninstall-native-host"},
  };
  for (const auto& c : cases) {
    EngineProcess p({}, {c.arg});
    ASSERT_TRUE(p.start());
    EXPECT_EQ(p.waitExit(), 0) << c.arg;
    EXPECT_NE(p.stdoutText().find(c.expect), std::string::npos) << p.stdoutText();
    EXPECT_EQ(p.stderrText(), "");
  }
  // Native-messaging mode is unchanged: the extension origin comes first and wins.
  EngineProcess nm({}, {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--help"});
  ASSERT_TRUE(nm.start());
  EXPECT_EQ(nm.waitExit(), 0);
  EXPECT_EQ(nm.stdoutText(), "");  // stdin is empty: no request, so no reply
}

TEST(CommandLine, StartAndStopLinesOnlyOnATerminal) {
  EngineProcess term;
  term.stderrToTerminal();
  ASSERT_TRUE(term.start());
  ASSERT_TRUE(term.waitHealthy());
  std::string want = "listening on http://127.0.0.1:" + std::to_string(term.port());
  ASSERT_TRUE(
      testing::waitFor([&] { return term.terminalText().find(want) != std::string::npos; }));
  std::string text = term.terminalText();
  EXPECT_NE(text.find("root=" + term.downloadRoot()), std::string::npos) << text;
  EXPECT_NE(text.find("log=" + term.sandbox().path() + "/appdata/TarnixComponent/component.log"),
            std::string::npos)
      << text;
  httplib::Client c("127.0.0.1", term.port());
  ASSERT_TRUE(c.Post("/shutdown", "{}", "application/json"));
  EXPECT_EQ(term.waitExit(), 0);
  ASSERT_TRUE(testing::waitFor([&] {
    return term.terminalText().find("TarnixComponent/2.5.0 stopped") != std::string::npos;
  }));

  // Standard error to a file: nothing at all, start to stop.
  EngineProcess piped;
  ASSERT_TRUE(piped.start());
  ASSERT_TRUE(piped.waitHealthy());
  httplib::Client c2("127.0.0.1", piped.port());
  ASSERT_TRUE(c2.Post("/shutdown", "{}", "application/json"));
  EXPECT_EQ(piped.waitExit(), 0);
  EXPECT_EQ(piped.stderrText(), "");
  EXPECT_EQ(piped.stdoutText(), "");
}

TEST(CommandLine, NativeMessagingModeNeverPrintsOnATerminal) {
  EngineProcess nm({}, {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"});
  nm.stderrToTerminal();
  ASSERT_TRUE(nm.start());
  EXPECT_EQ(nm.waitExit(), 0);
  EXPECT_EQ(nm.terminalText(), "");
}

TEST(CommandLine, NativeHostManifestsInstallAndUninstall) {
  const std::string a = "abcdefghijklmnopabcdefghijklmnop";
  const std::string b = "ponmlkjihgfedcbaponmlkjihgfedcba";
  auto run = [](std::vector<std::string> args, std::string* out, const std::string& config = {}) {
    testing::EnvOverrides env;
    if (!config.empty()) {
      env["XDG_CONFIG_HOME"] = config;
      env["HOME"] = config + "/home";
    }
    EngineProcess p(env, std::move(args));
    EXPECT_TRUE(p.start());
    auto st = p.waitExit();
    *out = p.stdoutText() + p.stderrText();
    return st.value_or(-1);
  };
  testing::TempDir config;
  const std::vector<std::string> dirs = {"google-chrome", "chromium", "microsoft-edge",
                                         "BraveSoftware/Brave-Browser"};
  auto manifest = [&](const std::string& dir) {
    return config.path() + "/" + dir + "/NativeMessagingHosts/com.kovalo.downloader.json";
  };

  std::string out;
  ASSERT_EQ(run({"--install-native-host", a, "chrome-extension://" + b + "/"}, &out, config.path()),
            0)
      << out;
  for (const auto& d : dirs) {
    EXPECT_NE(out.find("installed " + manifest(d)), std::string::npos) << out;
    json m = json::parse(testing::readFile(manifest(d)), nullptr, false);
    ASSERT_TRUE(m.is_object()) << d;
    EXPECT_EQ(m["name"], "com.kovalo.downloader");
    EXPECT_EQ(m["type"], "stdio");
    EXPECT_EQ(m["path"], std::filesystem::canonical(TARNIX_BIN).string());
    EXPECT_EQ(m["allowed_origins"],
              json::array({"chrome-extension://" + a + "/", "chrome-extension://" + b + "/"}));
  }
  // Again: nothing to do, and it says so.
  ASSERT_EQ(run({"--install-native-host", a, b}, &out, config.path()), 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
  EXPECT_NE(out.find("unchanged " + manifest("chromium")), std::string::npos) << out;
  // Another set of extensions replaces the origins.
  ASSERT_EQ(run({"--install-native-host", b}, &out, config.path()), 0);
  EXPECT_NE(out.find("updated " + manifest("microsoft-edge")), std::string::npos) << out;
  EXPECT_EQ(json::parse(testing::readFile(manifest("chromium")))["allowed_origins"],
            json::array({"chrome-extension://" + b + "/"}));

  // A Firefox add-on id: Firefox's own form in its own folder, beside the Chromium ones.
  const std::string firefox =
      config.path() + "/home/.mozilla/native-messaging-hosts/com.kovalo.downloader.json";
  ASSERT_EQ(run({"--install-native-host", b, "downloader@kovalo.com"}, &out, config.path()), 0)
      << out;
  EXPECT_NE(out.find("Firefox: installed " + firefox), std::string::npos) << out;
  json ff = json::parse(testing::readFile(firefox), nullptr, false);
  EXPECT_EQ(ff["path"], std::filesystem::canonical(TARNIX_BIN).string());
  EXPECT_EQ(ff["allowed_extensions"], json::array({"downloader@kovalo.com"}));
  EXPECT_FALSE(ff.contains("allowed_origins"));

  // Ids that are not ids are refused before anything is written.
  testing::TempDir empty;
  for (const std::string& bad : std::vector<std::string>{
           "", "../../etc/x", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", a + "q",
           "abcdefghijklmnopabcdefghijklmnoz", "chrome-extension://" + a + "/x\"y"}) {
    std::vector<std::string> args = {"--install-native-host"};
    if (!bad.empty()) args.push_back(bad);
    EXPECT_EQ(run(args, &out, empty.path()), 2) << bad;
  }
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));

  ASSERT_EQ(run({"--uninstall-native-host"}, &out, config.path()), 0);
  for (const auto& d : dirs) {
    EXPECT_NE(out.find("removed " + manifest(d)), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(manifest(d)));
  }
  EXPECT_NE(out.find("Firefox: removed " + firefox), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(firefox));
  ASSERT_EQ(run({"--uninstall-native-host"}, &out, config.path()), 0);
  EXPECT_NE(out.find("not installed " + manifest("google-chrome")), std::string::npos) << out;
}

// The installer's way to stop the engine before it replaces the program: graceful, and only
// done when the process has ended.
TEST(CommandLine, ShutdownStopsTheEngineAndWaitsForItsEnd) {
  auto shutdown = [](int port, std::string* out) {
    EngineProcess p({{"TARN_PORT", std::to_string(port)}}, {"--shutdown"});
    EXPECT_TRUE(p.start());
    auto st = p.waitExit(30000);
    *out = p.stdoutText() + p.stderrText();
    return st.value_or(-1);
  };
  EngineProcess engine;
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.waitHealthy());
  std::string out;
  ASSERT_EQ(shutdown(engine.port(), &out), 0) << out;
  EXPECT_EQ(out, "stopped the engine 2.5.0 on port " + std::to_string(engine.port()) +
                     " (process " + std::to_string(engine.pid()) + ")\n");
  EXPECT_EQ(engine.waitExit(0), 0);  // ended already, by its own stop
  EXPECT_EQ(shutdown(engine.port(), &out), 3);
  EXPECT_EQ(out, "no engine is running\n");

  // A service of another kind is left alone; an engine that will not stop is reported.
  struct Case {
    const char* health;
    int want;
  } cases[] = {
      {R"({"ok":true,"app":"other","version":"1"})", 3},
      {R"({"ok":true,"app":"kovalo-dl-go","version":"2.4.0","pid":1})", 1},
  };
  for (const auto& c : cases) {
    testing::FakeService fake;  // answers, and keeps answering after a shutdown request
    fake.script("/health", {{200, c.health}});
    fake.script("/shutdown", {{200, R"({"ok":true})"}});
    EXPECT_EQ(shutdown(fake.port(), &out), c.want) << c.health << "\n" << out;
    EXPECT_EQ(fake.count("/shutdown"), c.want == 1 ? 1u : 0u) << c.health;
  }
}

}  // namespace
}  // namespace tarnix
