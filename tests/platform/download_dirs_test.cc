#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "support/test_util.h"

namespace tarnix {
namespace {

using platform_detail::expandPercentVars;
using platform_detail::userDirsDownloadDir;
using testing::ScopedEnv;
using testing::TempDir;

TEST(PercentVars, ExpandsSetVariablesAndKeepsTheRest) {
  std::map<std::string, std::string> env = {
      {"USERPROFILE", "C:\\Users\\ann"}, {"EMPTY", ""}, {"A", "1"}};
  auto get = [&](const std::string& k) { return env.contains(k) ? env[k] : std::string(); };
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"%USERPROFILE%\\Downloads", "C:\\Users\\ann\\Downloads"},
      {"no references", "no references"},
      {"%UNSET%\\x", "%UNSET%\\x"},
      {"%EMPTY%\\x", "%EMPTY%\\x"},
      {"%A%%A%", "11"},
      {"%UNSET%A%", "%UNSET%A%"},  // scanning resumes after the kept reference
      {"100%", "100%"},
      {"50% of %A%", "50% of %A%"},  // the first "%" pairs with the one before A
      {"%%", "%%"},
      {"x%A%y", "x1y"},
      {"  %A%  ", "  1  "},  // trimming is the caller's business
  };
  for (const auto& c : cases) EXPECT_EQ(expandPercentVars(c.in, get), c.want) << c.in;
}

TEST(UserDirs, ReadsTheDownloadFolder) {
  const std::string home = "/home/ann";
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ann/Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"",
       "/home/ann/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl/\"", "/data/dl"},
      {"  XDG_DOWNLOAD_DIR = \"$HOME/a\\\"b\"", "/home/ann/a\"b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"", "/home/ann/two"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", ""},  // switched off
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", ""},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/y\"", ""},
      {"XDG_DOWNLOAD_DIR=\"relative/dir\"", ""},
      {"XDG_DOWNLOAD_DIR=$HOME/Downloads", ""},  // unquoted
      {"XDG_DOWNLOAD_DIR=\"$HOME/open", ""},     // no closing quote
      {"#XDG_DOWNLOAD_DIR=\"/x\"", ""},
      {"XDG_DOWNLOAD_DIRS=\"/x\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(userDirsDownloadDir(c.text, home), c.want) << c.text;
  EXPECT_EQ(userDirsDownloadDir("XDG_DOWNLOAD_DIR=\"$HOME/x\"", ""), "");
  EXPECT_EQ(userDirsDownloadDir("XDG_DOWNLOAD_DIR=\"/abs\"", ""), "/abs");
}

TEST(DownloadDirs, BrowserFoldersAndUserDirsBelowTheConfigFolder) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path());
  {
    ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(browserUserDataDirs(),
              (std::vector<std::string>{tmp.path() + "/.config/google-chrome",
                                        tmp.path() + "/.config/microsoft-edge",
                                        tmp.path() + "/.config/BraveSoftware/Brave-Browser",
                                        tmp.path() + "/.config/chromium"}));
    EXPECT_TRUE(platformExtraDownloadDirs().empty());  // no user-dirs.dirs
  }
  ScopedEnv cfg("XDG_CONFIG_HOME", tmp.path() + "/cfg/");
  EXPECT_EQ(browserUserDataDirs().front(), tmp.path() + "/cfg/google-chrome");
  std::filesystem::create_directories(tmp.path() + "/cfg");
  testing::writeFile(tmp.path() + "/cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(platformExtraDownloadDirs(), std::vector<std::string>{tmp.path() + "/Fetched"});

  ScopedEnv noHome("HOME", std::nullopt);
  ScopedEnv relative("XDG_CONFIG_HOME", "cfg");
  EXPECT_TRUE(browserUserDataDirs().empty());
  EXPECT_TRUE(platformExtraDownloadDirs().empty());
}

}  // namespace
}  // namespace tarnix
