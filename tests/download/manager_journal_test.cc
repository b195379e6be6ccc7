// The manager and its journal: a change is on the disk before its caller is answered, a
// download that finished just before a stop is taken as finished at the next start, and a
// task shows "done" only once its folder holds exactly the finished file.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "download/journal_record.h"
#include "download/manager_fixture.h"
#include "download/recording_fs.h"
#include "download/resume_state.h"
#include "download/task_journal.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

// The latest record of `id` in a journal's text: its entry, or nullopt once removed (or never
// there).
std::optional<journalEntry> latest(const std::string& text, const std::string& id) {
  std::optional<journalEntry> out;
  for (auto& r : decodeRecords(text).records) {
    if (r.entry.rec.id != id) continue;
    if (r.op == journalRecord::kind::put)
      out = r.entry;
    else if (r.op == journalRecord::kind::del)
      out.reset();
  }
  return out;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

using ManagerJournal = ManagerTest;

// What a power cut right after each answer would leave holds that answer's change.
TEST_F(ManagerJournal, EveryAnsweredChangeIsOnTheDisk) {
  ScopedEnv one("TARN_MAX_ACTIVE", "1");
  ScopedEnv seg("TARN_DL_SEG_MB", "1");
  std::string data = randomBytes(static_cast<size_t>(4 * kMiB), 91);
  srv.set("/a", FaultResource(data).then(FaultReply()).then(FaultReply().rate(kMiB / 4)));
  srv.set("/b", FaultResource(data));
  srv.set("/b2", FaultResource(data));
  RecordingFS files;
  manager();
  mgr().useJournal(
      std::make_unique<TaskJournal>(dir.file("tasks.journal"), "", TaskJournal::Options{&files}));

  auto a = start("/a", "a.bin");
  ASSERT_TRUE(a);
  ASSERT_TRUE(latest(files.durable(), a->ID())) << "admitted, not on the disk";
  auto b = start("/b", "b.bin");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Snapshot().state, "queued");
  ASSERT_TRUE(latest(files.durable(), b->ID()));

  ASSERT_TRUE(mgr().Pause(a->ID()));
  EXPECT_TRUE(latest(files.durable(), a->ID()).value_or(journalEntry{}).paused);
  ASSERT_TRUE(mgr().Resume(a->ID()));
  ASSERT_TRUE(latest(files.durable(), a->ID()));
  EXPECT_FALSE(latest(files.durable(), a->ID())->paused);

  mgr().setJournalMeta(a->ID(), {{"ticket", "T-1"}});
  EXPECT_EQ(latest(files.durable(), a->ID()).value_or(journalEntry{}).meta,
            nlohmann::json({{"ticket", "T-1"}}));

  ASSERT_TRUE(mgr().Pause(b->ID()));
  RelinkResult r = mgr().Relink(b->ID(), srv.url("/b2"), lines.sink());
  ASSERT_TRUE(r.ok) << r.reason;
  ASSERT_TRUE(latest(files.durable(), b->ID()));
  EXPECT_EQ(latest(files.durable(), b->ID())->rec.url, srv.url("/b2"));
  EXPECT_FALSE(latest(files.durable(), b->ID())->paused);

  ASSERT_TRUE(mgr().Cancel(b->ID()));
  EXPECT_FALSE(latest(files.durable(), b->ID())) << "a cancel lost to a power cut comes back";
  ASSERT_TRUE(mgr().Cancel(a->ID()));
  EXPECT_FALSE(latest(files.durable(), a->ID()));
  mgr_.reset();  // before the file layer it writes through
}

// Killed after its file got its final name, a download comes back finished: shown "done"
// at that name, nothing fetched, no state file left. Anything less than that proof (a part
// file still there, another size, a file older than the admission, a size never known) and
// it is taken up again as before.
TEST_F(ManagerJournal, DownloadFinishedBeforeTheStopComesBackDone) {
  const int64_t size = 3 * kMiB;
  const std::string data = randomBytes(static_cast<size_t>(size), 92);
  srv.set("/f", FaultResource(data));
  const int64_t nowMs = systemClock().unixMillis();
  struct Case {
    const char* name;
    std::string finalName;       // where the finished file is
    bool recorded = true;        // its name is recorded (else only the admission's dest)
    bool partLeft = false;       // the part file is still there
    bool stateLeft = false;      // the state file is still there
    int64_t onDisk = size;       // bytes at the final name
    bool writtenBefore = false;  // the file there is older than the admission
    int64_t total = size;        // as the journal knows it
    bool finished = false;
    bool digest = false;  // the file is checked against a digest
  } cases[] = {
      {"renamed", "f.bin", true, false, false, size, false, size, true},
      {"state file left", "f.bin", true, false, true, size, false, size, true},
      {"numbered name", "f (1).bin", true, false, true, size, false, size, true},
      {"part file left", "f.bin", true, true, true, size, false, size, false},
      {"another size", "f.bin", true, false, false, size - 1, false, size, false},
      {"older than the admission", "f.bin", true, false, false, size, true, size, false},
      {"size unknown", "f.bin", true, false, false, size, false, 0, false},
      // A file that kept the name and size it was admitted with has no record of its own.
      {"kept its name", "f.bin", false, false, false, size, false, size, true},
      // Maybe a run continued in place, still writing into its destination.
      {"kept its name, state file left", "f.bin", false, false, true, size, false, size, false},
      {"kept its name, part file left", "f.bin", false, true, false, size, false, size, false},
      {"kept its name, another size", "f.bin", false, false, false, size - 1, false, size, false},
      {"kept its name, older than the admission", "f.bin", false, false, false, size, true, size,
       false},
      {"kept its name, size unknown", "f.bin", false, false, false, size, false, 0, false},
      // Continued in place and failed its check, which removed the state file.
      {"kept its name, digest to check", "f.bin", false, false, false, size, false, size, false,
       true},
      {"renamed, digest checked", "f.bin", true, false, false, size, false, size, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const std::string dest = folder.file("f.bin");
    const std::string finalPath = folder.file(c.finalName);
    testing::writeFile(finalPath, data.substr(0, static_cast<size_t>(c.onDisk)));
    if (c.finalName != "f.bin") testing::writeFile(dest, "someone else's");
    if (c.partLeft) testing::writeFile(dest + kPartSuffix, data);
    if (c.stateLeft) testing::writeFile(dest + kStateSuffix, "{}");
    const int64_t admitted = nowMs - 60000;
    const int64_t written = c.writtenBefore ? admitted - 3600 * 1000 : admitted + 30000;
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = written / 1000;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ASSERT_EQ(::utimes(finalPath.c_str(), tv), 0);

    journalEntry e;
    e.rec.id = std::to_string(admitted) + "_" + std::to_string(++n);
    e.rec.url = e.rec.origURL = srv.url("/f");
    e.rec.dest = e.rec.reqDest = dest;
    e.rec.total = c.total;
    e.rec.supportsRange = e.rec.total > 0;
    e.rec.segSize = kMiB;
    e.rec.conns = 2;
    e.paused = true;  // a download taken up again waits, so the case looks at its state only
    if (c.digest) e.rec.sha256 = sha256Hex(data);
    if (c.recorded) {
      e.finalDest = finalPath;
      e.finalSize = size;
    }
    const std::string path = folder.file("tasks.journal");
    {
      TaskJournal j(path);
      (void)j.load();
      ASSERT_TRUE(j.waitDurable(j.put(e)));
    }
    size_t before = srv.requests().size();
    manager();
    ASSERT_EQ(mgr().useJournal(std::make_unique<TaskJournal>(path)), 1u);
    auto t = mgr().find(e.rec.id);
    ASSERT_TRUE(t);
    TaskSnapshot s = t->Snapshot();
    if (c.finished) {
      EXPECT_EQ(s.state, "done");
      EXPECT_EQ(s.dest, finalPath);
      EXPECT_EQ(s.done, size);
      EXPECT_EQ(s.pct, 100.0);
      EXPECT_FALSE(fs::exists(dest + kStateSuffix));
      EXPECT_EQ(TaskJournal(path).load().size(), 0u) << "still listed as unfinished";
    } else {
      EXPECT_EQ(s.state, "paused");
      EXPECT_EQ(s.dest, dest);
      EXPECT_EQ(TaskJournal(path).load().size(), 1u);
    }
    EXPECT_EQ(readFile(finalPath).size(), static_cast<size_t>(c.onDisk));
    mgr_->Shutdown();
    mgr_.reset();
    EXPECT_EQ(srv.requests().size(), before);
  }
}

// A finish that keeps the name and size it was admitted with adds no flush of the journal: the
// admission's record already stands for the file. The removals of downloads that finished
// together ride on one later flush, which first flushes their folder once, so that a power
// cut never leaves the journal without a download whose rename it lost.
TEST_F(ManagerJournal, FinishesShareOneFlush) {
  ScopedEnv two("TARN_MAX_ACTIVE", "2");
  ScopedEnv seg("TARN_DL_SEG_MB", "1");
  const std::string data = randomBytes(static_cast<size_t>(3 * kMiB), 94);
  srv.set("/seg", FaultResource(data));
  srv.set("/stream", FaultResource(data).then(FaultReply().ignoreRange().noAcceptRanges()));
  RecordingFS files;
  TempDir appData;  // the journal's folder is flushed on its own account
  // The manager goes before the file layer it writes through, also when an assertion fails.
  struct dropFirst {
    std::shared_ptr<DownloadManager>& m;
    ~dropFirst() { m.reset(); }
  } drop{mgr_};
  manager();
  mgr().useJournal(std::make_unique<TaskJournal>(appData.file("tasks.journal"), "",
                                                 TaskJournal::Options{&files}));
  const int base = files.syncs();
  auto a = start("/seg", "a.bin");
  auto b = start("/stream", "b.bin");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(waitEnd(a).state, "done");
  EXPECT_EQ(waitEnd(b).state, "done");
  expectFile("a.bin", data);
  expectFile("b.bin", data);
  EXPECT_EQ(files.syncs() - base, 2) << "one flush per admission, none per finish";
  for (const auto& t : {a, b}) {
    auto e = latest(files.durable(), t->ID());
    ASSERT_TRUE(e) << "forgotten before its folder was flushed";
    EXPECT_TRUE(e->finalDest.empty()) << e->finalDest;
  }

  mgr_->Shutdown();  // its last flush takes what is queued
  mgr_.reset();      // before the file layer it writes through
  EXPECT_EQ(files.syncs() - base, 3);
  auto folderFlushes = files.folderSyncs(dir.path());
  ASSERT_EQ(folderFlushes.size(), 1u);
  EXPECT_TRUE(latest(folderFlushes[0], a->ID()) && latest(folderFlushes[0], b->ID()))
      << "a removal reached the disk before the folder";
  EXPECT_FALSE(latest(files.durable(), a->ID()));
  EXPECT_FALSE(latest(files.durable(), b->ID()));
}

// The instant a task first shows "done", its folder holds the finished file and nothing else:
// no state file, no part file. For the segmented run and the single stream, with and without a
// digest to check.
TEST_F(ManagerJournal, FolderHoldsOnlyTheFileWhenDoneShows) {
  ScopedEnv seg("TARN_DL_SEG_MB", "1");
  const std::string data = randomBytes(static_cast<size_t>(3 * kMiB), 93);
  srv.set("/seg", FaultResource(data));
  srv.set("/stream", FaultResource(data).then(FaultReply().ignoreRange().noAcceptRanges()));
  struct Case {
    const char* name;
    const char* path;
    bool digest;
  } cases[] = {
      {"segmented", "/seg", false},
      {"segmented, digest checked", "/seg", true},
      {"single stream", "/stream", false},
      {"single stream, digest checked", "/stream", true},
  };
  manager();
  mgr().useJournal(std::make_unique<TaskJournal>(dir.file("journal")));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.file("f" + std::to_string(++n));
    fs::create_directories(folder);
    auto r = mgr().Start(srv.url(c.path), folder + "/x.bin", "", 0, lines.sink(),
                         c.digest ? sha256Hex(data) : "");
    ASSERT_TRUE(r);
    std::shared_ptr<DownloadTask> t = *r;
    // Polled as tightly as a thread can: the first look that sees "done" lists the folder.
    std::set<std::string> atDone;
    std::string state;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until;) {
      state = t->Snapshot().state;
      if (state == "done") {
        atDone = namesIn(folder);
        break;
      }
      if (state == "error") break;
    }
    ASSERT_EQ(state, "done") << t->Snapshot().error;
    EXPECT_EQ(atDone, std::set<std::string>{"x.bin"});
    expectFile("f" + std::to_string(n) + "/x.bin", data);
  }
}

}  // namespace
}  // namespace tarnix
