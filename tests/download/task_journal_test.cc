// The task journal: its file (records, group commit, compaction, damage, the carry-over of the
// whole-file journal), and an engine that registers the unfinished downloads of the one
// before it (running, queued, paused, waiting for a relink) in their order, with their ids,
// and answers a page that posts one of them again with that task.
#include "download/task_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "download/journal_record.h"
#include "download/manager_fixture.h"
#include "download/recording_fs.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

journalEntry entry(const std::string& id) {
  journalEntry e;
  e.rec.id = id;
  e.rec.url = "http://127.0.0.1:1/" + id;
  e.rec.origURL = " " + e.rec.url;
  e.rec.dest = "/dl/" + id + ".bin";
  e.rec.reqDest = "/dl/" + id + ".bin";
  e.rec.shortID = "s";
  e.rec.mode = "direct";
  e.rec.conns = 4;
  e.rec.total = 5 * kMiB;
  e.rec.supportsRange = true;
  e.rec.segSize = kMiB;
  e.paused = id == "b";
  e.meta = {{"ticket", "t-1"}};
  return e;
}

TEST(JournalFile, RoundTripAndOwnerOnly) {
  TempDir dir;
  const std::string path = dir.file("tasks.journal");
  {
    TaskJournal j(path);
    EXPECT_TRUE(j.load().empty());  // no file yet
    j.put(entry("a"));
    journalEntry b = entry("b");
    b.finalDest = "/dl/b (1).bin";
    b.finalSize = 5 * kMiB;
    ASSERT_TRUE(j.waitDurable(j.put(b)));
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = TaskJournal(path).load();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].rec.id, "a");
  EXPECT_EQ(back[1].rec.id, "b");
  EXPECT_TRUE(back[1].paused);
  EXPECT_EQ(back[0].rec.origURL, entry("a").rec.origURL);
  EXPECT_EQ(back[0].rec.segSize, kMiB);
  EXPECT_EQ(back[0].meta, entry("a").meta);
  EXPECT_EQ(back[0].finalDest, "");
  EXPECT_EQ(back[1].finalDest, "/dl/b (1).bin");
  EXPECT_EQ(back[1].finalSize, 5 * kMiB);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Each change is a record: the latest put of a download is what comes back, in the order of
// the first; a removal forgets it; a later put of the same id counts as new.
TEST(JournalFile, RecordsReplayInOrder) {
  TempDir dir;
  const std::string path = dir.file("tasks.journal");
  {
    TaskJournal j(path);
    (void)j.load();
    j.put(entry("a"));
    j.put(entry("b"));
    j.put(entry("c"));
    journalEntry a = entry("a");
    a.paused = true;
    j.put(a);
    j.remove("b");
    j.remove("nobody");
    ASSERT_TRUE(j.waitDurable(j.put(entry("b"))));
  }
  auto back = TaskJournal(path).load();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].rec.id, "a");
  EXPECT_TRUE(back[0].paused);
  EXPECT_EQ(back[1].rec.id, "c");
  EXPECT_EQ(back[2].rec.id, "b");
}

// The whole-file journal of earlier versions is carried over once: its tasks come back, the
// journal holds them from then on, and the old file goes. A journal beside it (a stop came
// after the journal was written, before the old file went) is the newer of the two.
TEST(JournalFile, CarriesOverTheWholeFileJournal) {
  TempDir dir;
  const std::string path = dir.file("tasks.journal");
  const std::string old = dir.file("tasks.json");
  testing::writeFile(old, encodeJournal({entry("a"), entry("b")}));
  auto first = TaskJournal(path, old).load();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].rec.id, "b");
  EXPECT_FALSE(fs::exists(old));
  auto again = TaskJournal(path, old).load();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].rec.id, "a");
  EXPECT_EQ(again[1].meta, entry("b").meta);

  testing::writeFile(old, encodeJournal({entry("x")}));
  auto both = TaskJournal(path, old).load();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].rec.id, "a");
  EXPECT_FALSE(fs::exists(old));
}

// A whole-file journal that cannot be read is set aside for a person to look at; the engine
// starts without it. An entry without what a download needs is dropped alone.
TEST(JournalFile, DamagedFilesAreSetAside) {
  std::string good = encodeJournal({entry("a"), entry("b")});
  struct Case {
    const char* name;
    std::string text;
    size_t entries;
    bool setAside;
  } cases[] = {
      {"garbage", "\x01\x02not json", 0, true},
      {"truncated", good.substr(0, good.size() / 2), 0, true},
      {"other version", R"({"version":9,"tasks":[]})", 0, true},
      {"not an object", "[1,2]", 0, true},
      {"entries without link or id",
       R"({"version":1,"tasks":[7,{"id":"x","dest":"/a"},{"url":"http://h/a","dest":"/a"},)"
       R"({"id":"y","url":"http://h/y","dest":"relative"},)"
       R"({"id":"z","url":"http://h/z","dest":"/dl/z"}]})",
       1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::writeFile(dir.file("tasks.json"), c.text);
    TaskJournal j(dir.file("tasks.journal"), dir.file("tasks.json"));
    EXPECT_EQ(j.load().size(), c.entries);
    bool aside = false;
    for (const auto& e : fs::directory_iterator(dir.path()))
      aside |= e.path().filename().string().starts_with("tasks.json.bad-");
    EXPECT_EQ(aside, c.setAside);
    EXPECT_FALSE(fs::exists(dir.file("tasks.json")));
    EXPECT_EQ(TaskJournal(dir.file("tasks.journal")).load().size(), c.entries);
  }
}

// A record that a kill cut short costs only itself; damage elsewhere costs only the damaged
// record, and the file is kept aside for a person to look at. A journal of another version is
// set aside whole.
TEST(JournalFile, DamagedRecordsAreDroppedAlone) {
  const std::string a = encodePutRecord(entry("a"));
  const std::string b = encodePutRecord(entry("b"));
  const std::string c = encodePutRecord(entry("c"));
  std::string flipped = b;
  flipped[40] ^= 0x01;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
    bool setAside;
  } cases[] = {
      {"whole", encodeHeadRecord() + a + b + c, {"a", "b", "c"}, false},
      {"torn last record",
       encodeHeadRecord() + a + b + c.substr(0, c.size() / 2),
       {"a", "b"},
       false},
      {"last newline missing", a + b + c.substr(0, c.size() - 1), {"a", "b", "c"}, false},
      {"a bit flipped in the middle", a + flipped + c, {"a", "c"}, true},
      {"a line of garbage", a + "garbage\n" + c, {"a", "c"}, true},
      {"another version", encodeHeadRecord(2) + a, {}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    testing::writeFile(dir.file("tasks.journal"), k.text);
    std::vector<std::string> ids;
    for (const auto& e : TaskJournal(dir.file("tasks.journal")).load()) ids.push_back(e.rec.id);
    EXPECT_EQ(ids, k.ids);
    bool aside = false;
    for (const auto& e : fs::directory_iterator(dir.path()))
      aside |= e.path().filename().string().starts_with("tasks.journal.bad-");
    EXPECT_EQ(aside, k.setAside);
    // Written afresh: the damage is gone, the next start reads the same.
    ids.clear();
    for (const auto& e : TaskJournal(dir.file("tasks.journal")).load()) ids.push_back(e.rec.id);
    EXPECT_EQ(ids, k.ids);
  }
}

// A caller is answered only once its record is flushed, and callers that queue while a flush
// is in progress share the next one.
TEST(JournalFile, GroupCommit) {
  TempDir dir;
  RecordingFS files;
  TaskJournal j(dir.file("tasks.journal"), "", TaskJournal::Options{&files});
  (void)j.load();
  const int base = files.syncs();
  files.holdNextSync();
  std::thread first([&] { EXPECT_TRUE(j.waitDurable(j.put(entry("lead")))); });
  ASSERT_TRUE(waitFor([&] { return files.holding(); }));
  constexpr int kFollowers = 6;
  std::vector<std::thread> others;
  std::atomic<int> answered{0};
  for (int i = 0; i < kFollowers; ++i) {
    others.emplace_back([&, i] {
      const std::string id = "f" + std::to_string(i);
      ASSERT_TRUE(j.waitDurable(j.put(entry(id))));
      // What a power cut would leave now holds this record.
      EXPECT_NE(files.durable().find("\"id\":\"" + id + "\""), std::string::npos) << id;
      answered.fetch_add(1);
    });
  }
  ASSERT_TRUE(waitFor([&] { return j.stats().records == 1 + kFollowers; }));
  EXPECT_EQ(answered.load(), 0);  // nobody is answered before a flush holds their record
  files.release();
  first.join();
  for (auto& t : others) t.join();
  EXPECT_EQ(answered.load(), kFollowers);
  EXPECT_EQ(files.syncs() - base, 2);  // the leader's, and one for every follower
  EXPECT_EQ(TaskJournal(dir.file("tasks.journal")).load().size(), 1u + kFollowers);
}

// Once the appended records outweigh the live ones, the journal is written afresh (through a
// flushed temporary file renamed over it), and what it holds stays the same.
TEST(JournalFile, GrownJournalIsWrittenAfresh) {
  TempDir dir;
  RecordingFS files;
  const std::string path = dir.file("tasks.journal");
  {
    TaskJournal j(path, "", TaskJournal::Options{&files, 4096});
    (void)j.load();
    j.put(entry("keep"));
    for (int i = 0; i < 60; ++i) {
      journalEntry e = entry("toggled");
      e.paused = i % 2 == 0;
      ASSERT_TRUE(j.waitDurable(j.put(e)));
      ASSERT_TRUE(j.waitDurable(j.remove("gone-" + std::to_string(i))));
    }
    auto st = j.stats();
    EXPECT_GE(st.rewrites, 3u) << "load, then at least two compactions";
    EXPECT_LE(st.fileBytes, std::max<size_t>(4096, 2 * st.liveBytes) + 1024);
    EXPECT_EQ(fs::file_size(path), st.fileBytes);
    EXPECT_EQ(files.filesCreated(), static_cast<int>(st.rewrites));
  }
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto back = TaskJournal(path).load();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].rec.id, "keep");
  EXPECT_EQ(back[1].rec.id, "toggled");
  EXPECT_FALSE(back[1].paused);
}

// A removal that names a folder (a finished file's rename) reaches the disk only after that
// folder was flushed: once per folder for every removal one flush carries, by an append or by
// a file written afresh alike; a flush that carries none flushes no folder.
TEST(JournalFile, RemovalsFlushTheirFoldersFirst) {
  TempDir dir;
  const std::string one = dir.file("one"), two = dir.file("two");
  fs::create_directories(one);
  fs::create_directories(two);
  // The downloads a journal's text holds.
  auto liveIn = [](const std::string& text) {
    std::set<std::string> ids;
    for (const auto& r : decodeRecords(text).records) {
      if (r.op == journalRecord::kind::put) ids.insert(r.entry.rec.id);
      if (r.op == journalRecord::kind::del) ids.erase(r.entry.rec.id);
    }
    return ids;
  };
  struct Case {
    const char* name;
    size_t compactMinBytes;  // 0: the flush that carries the removals writes the file afresh
  } cases[] = {{"appended", 64 << 10}, {"written afresh", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingFS files;
    const std::string path = dir.file(std::string("journal-") + c.name);
    TaskJournal j(path, "", TaskJournal::Options{&files, c.compactMinBytes});
    (void)j.load();
    for (const char* id : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(j.waitDurable(j.put(entry(id))));
    ASSERT_TRUE(j.waitDurable(j.remove("e")));
    EXPECT_TRUE(files.folderSyncs(one).empty());
    j.remove("a", one);
    j.remove("b", one);
    j.remove("c", two);
    ASSERT_TRUE(j.waitDurable(j.remove("d")));
    auto atOne = files.folderSyncs(one), atTwo = files.folderSyncs(two);
    ASSERT_EQ(atOne.size(), 1u);
    ASSERT_EQ(atTwo.size(), 1u);
    // Each was still on the disk when its folder was flushed, and is gone now.
    EXPECT_EQ(liveIn(atOne[0]), (std::set<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(liveIn(atTwo[0]), (std::set<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(liveIn(files.durable()), std::set<std::string>{});
    ASSERT_TRUE(j.waitDurable(j.put(entry("f"))));
    EXPECT_EQ(files.folderSyncs(one).size(), 1u);
    std::vector<std::string> ids;
    for (const auto& e : TaskJournal(path).load()) ids.push_back(e.rec.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"f"}));
  }
}

// A write that fails half way leaves a torn record in the file; the caller hears of it, and
// the next flush writes the journal afresh, so nothing after the tear is lost.
TEST(JournalFile, FailedWriteIsFollowedByAFreshFile) {
  TempDir dir;
  RecordingFS files;
  const std::string path = dir.file("tasks.journal");
  {
    TaskJournal j(path, "", TaskJournal::Options{&files});
    (void)j.load();
    ASSERT_TRUE(j.waitDurable(j.put(entry("a"))));
    files.failNextAppend();
    EXPECT_FALSE(j.waitDurable(j.put(entry("b"))));
    ASSERT_TRUE(j.waitDurable(j.put(entry("c"))));
    EXPECT_EQ(j.stats().rewrites, 2u);
  }
  std::vector<std::string> ids;
  for (const auto& e : TaskJournal(path).load()) ids.push_back(e.rec.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

// The journal is written as text, not through the library: the same bytes as the document the
// library would dump, strings that need escaping and optional members included.
TEST(JournalFile, TextIsTheLibrarysDump) {
  auto document = [](const std::vector<journalEntry>& entries) {
    nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
    for (const journalEntry& e : entries) {
      nlohmann::ordered_json t;
      t["id"] = e.rec.id;
      t["url"] = e.rec.url;
      t["origURL"] = e.rec.origURL;
      t["dest"] = e.rec.dest;
      t["reqDest"] = e.rec.reqDest;
      if (!e.rec.shortID.empty()) t["short"] = e.rec.shortID;
      t["mode"] = e.rec.mode;
      t["conns"] = e.rec.conns;
      t["total"] = e.rec.total;
      t["ranges"] = e.rec.supportsRange;
      t["seg"] = e.rec.segSize;
      t["vip"] = e.rec.vip;
      t["paused"] = e.paused;
      t["expired"] = e.expired;
      if (!e.rec.sha256.empty()) t["sha256"] = e.rec.sha256;
      if (e.meta.is_object()) t["meta"] = e.meta;
      tasks.push_back(std::move(t));
    }
    nlohmann::ordered_json j;
    j["version"] = 1;
    j["tasks"] = std::move(tasks);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  journalEntry odd = entry("b");
  odd.rec.dest = "/dl/照片 \"1\"\\x.jpg";
  odd.rec.reqDest = std::string("/dl/bad\xff\xfe\x01.bin");
  odd.rec.shortID = "";
  odd.rec.sha256 = std::string(64, 'a');
  odd.rec.total = -1;
  odd.expired = true;
  odd.meta = {{"z", 1.5}, {"a", {{"n", -3}, {"s", "票"}}}, {"list", {1, "x", nullptr}}};
  journalEntry plain = entry("c");
  plain.meta = nullptr;
  for (const auto& entries :
       std::vector<std::vector<journalEntry>>{{}, {entry("a")}, {entry("a"), odd, plain}}) {
    EXPECT_EQ(encodeJournal(entries), document(entries));
  }
}

TEST(JournalFile, KeepsTheNewestWhenFull) {
  std::vector<journalEntry> many;
  for (size_t i = 0; i < kMaxJournalTasks + 5; ++i) many.push_back(entry(std::to_string(i)));
  auto back = decodeJournal(encodeJournal(many));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), kMaxJournalTasks);
  EXPECT_EQ(back->front().rec.id, "5");
}

using Journal = ManagerTest;

TEST_F(Journal, NextEngineTakesUpUnfinishedDownloads) {
  ScopedEnv one("TARN_MAX_ACTIVE", "1");
  ScopedEnv seg("TARN_DL_SEG_MB", "1");
  std::string a = randomBytes(static_cast<size_t>(6 * kMiB), 81);
  std::string b = randomBytes(static_cast<size_t>(2 * kMiB), 82);
  std::string c = randomBytes(static_cast<size_t>(2 * kMiB), 83);
  srv.set("/a", FaultResource(a).then(FaultReply()).then(FaultReply().rate(kMiB)));
  srv.set("/b", FaultResource(b));
  srv.set("/c", FaultResource(c));
  FaultResource dead(c);
  dead.expireAfter(0, 403);
  srv.set("/dead", dead);
  const std::string path = dir.file("journal/tasks.journal");
  fs::create_directories(dir.file("journal"));

  manager();
  EXPECT_EQ(mgr().useJournal(std::make_unique<TaskJournal>(path)), 0u);
  auto ta = start("/a", "a.bin");
  ASSERT_TRUE(waitFor([&] { return ta->Snapshot().done >= 2 * kMiB; }));
  auto tb = start("/b", "b.bin");
  auto tc = start("/c", "c.bin");
  ASSERT_TRUE(mgr().Pause(tc->ID()));
  auto td = start("/dead", "d.bin");
  ASSERT_TRUE(ta && tb && tc && td);
  EXPECT_EQ(tb->Snapshot().state, "queued");
  EXPECT_TRUE(td->Snapshot().expired);
  mgr_->Shutdown();
  mgr_.reset();

  manager();
  ASSERT_EQ(mgr().useJournal(std::make_unique<TaskJournal>(path)), 4u);
  auto list = mgr().List();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, td->ID());
  EXPECT_EQ(list[1].id, tc->ID());
  EXPECT_EQ(list[2].id, tb->ID());
  EXPECT_EQ(list[3].id, ta->ID());
  EXPECT_EQ(list[0].state, "error");
  EXPECT_TRUE(list[0].expired);
  EXPECT_TRUE(list[0].canRelink);
  EXPECT_EQ(list[1].state, "paused");

  // The first in the queue continues from what it had.
  auto ra = mgr().find(ta->ID());
  auto rb = mgr().find(tb->ID());
  TaskSnapshot s = waitEnd(ra);
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_GE(s.resumedMB, 1.9);  // finished segments and the halves of others
  expectFile("a.bin", a);
  EXPECT_EQ(waitEnd(rb).state, "done");
  expectFile("b.bin", b);

  // A page posting the paused one again gets it, not a second download.
  auto again = mgr().Start(srv.url("/c"), dir.file("c.bin"), "", 0, lines.sink());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->ID(), tc->ID());
  EXPECT_EQ((*again)->Snapshot().state, "paused");
  ASSERT_TRUE(mgr().Resume(tc->ID()));
  EXPECT_EQ(waitEnd(*again).state, "done");
  expectFile("c.bin", c);

  // Finished ones are not written down again.
  mgr_->Shutdown();
  auto left = TaskJournal(path).load();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rec.id, td->ID());
}

}  // namespace
}  // namespace tarnix
