// Finished downloads checked against an expected SHA-256: segmented and single-stream runs,
// matching, mismatching and unchecked; and the contiguous written prefix the follower hashes.
#include "download/digest_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "download/download_task_peer.h"
#include "download/resume_state.h"
#include "manager_fixture.h"

namespace tarnix {
namespace {

struct DigestCase {
  std::string name;
  bool singleStream;
  // The digest handed to Start: that of the served bytes, that of other bytes, or none at all.
  enum { kMatch, kMismatch, kNone } expect;
};

class DigestCheckTest : public ManagerTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(DigestCheckTest, FinishedFileAgainstTheExpectedDigest) {
  const DigestCase& c = GetParam();
  const std::string data = randomBytes(6 << 20, 11);
  FaultReply reply;
  // A reply that withholds the size gives the run nothing to divide into segments, so it takes the
  // single-stream path.
  if (c.singleStream) reply.unknownSize();
  srv.set("/f", FaultResource(data).then(reply));
  std::string digest;
  if (c.expect == DigestCase::kMatch) digest = sha256Hex(data);
  // Hashing one extra byte gives a well-formed digest of the wrong content, so the failure comes
  // from the comparison and not from the digest's format.
  if (c.expect == DigestCase::kMismatch) digest = sha256Hex(data + "x");

  manager();
  auto r = mgr().Start(srv.url("/f"), dir.file("f.bin"), "", 4, lines.sink(), digest);
  ASSERT_TRUE(r.has_value());
  TaskSnapshot s = waitEnd(*r);
  if (c.expect != DigestCase::kMismatch) {
    EXPECT_EQ(s.state, "done");
    expectFile("f.bin", data);
    return;
  }
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, kDigestMismatchMsg);
  // A mismatch must be found before the part file gets its final name.
  EXPECT_FALSE(std::filesystem::exists(dir.file("f.bin")));
  // The downloaded bytes stay as the part file; no resume state vouches for them.
  EXPECT_EQ(sha256Hex(readFile(dir.file("f.bin") + kPartSuffix)), sha256Hex(data));
  EXPECT_FALSE(std::filesystem::exists(dir.file("f.bin") + kStateSuffix));
  // Both digests have to appear in the same log line; two lines with one each would not count.
  bool logged = false;
  for (const auto& l : lines.all())
    logged |= l.find("expected " + digest) != std::string::npos &&
              l.find("actual " + sha256Hex(data)) != std::string::npos;
  EXPECT_TRUE(logged);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DigestCheckTest,
    ::testing::Values(DigestCase{"SegmentedMatch", false, DigestCase::kMatch},
                      DigestCase{"SegmentedMismatch", false, DigestCase::kMismatch},
                      DigestCase{"SegmentedUnchecked", false, DigestCase::kNone},
                      DigestCase{"StreamMatch", true, DigestCase::kMatch},
                      DigestCase{"StreamMismatch", true, DigestCase::kMismatch},
                      DigestCase{"StreamUnchecked", true, DigestCase::kNone}),
    caseName<DigestCase>);

// A run that ends early and a relinked run that continues the file still check the whole file.
TEST_F(ManagerTest, DigestHoldsAcrossARelink) {
  ScopedEnv two("TARN_MAX_CONNS", "2");
  const std::string data = randomBytes(10 << 20, 12);
  FaultResource old(data);
  old.expireAfter(3 << 20, 403);
  // The first reply answers the probe; the later ones are slowed to 8 MiB/s. The link expires
  // after 3 MiB of 10, which leaves a partial file for the relink.
  srv.set("/old", old.then(FaultReply()).then(FaultReply().rate(8 << 20)));
  srv.set("/new", FaultResource(data));
  manager();
  // The digest is given only here. Relink takes none, so the task itself has to carry it into the
  // second run.
  auto r = mgr().Start(srv.url("/old"), dir.file("r.bin"), "", 0, lines.sink(), sha256Hex(data));
  ASSERT_TRUE(r.has_value());
  TaskSnapshot s = waitEnd(*r);
  ASSERT_EQ(s.state, "error");
  ASSERT_TRUE(s.expired);
  waitQuiet(*r);
  RelinkResult rr = mgr().Relink((*r)->ID(), srv.url("/new"), lines.sink());
  ASSERT_TRUE(rr.ok) << rr.reason;
  s = waitEnd(*r);
  EXPECT_EQ(s.state, "done") << s.error;
  expectFile("r.bin", data);
}

TEST(ContiguousBytesTest, PrefixWithoutGaps) {
  struct Case {
    const char* name;
    int64_t total, segSize;
    bool ranges;
    std::map<int, int64_t> segBytes;
    int64_t want;
  };
  // A total of 100 in segments of 40 gives lengths 40, 40 and 20. Counting stops after the first
  // segment that is not full: {40, 40, 5} gives 85, while {10, 40} gives only 10. Without ranges,
  // segment 0 stands for the whole stream, so 77 counts in full although it exceeds 40.
  const Case cases[] = {
      {"nothing yet", 100, 40, true, {}, 0},
      {"first partial", 100, 40, true, {{0, 10}, {1, 40}}, 10},
      {"two full then partial", 100, 40, true, {{0, 40}, {1, 40}, {2, 5}}, 85},
      {"gap stops", 100, 40, true, {{0, 40}, {2, 20}}, 40},
      {"all", 100, 40, true, {{0, 40}, {1, 40}, {2, 20}}, 100},
      {"single stream", 0, 0, false, {{0, 1234}}, 1234},
      {"no ranges", 100, 40, false, {{0, 77}}, 77},
  };
  for (const Case& c : cases) {
    NewTaskArgs a;
    a.rec.total = c.total;
    a.rec.segSize = c.segSize;
    a.rec.supportsRange = c.ranges;
    auto t = newDownloadTask(a);
    // Held for both the direct write to the map and the call that expects the lock. Declared after
    // t, the guard is released before the task and its mutex can go.
    std::lock_guard lk(t->mu);
    DownloadTaskPeer::segBytes(*t) = c.segBytes;
    EXPECT_EQ(contiguousBytesLocked(*t), c.want) << c.name;
  }
}

TEST(FileSHA256Test, WholeFileAndMissingFile) {
  testing::TempDir d;
  // The 17 bytes past 3 MiB leave a short tail, so a hash that dropped a last partial block would
  // differ.
  std::string data = randomBytes(3 * (1 << 20) + 17, 5);
  testing::writeFile(d.file("a"), data);
  auto got = fileSHA256(d.file("a"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sha256Hex(data));
  EXPECT_FALSE(fileSHA256(d.file("missing")));
}

}  // namespace
}  // namespace tarnix
