// The part file's one writer: slabs from many threads land at their offsets, each submitter
// learns its own result, and a closed file fails the slabs still to come.
#include "download/part_writer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/test_util.h"
#include "util/cancel.h"

namespace tarnix {
namespace {

using testing::readFile;
using testing::TempDir;

TEST(PartWriter, SlabsFromManyThreadsLandAtTheirOffsets) {
  TempDir dir;
  std::string path = dir.file("a.part");
  constexpr int kThreads = 8, kSlabs = 16;
  constexpr size_t kSlab = 4096;
  std::string want = testing::randomBytes(kThreads * kSlabs * kSlab, 3);
  auto fd = createPartFile(path, static_cast<int64_t>(want.size()));
  ASSERT_TRUE(fd) << fd.error().msg;
  safePartFile f(*fd);
  {
    partWriter w(f);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Two jobs in turn, as a fetch uses them: one queued while the other is waited for.
        partWriter::job jobs[2];
        for (int i = 0; i < kSlabs; ++i) {
          size_t off = (static_cast<size_t>(i) * kThreads + static_cast<size_t>(t)) * kSlab;
          partWriter::job& j = jobs[i % 2];
          EXPECT_EQ(partWriter::wait(j).value_or(0), i >= 2 ? kSlab : 0u);
          j.data = std::span<const char>(want.data() + off, kSlab);
          j.offset = static_cast<int64_t>(off);
          w.submit(j);
        }
        for (auto& j : jobs) EXPECT_EQ(partWriter::wait(j).value_or(0), kSlab);
      });
    }
  }
  ASSERT_TRUE(f.Close());
  EXPECT_EQ(readFile(path), want);
}

TEST(PartWriter, ClosedFileFailsTheSlabWithTheCancellation) {
  TempDir dir;
  std::string path = dir.file("b.part");
  auto fd = createPartFile(path, 8);
  ASSERT_TRUE(fd) << fd.error().msg;
  safePartFile f(*fd);
  partWriter w(f);
  partWriter::job j;
  std::string ab = "ab";
  j.data = std::span<const char>(ab.data(), ab.size());
  w.submit(j);
  EXPECT_EQ(partWriter::wait(j).value_or(0), 2u);
  ASSERT_TRUE(f.Close());
  w.submit(j);
  auto r = partWriter::wait(j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, kCanceledText);
}

}  // namespace
}  // namespace tarnix
