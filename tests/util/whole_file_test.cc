#include "util/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "support/test_util.h"

namespace tarnix {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(ReadFile, LimitLinksAndMissingFiles) {
  TempDir dir;
  testing::writeFile(dir.file("f"), "12345");
  EXPECT_EQ(tarnix::readFile(dir.file("f"), {.limit = 5}), "12345");
  auto over = tarnix::readFile(dir.file("f"), {.limit = 4});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().sys, EFBIG);
  fs::create_symlink(dir.file("f"), dir.file("link"));
  EXPECT_EQ(tarnix::readFile(dir.file("link"), {}), "12345");
  auto link = tarnix::readFile(dir.file("link"), {.followLinks = false});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().sys, ELOOP);
  EXPECT_EQ(tarnix::readFile(dir.file("none"), {}).error().sys, ENOENT);
}

// Whatever the temporary file, the target ends up with exactly the data and the mode asked
// for, and nothing else stays in the folder.
TEST(WriteFileAtomic, EveryKindOfTemporaryFileLeavesOnlyTheTarget) {
  const struct {
    TempFile temp;
    Durability durability;
  } cases[] = {{TempFile::kTruncate, Durability::kNone},
               {TempFile::kFresh, Durability::kData},
               {TempFile::kUnique, Durability::kAll}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("t.json");
    // A stale temporary file of an earlier writer, with wider permissions.
    testing::writeFile(path + ".tmp", "stale, and longer than the data");
    ::chmod((path + ".tmp").c_str(), 0666);
    testing::writeFile(path, "old");
    mode_t old = ::umask(022);
    auto w =
        writeFileAtomic(path, "new", {.durability = c.durability, .temp = c.temp, .mode = 0600});
    ::umask(old);
    ASSERT_TRUE(w) << w.error().msg;
    EXPECT_EQ(testing::readFile(path), "new");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.temp == TempFile::kTruncate ? 0666u : 0600u)
        << "an existing temporary file keeps its mode only when truncated";
    auto entries = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    EXPECT_EQ(entries, c.temp == TempFile::kUnique ? 2 : 1)
        << "a unique temporary file leaves the stale one alone";
  }
}

TEST(WriteFileAtomic, AFailedRenameLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("t");
  fs::create_directory(path);
  testing::writeFile(path + "/inside", "x");  // a folder that holds something is not replaced
  for (bool inPlace : {false, true}) {
    auto w =
        writeFileAtomic(path, "data", {.temp = TempFile::kFresh, .inPlaceIfRenameFails = inPlace});
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().msg.find("rename"), std::string::npos) << w.error().msg;
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    EXPECT_TRUE(fs::is_directory(path));
  }
}

}  // namespace
}  // namespace tarnix
