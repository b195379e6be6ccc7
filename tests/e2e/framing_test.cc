// How the running program frames requests on one connection: requests sent together, bodies
// without a length, malformed lengths and codings, ranges, control characters in Host and
// Origin, and replies that must always be complete.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/engine_process.h"
#include "support/shared_engine.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using json = nlohmann::json;
using testing::EngineProcess;

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::string field(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (equalsFold(k, name)) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& f : fields)
      if (equalsFold(f.first, name)) return true;
    return false;
  }
};

// The reply's `error` member; empty when its body is no JSON object or has none.
std::string errorOf(const Reply& r) {
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_string()) return {};
  return j["error"];
}

// The complete replies at the start of `text`; `rest` gets what follows them. A reply without
// Content-Length, or shorter than it, is not complete.
std::vector<Reply> parseReplies(std::string_view text, std::string* rest = nullptr) {
  std::vector<Reply> out;
  for (;;) {
    size_t end = text.find("\r\n\r\n");
    if (!text.starts_with("HTTP/1.1 ") || end == std::string_view::npos) break;
    Reply r;
    r.status = std::atoi(std::string(text.substr(9, 3)).c_str());
    std::string_view head = text.substr(0, end + 2);
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      size_t eol = head.find("\r\n", at);
      std::string_view line = head.substr(at, eol - at);
      at = eol + 2;
      size_t colon = line.find(':');
      r.fields.emplace_back(std::string(line.substr(0, colon)),
                            std::string(trimView(line.substr(colon + 1))));
    }
    int64_t len = -1;
    if (r.status != 100 && (!parseInt64(r.field("Content-Length"), &len) || len < 0)) break;
    size_t bodyLen = r.status == 100 ? 0 : static_cast<size_t>(len);
    if (text.size() < end + 4 + bodyLen) break;
    r.body = std::string(text.substr(end + 4, bodyLen));
    text.remove_prefix(end + 4 + bodyLen);
    out.push_back(std::move(r));
  }
  if (rest) *rest = std::string(text);
  return out;
}

struct Exchange {
  std::vector<Reply> replies;  // complete ones, in order
  std::string rest;            // bytes after them (an incomplete reply)
  bool closed = false;         // the server closed the connection
};

// One client connection to the program.
class Conn {
 public:
  explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return ok_; }
  void send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  void endSending() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `want` complete replies (100 Continue not counted) are in and, with closeToo,
  // the server closed; or the connection closed; or timeoutMs passed.
  Exchange read(size_t want, bool closeToo, int timeoutMs) {
    return pump(
        [&] {
          size_t n = 0;
          for (const auto& r : parseReplies(got_))
            if (r.status != 100) ++n;
          return !closeToo && n >= want;
        },
        timeoutMs);
  }
  // Reads until any reply, an interim one too, is in.
  Exchange readAny(int timeoutMs) {
    return pump([&] { return !parseReplies(got_).empty(); }, timeoutMs);
  }

 private:
  template <typename Done>
  Exchange pump(Done done, int timeoutMs) {
    Exchange ex;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[8192];
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ex.closed = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    ex.replies = parseReplies(got_, &ex.rest);
    return ex;
  }

  int fd_;
  bool ok_ = false;
  std::string got_;
};

// Sends `bytes` on a new connection (then, with halfClose, ends its sending side) and reads
// as Conn::read does.
Exchange talk(int port, const std::string& bytes, size_t want, bool closeToo = false,
              bool halfClose = false, int timeoutMs = 10000) {
  Conn c(port);
  if (!c.ok()) return {};
  c.send(bytes);
  if (halfClose) c.endSending();
  return c.read(want, closeToo, timeoutMs);
}

class FramingTest : public testing::SharedEngineTest<FramingTest> {
 public:
  static testing::EnvOverrides engineEnv() { return {}; }

 protected:
  static std::string host() {
    return "Host: 127.0.0.1:" + std::to_string(engine_->port()) + "\r\n";
  }
  static std::string health() { return "GET /health HTTP/1.1\r\n" + host() + "\r\n"; }
  static std::string post(const std::string& path, const std::string& framing,
                          const std::string& body, const char* version = "HTTP/1.1") {
    return "POST " + path + " " + version + "\r\n" + host() + "Content-Type: application/json\r\n" +
           framing + "\r\n" + body;
  }
  static int port() { return engine_->port(); }
};

TEST_F(FramingTest, RequestsSentTogetherAreAllAnsweredInOrder) {
  for (size_t n : {2u, 50u, 500u}) {
    std::string batch;
    for (size_t i = 0; i < n; ++i)
      batch += i % 2 ? health()
                     : "GET /download/status?id=x" + std::to_string(i) + " HTTP/1.1\r\n" + host() +
                           "\r\n";
    auto ex = talk(port(), batch, n, false, false, 60000);
    ASSERT_EQ(ex.replies.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(ex.replies[i].status, i % 2 ? 200 : 404) << i;
    EXPECT_FALSE(ex.closed);
  }
  // A POST with its body between two others.
  std::string mixed =
      health() + post("/download/pause", "Content-Length: 10\r\n", "{\"id\":\"a\"}") + health();
  auto ex = talk(port(), mixed, 3);
  ASSERT_EQ(ex.replies.size(), 3u);
  EXPECT_EQ(json::parse(ex.replies[1].body), json::parse(R"({"ok":false,"paused":true})"));
  EXPECT_EQ(ex.replies[2].status, 200);
}

TEST_F(FramingTest, RequestWithoutLengthHasAnEmptyBody) {
  // Each is answered at once, well inside the 15 s read limit this exchange never reaches.
  struct Case {
    const char* version;
    const char* body;
  } cases[] = {{"HTTP/1.1", ""}, {"HTTP/1.0", ""}, {"HTTP/1.1", "{\"id\":\"a\"}"}};
  for (const auto& c : cases) {
    auto ex = talk(port(), post("/download/cancel", "", c.body, c.version), 1, false, false, 5000);
    ASSERT_GE(ex.replies.size(), 1u) << c.version << " " << c.body;
    EXPECT_EQ(ex.replies[0].status, 200);
    EXPECT_EQ(json::parse(ex.replies[0].body), json::parse(R"({"ok":false})"));
  }
}

TEST_F(FramingTest, MalformedLengthOrCodingIsRefusedAtOnceAndClosed) {
  struct Case {
    const char* framing;
    const char* body;
    int status;
  } cases[] = {
      {"Content-Length: -1\r\n", "{}", 400},
      {"Content-Length: 18446744073709551626\r\n", "{}", 400},
      {"Content-Length: \r\n", "{}", 400},
      {"Content-Length: 2\r\nContent-Length: 3\r\n", "{}", 400},
      {"Content-Length: 0x2\r\n", "{}", 400},
      {"Transfer-Encoding: identity\r\n", "{}", 400},
      {"Transfer-Encoding: gzip\r\n", "{}", 400},
      {"Transfer-Encoding: chunked, gzip\r\n", "2\r\n{}\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", 501},
      {"Transfer-Encoding: chunked\r\nContent-Length: 9\r\n", "2\r\n{}\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked\r\n", "-5\r\n{}\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked\r\n", "2\r\n{}XX0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked\r\n", "zz\r\n", 400},
  };
  for (const auto& c : cases) {
    auto ex = talk(port(), post("/download/pause", c.framing, c.body), 1, true, false, 5000);
    ASSERT_EQ(ex.replies.size(), 1u) << c.framing << c.body;
    const Reply& r = ex.replies[0];
    EXPECT_EQ(r.status, c.status) << c.framing << c.body;
    EXPECT_EQ(r.field("Connection"), "close");
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], c.status == 501 ? "not_implemented" : "bad_request");
    EXPECT_TRUE(ex.closed);
  }
  // Endless blank lines in place of a request.
  auto blank = talk(port(), std::string(100000, '\n'), 1, true, false, 5000);
  ASSERT_EQ(blank.replies.size(), 1u);
  EXPECT_EQ(blank.replies[0].status, 400);
  EXPECT_TRUE(blank.closed);

  // A chunked HTTP/1.0 request cannot be framed either.
  auto ex = talk(port(),
                 post("/download/pause", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "HTTP/1.0"),
                 1, true, false, 5000);
  ASSERT_EQ(ex.replies.size(), 1u);
  EXPECT_EQ(ex.replies[0].status, 400);
}

// A refused head is the last request read from its connection: the bytes after it may belong
// to it, so they never pass for requests of their own, and the one reply is the refusal.
TEST_F(FramingTest, ARefusedHeadEndsTheConnection) {
  const std::string behind =
      post("/download/resume", "Content-Length: 10\r\n", "{\"id\":\"a\"}") + health();
  struct Case {
    const char* what;
    std::string head;
    int status = 400;
    const char* error = "bad_request";
  } cases[] = {
      {"bare CR line ends",
       "GET /autostart HTTP/1.1\rHost: 127.0.0.1:" + std::to_string(port()) + "\r\r"},
      {"bare CR after a field", "GET /health HTTP/1.1\r\n" + host() + "X-A: 1\r\r\n"},
      {"unknown method", "FETCH /health HTTP/1.1\r\n" + host() + "\r\n"},
      {"request line with four parts", "GET /health HTTP/1.1 x\r\n" + host() + "\r\n"},
      {"no version", "GET /health\r\n" + host() + "\r\n"},
      {"a target past 8 KiB",
       "GET /health?" + std::string(9000, 'q') + " HTTP/1.1\r\n" + host() + "\r\n", 414,
       "uri_too_long"},
  };
  for (const auto& c : cases) {
    auto ex = talk(port(), c.head + behind, 3, true, false, 5000);
    EXPECT_EQ(ex.replies.size(), 1u) << c.what;
    if (ex.replies.empty()) continue;
    const Reply& r = ex.replies[0];
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.field("Connection"), "close") << c.what;
    EXPECT_EQ(errorOf(r), c.error) << c.what;
    EXPECT_EQ(ex.rest, "") << c.what;
    EXPECT_TRUE(ex.closed) << c.what;
  }
}

// A reply that says the connection closes is the last one on it, whatever follows.
TEST_F(FramingTest, NothingIsAnsweredAfterAReplyThatSaysClose) {
  // A body refused by a rule before it is read (here the media type) is answered with close.
  std::string refused = "POST /download/pause HTTP/1.1\r\n" + host() +
                        "Content-Type: text/plain\r\nContent-Length: 10\r\n\r\n{\"id\":\"a\"}";
  auto ex = talk(port(), refused + health() + health(), 3, true, false, 5000);
  ASSERT_EQ(ex.replies.size(), 1u);
  EXPECT_EQ(ex.replies[0].status, 415);
  EXPECT_EQ(ex.replies[0].field("Connection"), "close");
  EXPECT_EQ(ex.rest, "");
  EXPECT_TRUE(ex.closed);
}

// A body declared past 2 MiB is refused as soon as the head is in, with the reply an
// oversized body gets, and the connection ends; the frame rules before the body still come
// first.
TEST_F(FramingTest, ABodyDeclaredPastTheBoundIsRefusedWithoutWaitingForIt) {
  const std::string over = "Content-Length: " + std::to_string((2 << 20) + 1) + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* error;
  } cases[] = {
      {"one byte over", post("/download/pause", over, ""), 400, "bad_json"},
      {"a gigabyte", post("/download", "Content-Length: 1073741824\r\n", "{\"url\":"), 400,
       "bad_json"},
      {"asks to continue", post("/download/pause", over + "Expect: 100-continue\r\n", ""), 400,
       "bad_json"},
      {"not JSON", "POST /download/pause HTTP/1.1\r\n" + host() + over + "\r\n", 415,
       "unsupported_media_type"},
      {"foreign host",
       "POST /download/pause HTTP/1.1\r\nHost: evil.example\r\n"
       "Content-Type: application/json\r\n" +
           over + "\r\n",
       403, "forbidden_host"},
  };
  for (const auto& c : cases) {
    // The body is never sent and the sending side stays open: only the head can be answered.
    auto ex = talk(port(), c.request, 1, true, false, 5000);
    EXPECT_EQ(ex.replies.size(), 1u) << c.what;
    if (ex.replies.empty()) continue;
    EXPECT_EQ(ex.replies[0].status, c.status) << c.what;
    EXPECT_EQ(errorOf(ex.replies[0]), c.error) << c.what;
    EXPECT_EQ(ex.replies[0].field("Connection"), "close") << c.what;
    EXPECT_TRUE(ex.closed) << c.what;
  }
}

TEST_F(FramingTest, ChunkedBodiesAndContinueAreRead) {
  auto ex = talk(port(),
                 post("/download/pause", "Transfer-Encoding: chunked\r\n",
                      "4;x=y\r\n{\"id\r\n6\r\n\":\"a\"}\r\n0\r\nX-Trailer: 1\r\n\r\n") +
                     health(),
                 2);
  ASSERT_EQ(ex.replies.size(), 2u);
  EXPECT_EQ(json::parse(ex.replies[0].body), json::parse(R"({"ok":false,"paused":true})"));
  EXPECT_EQ(ex.replies[1].status, 200);

  // A long body in small chunks, each with an extension.
  std::string longBody = "{\"id\":\"" + std::string(300000, 'a') + "\"}", chunks;
  for (size_t at = 0; at < longBody.size(); at += 1000) {
    std::string part = longBody.substr(at, 1000);
    chunks += strf("%zx;ext=%s\r\n", part.size(), std::string(200, 'e').c_str()) + part + "\r\n";
  }
  ex = talk(port(), post("/download/pause", "Transfer-Encoding: chunked\r\n", chunks + "0\r\n\r\n"),
            1);
  ASSERT_EQ(ex.replies.size(), 1u);
  EXPECT_EQ(json::parse(ex.replies[0].body), json::parse(R"({"ok":false,"paused":true})"));

  // The body is sent only after the interim answer.
  Conn c(port());
  c.send(post("/download/pause", "Expect: 100-continue\r\nContent-Length: 10\r\n", ""));
  ex = c.readAny(5000);
  ASSERT_EQ(ex.replies.size(), 1u);
  EXPECT_EQ(ex.replies[0].status, 100);
  c.send("{\"id\":\"a\"}");
  ex = c.read(1, false, 5000);
  ASSERT_EQ(ex.replies.size(), 2u);
  EXPECT_EQ(ex.replies[1].status, 200);

  // Past 2 MiB the rest is not read: the API's own refusal, then the connection ends.
  std::string big = "{\"id\":\"" + std::string(3 << 20, 'a') + "\"}";
  ex = talk(port(),
            post("/download/pause", "Transfer-Encoding: chunked\r\n",
                 strf("%zx\r\n", big.size()) + big + "\r\n0\r\n\r\n"),
            1, true, false, 20000);
  ASSERT_EQ(ex.replies.size(), 1u);
  EXPECT_EQ(ex.replies[0].status, 400);
  EXPECT_EQ(json::parse(ex.replies[0].body)["error"], "bad_json");
  EXPECT_TRUE(ex.closed);
}

TEST_F(FramingTest, RangeNeverAppliesToReplies) {
  for (const char* range : {"bytes=0-0", "bytes=999999-", "bytes=0-1,5-9", "items=1-2"}) {
    auto ex = talk(port(), "GET /health HTTP/1.1\r\n" + host() + "Range: " + range + "\r\n\r\n", 1);
    ASSERT_EQ(ex.replies.size(), 1u) << range;
    EXPECT_EQ(ex.replies[0].status, 200) << range;
    EXPECT_FALSE(ex.replies[0].has("Content-Range")) << range;
    EXPECT_TRUE(json::parse(ex.replies[0].body, nullptr, false).is_object()) << range;
  }
}

TEST_F(FramingTest, ControlCharactersInOriginOrHostAreRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string host, origin, error;
  } cases[] = {
      {host(), "Origin: chrome-extension://abc\0def\r\n"s, "forbidden_origin"},
      {host(), "Origin: chrome-extension://abc\x01\r\n"s, "forbidden_origin"},
      {"Host: 127.0.0.1\0.evil:" + std::to_string(port()) + "\r\n", "", "forbidden_host"},
      {"Host: local\x7fhost\r\n"s, "", "forbidden_host"},
  };
  for (const auto& c : cases) {
    auto ex = talk(port(), "GET /health HTTP/1.1\r\n" + c.host + c.origin + "\r\n", 1);
    ASSERT_EQ(ex.replies.size(), 1u) << c.error;
    EXPECT_EQ(ex.replies[0].status, 403);
    EXPECT_EQ(json::parse(ex.replies[0].body)["error"], c.error);
    EXPECT_FALSE(ex.replies[0].has("Access-Control-Allow-Origin"));
  }
}

TEST_F(FramingTest, RepliesAreCompleteEvenWhenThePeerStopsSending) {
  // Two codings, a length and a negative chunk size, then the sending side closed.
  std::string req = post("/download",
                         "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
                         "Content-Length: 20\r\n",
                         "-5\r\n{\"url\":\"x\"}\r\n0\r\n\r\n");
  for (int i = 0; i < 60; ++i) {
    auto ex = talk(port(), req, 1, true, true, 5000);
    ASSERT_EQ(ex.replies.size(), 1u) << i;
    EXPECT_EQ(ex.replies[0].status, 400);
    EXPECT_EQ(ex.rest, "") << i;
    EXPECT_TRUE(ex.closed);
  }
  // A head whose body never comes before the peer stops sending.
  auto ex = talk(port(), post("/download/pause", "Content-Length: 50\r\n", "{\"id\""), 1, true,
                 true, 5000);
  ASSERT_EQ(ex.replies.size(), 1u);
  EXPECT_EQ(ex.replies[0].status, 400);
  EXPECT_TRUE(ex.closed);
}

}  // namespace
}  // namespace tarnix
