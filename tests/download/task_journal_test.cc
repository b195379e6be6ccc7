// The task journal: its file, and an engine that registers the unfinished downloads of the one
// before it (running, queued, paused, waiting for a relink) in their order, with their ids,
// and answers a page that posts one of them again with that task.
#include "download/task_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "download/manager_fixture.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

journalEntry entry(const std::string& id) {
  journalEntry e;
  e.id = id;
  e.url = "http://127.0.0.1:1/" + id;
  e.origURL = " " + e.url;
  e.dest = "/dl/" + id + ".bin";
  e.reqDest = "/dl/" + id + ".bin";
  e.shortID = "s";
  e.mode = "direct";
  e.conns = 4;
  e.total = 5 * kMiB;
  e.supportsRange = true;
  e.segSize = kMiB;
  e.paused = id == "b";
  e.meta = {{"ticket", "t-1"}};
  return e;
}

TEST(JournalFile, RoundTripAndOwnerOnly) {
  TempDir dir;
  TaskJournal j(dir.file("tasks.json"));
  EXPECT_TRUE(j.load().empty());  // no file yet
  ASSERT_TRUE(j.write({entry("a"), entry("b")}));
  struct stat st;
  ASSERT_EQ(::stat(dir.file("tasks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = j.load();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].id, "a");
  EXPECT_EQ(back[1].id, "b");
  EXPECT_TRUE(back[1].paused);
  EXPECT_EQ(back[0].origURL, entry("a").origURL);
  EXPECT_EQ(back[0].segSize, kMiB);
  EXPECT_EQ(back[0].meta, entry("a").meta);
  EXPECT_FALSE(fs::exists(dir.file("tasks.json.tmp")));
}

// A journal that cannot be read is set aside for a person to look at; the engine starts
// without it. An entry without what a download needs is dropped alone.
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
    TaskJournal j(dir.file("tasks.json"));
    EXPECT_EQ(j.load().size(), c.entries);
    bool aside = false;
    for (const auto& e : fs::directory_iterator(dir.path()))
      aside |= e.path().filename().string().starts_with("tasks.json.bad-");
    EXPECT_EQ(aside, c.setAside);
    EXPECT_EQ(fs::exists(dir.file("tasks.json")), !c.setAside);
  }
}

// The journal is written as text, not through the library: the same bytes as the document the
// library would dump, strings that need escaping and optional members included.
TEST(JournalFile, TextIsTheLibrarysDump) {
  auto document = [](const std::vector<journalEntry>& entries) {
    nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
    for (const journalEntry& e : entries) {
      nlohmann::ordered_json t;
      t["id"] = e.id;
      t["url"] = e.url;
      t["origURL"] = e.origURL;
      t["dest"] = e.dest;
      t["reqDest"] = e.reqDest;
      if (!e.shortID.empty()) t["short"] = e.shortID;
      t["mode"] = e.mode;
      t["conns"] = e.conns;
      t["total"] = e.total;
      t["ranges"] = e.supportsRange;
      t["seg"] = e.segSize;
      t["vip"] = e.vip;
      t["paused"] = e.paused;
      t["expired"] = e.expired;
      if (!e.sha256.empty()) t["sha256"] = e.sha256;
      if (e.meta.is_object()) t["meta"] = e.meta;
      tasks.push_back(std::move(t));
    }
    nlohmann::ordered_json j;
    j["version"] = 1;
    j["tasks"] = std::move(tasks);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  journalEntry odd = entry("b");
  odd.dest = "/dl/照片 \"1\"\\x.jpg";
  odd.reqDest = std::string("/dl/bad\xff\xfe\x01.bin");
  odd.shortID = "";
  odd.sha256 = std::string(64, 'a');
  odd.total = -1;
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
  EXPECT_EQ(back->front().id, "5");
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
  const std::string path = dir.file("journal/tasks.json");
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
  EXPECT_EQ(left[0].id, td->ID());
}

}  // namespace
}  // namespace tarnix
