// The moment a download first shows "done", its folder holds exactly the finished file: no
// state file, no part file. Seen the way a page sees it, through the event stream and through
// GET /downloads polled as tightly as a client can, for the segmented road and the stream.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/engine_process.h"
#include "support/fault_server.h"

namespace tarnix {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::EngineProcess;

// Downloads a rate-limited 6 MiB file while two threads watch for its "done" state, one on the
// event stream and one on the list. Each thread lists the download folder at the moment it sees
// that state and keeps the names for the main thread to compare after joining. The main thread
// posts the download, stores the id and then sets `admitted`; until then neither reader matches
// anything. The test runs once against a server that honours ranges and once against one that does
// not.
constexpr int64_t kMiB = 1 << 20;

// Takes every entry directly in the folder, hidden ones and subfolders included, so a leftover of
// whatever name makes the comparison fail.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct FinishCase {
  const char* name;
  bool ranges;
};

class FolderAtDone : public ::testing::TestWithParam<FinishCase> {};

TEST_P(FolderAtDone, HoldsOnlyTheFinishedFile) {
  const std::string data = testing::randomBytes(6 * kMiB, 61);
  testing::FaultServer files;
  // The transfer has to outlast the reply to the POST: an event that arrives before `admitted` is
  // set is dropped for good, and the "done" event must not be among them.
  testing::FaultReply reply = testing::FaultReply().rate(2 * kMiB);
  if (!GetParam().ranges) reply.ignoreRange().noAcceptRanges();
  files.set("/x.bin", testing::FaultResource(data).then(reply));
  EngineProcess engine(
      testing::EnvOverrides{{"TARN_ALLOW_LOCAL_TEST", "1"}, {"TARN_DL_SEG_MB", "1"}});
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.waitHealthy());
  const std::string root = engine.downloadRoot();
  // Setting this flag publishes the plain string below to both threads without a lock, so the id
  // must not change afterwards.
  std::atomic<bool> admitted{false};
  std::string id;  // written before `admitted` is set

  // The event stream, connected before the download is posted.
  std::set<std::string> atEvent;
  std::atomic<bool> eventSeen{false};
  std::thread events([&] {
    httplib::Client c("127.0.0.1", engine.port());
    c.set_read_timeout(std::chrono::seconds(60));
    std::string buf;
    // A chunk may end in the middle of an event, so the text is gathered in a buffer and cut at
    // blank lines. Returning false ends the request and with it the thread.
    c.Get("/events", [&](const char* p, size_t n) {
      buf.append(p, n);
      // The erase is the loop's step, so a `continue` for an event of no interest still removes it
      // from the buffer.
      for (size_t cut; (cut = buf.find("\n\n")) != std::string::npos; buf.erase(0, cut + 2)) {
        std::string ev = buf.substr(0, cut);
        size_t d = ev.find("data: ");
        if (ev.rfind("event: task", 0) != 0 || d == std::string::npos || !admitted.load()) continue;
        json t = json::parse(ev.substr(d + 6), nullptr, false);
        if (t.is_object() && t["id"] == id && t["state"] == "done") {
          atEvent = namesIn(root);
          eventSeen.store(true);
          return false;
        }
      }
      return true;
    });
  });
  // A tight poller of the list.
  std::set<std::string> atList;
  std::atomic<bool> listSeen{false};
  std::thread poller([&] {
    httplib::Client c("127.0.0.1", engine.port());
    c.set_keep_alive(true);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!admitted.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    while (std::chrono::steady_clock::now() < until) {
      auto r = c.Get("/downloads");
      if (!r) continue;
      json list = json::parse(r->body, nullptr, false);
      // The object check comes first because indexing an unparsable reply would throw, and an
      // exception leaving a thread ends the whole test program.
      if (!list.is_object() || !list["tasks"].is_array()) continue;
      for (const json& t : list["tasks"]) {
        if (t["id"] == id && t["state"] == "done") {
          // The folder is read at once, and the loop never sleeps, to keep the gap between "done"
          // appearing and the listing small.
          atList = namesIn(root);
          listSeen.store(true);
          return;
        }
      }
    }
  });

  // On a failed assertion below, the engine goes so that both readers end.
  struct joiner {
    EngineProcess& engine;
    std::thread& a;
    std::thread& b;
    // Destroying a thread that is still joinable terminates the process, so both are joined here.
    // The kill breaks the open event stream; the poller ends at its own deadline. After a normal
    // run both are already joined and nothing is killed.
    ~joiner() {
      if (a.joinable() || b.joinable()) engine.kill(SIGKILL);
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } joinAtExit{engine, events, poller};

  httplib::Client api("127.0.0.1", engine.port());
  api.set_read_timeout(std::chrono::seconds(30));
  auto r = api.Post("/download", json{{"url", files.url("/x.bin")}, {"fileName", "x.bin"}}.dump(),
                    "application/json");
  ASSERT_TRUE(r);
  json started = json::parse(r->body, nullptr, false);
  ASSERT_EQ(started["ok"], true) << r->body;
  id = started["id"];
  admitted.store(true);
  poller.join();
  // The flag is awaited before the join, because the stream stays open if "done" never comes and a
  // bare join could hang.
  ASSERT_TRUE(testing::waitFor([&] { return eventSeen.load(); }, std::chrono::seconds(60)));
  events.join();

  // The poller also ends on its deadline, leaving an empty set; this tells that case from a wrong
  // folder.
  ASSERT_TRUE(listSeen.load()) << "never listed as done";
  EXPECT_EQ(atList, std::set<std::string>{"x.bin"});
  EXPECT_EQ(atEvent, std::set<std::string>{"x.bin"});
  EXPECT_EQ(testing::sha256Hex(testing::readFile(root + "/x.bin")), testing::sha256Hex(data));
}

// The names become test suffixes, as in HoldsOnlyTheFinishedFile/Stream, so they may hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Roads, FolderAtDone,
                         ::testing::Values(FinishCase{"Segmented", true},
                                           FinishCase{"Stream", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tarnix
