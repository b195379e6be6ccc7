/*
 * Tests the parts that a poll of the disk is built from: telling which file names belong to a
 * watched download, spotting marker files beside a file, recognising a browser's unnamed temporary
 * file, and adding up the data IDM has gathered in its own folders. The name checks need no files,
 * while the others work on a temporary folder with sparse files and set modification times.
 */
#include "extwatch/disk_poll.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_util.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

constexpr int64_t kMB = 1 << 20;

TEST(MatchTargetFile, NamesThatBelongToTheWatchOfReportPdf) {
  struct Case {
    const char* name;
    bool belongs, inProgress;
  } cases[] = {
      {"report.pdf", true, false},
      {"REPORT.PDF", true, false},
      {"report (1).pdf", true, false},
      {"report_1.pdf", true, false},
      {"report_old.pdf", true, false},
      {"report.pdf.crdownload", true, true},
      {"Report (2).PDF.CRDOWNLOAD", true, true},
      {"report.pdf.part", true, true},
      {"report.pdf.download.tmp", true, true},  // stacked suffixes
      {"report.pdf.fdmdownload", true, true},
      {"report.pdf.ndm", true, true},
      {"reports.pdf", false, false},
      {"report(1).pdf", false, false},
      {"report.pdf.bak", false, false},
      {"report.txt", false, false},
      {"reports.pdf.crdownload", false, false},
      {".crdownload", false, false},
  };
  for (const auto& c : cases) {
    // Target name, stem and extension are passed in lower case; only the name found on disk may
    // have mixed case. Stacked suffixes come off one by one: "report.pdf.download.tmp" loses .tmp,
    // then .download, and leaves the target. ".crdownload" leaves nothing and so matches nothing.
    auto m = matchTargetFile(c.name, "report.pdf", "report", ".pdf");
    EXPECT_EQ(m.belongs, c.belongs) << c.name;
    EXPECT_EQ(m.inProgress, c.inProgress) << c.name;
  }
  // Without an extension only the exact name (and its temporary forms) belongs.
  EXPECT_TRUE(matchTargetFile("README", "readme", "readme", "").belongs);
  EXPECT_TRUE(matchTargetFile("readme.part", "readme", "readme", "").inProgress);
  EXPECT_FALSE(matchTargetFile("readme_1", "readme", "readme", "").belongs);
}

TEST(SiblingMarker, AnyMarkerSuffixBesideTheFile) {
  TempDir tmp;
  std::string f = tmp.file("image.iso");
  testing::writeFile(f, "x");
  EXPECT_FALSE(hasSiblingTempMarker(f));
  for (const char* suffix : {".aria2", ".ndm", ".part", ".crdownload", ".tmp"}) {
    testing::writeFile(f + suffix, "");
    EXPECT_TRUE(hasSiblingTempMarker(f)) << suffix;
    // Removed before the next round, so that each suffix has to be recognised alone.
    fs::remove(f + suffix);
  }
  testing::writeFile(f + ".download", "");  // a temporary suffix, not a marker
  EXPECT_FALSE(hasSiblingTempMarker(f));
}

TEST(UnconfirmedFile, ByNameOnly) {
  EXPECT_TRUE(isUnconfirmedBrowserFile("Unconfirmed 123456.crdownload"));
  EXPECT_TRUE(isUnconfirmedBrowserFile("UNCONFIRMED x.CRDOWNLOAD"));
  // The blank after the word is part of the pattern, and so is the .crdownload ending.
  EXPECT_FALSE(isUnconfirmedBrowserFile("Unconfirmed123.crdownload"));
  EXPECT_FALSE(isUnconfirmedBrowserFile("Unconfirmed 1.part"));
}

// Sets the length without writing data, which keeps the 90 MB files cheap. A failed ASSERT leaves
// only this helper; the calling test goes on.
void sizedFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

void setMtime(const std::string& path, int64_t unixMs) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = unixMs / 1000;
  // The remainder goes to nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns. unixMs must not be
  // negative, since the remainder would be negative too and utimensat refuses that.
  ts[0].tv_nsec = ts[1].tv_nsec = (unixMs % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(IDMTempBytes, LargestRecentFolderWhoseNameHoldsTheStem) {
  TempDir tmp;
  std::string idm = tmp.path() + "/IDM/DwnlData";
  fs::create_directories(idm + "/user/setup_123");
  fs::create_directories(idm + "/user/MySetup_9/sub");
  fs::create_directories(idm + "/other/old-setup");
  fs::create_directories(idm + "/other/unrelated");
  testing::writeFile(idm + "/loose-file", "x");
  sizedFile(idm + "/user/setup_123/part1", 20 * kMB);
  sizedFile(idm + "/user/setup_123/part2", 10 * kMB);
  sizedFile(idm + "/user/MySetup_9/a", 12 * kMB);
  sizedFile(idm + "/user/MySetup_9/sub/nested", 40 * kMB);  // folders inside do not count
  sizedFile(idm + "/other/old-setup/big", 90 * kMB);
  sizedFile(idm + "/other/unrelated/big", 90 * kMB);
  int64_t start = nowMs();
  // Folder times are set last because creating files in a folder renews its modification time. At
  // 31 s before the start a folder is too old, at 29 s it still counts.
  setMtime(idm + "/other/old-setup", start - 31'000);
  setMtime(idm + "/user/MySetup_9", start - 29'000);

  // Folders are compared, not added up: setup_123 holds 20 + 10 = 30 MB and beats the 12 MB of
  // MySetup_9. The 90 MB folders drop out, one by age and one by name.
  EXPECT_EQ(scanIDMTempBytes("setup", start, idm), 30 * kMB);
  EXPECT_EQ(scanIDMTempBytes("mysetup", start, idm), 12 * kMB);
  EXPECT_EQ(scanIDMTempBytes("se", start, idm), 0);  // too short a stem to look
  EXPECT_EQ(scanIDMTempBytes("setup", start, ""), 0);
  EXPECT_EQ(scanIDMTempBytes("setup", start, tmp.path() + "/none"), 0);
}

TEST(IDMTempBytes, DataFolderFromAppData) {
  {
    ScopedEnv unset("APPDATA", std::nullopt);
    EXPECT_EQ(idmDataDir(), "");
  }
  {
    // An empty value counts as unset; joined as it stands it would give a path at the file
    // system's root.
    ScopedEnv empty("APPDATA", "");
    EXPECT_EQ(idmDataDir(), "");
  }
  ScopedEnv set("APPDATA", "/users/ann/AppData/Roaming");
  EXPECT_EQ(idmDataDir(), "/users/ann/AppData/Roaming/IDM/DwnlData");
}

}  // namespace
}  // namespace tarnix
