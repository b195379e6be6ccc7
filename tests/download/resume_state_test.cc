#include "download/resume_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "download/download_task.h"
#include "download/download_task_peer.h"
#include "support/test_util.h"
#include "test_paths.h"

namespace tarnix {
namespace {

using testing::readFile;
using testing::sha256Hex;
using testing::TempDir;
using testing::writeFile;

constexpr int64_t kSeg = 1 << 20;
constexpr int64_t kTotal = 10 * kSeg;
constexpr int64_t kSegs = 10;
constexpr const char* kLink = "https://a.example.com/bucket/My%20Film.mkv?sig=abc";

std::string stateFor(const std::string& key, const std::string& rest) {
  return "{\"key\":\"" + key + "\"" + rest + "}";
}

TEST(TaskKey, DecodedPathAndSizeOnly) {
  std::string key = taskKey(kLink, kTotal);
  EXPECT_EQ(key, sha256Hex("/bucket/My Film.mkv|10485760").substr(0, 24));
  // Another host and a freshly signed query give the same key; another size or path does not.
  EXPECT_EQ(taskKey("http://b.example.org:8080/bucket/My%20Film.mkv?sig=xyz&e=1", kTotal), key);
  EXPECT_NE(taskKey(kLink, kTotal + 1), key);
  EXPECT_NE(taskKey("https://a.example.com/bucket/Other.mkv?sig=abc", kTotal), key);
  // A link that does not parse is keyed by its whole text.
  EXPECT_EQ(taskKey("no link", 5), sha256Hex("no link|5").substr(0, 24));
}

TEST(StateFile, ExactTextAndReadBack) {
  EXPECT_EQ(encodeState({"k1", "", 262144, 600000, 3, {}, {}, {}}),
            R"({"key":"k1","seg":262144,"total":600000,"nsegs":3,"done":[]})");
  EXPECT_EQ(encodeState({"k1", "Ab", 1, 2, 3, {0, 2}, {}, {}}),
            R"({"key":"k1","short":"Ab","seg":1,"total":2,"nsegs":3,"done":[0,2]})");
  // Progress inside segments follows as a member of its own.
  EXPECT_EQ(encodeState({"k1", "", 1, 2, 3, {0}, {{1, 7}, {2, 9}}, {}}),
            R"({"key":"k1","seg":1,"total":2,"nsegs":3,"done":[0],"partial":[[1,7],[2,9]]})");
  // So does the version of the file, each validator only when there is one.
  EXPECT_EQ(encodeState({"k1", "", 1, 2, 3, {}, {}, {"\"v1\"", ""}}),
            R"({"key":"k1","seg":1,"total":2,"nsegs":3,"done":[],"etag":"\"v1\""})");
  EXPECT_EQ(encodeState({"k1", "", 1, 2, 3, {}, {}, {"", "Tue, 01 Dec 2026 10:00:00 GMT"}}),
            R"({"key":"k1","seg":1,"total":2,"nsegs":3,"done":[],)"
            R"("lastModified":"Tue, 01 Dec 2026 10:00:00 GMT"})");

  TempDir dir;
  std::string path = dir.file("film.mkv.tarnstate.json");
  mode_t old = ::umask(022);
  saveState(path, "key1", "", kSeg, kTotal, kSegs, {7, 1, 3});
  ::umask(old);
  EXPECT_EQ(readFile(path),
            R"({"key":"key1","seg":1048576,"total":10485760,"nsegs":10,"done":[1,3,7]})");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(loadState(path, "key1", "", kSeg, kTotal, kSegs, false), (SegSet{1, 3, 7}));
}

// Progress inside segments comes back for the segments it can belong to; a file without it
// (the plain format) loads as before, and a damaged entry costs only itself.
TEST(StateFile, ProgressInsideSegments) {
  TempDir dir;
  std::string path = dir.file("p.tarnstate.json");
  // 10 segments of 1 MiB; segment 9 is the last one.
  writeFile(
      path,
      R"({"key":"k","seg":1048576,"total":10485760,"nsegs":10,"done":[0,1],)"
      R"("partial":[[1,5],[2,100],[3,1048576],[4,0],[5,-3],[10,7],[6],"x",[7,"9"],[9,65536]]})");
  auto rp = loadResumePoint(path, "k", "", kSeg, kTotal, kSegs, false);
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->done, (SegSet{0, 1}));
  EXPECT_EQ(rp->partial, (std::map<int, int64_t>{{2, 100}, {9, 65536}}));

  writeFile(path, R"({"key":"k","seg":1048576,"total":10485760,"nsegs":10,"done":[4]})");
  rp = loadResumePoint(path, "k", "", kSeg, kTotal, kSegs, false);
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->done, (SegSet{4}));
  EXPECT_TRUE(rp->partial.empty());
}

TEST(StateFile, Acceptance) {
  std::string key = taskKey(kLink, kTotal);
  std::string otherQueryKey = taskKey("https://a.example.com/bucket/My%20Film.mkv?sig=new", kTotal);
  const std::string sizes = ",\"seg\":1048576,\"total\":10485760,\"nsegs\":10";
  struct Case {
    const char* name;
    std::string text;
    std::string key, shortID;
    bool force;
    std::optional<SegSet> want;
  };
  const Case cases[] = {
      {"indices out of range dropped", stateFor(key, sizes + ",\"done\":[3,99,-1]"), key, "", false,
       SegSet{3}},
      {"other query, same path", stateFor(key, sizes + ",\"done\":[0]"), otherQueryKey, "", false,
       SegSet{0}},
      {"short in other case", stateFor("zz", ",\"short\":\"AbC\"" + sizes + ",\"done\":[2]"), key,
       "aBc", false, SegSet{2}},
      {"short in other case, beyond ASCII",
       stateFor("zz", ",\"short\":\"ÄrgerΣ\"" + sizes + ",\"done\":[2]"), key, "äRGERσ", false,
       SegSet{2}},
      {"other short", stateFor("zz", ",\"short\":\"abc\"" + sizes + ",\"done\":[2]"), key, "abd",
       false, std::nullopt},
      {"both shorts empty, other key", stateFor("zz", sizes + ",\"done\":[2]"), key, "", false,
       std::nullopt},
      {"force takes another file's state", stateFor("zz", sizes + ",\"done\":[2]"), key, "", true,
       SegSet{2}},
      {"empty set still matches", stateFor(key, sizes + ",\"done\":[]"), key, "", false, SegSet{}},
      {"missing done matches as empty", stateFor(key, sizes), key, "", false, SegSet{}},
      {"unknown members ignored",
       stateFor(key, sizes + ",\"done\":[4],\"extra\":{\"a\":[1]},\"v\":2"), key, "", false,
       SegSet{4}},
      {"other segment size", stateFor(key, ",\"seg\":2097152,\"total\":10485760,\"nsegs\":10"), key,
       "", true, std::nullopt},
      {"other size", stateFor(key, ",\"seg\":1048576,\"total\":10485761,\"nsegs\":10"), key, "",
       true, std::nullopt},
      {"other count", stateFor(key, ",\"seg\":1048576,\"total\":10485760,\"nsegs\":11"), key, "",
       true, std::nullopt},
      {"size as text", stateFor(key, ",\"seg\":\"1048576\",\"total\":10485760,\"nsegs\":10"), key,
       "", true, std::nullopt},
      {"done not a list", stateFor(key, sizes + ",\"done\":5"), key, "", true, std::nullopt},
      {"fractional index", stateFor(key, sizes + ",\"done\":[1.5]"), key, "", true, std::nullopt},
      {"not JSON", "{\"key\":", key, "", true, std::nullopt},
      {"not an object", "[1,2]", key, "", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("s.tarnstate.json");
    writeFile(path, c.text);
    EXPECT_EQ(loadState(path, c.key, c.shortID, kSeg, kTotal, kSegs, c.force), c.want);
  }
  TempDir dir;
  EXPECT_EQ(loadState(dir.file("missing"), key, "", kSeg, kTotal, kSegs, true), std::nullopt);
}

TEST(StateFile, FailedSavesKeepThePreviousState) {
  TempDir dir;
  std::string path = dir.file("f.tarnstate.json");
  saveState(path, "k", "", kSeg, kTotal, kSegs, {1});
  std::string before = readFile(path);

  // The temporary file cannot be written: the state file stays as it was, and the failure is
  // reported.
  std::filesystem::create_directory(path + ".tmp");
  EXPECT_FALSE(saveState(path, "k", "", kSeg, kTotal, kSegs, {1, 2}));
  EXPECT_EQ(readFile(path), before);
  std::filesystem::remove(path + ".tmp");

  // A link planted at the temporary name is never written through, and does not stay.
  writeFile(dir.file("victim"), "precious");
  std::filesystem::create_symlink(dir.file("victim"), path + ".tmp");
  EXPECT_FALSE(saveState(path, "k", "", kSeg, kTotal, kSegs, {1, 2}));
  EXPECT_EQ(readFile(dir.file("victim")), "precious");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".tmp")));
  EXPECT_EQ(readFile(path), before);
  EXPECT_TRUE(saveState(path, "k", "", kSeg, kTotal, kSegs, {1, 2}));  // the next save works
  EXPECT_EQ(loadState(path, "k", "", kSeg, kTotal, kSegs, false), (SegSet{1, 2}));
  ASSERT_TRUE(saveState(path, "k", "", kSeg, kTotal, kSegs, {1}));

  // Bytes written after the last flush of a closed part file can no longer be flushed: nothing
  // is saved, because the state would list segments a crash could still lose.
  auto fd = createPartFile(dir.file("f.part"), kTotal);
  ASSERT_TRUE(fd);
  safePartFile unflushed(*fd);
  ASSERT_TRUE(unflushed.WriteAt(std::span<const char>("abc", 3), 0));
  (void)unflushed.Close();
  saveState(path, "k", "", kSeg, kTotal, kSegs, {1, 2}, &unflushed);
  EXPECT_EQ(readFile(path), before);

  // An open part file is flushed and the save goes through.
  fd = openForUpdate(dir.file("f.part"));
  ASSERT_TRUE(fd);
  safePartFile part(*fd);
  ASSERT_TRUE(part.WriteAt(std::span<const char>("abc", 3), 0));
  saveState(path, "k", "", kSeg, kTotal, kSegs, {1, 2}, &part);
  EXPECT_EQ(loadState(path, "k", "", kSeg, kTotal, kSegs, false), (SegSet{1, 2}));

  // So does one that a failed finalization synced and closed.
  ASSERT_FALSE(finalizePart(&part, dir.file("f.part"), dir.file("no/such/dir/f")));
  saveState(path, "k", "", kSeg, kTotal, kSegs, {1, 2, 3}, &part);
  EXPECT_EQ(loadState(path, "k", "", kSeg, kTotal, kSegs, false), (SegSet{1, 2, 3}));
}

class Destinations : public ::testing::Test {
 protected:
  std::string at(const std::string& name) { return dir.file(name); }
  void touch(const std::string& name, int64_t size = 1) {
    writeFile(at(name), std::string(static_cast<size_t>(size), 'x'));
  }
  void matchingState(const std::string& dest, const SegSet& done) {
    saveState(dest + kStateSuffix, taskKey(kLink, kTotal), "", kSeg, kTotal, kSegs, done);
  }
  std::string unique(const std::string& name) {
    return uniqueDest(at(name), kLink, "", kTotal, kSeg, kSegs);
  }
  TempDir dir;
};

TEST_F(Destinations, BusyNamesGetANumber) {
  EXPECT_EQ(unique("film.mkv"), at("film.mkv"));
  touch("film.mkv");
  EXPECT_EQ(unique("film.mkv"), at("film (1).mkv"));
  touch("film (1).mkv.part");  // a part file alone makes a name busy
  EXPECT_TRUE(pathBusy(at("film (1).mkv")));
  EXPECT_EQ(unique("film.mkv"), at("film (2).mkv"));

  touch("archive.tar.gz");
  EXPECT_EQ(unique("archive.tar.gz"), at("archive.tar (1).gz"));
  touch("README");
  EXPECT_EQ(unique("README"), at("README (1)"));

  std::filesystem::create_directory(at("v1.2"));
  touch("v1.2/notes");
  EXPECT_EQ(unique("v1.2/notes"), at("v1.2/notes (1)"));
  touch("w1.2\\notes");  // a backslash separates path elements too
  EXPECT_EQ(unique("w1.2\\notes"), at("w1.2\\notes (1)"));
  EXPECT_FALSE(pathBusy(at("nothing")));
}

TEST_F(Destinations, ResumableNamesAreKept) {
  touch("a.bin");
  touch("a.bin.part", kTotal);
  matchingState(at("a.bin"), {});  // matching, even with nothing finished
  EXPECT_TRUE(isResumable(at("a.bin"), kLink, "", kTotal, kSeg, kSegs));
  EXPECT_EQ(unique("a.bin"), at("a.bin"));
  EXPECT_FALSE(isResumable(at("a.bin"), kLink, "", kTotal, kSeg * 2, kSegs));
  EXPECT_FALSE(isResumable(at("a.bin"), kLink, "", 0, kSeg, kSegs));

  // Destination complete in place, no part file.
  touch("b.bin", kTotal);
  matchingState(at("b.bin"), {0});
  EXPECT_TRUE(isResumable(at("b.bin"), kLink, "", kTotal, kSeg, kSegs));
  touch("c.bin", kTotal - 1);
  matchingState(at("c.bin"), {0});
  EXPECT_FALSE(isResumable(at("c.bin"), kLink, "", kTotal, kSeg, kSegs));
  EXPECT_EQ(unique("c.bin"), at("c (1).bin"));

  // A numbered candidate that continues an earlier download is taken although busy.
  touch("d.bin");
  touch("d (1).bin.part", kTotal);
  matchingState(at("d (1).bin"), {2});
  EXPECT_EQ(unique("d.bin"), at("d (1).bin"));
}

TEST_F(Destinations, OpeningTheWriteTarget) {
  std::string key = taskKey(kLink, kTotal);
  auto open = [&](const std::string& name, bool force = false) {
    return openWriteTarget(at(name), kLink, "", kSeg, kTotal, kSegs, force);
  };

  // Matching state with finished segments and a part file: continue the part file.
  touch("p.bin.part", kTotal);
  matchingState(at("p.bin"), {0, 4});
  auto p = open("p.bin");
  ASSERT_TRUE(p) << p.error().msg;
  EXPECT_EQ(p->path, at("p.bin.part"));
  EXPECT_EQ(p->resumed, (SegSet{0, 4}));
  (void)p->file->Close();
  EXPECT_EQ(readFile(at("p.bin.part")), std::string(kTotal, 'x'));  // not truncated

  // Only the complete destination: continued in place; the final step does not rename.
  touch("q.bin", kTotal);
  matchingState(at("q.bin"), {1});
  auto q = open("q.bin");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->path, at("q.bin"));
  EXPECT_EQ(q->resumed, SegSet{1});
  ASSERT_TRUE(q->file->WriteAt(std::span<const char>("yy", 2), 0));
  EXPECT_TRUE(finalizePart(q->file.get(), q->path, at("q.bin")));
  EXPECT_EQ(readFile(at("q.bin")).substr(0, 3), "yyx");
  EXPECT_FALSE(std::filesystem::exists(at("q.bin.part")));

  // Matching state that lists nothing: a fresh, pre-sized part file.
  touch("r.bin.part", 5);
  matchingState(at("r.bin"), {});
  auto r = open("r.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, at("r.bin.part"));
  EXPECT_TRUE(r->resumed.empty());
  EXPECT_EQ(std::filesystem::file_size(at("r.bin.part")), static_cast<uintmax_t>(kTotal));
  EXPECT_EQ(readFile(at("r.bin.part")).substr(0, 5), std::string(5, '\0'));

  // Another file's state is taken only with force (after a relink).
  touch("s.bin.part", kTotal);
  saveState(at("s.bin") + kStateSuffix, "other", "", kSeg, kTotal, kSegs, {3});
  auto s = open("s.bin", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->resumed, SegSet{3});
  (void)s->file->Close();
  touch("t.bin.part", kTotal);
  saveState(at("t.bin") + kStateSuffix, "other", "", kSeg, kTotal, kSegs, {3});
  auto t = open("t.bin");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->resumed.empty());

  // State lists segments but no file to continue: start afresh.
  matchingState(at("u.bin"), {3});
  auto u = open("u.bin");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, at("u.bin.part"));
  EXPECT_TRUE(u->resumed.empty());

  EXPECT_FALSE(open("no/such/folder/v.bin"));
}

// The bytes on record are resumed only for the version of the file they came from. A state
// without a validator (written before validators were kept) still resumes; so does one opened
// by a task that knows no version yet, which then learns the stored one.
TEST_F(Destinations, WriteTargetKeepsOnlyTheSameVersion) {
  const std::string key = taskKey(kLink, kTotal);
  const fileValidator v1{"\"v1\"", ""}, v2{"\"v2\"", ""};
  auto stateWith = [&](const std::string& name, const fileValidator& v) {
    tarnState st{key, "", kSeg, kTotal, kSegs, {0, 4}, {{5, 100}}, v};
    ASSERT_TRUE(saveState(at(name) + kStateSuffix, st, nullptr));
    touch(name + ".part", kTotal);
  };
  struct Case {
    const char* name;
    fileValidator stored, current;
    bool resumed;
  };
  const fileValidator lm1{"", "Tue, 01 Dec 2026 10:00:00 GMT"};
  const fileValidator lm2{"", "Wed, 02 Dec 2026 10:00:00 GMT"};
  for (const Case& c :
       {Case{"same.bin", v1, v1, true}, Case{"other.bin", v1, v2, false},
        Case{"old-format.bin", {}, v2, true}, Case{"unknown.bin", v1, {}, true},
        Case{"lm-same.bin", lm1, lm1, true}, Case{"lm-other.bin", lm1, lm2, false}}) {
    SCOPED_TRACE(c.name);
    stateWith(c.name, c.stored);
    auto t = openWriteTarget(at(c.name), kLink, "", kSeg, kTotal, kSegs, false, c.current);
    ASSERT_TRUE(t) << t.error().msg;
    EXPECT_EQ(t->versionChanged, !c.resumed);
    if (c.resumed) {
      EXPECT_EQ(t->resumed, (SegSet{0, 4}));
      EXPECT_EQ(t->partial, (std::map<int, int64_t>{{5, 100}}));
      EXPECT_EQ(t->stored, c.stored);
    } else {
      EXPECT_TRUE(t->resumed.empty());
      EXPECT_TRUE(t->partial.empty());
      // The fresh state is for the version now on the server, and lists nothing.
      auto st = decodeState(readFile(at(c.name) + kStateSuffix));
      ASSERT_TRUE(st);
      EXPECT_EQ(st->Val, c.current);
      EXPECT_TRUE(st->Done.empty());
      EXPECT_EQ(readFile(at(c.name) + ".part"), std::string(kTotal, '\0'));
    }
    (void)t->file->Close();
  }
}

// A state file this build writes (saved in the sources) loads with the reader of builds that
// know nothing of validators: their members are ignored, every other member reads as ever.
TEST(StateFile, SampleWithValidatorsLoadsInOlderReaders) {
  const std::string path =
      std::string(TARNIX_TEST_DIR) + "/download/samples/validators.tarnstate.json";
  std::string text = readFile(path);
  ASSERT_FALSE(text.empty()) << path;
  const std::string link = "https://cdn.example.com/share/archive.part1.rar?sig=1";
  const int64_t seg = 4 << 20, total = 16 << 20, nsegs = 4;
  // The plain reader's view: the record as before, with the same finished segments.
  TempDir dir;
  std::string copy = dir.file("archive.part1.rar.tarnstate.json");
  writeFile(copy, text);
  EXPECT_EQ(loadState(copy, taskKey(link, total), "", seg, total, nsegs, false), (SegSet{0, 2}));
  auto st = decodeState(text);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Key, taskKey(link, total));
  EXPECT_EQ(st->Done, (std::vector<int>{0, 2}));
  EXPECT_EQ(st->Partial, (std::map<int, int64_t>{{1, 65536}}));
  // What this build reads of it, and that it still writes exactly this text.
  EXPECT_EQ(st->Val.etag, "\"5d41402abc4b2a76b9719d911017c592\"");
  EXPECT_EQ(st->Val.lastModified, "Tue, 01 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(encodeState(*st), text);
  // A validator member of the wrong kind is dropped like an unknown one.
  auto odd = decodeState(R"({"key":"k","seg":1,"total":2,"nsegs":2,"done":[1],"etag":7})");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->Val.empty());
  EXPECT_EQ(odd->Done, std::vector<int>{1});
}

TEST(ResumedLengths, CountFinishedSegmentsAsDownloaded) {
  NewTaskArgs a;
  a.rec.total = 600 * 1024;
  a.rec.segSize = 256 * 1024;
  auto task = newDownloadTask(a);
  auto segs = cutSegments(a.rec.total, a.rec.segSize);
  task->beginRun(1, resumedLengths(segs, {0, 2}));
  std::lock_guard lk(task->mu);
  EXPECT_EQ(DownloadTaskPeer::segBytes(*task).at(0), 256 * 1024);
  EXPECT_EQ(DownloadTaskPeer::segBytes(*task).at(2), 88 * 1024);
  EXPECT_EQ(DownloadTaskPeer::done(*task), 344 * 1024);
  EXPECT_EQ(DownloadTaskPeer::resumedSegs(*task), 2);
  EXPECT_EQ(DownloadTaskPeer::resumedBytes(*task), 344 * 1024);
  EXPECT_EQ(DownloadTaskPeer::newBytes(*task), 0);
}

}  // namespace
}  // namespace tarnix
