// GET /events over real sockets against the program: the snapshot on connect, changes at once,
// figures at most every 250 ms, removals, the stream limit, slow readers, and the frame rules.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/engine_process.h"
#include "support/fault_server.h"

namespace tarnix {
namespace {

using json = nlohmann::json;
using testing::EngineProcess;
using testing::FaultReply;
using testing::FaultResource;
using testing::FaultServer;
using Clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connectTo(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, so the window the peer sees is small from the start.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string eventsRequest(int port, const std::vector<std::string>& fields = {}) {
  std::string r = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& f : fields) r += f + "\r\n";
  return r + "\r\n";
}

struct Event {
  Clk::time_point at;
  std::string name;  // "task", "removed", or "" for a comment
  json data;
};

// A reading client of one stream: reads the head, then decodes chunks and events on its own
// thread as they come.
class StreamClient {
 public:
  StreamClient(int port, std::vector<std::string> fields = {}) {
    fd_ = connectTo(port);
    std::string req = eventsRequest(port, fields);
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    reader_ = std::thread([this] { run(); });
  }
  ~StreamClient() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  // The status of the reply (0 until its head arrived).
  int status() {
    std::lock_guard lk(mu_);
    return status_;
  }
  std::string body() {
    std::lock_guard lk(mu_);
    return raw_;
  }
  bool ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  std::vector<Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Waits for the first event after index `from` that matches; its index, or -1.
  int waitEvent(size_t from, const std::function<bool(const Event&)>& pred,
                std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    int found = -1;
    cv_.wait_for(lk, timeout, [&] {
      for (size_t i = from; i < events_.size(); ++i)
        if (pred(events_[i])) return found = static_cast<int>(i), true;
      return ended_;
    });
    return found;
  }
  bool waitHead(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return status_ != 0 || ended_; }) && status_ != 0;
  }

 private:
  void run() {
    std::string buf;
    bool head = true;
    std::string text;  // decoded body not yet split into events
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      std::lock_guard lk(mu_);
      if (head) {
        size_t end = buf.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        status_ = std::atoi(buf.substr(9, 3).c_str());
        headText_ = buf.substr(0, end);
        buf.erase(0, end + 4);
        head = false;
        chunked_ = headText_.find("Transfer-Encoding: chunked") != std::string::npos;
      }
      if (!chunked_) {
        raw_ += buf;
        buf.clear();
      } else {
        for (;;) {
          size_t eol = buf.find("\r\n");
          if (eol == std::string::npos) break;
          size_t len = std::stoul(buf.substr(0, eol), nullptr, 16);
          if (buf.size() < eol + 2 + len + 2) break;
          text += buf.substr(eol + 2, len);
          raw_ += buf.substr(eol + 2, len);
          buf.erase(0, eol + 2 + len + 2);
        }
      }
      for (size_t end; (end = text.find("\n\n")) != std::string::npos;) {
        std::string block = text.substr(0, end);
        text.erase(0, end + 2);
        Event e;
        e.at = Clk::now();
        for (size_t at = 0; at < block.size();) {
          size_t eol = block.find('\n', at);
          if (eol == std::string::npos) eol = block.size();
          std::string line = block.substr(at, eol - at);
          at = eol + 1;
          if (line.starts_with("event: ")) e.name = line.substr(7);
          if (line.starts_with("data: ")) e.data = json::parse(line.substr(6), nullptr, false);
        }
        events_.push_back(std::move(e));
      }
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    if (head && buf.size() > 12) {
      status_ = std::atoi(buf.substr(9, 3).c_str());
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) raw_ = buf.substr(end + 4);
    }
    ended_ = true;
    cv_.notify_all();
  }

  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 0;
  bool chunked_ = false;
  bool ended_ = false;
  std::string headText_, raw_;
  std::vector<Event> events_;
};

bool isTask(const Event& e, const std::string& id) {
  return e.name == "task" && e.data.is_object() && e.data["id"] == id;
}

class Events : public ::testing::Test {
 protected:
  void startEngine(testing::EnvOverrides env = {}) {
    env.emplace("TARN_ALLOW_LOCAL_TEST", "1");
    engine_ = std::make_unique<EngineProcess>(env);
    ASSERT_TRUE(engine_->start());
    ASSERT_TRUE(engine_->waitHealthy());
  }
  json post(const std::string& path, const json& body) {
    httplib::Client c("127.0.0.1", engine_->port());
    c.set_read_timeout(std::chrono::seconds(60));
    auto r = c.Post(path, body.dump(), "application/json");
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  std::string startDownload(const std::string& url, int conns = 1) {
    json r = post("/download", {{"url", url}, {"conns", conns}});
    return r.value("id", "");
  }
  // Opens a new stream every `pace` until one is accepted (200) or `timeout` passes.
  bool streamAcceptedWithin(std::chrono::milliseconds pace, std::chrono::seconds timeout) {
    return testing::waitFor(
        [&] {
          std::this_thread::sleep_for(pace);
          StreamClient probe(engine_->port());
          return probe.waitHead() && probe.status() == 200;
        },
        timeout);
  }
  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(Events, SnapshotOnConnectThenChangesFiguresAndEnd) {
  startEngine();
  FaultServer files;
  files.set("/a.bin", FaultResource(testing::randomBytes(64 << 10, 1)));
  // Slow enough to be seen running for a few seconds.
  files.set("/slow.bin",
            FaultResource(testing::randomBytes(3 << 20, 2)).then(FaultReply().rate(600 << 10)));
  std::string first = startDownload(files.url("/a.bin"));
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(testing::waitFor([&] {
    httplib::Client c("127.0.0.1", engine_->port());
    auto r = c.Get("/download/status?id=" + first);
    return r && json::parse(r->body)["task"]["state"] == "done";
  }));
  std::string second = startDownload(files.url("/a.bin"));
  ASSERT_FALSE(second.empty());

  StreamClient s(engine_->port());
  ASSERT_TRUE(s.waitHead());
  EXPECT_EQ(s.status(), 200);
  // One event per known task, newest first.
  ASSERT_GE(s.waitEvent(1, [](const Event&) { return true; }), 1);
  auto evs = s.events();
  EXPECT_TRUE(isTask(evs[0], second));
  EXPECT_TRUE(isTask(evs[1], first));
  EXPECT_EQ(evs[1].data.size(), 25u);

  // A new download: its events follow without asking; running first, then done.
  size_t mark = s.events().size();
  std::string slow = startDownload(files.url("/slow.bin"));
  int running = static_cast<int>(s.waitEvent(
      mark, [&](const Event& e) { return isTask(e, slow) && e.data["state"] == "running"; }));
  ASSERT_GE(running, 0);

  // A pause is told at once: measured from the moment the reply to the pause arrived.
  ASSERT_GE(s.waitEvent(mark,
                        [&](const Event& e) {
                          return isTask(e, slow) && e.data["done"].get<int64_t>() > 0;
                        }),
            0);
  size_t beforePause = s.events().size();
  ASSERT_EQ(post("/download/pause", {{"id", slow}})["ok"], true);
  auto replied = Clk::now();
  int paused = s.waitEvent(
      beforePause, [&](const Event& e) { return isTask(e, slow) && e.data["state"] == "paused"; });
  ASSERT_GE(paused, 0);
  auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(s.events()[paused].at - replied);
  RecordProperty("pause_event_after_reply_ms", static_cast<int>(lag.count()));
  std::printf("pause event %lld ms after the reply\n", static_cast<long long>(lag.count()));

  // Figures while it runs: never more than one per 250 ms (counted over the whole run, so
  // late arrivals cannot fake a short gap), and they grow.
  size_t resumedAt = s.events().size();
  ASSERT_EQ(post("/download/resume", {{"id", slow}})["ok"], true);
  int done = s.waitEvent(
      resumedAt, [&](const Event& e) { return isTask(e, slow) && e.data["state"] == "done"; }, 60s);
  ASSERT_GE(done, 0);
  evs = s.events();
  int runningFigures = 0;
  int64_t lastDone = -1;
  Clk::time_point from{}, to{};
  for (size_t i = resumedAt; i <= static_cast<size_t>(done); ++i) {
    if (!isTask(evs[i], slow) || evs[i].data["state"] != "running") continue;
    if (runningFigures == 0) from = evs[i].at;
    to = evs[i].at;
    ++runningFigures;
    int64_t d = evs[i].data["done"].get<int64_t>();
    EXPECT_GE(d, lastDone);
    lastDone = d;
  }
  double span = std::chrono::duration<double>(to - from).count();
  EXPECT_GE(runningFigures, 3) << "figures are pushed while it runs";
  // n events 250 ms apart at least span (n-1) * 0.25 s on the engine's side; one extra for
  // delivery jitter at each end.
  EXPECT_LE(runningFigures, static_cast<int>(span / 0.25) + 3) << "over " << span << " s";
  EXPECT_EQ(evs[done].data["done"], 3 << 20);
}

TEST_F(Events, RemovedWhenTheManagerForgetsATask) {
  startEngine({{"TARN_MAX_ACTIVE", "8"}});
  FaultServer files;
  files.set("/t.bin", FaultResource(testing::randomBytes(1024, 3)));
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id = startDownload(files.url("/t.bin"));
    ASSERT_FALSE(id.empty());
    ids.push_back(id);
  }
  ASSERT_TRUE(testing::waitFor(
      [&] {
        httplib::Client c("127.0.0.1", engine_->port());
        auto r = c.Get("/downloads");
        if (!r) return false;
        json list = json::parse(r->body);
        for (const auto& t : list["tasks"])
          if (t["state"] != "done") return false;
        return true;
      },
      60s));
  StreamClient s(engine_->port());
  ASSERT_GE(s.waitEvent(99, [](const Event&) { return true; }), 99);
  // The 101st forgets the oldest finished one.
  std::string extra = startDownload(files.url("/t.bin"));
  int removed = s.waitEvent(
      100, [&](const Event& e) { return e.name == "removed" && e.data["id"] == ids[0]; });
  ASSERT_GE(removed, 0);
  EXPECT_EQ(s.waitEvent(100, [&](const Event& e) { return isTask(e, extra); }) >= 0, true);
}

TEST_F(Events, FrameRulesAsForOtherGetRoutes) {
  testing::ScopedEnv probeToken("TARN_TOKEN", "s3cret");  // for the health probe of the start
  startEngine({{"TARN_TOKEN", "s3cret"}});
  struct Case {
    std::vector<std::string> fields;
    int status;
    const char* error;  // nullptr: the stream opens
    bool allowOrigin;   // Access-Control-Allow-Origin echoed
  } cases[] = {
      {{}, 401, "unauthorized", false},
      {{"X-Tarn-Token: wrong"}, 401, "unauthorized", false},
      {{"X-Tarn-Token:  s3cret "}, 200, nullptr, false},
      {{"X-Tarn-Token: s3cret", "Origin: https://evil.example"}, 403, "forbidden_origin", false},
      {{"X-Tarn-Token: s3cret", "Origin: null"}, 403, "forbidden_origin", false},
      {{"X-Tarn-Token: s3cret", "Origin: chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
       200,
       nullptr,
       true},
  };
  for (const auto& c : cases) {
    std::string head =
        testing::rawExchange(engine_->port(), eventsRequest(engine_->port(), c.fields), 700);
    SCOPED_TRACE(head.substr(0, 200));
    ASSERT_GT(head.size(), 12u);
    EXPECT_EQ(std::atoi(head.substr(9, 3).c_str()), c.status);
    EXPECT_EQ(head.find("Access-Control-Allow-Origin: chrome-extension://") != std::string::npos,
              c.allowOrigin);
    if (c.error) {
      EXPECT_NE(head.find(std::string("\"error\":\"") + c.error + "\""), std::string::npos);
    } else {
      EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
    }
  }
  // A wrong Host is refused as everywhere.
  std::string head = testing::rawExchange(
      engine_->port(), "GET /events HTTP/1.1\r\nHost: evil.example\r\nX-Tarn-Token: s3cret\r\n\r\n",
      700);
  EXPECT_NE(head.find("forbidden_host"), std::string::npos);
}

// The 33rd stream is refused; a client that goes away frees its place although nothing was
// being written to it, well before a keep-alive comment (15 s) would have found out.
TEST_F(Events, ThirtyThreeStreamsAndAClosedOneFreesItsPlace) {
  startEngine();
  std::vector<std::unique_ptr<StreamClient>> open;
  for (int i = 0; i < 32; ++i) {
    open.push_back(std::make_unique<StreamClient>(engine_->port()));
    ASSERT_TRUE(open.back()->waitHead());
    ASSERT_EQ(open.back()->status(), 200);
  }
  {
    StreamClient refused(engine_->port());
    ASSERT_TRUE(testing::waitFor([&] { return refused.ended(); }));
    EXPECT_EQ(refused.status(), 503);
    json body = json::parse(refused.body(), nullptr, false);
    EXPECT_EQ(body["error"], "too_many_streams");
    EXPECT_TRUE(body["message"].is_string());
  }
  open.pop_back();
  EXPECT_TRUE(streamAcceptedWithin(100ms, 5s));
}

// Streams whose clients never read: the 33rd stream is refused while 32 are open, a download
// and a reading stream go on undisturbed, and each stalled stream is closed once it has taken
// nothing for 30 s, which frees its place.
TEST_F(Events, StalledReadersNeitherSlowTheEngineNorKeepTheirPlace) {
  startEngine({{"TARN_MAX_ACTIVE", "8"}});
  FaultServer files;
  files.set("/t.bin", FaultResource(testing::randomBytes(1024, 4)));
  // Enough known tasks that the snapshot on connect alone fills a stalled client's buffers.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(startDownload(files.url("/t.bin")).empty());

  std::vector<int> stalled;
  for (int i = 0; i < 31; ++i) {
    int fd = connectTo(engine_->port(), 4096);
    ASSERT_GE(fd, 0);
    std::string req = eventsRequest(engine_->port());
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    stalled.push_back(fd);
  }
  // Each stalled stream got its head: it holds a place.
  for (int fd : stalled) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
  }
  StreamClient reader(engine_->port());
  ASSERT_TRUE(reader.waitHead());
  EXPECT_EQ(reader.status(), 200);
  {
    StreamClient refused(engine_->port());
    ASSERT_TRUE(testing::waitFor([&] { return refused.ended(); }));
    EXPECT_EQ(refused.status(), 503);
    json body = json::parse(refused.body(), nullptr, false);
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["error"], "too_many_streams");
  }

  // A download with 31 stalled streams open: the reading stream follows it to the end.
  files.set("/big.bin",
            FaultResource(testing::randomBytes(4 << 20, 5)).then(FaultReply().rate(2 << 20)));
  size_t mark = reader.events().size();
  auto t0 = Clk::now();
  std::string id = startDownload(files.url("/big.bin"), 4);
  int done = reader.waitEvent(
      mark, [&](const Event& e) { return isTask(e, id) && e.data["state"] == "done"; }, 60s);
  ASSERT_GE(done, 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clk::now() - t0);
  RecordProperty("download_ms_with_31_stalled_streams", static_cast<int>(took.count()));
  int figures = 0;
  auto evs = reader.events();
  for (size_t i = mark; i < evs.size(); ++i)
    if (isTask(evs[i], id) && evs[i].data["state"] == "running") ++figures;
  EXPECT_GE(figures, 2) << "the reading stream saw the download move";

  // After 30 s without reading, stalled streams are closed and their places free again.
  ASSERT_TRUE(streamAcceptedWithin(250ms, 90s));
  for (int fd : stalled) ::close(fd);
}

}  // namespace
}  // namespace tarnix
