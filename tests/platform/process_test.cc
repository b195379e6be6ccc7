#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/log.h"
#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "support/test_util.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(SelfExePath, IsThisRunningProgram) {
  std::string self = selfExePath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.front(), '/');
  EXPECT_EQ(std::filesystem::path(self).filename(), "platform_tests");
  EXPECT_TRUE(std::filesystem::equivalent(self, "/proc/self/exe"));
}

TEST(DetachedChildEnv, DropsEveryPortEntryAndAppendsOne) {
  const char* env[] = {"TARN_PORT=1",  "PATH=/bin",    "tarn_port=2",
                       "Tarn_Port=3",  "TARN_PORTX=4", "TARN_PORT_A=5",
                       "XTARN_PORT=6", "TARN_PORT=",   nullptr};
  std::vector<std::string> want = {"PATH=/bin", "TARN_PORTX=4", "TARN_PORT_A=5", "XTARN_PORT=6",
                                   "TARN_PORT=18767"};
  EXPECT_EQ(platform_detail::detachedChildEnv(env, 18767), want);
  const char* none[] = {nullptr};
  EXPECT_EQ(platform_detail::detachedChildEnv(none, 5), std::vector<std::string>{"TARN_PORT=5"});
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session, ...
std::vector<std::string> statFields(const std::string& stat) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> out;
  for (const auto& f : splitOn(trimView(stat.substr(close + 1)), ' '))
    if (!f.empty()) out.push_back(f);
  return out;
}

TEST(SpawnDetached, ChildHasOnePortOwnSessionAndNothingInherited) {
  TempDir tmp;
  // Recorded from inside the child, which learns the folder from its environment.
  std::string script = tmp.file("child.sh");
  testing::writeFile(script,
                     "#!/bin/sh\n"
                     "out=\"$TARNIX_CHILD_OUT\"\n"
                     "/usr/bin/env > \"$out/env\"\n"
                     "std=$(/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                     "printf '%s\\n' \"$std\" > \"$out/std\"\n"
                     "for f in /proc/$$/fd/*; do printf '%s\\n' \"${f##*/}\"; done > \"$out/fds\"\n"
                     "read -r st < /proc/$$/stat\n"
                     "printf '%s\\n' \"$st\" > \"$out/stat.tmp\"\n"
                     "/bin/mv \"$out/stat.tmp\" \"$out/stat\"\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  // An inheritable descriptor that must not reach the child.
  int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  int leaked = ::fcntl(null, F_DUPFD, 200);
  ::close(null);
  ASSERT_GE(leaked, 200);

  ScopedEnv out("TARNIX_CHILD_OUT", tmp.path());
  ScopedEnv upper("TARN_PORT", "1111");
  ScopedEnv lower("tarn_port", "2222");
  int port = testing::freePort();
  int64_t pid = platform_detail::spawnDetached(script, port);
  ::close(leaked);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(tmp.file("stat")); }));

  std::vector<std::string> ports;
  bool sawOut = false;
  for (const auto& line : splitOn(testing::readFile(tmp.file("env")), '\n')) {
    if (toUpperASCII(line).starts_with("TARN_PORT=")) ports.push_back(line);
    sawOut |= line == "TARNIX_CHILD_OUT=" + tmp.path();
  }
  EXPECT_EQ(ports, std::vector<std::string>{strf("TARN_PORT=%d", port)});
  EXPECT_TRUE(sawOut) << "the rest of the environment is passed on";

  std::vector<std::string> stat = statFields(testing::readFile(tmp.file("stat")));
  ASSERT_GE(stat.size(), 4u);
  EXPECT_EQ(stat[3], std::to_string(pid)) << "session leader of its own session";
  EXPECT_NE(stat[3], std::to_string(::getsid(0)));

  EXPECT_EQ(testing::readFile(tmp.file("std")), "/dev/null\n/dev/null\n/dev/null\n");
  for (const auto& fd : splitOn(testing::readFile(tmp.file("fds")), '\n'))
    EXPECT_NE(fd, std::to_string(leaked));
}

TEST(SpawnDetached, FailureLogsAndAnswersZero) {
  TempDir tmp;
  ScopedEnv data("LOCALAPPDATA", tmp.path());
  initLog();
  ASSERT_FALSE(logPath().empty());
  EXPECT_EQ(platform_detail::spawnDetached(tmp.file("missing program"), 18766), 0);
  std::string log = testing::readFile(logPath());
  EXPECT_NE(log.find("[nm] 启动独立组件失败: " + tmp.file("missing program") +
                     ": No such file or directory\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace tarnix
