/*
 * Tests how the folders a watch may look in are found, from the browsers' Preferences files up to
 * the final scan list. Parsed preferences give the folders of one profile, the profiles of a
 * user-data folder are joined, and discovery adds the platform's extra folders. The allowed roots
 * are then the download root, the home folders and those finds, without repeats, and the scan list
 * adds known subfolders that exist.
 */
#include "extwatch/download_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "extwatch/test_rules.h"
#include "support/test_util.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;
using Dirs = std::vector<std::string>;

TEST(BrowserPreferences, ReadsDownloadThenSaveAsDirectory) {
  struct Case {
    const char* text;
    std::optional<Dirs> want;
  } cases[] = {
      {R"({"download":{"default_directory":" /d "},"savefile":{"default_directory":"/s"}})",
       Dirs{"/d", "/s"}},
      {R"({"savefile":{"default_directory":"/s"},"download":{"default_directory":"/d"}})",
       Dirs{"/d", "/s"}},
      {R"({"download":{"default_directory":"  "},"other":1})", Dirs{}},
      {R"({"download":{"prompt_for_download":true}})", Dirs{}},
      {R"({"download":null,"savefile":{"default_directory":null}})", Dirs{}},
      {"null", Dirs{}},
      {R"({"download":{"default_directory":5}})", std::nullopt},
      {R"({"download":"x","savefile":{"default_directory":"/s"}})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"download":)", std::nullopt},
      {"", std::nullopt},
  };
  // An empty list means readable preferences that name no folder, and null counts as absent.
  // nullopt means the text is malformed or holds a wrong type, and then even a valid folder beside
  // it is lost, as with "/s" next to "download":"x".
  for (const auto& c : cases) EXPECT_EQ(parseBrowserPreferences(c.text), c.want) << c.text;
}

// The paths go into the JSON unescaped, so they must not hold quotes or backslashes.
std::string prefs(const std::string& download, const std::string& saveAs = "") {
  std::string t = R"({"download":{"default_directory":")" + download + R"("})";
  if (!saveAs.empty()) t += R"(,"savefile":{"default_directory":")" + saveAs + R"("})";
  return t + "}";
}

void writeProfile(const std::string& userData, const std::string& profile,
                  const std::string& text) {
  fs::create_directories(userData + "/" + profile);
  writeFile(userData + "/" + profile + "/Preferences", text);
}

TEST(BrowserProfiles, DefaultThenProfileFoldersByName) {
  TempDir tmp;
  std::string ud = tmp.path();
  // Names are sorted as text, which puts "Profile 10" before "Profile 2". The guest and system
  // profiles and the lower-case "profile 3" must not show up in the result.
  for (const char* p : {"Default", "Profile 1", "Profile 10", "Profile 2", "Guest Profile",
                        "System Profile", "profile 3"})
    writeProfile(ud, p, prefs(std::string("/dl/") + p));
  writeProfile(ud, "Profile 4", prefs("/dl/four", "/save/four"));
  // Leading blanks are valid JSON, so it is the size of over 9 MiB that keeps this profile out,
  // not its content.
  writeProfile(ud, "Profile 5", std::string(9 << 20, ' ') + prefs("/dl/big"));
  writeProfile(ud, "Profile 6", "not json");
  writeProfile(ud, "Profile 7", "");
  writeFile(ud + "/Profile 8", "a file, not a profile");
  EXPECT_EQ(browserProfileDownloadDirs(ud), (Dirs{"/dl/Default", "/dl/Profile 1", "/dl/Profile 10",
                                                  "/dl/Profile 2", "/dl/four", "/save/four"}));
  // A rewritten file is read anew, also when its size stays the same.
  writeProfile(ud, "Default", prefs("/dl/DEFAULT"));
  ::utimensat(AT_FDCWD, (ud + "/Default/Preferences").c_str(), nullptr, 0);
  // Default comes first in the list, so front() is the folder from the rewritten file.
  EXPECT_EQ(browserProfileDownloadDirs(ud).front(), "/dl/DEFAULT");
  // A user-data folder that cannot be listed still has its Default profile read.
  EXPECT_TRUE(browserProfileDownloadDirs(tmp.path() + "/missing").empty());
}

class FolderRoots : public ::testing::Test {
 protected:
  // home is read through the fixture at each call, so a test can change it after this returns; the
  // two lists are copied. The result must not outlive the fixture.
  FolderSources sources(Dirs userData, Dirs extra) {
    return {[this] { return home; }, [userData] { return userData; }, [extra] { return extra; }};
  }
  TempDir tmp;
  // The members depend on each other in this order: tmp makes the folder, canonical needs it to
  // exist, and root, home and rules build on base. Without canonical, a temporary folder reached
  // through a link would not compare equal to the resolved roots.
  std::string base = fs::canonical(tmp.path()).string();
  std::string root = base + "/root", home = base + "/home";
  PathRules rules = testing::testRules(root);
};

TEST_F(FolderRoots, RootsInOrderWithoutRepeats) {
  fs::create_directories(home + "/Downloads");
  fs::create_directories(base + "/chrome-dl");
  fs::create_directories(base + "/real");
  fs::create_symlink(base + "/real", base + "/link");
  std::string chrome = base + "/ud/chrome", edge = base + "/ud/edge";
  writeProfile(chrome, "Default", prefs(base + "/chrome-dl/", base + "/link"));
  writeProfile(edge, "Default", prefs(base + "/real", home + "/./Downloads"));
  auto src = sources({chrome, base + "/ud/missing", edge},
                     {home + "/Downloads", "", base + "/idm", base + "/chrome-dl/../chrome-dl"});
  // Discovery passes on the raw spellings, with repeats and the empty entry, browsers before extra
  // folders. Of these eight the roots below gain three: chrome-dl, real (first met as link) and
  // idm. The others are empty or resolve to a folder already listed.
  EXPECT_EQ(discoverBrowserDownloadDirs(src),
            (Dirs{base + "/chrome-dl/", base + "/link", base + "/real", home + "/./Downloads",
                  home + "/Downloads", "", base + "/idm", base + "/chrome-dl/../chrome-dl"}));
  // Links resolved, the first form met kept; folders that do not exist stay.
  EXPECT_EQ(extWatchAllowedRoots(rules, src),
            (Dirs{root, home + "/Downloads", home + "/Desktop", base + "/chrome-dl", base + "/real",
                  base + "/idm"}));
}

TEST_F(FolderRoots, NothingFoundLeavesTheRootAndTheHomeFolders) {
  EXPECT_EQ(extWatchAllowedRoots(rules, sources({}, {})),
            (Dirs{root, home + "/Downloads", home + "/Desktop"}));
  // With no home known, no Downloads or Desktop may be derived from the empty path.
  home.clear();
  EXPECT_EQ(extWatchAllowedRoots(rules, sources({}, {})), Dirs{root});
}

TEST_F(FolderRoots, PlatformFoldersCountWithoutBrowsers) {
  auto src = sources({}, {base + "/xdg-dl"});
  EXPECT_EQ(extWatchAllowedRoots(rules, src).back(), base + "/xdg-dl");
}

TEST_F(FolderRoots, ScanFoldersAreTheExistingOnesUnderEachRoot) {
  fs::create_directories(root + "/Video");
  fs::create_directories(root + "/General");
  fs::create_directories(home + "/Downloads/Programs");
  writeFile(home + "/Downloads/Documents", "a file, not a folder");
  fs::create_directories(base + "/other");
  // The link leads to a folder that is also listed under root, yet it stays in the result under
  // its own path.
  fs::create_symlink(root + "/Video", base + "/other/Music");
  // Each root is followed by its own subfolders. The missing root adds nothing, the plain file
  // Documents is passed over, and root with a trailing slash is a repeat of the first entry.
  Dirs roots = {root, base + "/missing", home + "/Downloads", root + "/", base + "/other"};
  EXPECT_EQ(extWatchScanDirs(roots, rules),
            (Dirs{root, root + "/Video", root + "/General", home + "/Downloads",
                  home + "/Downloads/Programs", base + "/other", base + "/other/Music"}));
}

}  // namespace
}  // namespace tarnix
