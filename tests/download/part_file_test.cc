#include "download/part_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/test_util.h"
#include "util/cancel.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::span<const char> bytes(const std::string& s) { return {s.data(), s.size()}; }

TEST(SafePartFile, WritesAtOffsetsAndRefusesAfterClose) {
  TempDir dir;
  std::string path = dir.file("a.part");
  auto fd = createPartFile(path, 10);
  ASSERT_TRUE(fd) << fd.error().msg;
  safePartFile f(*fd);
  ASSERT_EQ(f.WriteAt(bytes("xyz"), 7).value_or(0), 3u);
  ASSERT_EQ(f.WriteAt(bytes("ab"), 0).value_or(0), 2u);
  EXPECT_TRUE(f.Sync());
  EXPECT_TRUE(f.Close());
  EXPECT_TRUE(f.Close());  // second close does nothing
  EXPECT_EQ(readFile(path), std::string("ab\0\0\0\0\0xyz", 10));

  for (auto r : {f.WriteAt(bytes("q"), 0), f.Write(bytes("q"))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, kCanceledText);
  }
  EXPECT_EQ(f.Sync().error().msg, kCanceledText);
  EXPECT_EQ(readFile(path), std::string("ab\0\0\0\0\0xyz", 10));

  safePartFile none(-1);
  EXPECT_EQ(none.WriteAt(bytes("q"), 0).error().msg, kCanceledText);
  EXPECT_TRUE(none.Close());
}

TEST(SafePartFile, CreateTruncatesSizesAndUsesMode0644) {
  TempDir dir;
  std::string path = dir.file("b.part");
  writeFile(path, "old content that is long");
  mode_t old = ::umask(022);
  auto fd = createPartFile(path, 5);
  ::umask(old);
  ASSERT_TRUE(fd);
  safePartFile f(*fd);
  ASSERT_TRUE(f.Write(bytes("12")));
  ASSERT_TRUE(f.Write(bytes("34")));
  (void)f.Close();
  EXPECT_EQ(readFile(path), std::string("1234\0", 5));
  std::remove(path.c_str());
  old = ::umask(022);
  fd = createPartFile(path, 0);
  ::umask(old);
  ASSERT_TRUE(fd);
  ::close(*fd);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 0);

  EXPECT_FALSE(createPartFile(dir.file("missing/dir/c.part"), 5));
}

// 64 writers put disjoint 128 KiB blocks through one wrapper while another thread closes it.
// Every block is either entirely written (its write succeeded) or untouched (its write failed
// with the cancellation error); none is torn.
TEST(SafePartFile, ConcurrentWritersRaceAClose) {
  constexpr int kWriters = 64;
  constexpr int kBlocksEach = 8;
  constexpr size_t kBlock = 128 * 1024;
  constexpr int64_t kSize = int64_t{kWriters} * kBlocksEach * kBlock;
  TempDir dir;
  std::string path = dir.file("c.part");
  auto fd = createPartFile(path, kSize);
  ASSERT_TRUE(fd);
  safePartFile f(*fd);

  std::atomic<int> started{0};
  std::vector<std::vector<int>> outcome(kWriters, std::vector<int>(kBlocksEach, -1));
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string block(kBlock, static_cast<char>('A' + w % 26));
      started.fetch_add(1);
      for (int b = 0; b < kBlocksEach; ++b) {
        int64_t off = (int64_t{b} * kWriters + w) * static_cast<int64_t>(kBlock);
        auto r = f.WriteAt(bytes(block), off);
        if (r) {
          EXPECT_EQ(*r, kBlock);
          outcome[w][b] = 1;
        } else {
          EXPECT_EQ(r.error().msg, kCanceledText);
          outcome[w][b] = 0;
        }
      }
    });
  }
  std::thread closer([&] {
    while (started.load() < kWriters / 2) std::this_thread::yield();
    EXPECT_TRUE(f.Close());
  });
  for (auto& t : writers) t.join();
  closer.join();

  // A write after the close fails.
  auto late = f.WriteAt(bytes(std::string(kBlock, 'z')), 0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().msg, kCanceledText);

  std::string data = readFile(path);
  ASSERT_EQ(static_cast<int64_t>(data.size()), kSize);
  for (int w = 0; w < kWriters; ++w) {
    for (int b = 0; b < kBlocksEach; ++b) {
      ASSERT_NE(outcome[w][b], -1);
      size_t off = (static_cast<size_t>(b) * kWriters + w) * kBlock;
      char want = outcome[w][b] ? static_cast<char>('A' + w % 26) : '\0';
      EXPECT_EQ(data.compare(off, kBlock, std::string(kBlock, want)), 0)
          << "block " << b << " of writer " << w;
    }
  }
}

// Writes that queue behind one another each get their own outcome: a bad one fails alone,
// and the good ones around it land.
TEST(SafePartFile, QueuedWritersEachGetTheirOwnResult) {
  constexpr int kWriters = 48;
  constexpr int kRounds = 20;
  constexpr size_t kBlock = 64 * 1024;
  TempDir dir;
  std::string path = dir.file("q.part");
  auto fd = createPartFile(path, int64_t{kWriters} * kBlock);
  ASSERT_TRUE(fd);
  safePartFile f(*fd);
  std::vector<std::thread> writers;
  std::atomic<int> wrongResults{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string block(kBlock, static_cast<char>('a' + w % 26));
      for (int r = 0; r < kRounds; ++r) {
        // Every third writer asks for a negative offset, which the kernel refuses.
        bool bad = w % 3 == 0 && r % 2 == 1;
        int64_t off = bad ? -1 : int64_t{w} * static_cast<int64_t>(kBlock);
        auto res = f.WriteAt(bytes(block), off);
        if (bad ? (res.has_value() || res.error().sys != EINVAL)
                : (!res.has_value() || *res != kBlock))
          wrongResults.fetch_add(1);
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(wrongResults.load(), 0);
  ASSERT_TRUE(f.Close());
  std::string data = readFile(path);
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(data.compare(static_cast<size_t>(w) * kBlock, kBlock,
                           std::string(kBlock, static_cast<char>('a' + w % 26))),
              0)
        << "writer " << w;
}

// Fails the first `renameFailures` renames; records what finalizePart asked for.
class FlakyFS final : public FileOps {
 public:
  explicit FlakyFS(int renameFailures) : left_(renameFailures) {}
  Status renameNoReplace(const std::string& from, const std::string& to) override {
    ++renames;
    targets.push_back(to);
    if (left_ > 0) {
      --left_;
      return fail("rename busy #" + std::to_string(renames), 16);
    }
    return realFileOps().renameNoReplace(from, to);
  }
  void sleepFor(std::chrono::milliseconds d) override { slept += d; }

  int renames = 0;
  std::vector<std::string> targets;
  std::chrono::milliseconds slept{0};

 private:
  int left_;
};

TEST(FinalizePart, RetriesFailedRenames) {
  struct Case {
    int failures;
    bool ok;
    int renames;
    std::chrono::milliseconds slept;
  };
  const Case cases[] = {
      {0, true, 1, 0ms},
      {1, true, 2, 200ms},
      {2, true, 3, 400ms},
      {3, false, 3, 400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    TempDir dir;
    std::string src = dir.file("f.bin.part"), dst = dir.file("f.bin");
    writeFile(src, "new");
    auto fd = openForUpdate(src);
    ASSERT_TRUE(fd);
    safePartFile wrapper(*fd);
    FlakyFS fs(c.failures);
    auto r = finalizePart(&wrapper, src, dst, {}, fs);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(fs.renames, c.renames);
    EXPECT_EQ(fs.slept, c.slept);
    EXPECT_FALSE(wrapper.WriteAt(bytes("x"), 0));  // closed in every case
    if (c.ok) {
      EXPECT_EQ(*r, dst);
      EXPECT_EQ(readFile(dst), "new");
      EXPECT_FALSE(std::filesystem::exists(src));
    } else {
      EXPECT_EQ(r.error().msg, "重命名临时文件失败: rename busy #3");
      EXPECT_EQ(r.error().sys, 16);
      EXPECT_EQ(readFile(src), "new");
    }
  }
}

// A file that appeared at the destination (another program's, or a link planted there) is
// never replaced or removed: the download takes the next free numbered name, skipping names
// with a part file beside them and names another download owns.
TEST(FinalizePart, NeverReplacesAnExistingFile) {
  TempDir dir;
  std::string src = dir.file("f.bin.part"), dst = dir.file("f.bin");
  writeFile(src, "ours");
  writeFile(dst, "theirs");
  writeFile(dir.file("f (1).bin.part"), "someone's part");
  writeFile(dir.file("elsewhere"), "target");
  std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("f (3).bin"));
  auto taken = [&](const std::string& p) { return p == dir.file("f (2).bin"); };
  FlakyFS fs(0);
  auto r = finalizePart(nullptr, src, dst, taken, fs);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, dir.file("f (4).bin"));
  EXPECT_EQ(fs.targets, (std::vector<std::string>{dst, dir.file("f (3).bin"), *r}));
  EXPECT_EQ(fs.slept, 0ms);  // a taken name is no failure to wait out
  EXPECT_EQ(readFile(*r), "ours");
  EXPECT_EQ(readFile(dst), "theirs");
  EXPECT_EQ(readFile(dir.file("elsewhere")), "target");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("f (3).bin")));
}

// Records the sparse and stream requests of the part-file layer, in order with the renames;
// never makes them (this system keeps no streams).
class WatchingOps final : public FileOps {
 public:
  explicit WatchingOps(std::string watched = {}) : watched_(std::move(watched)) {}
  Status renameNoReplace(const std::string& from, const std::string& to) override {
    calls.push_back("rename " + to);
    return FileOps::renameNoReplace(from, to);
  }
  Status markSparse(int) override {
    struct stat st;
    calls.push_back("sparse at length " +
                    std::to_string(::stat(watched_.c_str(), &st) == 0 ? st.st_size : -1));
    return refuseSparse ? fail("sparse: not supported", ENOSYS) : ok();
  }
  Status writeStream(const std::string& path, const std::string& stream,
                     const std::string& bytes) override {
    calls.push_back("stream " + path + ":" + stream + " " + bytes);
    return fail("no streams", ENOTSUP);
  }

  bool refuseSparse = false;
  std::vector<std::string> calls;

 private:
  std::string watched_;
};

// Sparse before the length is set (NTFS would write zeros in front of a far write otherwise);
// a file system without sparse files (FAT32, exFAT) only costs that.
TEST(SafePartFile, CreateAsksForASparseFileBeforeSizing) {
  TempDir dir;
  for (bool refuse : {false, true}) {
    std::string path = dir.file(refuse ? "fat.part" : "ntfs.part");
    WatchingOps ops(path);
    ops.refuseSparse = refuse;
    auto fd = createPartFile(path, 5, ops);
    ASSERT_TRUE(fd) << fd.error().msg;
    ::close(*fd);
    EXPECT_EQ(ops.calls, std::vector<std::string>{"sparse at length 0"});
    EXPECT_EQ(std::filesystem::file_size(path), 5u);
  }
  // A single stream's file grows as it is written: nothing to ask.
  WatchingOps ops(dir.file("stream.part"));
  auto fd = createPartFile(dir.file("stream.part"), 0, ops);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_TRUE(ops.calls.empty());
}

// The mark of a file from the internet carries the link's origin only, goes onto the closed
// part file before the rename (so the finished name never shows without it), and a volume
// that keeps no streams does not stop the download.
TEST(FinalizePart, MarksTheFileFromTheInternetBeforeItsName) {
  const std::string mark = "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://cdn.example.com/\r\n";
  TempDir dir;
  std::string src = dir.file("f.bin.part"), dst = dir.file("f.bin");
  writeFile(src, "new");
  WatchingOps ops;
  auto r = finalizePart(nullptr, src, dst, {}, ops, {},
                        "https://CDN.example.com/obj/f.bin?X-Sig=secret&token=t#frag");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"stream " + src + ":Zone.Identifier " + mark,
                                                 "rename " + dst}));
  EXPECT_EQ(readFile(dst), "new");

  // Continued in place: the finished file itself is marked.
  WatchingOps inPlace;
  ASSERT_TRUE(finalizePart(nullptr, dst, dst, {}, inPlace, {}, "https://cdn.example.com/o"));
  EXPECT_EQ(inPlace.calls, std::vector<std::string>{"stream " + dst + ":Zone.Identifier " + mark});

  // Without a web link there is nothing to say where the file came from.
  for (std::string origin : {"", "file:///etc/passwd"}) {
    std::string to = dir.file("g" + std::to_string(origin.size()) + ".bin");
    writeFile(src, "again");
    WatchingOps none;
    ASSERT_TRUE(finalizePart(nullptr, src, to, {}, none, {}, origin));
    EXPECT_EQ(none.calls, std::vector<std::string>{"rename " + to}) << origin;
  }
}

// Part files are new files of our own: a link or a hard link planted at the name is replaced,
// never followed, so nothing outside the download is truncated or written.
TEST(SafePartFile, CreateNeverWritesThroughAPlantedLink) {
  TempDir dir;
  std::string victim = dir.file("victim.txt");
  writeFile(victim, "precious");
  std::string part = dir.file("a.bin.part");
  std::filesystem::create_symlink(victim, part);
  auto fd = createPartFile(part, 4);
  ASSERT_TRUE(fd) << fd.error().msg;
  safePartFile f(*fd);
  ASSERT_TRUE(f.WriteAt(bytes("data"), 0));
  (void)f.Close();
  EXPECT_FALSE(std::filesystem::is_symlink(part));
  EXPECT_EQ(readFile(part), "data");
  EXPECT_EQ(readFile(victim), "precious");

  std::string hard = dir.file("b.bin.part");
  ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
  auto fd2 = createPartFile(hard, 2);
  ASSERT_TRUE(fd2);
  ::close(*fd2);
  EXPECT_EQ(readFile(victim), "precious");

  // Opening for a resume refuses a link outright.
  std::string linked = dir.file("c.bin.part");
  std::filesystem::create_symlink(victim, linked);
  EXPECT_FALSE(openForUpdate(linked));
}

// The space of a new part file is reserved, not left sparse: a later free-space check sees it.
TEST(SafePartFile, CreateReservesTheSpace) {
  TempDir dir;
  std::string path = dir.file("r.part");
  auto fd = createPartFile(path, 8 << 20);
  ASSERT_TRUE(fd);
  ::close(*fd);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8 << 20);
  EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, int64_t{8} << 20);
}

TEST(FinalizePart, InPlaceAndSyncFailure) {
  TempDir dir;
  std::string dst = dir.file("g.bin");
  writeFile(dst, "whole");
  FlakyFS fs(0);
  auto fd = openForUpdate(dst);
  ASSERT_TRUE(fd);
  safePartFile wrapper(*fd);
  EXPECT_TRUE(finalizePart(&wrapper, dst, dst, {}, fs));
  EXPECT_EQ(fs.renames, 0);
  EXPECT_EQ(readFile(dst), "whole");

  // Without a wrapper only the rename happens.
  std::string src = dir.file("h.part");
  writeFile(src, "h");
  EXPECT_TRUE(finalizePart(nullptr, src, dir.file("h"), {}, fs));
  EXPECT_EQ(readFile(dir.file("h")), "h");

  // A wrapper that can no longer sync fails before any rename.
  safePartFile closed(-1);
  (void)closed.Close();
  auto r = finalizePart(&closed, src, dir.file("never"), {}, fs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, kCanceledText);
  EXPECT_EQ(fs.renames, 1);
}

}  // namespace
}  // namespace tarnix
