/*
 * Checks how boost-service calls choose a base address, which replies end the search, and how the
 * edges in a reply become a usable list. The first tests work on plain values, a comma-separated
 * base list and a JSON reply, whose results also depend on environment variables. The callAPI
 * tests run against local servers, so the order in which bases and clients are tried shows in the
 * request counts and in whose body comes back. Environment guards must be set before the call they
 * influence and stay in scope until it returns.
 */
#include "routing/boost_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine/endpoints.h"
#include "support/fake_service.h"
#include "support/test_util.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::ScopedEnv;
using testing::ServiceReplyScript;

// Pieces are split at commas, trimmed and stripped of trailing slashes; an unusable one is dropped
// alone and does not spoil its neighbours. The scheme must be lower-case http or https. With
// nothing left parseAPIBases returns an empty list, and it is boostAPIBases that falls back to the
// built-in bases.
TEST(BoostAPIBases, ValidPiecesInOrderElseTheBuiltInBases) {
  EXPECT_EQ(parseAPIBases("  https://a.example.com/  , ftp://b.example.com,http://c.example.com"),
            (std::vector<std::string>{"https://a.example.com", "http://c.example.com"}));
  EXPECT_EQ(parseAPIBases("https://a.example.com///"),
            (std::vector<std::string>{"https://a.example.com"}));
  EXPECT_TRUE(parseAPIBases("HTTPS://a.example.com").empty());
  EXPECT_TRUE(parseAPIBases("   ").empty());

  // A blank before the slash, and hosts no request could carry as they are.
  struct {
    std::string raw;
    std::vector<std::string> bases;
  } cases[] = {
      {"https://a.example.com /", {"https://a.example.com"}},
      {"https://a.example.com/ / ,http://b.example.com",
       {"https://a.example.com", "http://b.example.com"}},
      {" https://pan.kova\377\377loc.mo /,http://c.example.com", {"http://c.example.com"}},
      {"https://a b.example.com", {}},
      {std::string("https://a\0b.example.com", 23), {}},
      {"https://a\tb.example.com/x", {}},
      {"https://", {}},
      {"https:///path", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAPIBases(c.raw), c.bases) << c.raw;

  const std::vector<std::string> builtIn(endpoints::kDefaultAPIBases.begin(),
                                         endpoints::kDefaultAPIBases.end());
  // None of these values yields a base: the first has only unaccepted schemes, HTTP in capitals
  // among them, and the others have no text between the commas.
  for (const char* v : {"ftp://x, HTTP://y", "", " , "}) {
    ScopedEnv env("TARN_API_BASES", v);
    EXPECT_EQ(boostAPIBases(), builtIn) << v;
  }
  ScopedEnv env("TARN_API_BASES", " http://127.0.0.1:9/ ");
  EXPECT_EQ(boostAPIBases(), std::vector<std::string>{"http://127.0.0.1:9"});
}

TEST(BoostEdgesReply, TopsUpShortListsWithTheBuiltInEdges) {
  ScopedEnv local("TARN_ALLOW_LOCAL_TEST", std::nullopt);
  ScopedEnv fixed("TARN_TEST_BOOST_EDGES", std::nullopt);
  auto reply = [](std::vector<nlohmann::json> edges) {
    return nlohmann::json{{"ok", true}, {"edges", edges}};
  };
  // Three usable ones (a duplicate, a private address, a number and a word do not count).
  EdgeList three = extractEdgesField(reply(
      {"203.0.113.1", " 203.0.113.1", "10.0.0.1", 7, "abc", "198.51.100.2", "104.16.123.96"}));
  // Minus one because one of the three addresses is also in the built-in list and is not added
  // twice. The reply's own edges keep their order at the front.
  ASSERT_EQ(three.size(), 3u + endpoints::kBuiltinEdges.size() - 1);
  EXPECT_EQ(three[0], "203.0.113.1");
  EXPECT_EQ(three[1], "198.51.100.2");
  EXPECT_EQ(three[2], "104.16.123.96");

  // Six usable edges are enough, so nothing is appended.
  EdgeList six = extractEdgesField(reply({"203.0.113.1", "203.0.113.2", "203.0.113.3",
                                          "198.51.100.1", "198.51.100.2", "198.51.100.3"}));
  EXPECT_EQ(six.size(), 6u);

  // A string where the array belongs counts as no edges, which leaves just the built-in list.
  EXPECT_EQ(extractEdgesField(nlohmann::json{{"ok", true}, {"edges", "203.0.113.1"}}).size(),
            endpoints::kBuiltinEdges.size());

  // The override wins over the reply and gets no top-up: "bad" is dropped and the two remaining
  // addresses are the whole result.
  ScopedEnv set("TARN_TEST_BOOST_EDGES", " 203.0.113.9 ,bad,198.51.100.9 ");
  EXPECT_EQ(extractEdgesField(reply({"203.0.113.1"})), (EdgeList{"203.0.113.9", "198.51.100.9"}));
}

// Every variable through which curl could find a proxy is cleared, so "the proxy client" goes
// the direct way too and a test sees both attempts at the fake service.
struct NoProxy {
  ScopedEnv a{"http_proxy", std::nullopt}, b{"HTTP_PROXY", std::nullopt},
      c{"https_proxy", std::nullopt}, d{"HTTPS_PROXY", std::nullopt}, e{"all_proxy", std::nullopt},
      f{"ALL_PROXY", std::nullopt};
};

ServiceReplyScript html(int status) {
  return {status, "<html><body>bad gateway</body></html>", 0ms, "text/html"};
}
ServiceReplyScript json(int status, std::string body) { return {status, std::move(body)}; }

// A value from callAPI means that a base gave an answer, not that the answer was good: the 403
// with "ok":false comes back as a value. JSON with status 503 is an answer if it has a message or
// a non-null code; without either it sends the call on to the next base, as the HTML 502 does. An
// unparsable body with 200 or 404 ends the call at once.
TEST(BoostCallAPI, FailsOverAcrossBasesByTheReplyRules) {
  NoProxy np;
  struct Case {
    const char* name;
    std::vector<ServiceReplyScript> first, second;
    bool ok;
    int status;            // of the reply returned
    std::string answerOf;  // "first" or "second": whose body came back
    // When both bases fail, the text comes from the last one asked: 503 followed by 500 gives
    // "http_500".
    std::string error;     // when it fails
    // Tells stopping from moving on: 0 means the first base settled the call, 1 that the second
    // was tried.
    size_t secondAsked;
  } cases[] = {
      {"502 html, then json",
       {html(502)},
       {json(200, R"({"ok":true,"from":"second"})")},
       true,
       200,
       "second",
       "",
       1},
      {"404 html stops at once",
       {html(404)},
       {json(200, R"({"ok":true})")},
       false,
       0,
       "",
       "响应解析失败（HTTP 404）",
       0},
      {"200 that is no json stops at once",
       {json(200, "ok")},
       {json(200, "{}")},
       false,
       0,
       "",
       "响应解析失败（HTTP 200）",
       0},
      {"json null is no object",
       {json(200, "null")},
       {json(200, "{}")},
       false,
       0,
       "",
       "响应解析失败（HTTP 200）",
       0},
      {"503 json with a message is the answer",
       {json(503, R"({"message":"维护中","from":"first"})")},
       {json(200, "{}")},
       true,
       503,
       "first",
       "",
       0},
      {"503 json with only a code is the answer",
       {json(503, R"({"code":"X","from":"first"})")},
       {json(200, "{}")},
       true,
       503,
       "first",
       "",
       0},
      {"503 json without either moves on",
       {json(503, R"({"code":null,"ok":false})")},
       {json(500, "{}")},
       false,
       0,
       "",
       "http_500",
       1},
      {"4xx json is an answer",
       {json(403, R"({"ok":false,"from":"first"})")},
       {json(200, "{}")},
       true,
       403,
       "first",
       "",
       0},
  };
  for (const auto& c : cases) {
    // New servers for each case, so that the request counts start at zero.
    FakeService first, second;
    first.script("/api/boost/edges", c.first);
    second.script("/api/boost/edges", c.second);
    auto r = callAPI(Ctx(), {first.base(), second.base()}, "/api/boost/edges", "GET", {});
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? r->body.dump() : r.error().msg);
    if (r) {
      EXPECT_EQ(r->status, c.status) << c.name;
      EXPECT_EQ(r->body.value("from", c.answerOf), c.answerOf) << c.name;
    } else {
      EXPECT_EQ(r.error().msg, c.error) << c.name;
    }
    // One request even for the 502: an HTTP reply of any status tried here is not repeated through
    // the second client, unlike a transport failure.
    EXPECT_EQ(first.count("/api/boost/edges"), 1u) << c.name;
    EXPECT_EQ(second.count("/api/boost/edges"), c.secondAsked) << c.name;
  }
}

// Accepts every connection and closes it at once: each request fails in transport, fast.
class HangUp {
 public:
  // Binds to port 0, so the kernel picks a free port, which getsockname reads back for base(). The
  // thread starts last, when fd_ is listening and port_ is set.
  HangUp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // the listener was shut down
        // Counted before the close, so a client that has seen the hang-up is already included when
        // the test reads the number.
        ++accepted;
        ::close(c);
      }
    });
  }
  // The shutdown wakes the blocked accept, which then fails and ends the thread. Closing comes
  // after the join, so the thread cannot call accept on a descriptor number that has been reused.
  ~HangUp() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

TEST(BoostCallAPI, TransportFailuresTryTheSecondClientThenTheNextBase) {
  NoProxy np;
  FakeService slow, good;
  HangUp hangUp;
  // The 30 s delay lies far beyond the 1000 ms limit set below, so this base cannot answer in
  // time.
  slow.script("/api/boost/edges", {{200, R"({"ok":true})", 30s}});
  good.script("/api/boost/edges", {json(200, R"({"ok":true,"from":"good"})")});
  BoostServiceOptions o;
  o.totalLimit = 1000ms;
  // A base that hangs up: the direct client, then the proxy client, then the next base.
  auto r = callAPI(Ctx(), {hangUp.base(), good.base()}, "/api/boost/edges", "GET", o);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->body.value("from", ""), "good");
  // Two connections for one call: one from the direct client and one from the proxy client.
  EXPECT_EQ(hangUp.accepted.load(), 2);
  // A base that does not answer in time is left the same way.
  r = callAPI(Ctx(), {slow.base(), good.base()}, "/api/boost/edges", "GET", o);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->body.value("from", ""), "good");

  // Nothing answers anywhere: the direct client's error of the last base.
  int closed = testing::freePort();
  auto none = callAPI(Ctx(), {slow.base(), "http://127.0.0.1:" + std::to_string(closed)},
                      "/api/boost/edges", "GET", o);
  ASSERT_FALSE(none);
  // The port number in the message shows that the error belongs to the last base and not to the
  // slow one before it.
  EXPECT_NE(none.error().msg.find(std::to_string(closed)), std::string::npos) << none.error().msg;

  // The request carries the client's identity.
  auto req = good.requests("/api/boost/edges").at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "Kovalo-Component/2.5.0");
  EXPECT_EQ(req.header("X-Client"), "tarnix-client/2.5.0");
  EXPECT_EQ(req.header("X-Client-Version"), "2.5.0");
}

TEST(BoostCallAPI, TheSecondClientGoesThroughTheEnvironmentsProxy) {
  NoProxy np;
  FakeService proxy;
  // Nobody listens on this port, so the direct client fails and the call can succeed just through
  // the proxy.
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::freePort());
  // A plain HTTP request sent to a proxy names the full URL in its request line, hence the base in
  // the scripted path.
  proxy.script(base + "/api/boost/edges", {json(200, R"({"ok":true,"from":"proxy"})")});
  ScopedEnv via("http_proxy", proxy.base());
  ScopedEnv none("no_proxy", std::nullopt);
  ScopedEnv none2("NO_PROXY", std::nullopt);
  auto r = callAPI(Ctx(), {base}, "/api/boost/edges", "GET", {});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->body.value("from", ""), "proxy");
  // A single request: the direct client did not use the proxy although the variable was set for it
  // too.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace tarnix
