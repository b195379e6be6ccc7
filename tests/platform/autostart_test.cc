#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "support/test_util.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// XDG_CONFIG_HOME points at a folder that does not exist yet.
class AutostartTest : public ::testing::Test {
 protected:
  std::string entryPath() const {
    return autostartDir() + "/KovaloAutoDownloaderComponent.desktop";
  }
  std::string autostartDir() const { return cfg_ + "/autostart"; }

  std::vector<std::string> folderNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(autostartDir()))
      names.push_back(e.path().filename().string());
    return names;
  }

  TempDir tmp_;
  std::string cfg_ = tmp_.path() + "/cfg";
  ScopedEnv xdg_{"XDG_CONFIG_HOME", cfg_};
};

std::string execLine(const std::string& entryText) {
  for (const auto& line : splitOn(entryText, '\n'))
    if (line.starts_with("Exec=")) return line;
  return {};
}

TEST_F(AutostartTest, OnCreatesFoldersAndEntryOffRemovesIt) {
  AutostartRecord got = getAutostart();
  EXPECT_FALSE(got.enabled);
  EXPECT_TRUE(got.supported);
  EXPECT_EQ(got.platform, "linux");
  EXPECT_EQ(got.target, entryPath());

  for (int round = 0; round < 2; ++round) {  // the second round replaces an existing entry
    AutostartRecord on = setAutostart(true);
    EXPECT_TRUE(on.ok) << on.error;
    EXPECT_TRUE(on.enabled);
    EXPECT_EQ(on.error, "");
    EXPECT_EQ(on.target, entryPath());
    EXPECT_EQ(execLine(testing::readFile(entryPath())), "Exec=\"" + selfExePath() + "\"");
    EXPECT_TRUE(getAutostart().enabled);
    EXPECT_EQ(folderNames(), std::vector<std::string>{"KovaloAutoDownloaderComponent.desktop"});
  }

  for (int round = 0; round < 2; ++round) {  // the second round finds nothing to remove
    AutostartRecord off = setAutostart(false);
    EXPECT_TRUE(off.ok) << off.error;
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.error, "");
    EXPECT_FALSE(std::filesystem::exists(entryPath()));
    EXPECT_FALSE(getAutostart().enabled);
  }
}

TEST_F(AutostartTest, OffWithoutFolderIsOkAndCreatesNothing) {
  AutostartRecord off = setAutostart(false);
  EXPECT_TRUE(off.ok) << off.error;
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.error, "");
  EXPECT_FALSE(std::filesystem::exists(cfg_));
}

TEST_F(AutostartTest, EnabledExactlyWhenExecIsNotBlank) {
  struct Case {
    const char* text;
    bool enabled;
  } cases[] = {
      {"", false},
      {"\n \t\n", false},
      {"[Desktop Entry]\nType=Application\nExec=\n", false},
      {"[Desktop Entry]\nExec= \t \n", false},
      {"[Desktop Entry]\nName=x\n", false},
      {"[Other Group]\nExec=/bin/x\n", false},
      {"[Desktop Entry]\nExec=\"/opt/x\"\n", true},
      {"[Desktop Entry]\r\nExec = /opt/x\r\n", true},
      {"# note\nExec=/opt/x", true},
  };
  std::filesystem::create_directories(autostartDir());
  for (const auto& c : cases) {
    testing::writeFile(entryPath(), c.text);
    EXPECT_EQ(getAutostart().enabled, c.enabled) << c.text;
  }
}

TEST_F(AutostartTest, EntryHoldsQuotedPathWithNothingAfter) {
  struct Case {
    const char* exe;
    const char* execLine;
  } cases[] = {
      {"/opt/My Apps/tarnix component", R"(Exec="/opt/My Apps/tarnix component")"},
      {"/opt/a\"b", R"(Exec="/opt/a\\"b")"},
      {"/opt/$x`y`", R"(Exec="/opt/\\$x\\`y\\`")"},
      {"/opt/back\\slash", R"(Exec="/opt/back\\\\slash")"},
      {"/opt/100%", R"(Exec="/opt/100%%")"},
  };
  for (const auto& c : cases) {
    AutostartRecord on = platform_detail::setAutostartFor(true, c.exe);
    ASSERT_TRUE(on.ok) << on.error;
    std::string text = testing::readFile(entryPath());
    EXPECT_EQ(execLine(text), c.execLine) << c.exe;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    EXPECT_TRUE(getAutostart().enabled) << c.exe;
  }
}

TEST(AutostartErrors, EachStepReportsItsCodeWithErrno) {
  struct Case {
    const char* name;
    bool entryIsFolder;  // else the config folder lies below a regular file
    bool wanted;
    std::string error;
  } cases[] = {
      {"create below a file", false, true, strf("reg_create_%d", ENOTDIR)},
      {"open below a file", false, false, strf("reg_open_%d", ENOTDIR)},
      {"set over a folder", true, true, strf("reg_set_%d", EISDIR)},
      {"delete a folder", true, false, strf("reg_del_%d", EISDIR)},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string cfg;
    if (c.entryIsFolder) {
      cfg = tmp.path();
      std::filesystem::create_directories(cfg + "/autostart/KovaloAutoDownloaderComponent.desktop");
    } else {
      testing::writeFile(tmp.file("plain"), "x");
      cfg = tmp.file("plain") + "/cfg";
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", cfg);
    AutostartRecord rec = setAutostart(c.wanted);
    EXPECT_FALSE(rec.ok) << c.name;
    EXPECT_FALSE(rec.enabled) << c.name;
    EXPECT_EQ(rec.error, c.error) << c.name;
    EXPECT_EQ(rec.target, cfg + "/autostart/KovaloAutoDownloaderComponent.desktop") << c.name;
    EXPECT_FALSE(getAutostart().enabled) << c.name;
    if (c.entryIsFolder) {  // no temporary file stays behind
      auto entries = std::distance(std::filesystem::directory_iterator(cfg + "/autostart"),
                                   std::filesystem::directory_iterator());
      EXPECT_EQ(entries, 1) << c.name;
    }
  }
}

TEST(AutostartRegPath, XdgConfigHomeElseHomeConfig) {
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    std::optional<std::string> xdg;
    const char* want;
  } cases[] = {
      {std::nullopt, "/home/u/.config/autostart"},
      {"", "/home/u/.config/autostart"},
      {"relative/cfg", "/home/u/.config/autostart"},
      {"/x/cfg", "/x/cfg/autostart"},
      {"/x/cfg//", "/x/cfg/autostart"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(autostartRegPath(), c.want) << c.xdg.value_or("(unset)");
  }
}

TEST(AutostartRecordJson, MembersInReplyOrder) {
  AutostartRecord rec;
  rec.ok = true;
  rec.enabled = true;
  rec.platform = "linux";
  rec.target = "/t";
  rec.error = "reg_set_28";
  EXPECT_EQ(rec.toJson(true).dump(),
            R"({"ok":true,"supported":true,"enabled":true,"platform":"linux","target":"/t",)"
            R"("error":"reg_set_28"})");
  EXPECT_EQ(rec.toJson(false).dump(),
            R"({"supported":true,"enabled":true,"platform":"linux","target":"/t"})");
}

}  // namespace
}  // namespace tarnix
