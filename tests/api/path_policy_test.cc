#include "api/path_policy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_util.h"

namespace tarnix {
namespace {

using testing::ScopedEnv;

TEST(PathPolicy, UrlAllowed) {
  struct Case {
    const char* link;
    bool off, on;  // TARN_ALLOW_LOCAL_TEST off / on
  } cases[] = {
      {"HTTPS://dl.kovalo.com:8443/f.bin", true, true},
      {"http://kovalo.cn/a", true, true},
      {"ftp://dl.kovalo.com/f.bin", false, false},
      {"https://evilkovalo.com/f", false, false},
      {"https://kovalo.com.evil.net/f", false, false},
      {"https://files.kovalo.com/x", true, true},
      {"https://bucket.r2.cloudflarestorage.com/x", true, true},
      {"https://user@dl.kovalo.com/x", true, true},
      {"http://127.0.0.1:8080/f", false, true},
      {"http://LOCALHOST/f", false, true},
      {"http://[::1]:9/f", false, true},
      {"http://127.0.0.2/f", false, false},
      {"not a link", false, false},
      {"https:///nohost", false, false},
  };
  for (const auto& c : cases) {
    {
      ScopedEnv env("TARN_ALLOW_LOCAL_TEST", std::nullopt);
      EXPECT_EQ(urlAllowed(c.link), c.off) << c.link;
    }
    ScopedEnv env("TARN_ALLOW_LOCAL_TEST", "1");
    EXPECT_EQ(urlAllowed(c.link), c.on) << c.link;
  }
}

TEST(PathPolicy, CleanSubdir) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: bad_subdir
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"C:\\Users\\x", "Users/x"},
      {"  a // b /./ c  ", "a/b/c"},
      {"a/../b", nullptr},
      {"..", nullptr},
      {"a/b/c/d/../e", "a/b/c/d"},
      {"x?y", "x_y"},
      {"na<m>e:|\"*", "na_m_e____"},
      {"name. . .", "name"},
      {"...", ""},
      {"/abs/path", "abs/path"},
      {"tab\there", "tab_here"},
      {"..a/b..", "..a/b"},
  };
  for (const auto& c : cases) {
    auto r = cleanSubdir(c.in);
    if (!c.want) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().msg, "bad_subdir");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  std::string seventy(70, 'a');
  EXPECT_EQ(*cleanSubdir(seventy), std::string(60, 'a'));
  // Code points, not bytes: 61 Chinese characters lose only the last one.
  std::string han;
  for (int i = 0; i < 61; ++i) han += "文";
  EXPECT_EQ(cleanSubdir(han)->size(), 60u * 3);
  EXPECT_EQ(*cleanSubdir(std::string(59, 'b') + " .x"), std::string(59, 'b'));
}

TEST(PathPolicy, CleanFileName) {
  EXPECT_EQ(cleanFileName(" ..\\..\\evil.txt ", "https://dl.kovalo.com/a.bin"), "evil.txt");
  EXPECT_EQ(cleanFileName("", "https://dl.kovalo.com/dir/film.mkv?x=1"), "film.mkv");
  EXPECT_EQ(cleanFileName("  ", "https://dl.kovalo.com/"), "download.bin");
}

TEST(PathPolicy, WithinRoot) {
  struct Case {
    const char* root;
    const char* path;
    bool in;
  } cases[] = {
      {"/data/Downloads", "/data/Downloads", true},
      {"/data/Downloads/", "/data/Downloads/a/b.bin", true},
      {"/data/Downloads", "/data/Downloads2/b.bin", false},
      {"/data/Downloads", "/data/Downloads/../etc/passwd", false},
      {"/data/Downloads", "/data//Downloads/./x", true},
      // Linux paths differ by case: a case-variant folder is another folder.
      {"/data/Downloads", "/data/downloads/x", false},
      {"/", "/anything", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withinRoot(c.root, c.path), c.in) << c.root << " " << c.path;
}

TEST(PathPolicy, DestFor) {
  testing::TempDir dir;
  std::string root = dir.path() + "/root";
  std::filesystem::create_directories(root + "/sub");
  std::filesystem::create_directories(dir.path() + "/outside");
  std::filesystem::create_directory_symlink(dir.path() + "/outside", root + "/escape");
  ScopedEnv env("TARN_DOWNLOAD_ROOT", root);
  std::string canon = std::filesystem::canonical(root).string();

  EXPECT_EQ(downloadRoot(), canon);
  EXPECT_EQ(destFor("", "", "f.bin"), canon + "/f.bin");
  EXPECT_EQ(destFor(root + "/", "sub/deeper", "f.bin"), canon + "/sub/deeper/f.bin");
  EXPECT_EQ(destFor("", "", ""), "");                 // the root itself
  EXPECT_EQ(destFor("", "escape", "f.bin"), "");      // a link out of the root
  EXPECT_EQ(destFor("", "escape/new", "f.bin"), "");  // also below a link out
  EXPECT_EQ(destFor("", "", "../f.bin"), "");
}

TEST(PathPolicy, DownloadRootDefaultsToHomeDownloads) {
  ScopedEnv root("TARN_DOWNLOAD_ROOT", "  "), home("HOME", "/nonexistent-home");
  EXPECT_EQ(downloadRoot(), "/nonexistent-home/Downloads");
}

}  // namespace
}  // namespace tarnix
