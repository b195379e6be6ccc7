#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/test_util.h"

namespace tarnix {
namespace {

TEST(FreeDiskBytes, EmptyPathIsFailureNotZero) { EXPECT_EQ(freeDiskBytes(""), std::nullopt); }

// What the calling user may write, not what is free for root.
std::optional<uint64_t> userFreeBytes(const std::string& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

TEST(FreeDiskBytes, MissingPathsUseNearestExistingFolder) {
  testing::TempDir tmp;
  testing::writeFile(tmp.file("plain"), "x");
  struct Case {
    std::string path;
    std::string existing;  // the folder whose volume answers
  } cases[] = {
      {tmp.path(), tmp.path()},
      {tmp.file("not/yet/there"), tmp.path()},
      {tmp.file("not/yet/there/"), tmp.path()},
      {tmp.file("plain/below/a/file"), tmp.path()},
      {"no-such-folder-here/sub", "."},
  };
  constexpr uint64_t kSlack = 512ull << 20;  // other writers on the machine
  for (const auto& c : cases) {
    std::optional<uint64_t> want = userFreeBytes(c.existing);
    std::optional<uint64_t> got = freeDiskBytes(c.path);
    ASSERT_TRUE(want.has_value()) << c.existing;
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_GT(*got, 0u) << c.path;
    EXPECT_LT(*got > *want ? *got - *want : *want - *got, kSlack) << c.path;
  }
}

}  // namespace
}  // namespace tarnix
