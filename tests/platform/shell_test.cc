#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "support/test_util.h"

namespace tarnix {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Stand-ins for xdg-open and gdbus, alone on PATH: each appends its arguments, one per line,
// and "--" after each call to <name>.log, then exits with $TARNIX_STANDIN_STATUS (only the
// status of gdbus is looked at).
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() { std::filesystem::create_directory(tmp_.file("bin")); }

  void addStandIn(const std::string& name) {
    std::string script = tmp_.file("bin/" + name);
    testing::writeFile(script,
                       "#!/bin/sh\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                           log(name) +
                           "'\n"
                           "printf -- '--\\n' >> '" +
                           log(name) +
                           "'\n"
                           "exit ${TARNIX_STANDIN_STATUS:-0}\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  }
  std::string log(const std::string& name) const { return tmp_.file(name + ".log"); }
  std::string logged(const std::string& name) const { return testing::readFile(log(name)); }

  TempDir tmp_;
  ScopedEnv path_{"PATH", tmp_.file("bin")};
};

constexpr const char* kPath = "/srv/My Files/it's \"q\" $x.txt";
constexpr const char* kParent = "/srv/My Files\n--\n";

std::string showItemsCall() {
  return "call\n--session\n--timeout\n5\n--dest\norg.freedesktop.FileManager1\n"
         "--object-path\n/org/freedesktop/FileManager1\n"
         "--method\norg.freedesktop.FileManager1.ShowItems\n"
         "['file:///srv/My%20Files/it%27s%20%22q%22%20%24x.txt']\n"
         "\n--\n";
}

TEST_F(ShellTest, PathReachesTheDesktopAsOneArgument) {
  struct Case {
    const char* name;
    bool reveal;
    bool haveGdbus;
    const char* gdbusStatus;
    std::string gdbusLog;
    std::string openLog;
  } cases[] = {
      {"open", false, true, "0", "", std::string(kPath) + "\n--\n"},
      {"reveal", true, true, "0", showItemsCall(), ""},
      {"reveal, file manager refuses", true, true, "1", showItemsCall(), kParent},
      {"reveal, no D-Bus tool", true, false, "0", "", kParent},
  };
  addStandIn("xdg-open");
  for (const auto& c : cases) {
    ::unlink(log("xdg-open").c_str());
    ::unlink(log("gdbus").c_str());
    ::unlink(tmp_.file("bin/gdbus").c_str());
    if (c.haveGdbus) addStandIn("gdbus");
    ScopedEnv status("TARNIX_STANDIN_STATUS", c.gdbusStatus);

    Status st = openOrRevealFile(kPath, c.reveal);
    ASSERT_TRUE(st) << c.name << ": " << st.error().msg;
    // xdg-open is not waited for.
    if (!c.openLog.empty()) {
      EXPECT_TRUE(testing::waitFor([&] { return logged("xdg-open") == c.openLog; }))
          << c.name << ": " << logged("xdg-open");
    }
    EXPECT_EQ(logged("xdg-open"), c.openLog) << c.name;
    EXPECT_EQ(logged("gdbus"), c.gdbusLog) << c.name;
  }
}

TEST_F(ShellTest, FailureToStartIsAnError) {
  for (bool reveal : {false, true}) {
    Status st = openOrRevealFile(kPath, reveal);  // nothing on PATH
    ASSERT_FALSE(st) << reveal;
    EXPECT_EQ(st.error().msg, "xdg-open: No such file or directory") << reveal;
    EXPECT_EQ(st.error().sys, ENOENT) << reveal;
  }
}

TEST_F(ShellTest, PathWithNulIsRefusedBeforeAnythingStarts) {
  addStandIn("xdg-open");
  addStandIn("gdbus");
  for (bool reveal : {false, true}) {
    Status st = openOrRevealFile(std::string("/tmp/a\0b", 8), reveal);
    EXPECT_FALSE(st) << reveal;
  }
  EXPECT_EQ(logged("xdg-open") + logged("gdbus"), "");
}

TEST(FileURI, PercentEncodesAllButUnreservedAndSlash) {
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/a b/c.txt", "file:///a%20b/c.txt"},
      {"/下载/x", "file:///%E4%B8%8B%E8%BD%BD/x"},
      {"/a%b'c,\"d[]", "file:///a%25b%27c%2C%22d%5B%5D"},
      {"/~._-/AZaz09", "file:///~._-/AZaz09"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform_detail::fileURI(c.path), c.uri) << c.path;
}

}  // namespace
}  // namespace tarnix
