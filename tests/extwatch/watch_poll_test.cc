/*
 * Tests what a poll makes of the files on disk: which file stands for the download, when it counts
 * as done, which program is named as its source, and how speed and time left are worked out. The
 * tests place files with exact sizes and times, move the driven clock, and read the snapshot a
 * poll returns. Since the state carries over from poll to poll, the order of writing, advancing
 * and polling matters. The last test skips the manager and fills in a task by hand.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "extwatch/watch_fixture.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::kMiB;

using WatchPoll = testing::WatchFixture;

TEST_F(WatchPoll, BrowserTemporaryFileGrowsThenIsRenamed) {
  auto w = mgr->Start("report.pdf", "", "");
  // The watch has no link, so the test sets the size a probe would have found.
  setTotal(w, 6 * kMiB);
  EXPECT_EQ(poll(w->id).state, "waiting");
  file(dir + "/report.pdf.crdownload", kMiB);
  auto s = poll(w->id);
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.done, kMiB);
  EXPECT_EQ(s.source, "IDM / NDM");
  EXPECT_FALSE(s.hasPath);
  EXPECT_EQ(mgr->DestPath(w->id), "");

  clock.advance(2s);
  fs::rename(dir + "/report.pdf.crdownload", dir + "/report.pdf");
  // Brings the renamed file to its full length. Its size now equals the known total, so the next
  // poll reports done at once, with no quiet time.
  file(dir + "/report.pdf", 6 * kMiB);
  s = poll(w->id);
  EXPECT_EQ(s.state, "done");
  EXPECT_EQ(s.done, 6 * kMiB);
  EXPECT_EQ(s.pct, 100);
  EXPECT_EQ(s.mbps, 0);
  EXPECT_EQ(s.elapsed, 2);
  // 6 MiB in 2 s; the average covers the whole time, while the current speed is 0 once the watch
  // is done.
  EXPECT_EQ(s.avgMbps, 3);
  EXPECT_TRUE(s.hasPath);
  EXPECT_EQ(mgr->DestPath(w->id), dir + "/report.pdf");

  // Done is final: the file may go, the watch keeps its values and is still listed.
  fs::remove(dir + "/report.pdf");
  clock.advance(10s);
  EXPECT_EQ(poll(w->id).done, 6 * kMiB);
  EXPECT_EQ(poll(w->id).state, "done");
}

TEST_F(WatchPoll, UnknownSizeIsDoneAfterTheFinalFileStaysQuiet) {
  auto w = mgr->Start("report.pdf", "", "");
  file(dir + "/report.pdf", 2000);
  EXPECT_EQ(poll(w->id).state, "running");
  clock.advance(2s);
  file(dir + "/report.pdf", 2500);  // grew: the quiet time starts again
  EXPECT_EQ(poll(w->id).state, "running");
  clock.advance(3400ms);
  EXPECT_EQ(poll(w->id).state, "running");
  // This brings the quiet time to 3.5 s, which is enough. The elapsed time runs from the start of
  // the watch: 2 + 3.4 + 0.1 = 5.5 s.
  clock.advance(100ms);
  auto s = poll(w->id);
  EXPECT_EQ(s.state, "done");
  EXPECT_EQ(s.total, 2500);
  EXPECT_EQ(s.elapsed, 5.5);
}

TEST_F(WatchPoll, FilesFromBeforeTheWatchAreIgnored) {
  auto w = mgr->Start("report.pdf", "", "");
  // 10 s before the start is too old. The file below, 5 s before it, still counts, so the cut-off
  // leaves some room for a download that began just before its watch.
  file(dir + "/report.pdf", 100, -10'000);
  EXPECT_EQ(poll(w->id).state, "waiting");
  file(dir2 + "/report (1).pdf", 200, -5'000);
  auto s = poll(w->id);
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.done, 200);
}

TEST_F(WatchPoll, AFinalFileBeatsAGrowingOne) {
  auto w = mgr->Start("report.pdf", "", "");
  setTotal(w, 100);
  // This file would win on size, time and folder order, so the result shows that being final is
  // weighed first.
  file(dir + "/report (1).pdf.crdownload", 5000, 1000);  // larger and newer, still growing
  file(dir2 + "/report.pdf", 100);
  auto s = poll(w->id);
  EXPECT_EQ(s.state, "done");
  EXPECT_EQ(s.done, 100);
  EXPECT_EQ(mgr->DestPath(w->id), dir2 + "/report.pdf");
}

// Between two files of the same kind the one modified later wins, at equal times the larger
// one, whichever folder (and so whichever listing) shows it first.
TEST_F(WatchPoll, CandidateChoiceIsTheSameInEitherListingOrder) {
  struct File {
    const char* name;
    int64_t size;
    int64_t offsetMs;
  };
  struct Case {
    const char* what;
    File a, b;
    int64_t winner;  // size of the file that must win
  } cases[] = {
      {"final: newer smaller beats older larger",
       {"x.pdf", 3000, -3000},
       {"x (1).pdf", 2000, 0},
       2000},
      {"final: same time, larger wins", {"x.pdf", 3000, -1000}, {"x_2.pdf", 2000, -1000}, 3000},
      {"temporary: newer smaller beats older larger",
       {"x.pdf.part", 900, -2000},
       {"x_1.pdf.crdownload", 100, 0},
       100},
      {"temporary: same time, larger wins",
       {"x.pdf.crdownload", 700, -500},
       {"x (2).pdf.tmp", 800, -500},
       800},
      {"unconfirmed: newer smaller beats older larger",
       {"Unconfirmed 1.crdownload", 9000, -3000},
       {"Unconfirmed 2.crdownload", 5000, 0},
       5000},
      {"unconfirmed: same time, larger wins",
       {"Unconfirmed 3.crdownload", 4000, -200},
       {"Unconfirmed 4.crdownload", 6000, -200},
       6000},
  };
  for (const Case& c : cases) {
    // The first folder is scanned first, so swapping the files between the folders swaps the order
    // in which they are met.
    for (bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (swapped ? ", listed b first" : ", listed a first"));
      // Files left from the round before would match the same watch and compete with the new ones.
      for (const auto& d : {dir, dir2})
        for (const auto& e : fs::directory_iterator(d)) fs::remove(e.path());
      file((swapped ? dir2 : dir) + "/" + c.a.name, c.a.size, c.a.offsetMs);
      file((swapped ? dir : dir2) + "/" + c.b.name, c.b.size, c.b.offsetMs);
      // The watch starts after its files were made; their offsets of at most 3 s keep them recent
      // enough to count.
      auto w = mgr->Start("x.pdf", "", "");
      EXPECT_EQ(poll(w->id).done, c.winner);
      EXPECT_TRUE(mgr->Stop(w->id));
    }
  }
}

TEST_F(WatchPoll, MarkersKeepAFileInProgressAndNameTheirProgram) {
  struct Case {
    const char* marker;
    const char* source;
  } cases[] = {{".part", "IDM / NDM"}, {".aria2", "aria2c"}, {".ndm", "NDM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    // The marker without its dot goes into the name, as in "image-part.iso", so each case has its
    // own file and those of earlier cases do not match.
    std::string name = std::string("image-") + (c.marker + 1) + ".iso";
    auto w = mgr->Start(name, "", "");
    // The total equals the file's size, so the marker alone holds the watch in progress. Once it
    // is removed, the next poll reports done without any time passing.
    setTotal(w, 4096);
    file(dir + "/" + name, 4096);
    file(dir + "/" + name + c.marker, 10);
    auto s = poll(w->id);
    EXPECT_EQ(s.state, "running");
    EXPECT_EQ(s.done, 4096);
    EXPECT_EQ(s.source, c.source);
    EXPECT_EQ(poll(w->id).state, "running");
    fs::remove(dir + "/" + name + c.marker);
    EXPECT_EQ(poll(w->id).state, "done");
  }
}

TEST_F(WatchPoll, IDMDataWinsWhenItHoldsMore) {
  auto w = mgr->Start("Setup.exe", "", "");
  file(dir + "/setup.exe.part", 10 * kMiB);
  fs::create_directories(idm + "/user/setup_4711");
  // The two parts add up to 30 MiB, more than the 10 MiB of the temporary file beside them, so
  // both the size and the source come from IDM.
  file(idm + "/user/setup_4711/a", 18 * kMiB);
  file(idm + "/user/setup_4711/b", 12 * kMiB);
  auto s = poll(w->id);
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.source, "IDM");
  EXPECT_EQ(s.done, 30 * kMiB);

  // IDM data alone is enough to see the download; a two-letter stem never looks there.
  auto idmOnly = mgr->Start("setup.msi", "", "");
  // The extension .msi keeps setup.exe.part from matching, but the IDM folder is found by the stem
  // alone, which both watches share.
  EXPECT_EQ(poll(idmOnly->id).done, 30 * kMiB);
  fs::create_directories(idm + "/user/qt_1");
  file(idm + "/user/qt_1/a", kMiB);
  auto shortStem = mgr->Start("qt.zip", "", "");
  EXPECT_EQ(poll(shortStem->id).state, "waiting");
}

TEST_F(WatchPoll, UnconfirmedBrowserFileStandsInWhenNothingMatches) {
  auto w = mgr->Start("report.pdf", "", "");
  file(dir + "/Unconfirmed 111.crdownload", 700, -20'000);  // before the cut-off
  EXPECT_EQ(poll(w->id).state, "waiting");
  file(dir + "/Unconfirmed 222.crdownload", 500);
  // Older and smaller than the file in the other folder, so 500 wins. The lower-case name is still
  // of the same kind.
  file(dir2 + "/unconfirmed 333.crdownload", 400, -1000);
  auto s = poll(w->id);
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.done, 500);
  // Never complete by itself, and out of the way once a matching file shows up.
  setTotal(w, 500);
  EXPECT_EQ(poll(w->id).state, "running");
  file(dir + "/report.pdf.crdownload", 600);
  EXPECT_EQ(poll(w->id).done, 600);
}

TEST_F(WatchPoll, SpeedFollowsGrowthAndFallsToZero) {
  auto w = mgr->Start("movie.mkv", "", "");
  setTotal(w, 100 * kMiB);
  std::string f = dir + "/movie.mkv.crdownload";
  std::vector<double> speeds;
  for (int sec = 0; sec <= 10; ++sec) {
    // After second 5 the file is left alone at 30 MiB, so the later polls see no growth.
    if (sec <= 5) file(f, (sec + 1) * 5 * kMiB);
    speeds.push_back(poll(w->id).mbps);
    clock.advance(1s);
  }
  // The falling values fit a rate over the last four seconds: (30 - 15) / 4 = 3.75 at second 6,
  // (30 - 20) / 4 = 2.5 at second 7 and (30 - 25) / 4 = 1.25 at second 8. Second 9 still shows
  // 1.25 and second 10 shows 0.
  EXPECT_EQ(speeds, (std::vector<double>{0, 5, 5, 5, 5, 5, 3.75, 2.5, 1.25, 1.25, 0}));
}

TEST_F(WatchPoll, StoppedWatchIsNoLongerPolledOrListed) {
  auto w = mgr->Start("report.pdf", "", "");
  EXPECT_TRUE(mgr->Stop(w->id));
  file(dir + "/report.pdf", 10);
  // Polled directly, because the manager no longer holds the watch. The matching file must not
  // bring a stopped task back to life.
  w->pollDisk({&clock, [this] { return std::vector<std::string>{dir}; }, [] { return ""; }});
  EXPECT_EQ(w->Snapshot().state, "stopped");
  EXPECT_EQ(w->Snapshot().done, 0);
  EXPECT_TRUE(mgr->PollAll().empty());
}

// The percentage has one decimal and is capped at 100; without a total it is 0, or 100 when done.
// Time left is the remaining size over the speed, (100 - 40) / 6 = 10 s, and is 0 when the task is
// not running or the speed is as low as 0.05. Halves round up: 2.375 gives 2.38 and 0.25 gives
// 0.3.
TEST(WatchSnapshot, PercentSpeedsAndTimeLeft) {
  struct Case {
    const char* state;
    int64_t done, total;
    double mbps, elapsed;
    double pct, mbpsOut, elapsedOut;
    int64_t eta;
  } cases[] = {
      {"running", 1, 3, 0, 0, 33.3, 0, 0, 0},
      {"running", 2, 3, 0, 0, 66.7, 0, 0, 0},
      {"running", 5, 3, 0, 0, 100, 0, 0, 0},
      {"running", 5, 0, 0, 0, 0, 0, 0, 0},
      {"done", 0, 0, 0, 0, 100, 0, 0, 0},
      {"waiting", 0, 10, 0, 0, 0, 0, 0, 0},
      {"running", 40 * kMiB, 100 * kMiB, 6, 0, 40, 6, 0, 10},
      {"running", 40 * kMiB, 100 * kMiB, 0.05, 0, 40, 0.05, 0, 0},
      {"done", 40 * kMiB, 100 * kMiB, 6, 0, 40, 6, 0, 0},
      {"running", 0, 100, 2.375, 0.25, 0, 2.38, 0.3, 0},
  };
  for (const auto& c : cases) {
    // A fresh task for each case, with its fields written without the lock since no other thread
    // knows it.
    extWatchTask w;
    w.id = "ew_1_1";
    w.fileName = "a.bin";
    w.state = c.state;
    w.done = c.done;
    w.total = c.total;
    w.mbps = c.mbps;
    w.elapsed = c.elapsed;
    auto s = w.Snapshot();
    SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.done) + "/" +
                 std::to_string(c.total));
    EXPECT_DOUBLE_EQ(s.pct, c.pct);
    EXPECT_DOUBLE_EQ(s.mbps, c.mbpsOut);
    EXPECT_DOUBLE_EQ(s.elapsed, c.elapsedOut);
    EXPECT_EQ(s.etaSec, c.eta);
  }
}

}  // namespace
}  // namespace tarnix
