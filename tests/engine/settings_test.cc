#include "engine/settings.h"

#include <gtest/gtest.h>

#include "engine/startup_args.h"
#include "support/test_util.h"

namespace tarnix {
namespace {

using testing::ScopedEnv;

TEST(EnvInt, ReadsTrimmedBase10OrDefault) {
  struct Case {
    std::optional<std::string> raw;
    int64_t want;
  } cases[] = {
      {" 42 ", 42},
      {"\t-5\n", -5},
      {"+8", 8},
      {"42a", 7},
      {"", 7},
      {"   ", 7},
      {std::nullopt, 7},
      {"99999999999999999999", 7},
      {"0x10", 7},
      {"1 2", 7},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TARN_TEST_INT", c.raw);
    EXPECT_EQ(envInt("TARN_TEST_INT", 7), c.want) << (c.raw ? *c.raw : "<unset>");
  }
}

TEST(Settings, BoundsAndSwitches) {
  {
    ScopedEnv a("TARN_MAX_CONNS", "0"), b("TARN_READ_TIMEOUT", "1"), c("TARN_MAX_ACTIVE", "-4"),
        d("TARN_DISK_MARGIN_MB", "-10"), e("TARN_DL_CONNS", "-1");
    EXPECT_EQ(settings::maxConns(), 1);
    EXPECT_EQ(settings::readTimeoutSec(), 3);
    EXPECT_EQ(settings::maxActive(), 1);
    EXPECT_EQ(settings::diskMarginMB(), 0);
    EXPECT_EQ(settings::dlConns(), -1);  // reported as read
  }
  {
    ScopedEnv a("TARN_MAX_CONNS", std::nullopt), b("TARN_READ_TIMEOUT", "x"),
        c("TARN_MAX_ACTIVE", std::nullopt), d("TARN_DISK_MARGIN_MB", std::nullopt);
    EXPECT_EQ(settings::maxConns(), 64);
    EXPECT_EQ(settings::readTimeoutSec(), 12);
    EXPECT_EQ(settings::maxActive(), 2);
    EXPECT_EQ(settings::diskMarginMB(), 50);
  }
  for (auto [raw, on] : {std::pair{"1", true}, {"1 ", false}, {"true", false}, {" 1", false}}) {
    ScopedEnv s("TARN_INSECURE_SSL", raw);
    EXPECT_EQ(settings::insecureSSL(), on) << '"' << raw << '"';
  }
  ScopedEnv t("TARN_TOKEN", "  secret \t");
  EXPECT_EQ(settings::token(), "secret");
}

TEST(ComponentDataDir, LocalAppDataThenHome) {
  {
    ScopedEnv a("LOCALAPPDATA", "/x/appdata"), h("HOME", "/home/u");
    EXPECT_EQ(componentDataDir(), "/x/appdata/TarnixComponent");
  }
  {
    ScopedEnv a("LOCALAPPDATA", ""), h("HOME", "/home/u");
    EXPECT_EQ(componentDataDir(), "/home/u/TarnixComponent");
  }
}

TEST(StartupArgs, ArgumentsDecideModeAndUI) {
  struct Case {
    std::vector<std::string> args;
    std::string self;
    bool native, ui;
  } cases[] = {
      {{}, "/opt/tarnix-component", false, false},
      {{}, "/opt/Kovalo-Downloader.exe", false, true},
      {{"--no-ui"}, "/opt/kovalo-downloader", false, false},
      {{"--no-ui", "--open-ui"}, "/opt/x", false, true},
      {{"--OPEN-UI"}, "/opt/x", false, false},
      {{"--open-ui", "chrome-extension://abcdef/"}, "/opt/x", true, true},
      {{"moz-extension://id"}, "/opt/x", true, false},
      {{"--native-host", "--open-ui"}, "/opt/x", true, false},
      {{"native-host"}, "/opt/x", false, false},
      // Firefox names the manifest it found (and the add-on, and on Windows a window).
      {{"/home/u/.mozilla/native-messaging-hosts/com.kovalo.downloader.json", "a@kovalo.com"},
       "/opt/x",
       true,
       false},
      {{"C:\\Tarnix\\COM.KOVALO.DOWNLOADER.firefox.json", "a@kovalo.com", "0"},
       "/opt/x",
       true,
       false},
      {{"com.kovalo.downloader.json"}, "/opt/x", false, false},
      {{"/tmp/com.kovalo.downloader.json.bak"}, "/opt/x", false, false},
      {{"/tmp/com.kovalo.downloaders.json"}, "/opt/x", false, false},
  };
  for (const auto& c : cases) {
    StartupArgs a = parseArgs(c.args);
    EXPECT_EQ(a.nativeHost, c.native) << ::testing::PrintToString(c.args);
    if (!a.nativeHost) {
      EXPECT_EQ(uiWanted(a, c.self), c.ui) << ::testing::PrintToString(c.args);
    }
  }
}

TEST(StartupArgs, CommandsTakeTheFirstWord) {
  struct Case {
    std::vector<std::string> args;
    startupCommand want;
  } cases[] = {
      {{"--shutdown"}, startupCommand::shutdown},
      {{"--no-ui", "--shutdown", "--help"}, startupCommand::shutdown},
      {{"--uninstall-native-host", "--shutdown"}, startupCommand::uninstallHost},
      {{"--install-native-host", "--shutdown"}, startupCommand::installHost},
      {{"--SHUTDOWN"}, startupCommand::engine},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseArgs(c.args).command, c.want) << ::testing::PrintToString(c.args);
}

TEST(StartupArgs, PortSetting) {
  struct Case {
    std::optional<std::string> raw;
    std::vector<int> want;
    bool isExplicit;
  } cases[] = {
      {std::nullopt, {18766, 18767, 18768}, false},
      {"80", {18766, 18767, 18768}, false},
      {"20000", {20000}, true},
      {" 65535 ", {65535}, true},
      {"65536", {18766, 18767, 18768}, false},
      {"abc", {18766}, true},  // present but not a number: the default port alone
      {"  ", {18766, 18767, 18768}, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TARN_PORT", c.raw);
    PortSetting p = readPortSetting();
    EXPECT_EQ(p.isExplicit, c.isExplicit) << (c.raw ? *c.raw : "<unset>");
    EXPECT_EQ(candidatePorts(p), c.want) << (c.raw ? *c.raw : "<unset>");
  }
}

}  // namespace
}  // namespace tarnix
