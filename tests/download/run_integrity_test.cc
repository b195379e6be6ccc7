// What a run may and may not do to its task and to the files around it: a resumed task waits
// for its slot, progress counts only bytes on record, a cancelled task's name stays reserved
// while its run cleans up, the finished file never replaces someone else's, and a full disk
// ends the run at once with the progress kept.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "download/download_task_peer.h"
#include "download/manager_fixture.h"
#include "download/resume_state.h"
#include "download/sizing_policy.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

using RunIntegrity = ManagerTest;

// Writes the state file a run of `link` into `dest` would accept, with `done` finished.
void writeMatchingState(const std::string& link, const std::string& dest, int64_t size,
                        const SegSet& done) {
  int64_t seg = pickSegForURL(link, size, pickConnsForURL(link, size, 0));
  ASSERT_TRUE(saveState(dest + kStateSuffix, taskKey(link, size), "", seg, size,
                        segmentCount(size, seg), done));
}

// A paused task resumed while every slot is taken fetches nothing until it has a slot again,
// not even the rest of the segments its pause interrupted.
TEST_F(RunIntegrity, ResumedTaskWaitsForItsSlot) {
  ScopedEnv one("TARN_MAX_ACTIVE", "1");
  ScopedEnv seg("TARN_DL_SEG_MB", "4");
  ScopedEnv conns("TARN_MAX_CONNS", "2");
  std::string a = randomBytes(static_cast<size_t>(8 * kMiB), 61);
  std::string b = randomBytes(static_cast<size_t>(4 * kMiB), 62);
  srv.set("/a", FaultResource(a).then(FaultReply()).then(FaultReply().rate(kMiB)));
  srv.set("/b", FaultResource(b).then(FaultReply()).then(FaultReply().rate(kMiB / 4)));
  manager();
  auto ta = start("/a", "a.bin");
  ASSERT_TRUE(ta);
  ASSERT_TRUE(waitFor([&] { return ta->Snapshot().done > kMiB / 2; }));
  auto tb = start("/b", "b.bin");
  ASSERT_TRUE(tb);
  EXPECT_EQ(tb->Snapshot().state, "queued");

  ASSERT_TRUE(mgr().Pause(ta->ID()));
  ASSERT_TRUE(waitFor([&] { return tb->Snapshot().state == "running"; }));
  // The paused run's answers are over before the resume, so nothing of /a is on its way.
  ASSERT_TRUE(waitFor([&] { return srv.inFlight("/a") == 0 && ta->Snapshot().activeConns == 0; }));
  ASSERT_TRUE(mgr().Resume(ta->ID()));
  int64_t served = srv.bytesServed("/a");
  int64_t done = ta->Snapshot().done;
  std::this_thread::sleep_for(700ms);
  TaskSnapshot waiting = ta->Snapshot();
  EXPECT_EQ(waiting.state, "queued");
  EXPECT_EQ(waiting.done, done);
  EXPECT_EQ(srv.bytesServed("/a"), served);
  EXPECT_EQ(waiting.activeConns, 0);

  ASSERT_TRUE(mgr().Cancel(tb->ID()));
  EXPECT_TRUE(waitFor([&] { return ta->Snapshot().state != "queued"; }));
  TaskSnapshot s = waitEnd(ta);
  EXPECT_EQ(s.state, "done") << s.error;
  expectFile("a.bin", a);
}

// `done` is what is on record for the task: after a relink, the bytes the state file kept
// and what the new run fetched, never the old run's figure on top.
TEST_F(RunIntegrity, ProgressCountsOnlyBytesOnRecord) {
  ScopedEnv seg("TARN_DL_SEG_MB", "4");
  ScopedEnv conns("TARN_MAX_CONNS", "2");
  std::string data = randomBytes(static_cast<size_t>(8 * kMiB), 63);
  FaultResource expiring(data);
  // Answers break off every 512 KiB and the link expires at 2 MiB: no segment ever finishes.
  expiring.expireAfter(2 * kMiB, 403);
  srv.set("/a", expiring.then(FaultReply()).then(FaultReply().closeAt(kMiB / 2)));
  srv.set("/b", FaultResource(data).then(FaultReply()).then(FaultReply().rate(2 * kMiB)));
  manager();
  auto t = start("/a", "p.bin");
  ASSERT_TRUE(t);
  TaskSnapshot e = waitEnd(t);
  ASSERT_TRUE(e.expired) << e.error;
  ASSERT_GT(e.done, 0);
  waitQuiet(t);
  auto st = decodeState(readFile(dir.file("p.bin.tarnstate.json")));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Done.empty());
  int64_t onRecord = 0;
  for (const auto& [idx, bytes] : st->Partial) onRecord += bytes;

  ASSERT_TRUE(mgr().Relink(t->ID(), srv.url("/b"), lines.sink()).ok);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(t->mu);
    return t->stateLocked() == taskState::running && DownloadTaskPeer::newBytes(*t) > kMiB;
  }));
  for (int i = 0; i < 5; ++i) {
    {
      std::lock_guard lk(t->mu);
      EXPECT_EQ(DownloadTaskPeer::resumedBytes(*t), onRecord);
      EXPECT_EQ(t->doneLocked(), onRecord + DownloadTaskPeer::newBytes(*t));
    }
    std::this_thread::sleep_for(100ms);
  }
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(s.done, 8 * kMiB);
  expectFile("p.bin", data);
}

// A cancelled task's run removes its files by name when it stops; until it has, the name is not
// handed to a new download, whose files would go with them.
TEST_F(RunIntegrity, CancelledNameStaysReservedUntilItsRunStops) {
  std::string data = randomBytes(static_cast<size_t>(2 * kMiB), 64);
  srv.set("/f", FaultResource(data).then(FaultReply()).then(FaultReply().rate(kMiB)));
  srv.set("/g", FaultResource(data));
  manager();
  auto old = start("/f", "c.bin");
  ASSERT_TRUE(old);
  ASSERT_TRUE(waitFor([&] { return old->Snapshot().state == "running"; }));
  {
    // Stands for a run that is slow to stop (still closing its file when the next request
    // comes).
    std::lock_guard lk(old->mu);
    old->runStartedLocked();
  }
  ASSERT_TRUE(mgr().Cancel(old->ID()));
  auto next = start("/g", "c.bin");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Snapshot().file, "c (1).bin");
  EXPECT_EQ(waitEnd(next).state, "done");
  expectFile("c (1).bin", data);

  old->runEnded();
  auto later = start("/g", "c.bin");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Snapshot().file, "c.bin");
  EXPECT_EQ(waitEnd(later).state, "done");
  expectFile("c.bin", data);
}

// Another program creates a file under the download's name while it runs: that file stays as
// it is, and the download finishes under the next free name, which its snapshot shows.
TEST_F(RunIntegrity, FinishesBesideAFileThatTookItsName) {
  std::string data = randomBytes(static_cast<size_t>(2 * kMiB), 65);
  srv.set("/f", FaultResource(data).then(FaultReply()).then(FaultReply().rate(2 * kMiB)));
  manager();
  auto t = start("/f", "x.bin");
  ASSERT_TRUE(t);
  ASSERT_TRUE(waitFor([&] { return t->Snapshot().state == "running"; }));
  testing::writeFile(dir.file("x.bin"), "theirs");
  TaskSnapshot s = waitEnd(t);
  ASSERT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(s.dest, dir.file("x (1).bin"));
  EXPECT_EQ(s.file, "x (1).bin");
  EXPECT_EQ(readFile(dir.file("x.bin")), "theirs");
  expectFile("x (1).bin", data);
  EXPECT_FALSE(fs::exists(dir.file("x.bin.part")));
}

// A small tmpfs of the test's own (the tests run as root), unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, int mib) : path_(path) {
    fs::create_directories(path);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0,
                       ("size=" + std::to_string(mib) + "m").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool resize(int mib) {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT,
                   ("size=" + std::to_string(mib) + "m").c_str()) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// The space of a running download is reserved on the disk, so the next admission sees it and
// is refused at once instead of running the disk full later.
TEST_F(RunIntegrity, ReservedSpaceCountsAtTheNextAdmission) {
  SmallDisk disk(dir.file("small"), 12);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  ScopedEnv margin("TARN_DISK_MARGIN_MB", "0");
  std::string data = randomBytes(static_cast<size_t>(8 * kMiB), 66);
  srv.set("/a", FaultResource(data).then(FaultReply()).then(FaultReply().rate(2 * kMiB)));
  srv.set("/b", FaultResource(data));
  manager();
  auto a = mgr().Start(srv.url("/a"), dir.file("small/a.bin"), "", 0, lines.sink());
  ASSERT_TRUE(a);
  // Bytes arrive only after the part file's space was reserved.
  ASSERT_TRUE(waitFor([&] { return (*a)->Snapshot().done > 0; }));
  auto b = mgr().Start(srv.url("/b"), dir.file("small/b.bin"), "", 0, lines.sink());
  ASSERT_FALSE(b);
  ASSERT_TRUE(b.error().disk);
  EXPECT_TRUE(b.error().disk->msg.starts_with("磁盘剩余空间不足（需要 8.0 MB，当前仅剩 "))
      << b.error().disk->msg;
  TaskSnapshot s = waitEnd(*a);
  EXPECT_EQ(s.state, "done") << s.error;
}

// A download continued on a disk that cannot hold the rest ends at once with the disk-full
// message, its finished segments kept; once space is freed, a relink continues it.
TEST_F(RunIntegrity, FullDiskKeepsProgressForLater) {
  SmallDisk disk(dir.file("small"), 6);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  ScopedEnv seg("TARN_DL_SEG_MB", "1");
  ScopedEnv margin("TARN_DISK_MARGIN_MB", "0");
  std::string data = randomBytes(static_cast<size_t>(8 * kMiB), 67);
  srv.set("/f", FaultResource(data));
  manager();
  // An earlier run left segment 0 in a part file that was never reserved (sparse).
  const std::string dest = dir.file("small/f.bin");
  {
    auto fd = createPartFile(dest + kPartSuffix, 0);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(*fd, data.data(), kMiB, 0), kMiB);
    ASSERT_EQ(::ftruncate(*fd, 8 * kMiB), 0);
    ::close(*fd);
  }
  writeMatchingState(srv.url("/f"), dest, 8 * kMiB, {0});

  auto t = mgr().Start(srv.url("/f"), dest, "", 0, lines.sink());
  ASSERT_TRUE(t) << t.error().msg;
  TaskSnapshot e = waitEnd(*t);
  EXPECT_EQ(e.state, "error");
  EXPECT_EQ(e.dest, dest);
  EXPECT_TRUE(e.error.starts_with("磁盘剩余空间不足（需要 7.0 MB，当前仅剩 ")) << e.error;
  EXPECT_EQ(e.retries, 0);
  EXPECT_TRUE(fs::exists(dest + kPartSuffix));
  EXPECT_TRUE(fs::exists(dest + kStateSuffix));
  EXPECT_FALSE(fs::exists(dest + kStateSuffix + kTempSuffix));

  ASSERT_TRUE(disk.resize(32));
  ASSERT_TRUE(mgr().Relink((*t)->ID(), srv.url("/f"), lines.sink()).ok);
  TaskSnapshot s = waitEnd(*t);
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(s.resumedSegs, 1);
  EXPECT_EQ(sha256Hex(readFile(dest)), sha256Hex(data));
}

// A write that fails (here every write: the part file is the kernel's always-full device) ends
// the run at once with the disk-full message instead of retrying every segment 25 times, and
// the state on record stays as it was.
TEST_F(RunIntegrity, FailedWriteEndsTheRunAtOnce) {
  ScopedEnv seg("TARN_DL_SEG_MB", "1");
  std::string data = randomBytes(static_cast<size_t>(4 * kMiB), 68);
  srv.set("/f", FaultResource(data));
  manager();
  const std::string dest = dir.file("w.bin");
  if (::mknod((dest + kPartSuffix).c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)
    GTEST_SKIP() << "cannot make a device node here (not root?)";
  writeMatchingState(srv.url("/f"), dest, 4 * kMiB, {0});
  std::string before = readFile(dest + kStateSuffix);

  auto t = mgr().Start(srv.url("/f"), dest, "", 0, lines.sink());
  ASSERT_TRUE(t) << t.error().msg;
  TaskSnapshot e = waitEnd(*t);
  EXPECT_EQ(e.state, "error");
  EXPECT_EQ(e.dest, dest);
  EXPECT_TRUE(e.error.starts_with("磁盘剩余空间不足（需要 ")) << e.error;
  // Each missing segment asked for once: no retries.
  std::set<std::string> ranges;
  for (const auto& r : fetches("/f")) EXPECT_TRUE(ranges.insert(r.range).second) << r.range;
  EXPECT_EQ(readFile(dest + kStateSuffix), before);
  EXPECT_FALSE(fs::exists(dest + kStateSuffix + kTempSuffix));
}

}  // namespace
}  // namespace tarnix
