/*
 * Checks the sizing rules that turn a link, a file size and the environment into a connection
 * count, a segment size and a hedge delay, and the rules that turn raw text or a link into a file
 * name. Each test walks a table of inputs and wanted results under a trace naming the case. The
 * sizing tests share the process environment: a case puts its settings there before calling the
 * policy, so the policy has to read them afresh on each call. The connection count found first is
 * then fed into the segment choice.
 */
#include "download/sizing_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_util.h"

namespace tarnix {
namespace {

using testing::ScopedEnv;

constexpr const char* kPlain = "https://example.com/files/a.bin";
// Both store links must be treated as object storage by host: at 300 MiB each expects 8 MiB
// segments, where a plain link of 256 MiB gets 2 MiB.
constexpr const char* kStore = "https://files.kovalo.com/bucket/a.bin";
constexpr const char* kStoreEndpoint = "https://acct.r2.cloudflarestorage.com/bucket/a.bin";

// Every setting this policy reads, unset unless a case sets it.
struct Settings {
  // These must stay declared above the ScopedEnv members: members are initialised in declaration
  // order, and each ScopedEnv reads one of them.
  std::optional<std::string> maxConns, dlConns, segMB;
  ScopedEnv a{"TARN_MAX_CONNS", maxConns};
  ScopedEnv b{"TARN_DL_CONNS", dlConns};
  ScopedEnv c{"TARN_DL_SEG_MB", segMB};
  ScopedEnv d{"TARN_ALLOW_LOCAL_TEST", std::nullopt};
};

TEST(SizingPolicy, ConnectionsAndSegments) {
  struct Case {
    const char* name;
    const char* link;
    int64_t size;
    // 0 means the caller asked for no particular count.
    int requested;
    std::optional<std::string> maxConns, dlConns, segMB;
    int wantConns;
    int64_t wantSeg;
  };
  // A plain segment is held to an even share of the file, but not below 256 KiB: 10 MiB over 16
  // connections is 640 KiB, which cuts a 4 MiB setting down, while over 64 it is 160 KiB, raised
  // to 256 KiB. Object-store segments skip that share: 10 MiB over 8 connections would be 1.25
  // MiB, yet 2 MiB is wanted.
  const Case cases[] = {
      {"10 MiB plain", kPlain, 10 * kMiB, 0, {}, {}, {}, 16, 512 * kKiB},
      {"10 MiB object store", kStore, 10 * kMiB, 0, {}, {}, {}, 8, 2 * kMiB},
      {"1 MiB plain spreads, raised to 256 KiB", kPlain, kMiB, 0, {}, {}, {}, 16, 256 * kKiB},
      {"unknown size plain", kPlain, 0, 0, {}, {}, {}, 16, 512 * kKiB},
      {"16 MiB plain", kPlain, 16 * kMiB, 0, {}, {}, {}, 32, 512 * kKiB},
      {"100 MiB plain", kPlain, 100 * kMiB, 0, {}, {}, {}, 32, kMiB},
      {"256 MiB plain", kPlain, 256 * kMiB, 0, {}, {}, {}, 64, 2 * kMiB},
      {"300 MiB object store", kStore, 300 * kMiB, 0, {}, {}, {}, 32, 8 * kMiB},
      {"300 MiB object store, capped", kStoreEndpoint, 300 * kMiB, 0, "10", {}, {}, 10, 8 * kMiB},
      {"100 MiB object store", kStore, 100 * kMiB, 0, {}, {}, {}, 24, 4 * kMiB},
      {"40 MiB object store", kStore, 40 * kMiB, 0, {}, {}, {}, 16, 4 * kMiB},
      {"1 MiB object store is one segment", kStore, kMiB, 0, {}, {}, {}, 8, kMiB},
      {"100 KiB object store", kStore, 100 * kKiB, 0, {}, {}, {}, 8, 2 * kMiB},
      {"unknown size object store", kStore, 0, 0, {}, {}, {}, 8, 2 * kMiB},
      {"request 200 capped at 64", kPlain, 10 * kMiB, 200, {}, {}, {}, 64, 256 * kKiB},
      {"request wins over setting", kPlain, 10 * kMiB, 3, {}, "5", {}, 3, 512 * kKiB},
      {"setting when no request", kPlain, 10 * kMiB, 0, {}, "5", {}, 5, 512 * kKiB},
      {"setting 0 ignored", kPlain, 10 * kMiB, 0, {}, "0", {}, 16, 512 * kKiB},
      {"object store ignores request and setting", kStore, 10 * kMiB, 50, {}, "5", {}, 8, 2 * kMiB},
      {"cap 0 means 1", kPlain, 10 * kMiB, 0, "0", {}, {}, 1, 512 * kKiB},
      {"cap 0 means 1, object store", kStore, 300 * kMiB, 0, "0", {}, {}, 1, 8 * kMiB},
      {"segment word gives 2 MiB", kPlain, 300 * kMiB, 0, {}, {}, "lots", 64, 2 * kMiB},
      {"segment word, object store", kStore, 300 * kMiB, 0, {}, {}, "lots", 32, 2 * kMiB},
      {"segment 0 gives 1 MiB", kStore, 300 * kMiB, 0, {}, {}, "0", 32, kMiB},
      {"segment 4 MiB", kPlain, 10 * kMiB, 0, {}, {}, " 4 ", 16, 640 * kKiB},
      {"blank segment setting is no setting", kStore, 300 * kMiB, 0, {}, {}, "  ", 32, 8 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings env{c.maxConns, c.dlConns, c.segMB};
    int conns = pickConnsForURL(c.link, c.size, c.requested);
    EXPECT_EQ(conns, c.wantConns);
    // Uses the count just returned, not the wanted one, so a wrong count can fail this check as
    // well.
    EXPECT_EQ(pickSegForURL(c.link, c.size, conns), c.wantSeg);
  }
}

TEST(SizingPolicy, ExplicitSegmentSettingAndHedgeDelay) {
  {
    ScopedEnv seg("TARN_DL_SEG_MB", std::nullopt);
    EXPECT_FALSE(hasExplicitSegMB());
  }
  {
    ScopedEnv seg("TARN_DL_SEG_MB", "x");
    // Only presence counts here: a value that is no number is still an explicit setting.
    EXPECT_TRUE(hasExplicitSegMB());
  }
  {
    // In bytes this is about 1e23, far beyond the int64_t maximum of about 9.2e18.
    ScopedEnv seg("TARN_DL_SEG_MB", "99999999999999999");  // must not overflow
    EXPECT_GT(pickSeg(10 * kMiB, 1), 0);
  }
  struct Case {
    std::optional<std::string> value;
    double want;
  };
  // Zero, negative, NaN and text with a trailing unit all fall back to 3.5 seconds; surrounding
  // spaces and a plus sign are accepted.
  const Case cases[] = {{std::nullopt, 3.5}, {"0", 3.5},     {"-2", 3.5},  {"soon", 3.5},
                        {"nan", 3.5},        {"1.25", 1.25}, {" 7 ", 7.0}, {"+2.5", 2.5},
                        {"0.001", 0.001},    {"1.5s", 3.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv h("TARN_HEDGE_AFTER", c.value);
    EXPECT_DOUBLE_EQ(hedgeAfterSec(), c.want);
  }
}

TEST(SafeName, Table) {
  struct Case {
    std::string in, want;
  };
  // Trimming of dots and spaces also applies after the cut to 160: 159 letters plus ".bbbb" is cut
  // just behind the dot, which then goes too. Reserved device names match in any letter case on
  // the part before the first dot. Literals are split after a hex escape because a following "b"
  // would be read as another hex digit.
  const Case cases[] = {
      {"a:b?c.txt", "a_b_c.txt"},
      {"<x>|\"y\"*\\z/", "_x___y___z_"},
      {"  ..report.pdf.. ", "report.pdf"},
      {" . ", "fb"},
      {"....", "fb"},
      {"", "fb"},
      {"a\x01"
       "b\x1f",
       "a_b_"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"电影:第1集.mkv", "电影_第1集.mkv"},
      {"COM1", "mCOM1"},
      {"COM0", "COM0"},
      {"CONSOLE", "CONSOLE"},
      {"con.txt", "mcon.txt"},
      {"Lpt9.log", "mLpt9.log"},
      {"nul", "mnul"},
      {"AUX.tar.gz", "mAUX.tar.gz"},
      {"COM10", "COM10"},
      {std::string(200, 'a'), std::string(160, 'a')},
      {std::string(159, 'a') + ".bbbb", std::string(159, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safeName(c.in, "fb"), c.want);
  }
}

// A name, numbered when taken ("name (n).ext"), and every file beside it (".part",
// ".tarnstate.json.tmp") must fit the file system's 255 bytes: long names are cut at a
// character boundary, keeping a short extension.
TEST(SafeName, FitsTheFileSystemWithEveryFileBesideIt) {
  // The std::string fill constructor repeats a single byte, so multi-byte characters need this.
  auto repeat = [](const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string in, want;
  } cases[] = {
      {repeat("电", 80), repeat("电", 74)},
      {repeat("电", 80) + ".mkv", repeat("电", 73) + ".mkv"},
      {repeat("😀", 60) + ".zip", repeat("😀", 54) + ".zip"},
      {repeat("电", 70) + "." + std::string(20, 'b'),
       repeat("电", 67) + "." + std::string(20, 'b')},
      // An "extension" too long to be one is cut like the rest of the name.
      {repeat("电", 10) + "." + repeat("电", 70), repeat("电", 10) + "." + repeat("电", 64)},
      {repeat("电", 60), repeat("电", 60)},  // 180 bytes: untouched
  };
  for (const Case& c : cases) {
    std::string got = safeName(c.in, "fb");
    EXPECT_EQ(got, c.want) << c.in;
    // The longest addition is 32 bytes, leaving 223 for the name: 73 three-byte characters plus
    // ".mkv" fill exactly that, and 74 without an extension take 222.
    EXPECT_LE(got.size() + std::string(" (1700000000).tarnstate.json.tmp").size(), 255u);
  }
}

TEST(FilenameFromURL, Table) {
  struct Case {
    const char* link;
    const char* want;
  };
  // The order of preference is dlname, filename, attname, wherever they stand in the query. A
  // blank value is passed over, but one that cleans up to nothing, such as "..", gives the default
  // instead of the path's name. Query values are decoded a second time when that works: "%25E7"
  // becomes "%E7" and then a byte, while "100%.txt" stays. A plus sign is a space only in the
  // query.
  const Case cases[] = {
      {"https://h.example/dl?filename=folder%2Fsub%5Cname.txt", "name.txt"},
      {"https://h.example/files/?x=1", "download.bin"},
      {"https://h.example", "download.bin"},
      {"https://h.example/p.bin?filename=b.txt&dlname=a.txt", "a.txt"},
      {"https://h.example/p.bin?attname=c.txt&filename=b.txt", "b.txt"},
      {"https://h.example/p.bin?attname=c.txt", "c.txt"},
      {"https://h.example/p.bin?dlname=%20&filename=x.txt", "x.txt"},
      {"https://h.example/p.bin?dlname=", "p.bin"},
      {"https://h.example/p.bin?filename=%25E7%2594%25B5.txt", "电.txt"},
      {"https://h.example/p.bin?filename=my+file.txt", "my file.txt"},
      {"https://h.example/p.bin?filename=100%25.txt", "100%.txt"},
      {"https://h.example/p.bin?filename=a%3Ab.txt", "a_b.txt"},
      {"https://h.example/p.bin?filename=%2E%2E", "download.bin"},
      {"https://h.example/a/%E7%94%B5%E5%BD%B1.mkv?sig=1", "电影.mkv"},
      {"https://h.example/a/b%zz.bin", "b%zz.bin"},
      {"https://h.example/a/my+file.bin", "my+file.bin"},
      {"https://h.example/a/COM1", "mCOM1"},
      {"https://h.example/a/.", "download.bin"},
      {"not a link", "download.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(filenameFromURL(c.link), c.want);
  }
}

}  // namespace
}  // namespace tarnix
