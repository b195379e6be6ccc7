// The download engine's Windows-shaped behaviour against the real file system (run under Wine in
// the test suite): drive-letter paths in the task journal, names that differ only in letter
// case, paths shown with "\", sparse part files and the mark of files from the internet.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "download/download_manager.h"
#include "download/part_file.h"
#include "download/task_journal.h"
#include "download/zone_identifier.h"
#include "util/clock.h"
#include "util/fs_path.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

// A folder of its own below TEMP, in the engine's form ("C:/.../下载-<pid>-<n>"), removed with
// what it holds.
class TempFolder {
 public:
  TempFolder() {
    static int n = 0;
    path_ = sysForwardSlashes(sysGetEnv("TEMP")) + "/下载-" +
            std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
    EXPECT_EQ(sysMakeDir(path_), 0) << path_;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(fsPath(path_), ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readAll(const std::string& path) {
  std::string out;
  int fd = sysOpen(path, kOpenRead);
  if (fd < 0) return "<none>";
  char buf[4096];
  for (long n; (n = sysRead(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  sysClose(fd);
  return out;
}

journalEntry pausedEntry(const std::string& id, const std::string& dest) {
  journalEntry e;
  e.rec.id = id;
  e.rec.url = e.rec.origURL = "http://127.0.0.1:9/film.bin";
  e.rec.dest = e.rec.reqDest = dest;
  e.rec.mode = "direct";
  e.rec.total = 4096;
  e.rec.supportsRange = true;
  e.rec.segSize = 4096;
  e.paused = true;
  return e;
}

// A restart finds the downloads of "C:/..." destinations again, shows them with "\", and
// counts a name in other letter case as the same file.
TEST(JournalWin, DriveLetterTasksComeBackAndOwnTheirNameInAnyCase) {
  TempFolder dir;
  const std::string dest = dir.file("影片 Film.bin");
  const std::string journal = dir.file("tasks.journal");
  {
    TaskJournal j(journal);
    ASSERT_TRUE(j.load().empty());
    ASSERT_TRUE(j.waitDurable(j.put(pausedEntry("1700000000000_1", dest))));
  }
  auto mgr = newDownloadManager();
  ASSERT_EQ(mgr->useJournal(std::make_unique<TaskJournal>(journal)), 1u);
  auto snap = mgr->Status("1700000000000_1");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->dest, sysNativePath(dest));
  EXPECT_NE(snap->dest.find(":\\"), std::string::npos) << snap->dest;
  EXPECT_EQ(snap->dest.find('/'), std::string::npos) << snap->dest;
  EXPECT_EQ(snap->file, "影片 Film.bin");
  EXPECT_TRUE(snap->paused);

  NewTaskArgs other;
  other.rec.dest = dir.file("other.bin");
  auto stranger = newDownloadTask(other, systemClock());
  struct Case {
    std::string name;
    bool taken;
  } cases[] = {
      {"影片 Film.bin", true},       {"影片 FILM.BIN", true},      {"影片 film.bin", true},
      {"影片 Film.bin.part", false}, {"影片 Film (1).bin", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mgr->destTakenByOther(*stranger, dir.file(c.name)), c.taken) << c.name;
  mgr->Shutdown();
}

// Records what the part-file layer is asked to do, then does it.
class WatchingOps : public FileOps {
 public:
  Status markSparse(int fd) override {
    sysStatus st;
    sparseAsked = true;
    lengthWhenSparse = sysStat(path, &st) ? st.size : -1;
    if (refuseSparse) return fail("sparse: not supported", ENOSYS);
    sparseResult = FileOps::markSparse(fd);
    return sparseResult;
  }
  Status writeStream(const std::string& p, const std::string& stream,
                     const std::string& bytes) override {
    sysStatus st;
    streams.push_back({p, stream, bytes, sysStat(p, &st)});
    streamResult = FileOps::writeStream(p, stream, bytes);
    return streamResult;
  }

  struct streamCall {
    std::string path, stream, bytes;
    bool existed;
  };
  std::string path;
  bool refuseSparse = false;
  bool sparseAsked = false;
  int64_t lengthWhenSparse = -2;
  Status sparseResult, streamResult;
  std::vector<streamCall> streams;
};

TEST(PartFileWin, SparseIsAskedBeforeSizingAndItsAbsenceIsNoFailure) {
  TempFolder dir;
  for (bool refuse : {false, true}) {
    WatchingOps ops;
    ops.path = dir.file(refuse ? "fat.bin.part" : "ntfs.bin.part");
    ops.refuseSparse = refuse;
    auto fd = createPartFile(ops.path, 3 << 20, ops);
    ASSERT_TRUE(fd) << fd.error().msg;
    sysClose(*fd);
    EXPECT_TRUE(ops.sparseAsked);
    EXPECT_EQ(ops.lengthWhenSparse, 0);  // before the length was set
    if (!refuse) {
      EXPECT_TRUE(ops.sparseResult) << ops.sparseResult.error().msg;
    }
    sysStatus st;
    ASSERT_TRUE(sysStat(ops.path, &st));
    EXPECT_EQ(st.size, 3 << 20);
  }
}

TEST(PartFileWin, FinishedFileIsMarkedFromTheInternetBeforeItsRename) {
  TempFolder dir;
  const std::string part = dir.file("报告.pdf.part"), dest = dir.file("报告.pdf");
  auto fd = createPartFile(part, 4);
  ASSERT_TRUE(fd);
  safePartFile file(*fd);
  ASSERT_TRUE(file.WriteAt(std::span<const char>("data", 4), 0));
  WatchingOps ops;
  auto fin = finalizePart(&file, part, dest, {}, ops, {},
                          "https://Files.Example.com:8443/d/报告.pdf?sig=secret&user=me#x");
  ASSERT_TRUE(fin) << fin.error().msg;
  ASSERT_EQ(ops.streams.size(), 1u);
  EXPECT_EQ(ops.streams[0].path, part);  // the mark moves with the rename
  EXPECT_TRUE(ops.streams[0].existed);
  EXPECT_EQ(ops.streams[0].stream, "Zone.Identifier");
  EXPECT_EQ(ops.streams[0].bytes,
            "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://files.example.com:8443/\r\n");
  EXPECT_EQ(readAll(dest), "data");
  // Nothing beside the file: a volume without streams (FAT32, Wine's drives) keeps no mark
  // rather than a second file named "报告.pdf.part:Zone.Identifier".
  std::vector<sysDirEntry> entries;
  ASSERT_TRUE(sysListDir(dir.path(), &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "报告.pdf");
  // NTFS keeps the mark with the file.
  if (ops.streamResult) {
    EXPECT_EQ(readAll(dest + ":Zone.Identifier"), ops.streams[0].bytes);
  } else {
    EXPECT_EQ(ops.streamResult.error().sys, ENOTSUP) << ops.streamResult.error().msg;
  }
}

}  // namespace
}  // namespace tarnix
