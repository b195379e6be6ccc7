#include "engine/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support/test_util.h"

namespace tarnix {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class LogTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv appdata{"LOCALAPPDATA", dir.path()};
  void SetUp() override { initLog(); }
  void TearDown() override {
    ScopedEnv none("LOCALAPPDATA", "");
    ScopedEnv home("HOME", "");
    initLog();  // later tests log nowhere
  }
};

TEST_F(LogTest, LineFormatAndPermissions) {
  std::string path = dir.path() + "/TarnixComponent/component.log";
  ASSERT_EQ(logPath(), path);
  logMsg("[dl] 你好 world");
  std::string text = testing::readFile(path);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[dl\] 你好 world\n)")))
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LogTest, RotatesOnlyPastTwoMiB) {
  const std::string path = logPath();
  const size_t limit = 2 * 1024 * 1024;
  testing::writeFile(path, std::string(limit, 'a'));
  logMsg("next");
  EXPECT_GT(std::filesystem::file_size(path), limit);  // exactly the limit: not rotated
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));

  testing::writeFile(path + ".1", "older generation");
  testing::writeFile(path, std::string(limit + 1, 'b'));
  logMsg("fresh");
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), limit + 1);
  std::string now = testing::readFile(path);
  EXPECT_TRUE(now.ends_with(" fresh\n"));
  EXPECT_LT(now.size(), 64u);
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logMsg(std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& t : ts) t.join();
  std::string text = testing::readFile(logPath());
  size_t lines = 0, pos = 0;
  std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} ([a-h])\1{99})");
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    ASSERT_TRUE(std::regex_match(text.substr(pos, nl - pos), line)) << text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 1600u);
}

TEST(LogNoPlace, NothingWrittenWithoutAppDataOrHome) {
  TempDir cwd;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  ScopedEnv a("LOCALAPPDATA", ""), h("HOME", "");
  initLog();
  EXPECT_EQ(logPath(), "");
  logMsg("lost");
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace tarnix
