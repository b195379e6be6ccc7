#include "api/request_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnix {
namespace {

using namespace std::string_literals;

constexpr size_t kCap = 16;

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";

// A CR that ends no line makes the head invalid at once, wherever it stands in the head and
// whatever follows it; a CR in a body is only data.
TEST(RequestFramer, BareCarriageReturnInTheHeadIsRefused) {
  struct Case {
    std::string in;
    FrameResult::Kind kind;
  } cases[] = {
      {"GET /autostart HTTP/1.1\rHost: h\r\r", FrameResult::kRefused},
      {"GET /autostart HTTP/1.1\rHost: h\r\r" + kHealth, FrameResult::kRefused},
      {"GET /health HTTP/1.1\r\nHost: h\r\r\n\r\n", FrameResult::kRefused},
      {"GET /health HTTP/1.1\r\nHost: h\r\n\r\r\n" + kHealth, FrameResult::kRefused},
      {"GET /health HTTP/1.1\r\nX-A\rB: 1\r\nHost: h\r\n\r\n", FrameResult::kRefused},
      {"\r\rGET /health HTTP/1.1\r\nHost: h\r\n\r\n", FrameResult::kRefused},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;a=\rb\r\n{}\r\n0\r\n\r\n",
       FrameResult::kRefused},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX: \rb\r\n\r\n",
       FrameResult::kRefused},
      // A CR that is the last byte so far may yet end its line.
      {"GET /health HTTP/1.1\r", FrameResult::kNeedMore},
      {"GET /health HTTP/1.1\r\nHost: h\r\n\r", FrameResult::kNeedMore},
      {"POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\n{\r}\r", FrameResult::kReady},
      {"\r\n" + kHealth, FrameResult::kReady},
  };
  for (const auto& c : cases) {
    RequestFramer f(kCap);
    FrameResult r = f.next(c.in);
    EXPECT_EQ(r.kind, c.kind) << c.in;
    if (c.kind == FrameResult::kRefused) {
      EXPECT_EQ(r.status, 400) << c.in;
    }
  }
}

TEST(RequestFramer, ACarriageReturnArrivingAloneIsJudgedByTheNextByte) {
  std::string in = "GET /health HTTP/1.1\r";
  RequestFramer ok(kCap);
  EXPECT_EQ(ok.next(in).kind, FrameResult::kNeedMore);
  EXPECT_EQ(ok.next(in + "\nHost: h\r\n\r\n").kind, FrameResult::kReady);

  RequestFramer bare(kCap);
  EXPECT_EQ(bare.next(in).kind, FrameResult::kNeedMore);
  EXPECT_EQ(bare.next(in + "Host: h").kind, FrameResult::kRefused);
}

// A field named single may come once, in any letter case and with any value, an empty one
// too; other fields may repeat.
TEST(RequestFramer, SingleFieldsSentTwiceAreRefused) {
  const std::vector<std::string> single = {"Host", "Origin"};
  struct Case {
    std::string fields;
    FrameResult::Kind kind;
  } cases[] = {
      {"Host: h\r\nOrigin: \r\nOrigin: moz-extension://x\r\n", FrameResult::kRefused},
      {"Host: h\r\nhost: h\r\n", FrameResult::kRefused},
      {"Host: h\r\nOrigin: a\r\nX-A: 1\r\nORIGIN: a\r\n", FrameResult::kRefused},
      {"Host: h\r\nOrigin: a\r\nX-A: 1\r\nX-A: 2\r\n", FrameResult::kReady},
  };
  for (const auto& c : cases) {
    RequestFramer f(kCap, single);
    FrameResult r = f.next("GET /health HTTP/1.1\r\n" + c.fields + "\r\n");
    EXPECT_EQ(r.kind, c.kind) << c.fields;
    if (c.kind == FrameResult::kRefused) {
      EXPECT_EQ(r.status, 400) << c.fields;
      EXPECT_EQ(r.fields.size(), std::count(c.fields.begin(), c.fields.end(), '\n'));
    }
    // A framer reset for the next request keeps the rule.
    f.reset();
    EXPECT_EQ(f.next("GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n").kind, FrameResult::kRefused);
  }
}

// A body declared longer than the cap is not waited for: the request is ready with its head,
// marked cut, and holds no body. Up to the cap the body is read as usual.
TEST(RequestFramer, BodyDeclaredPastTheCapIsCutAtTheHead) {
  const std::string head = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: ";
  for (size_t declared : {kCap + 1, size_t{3} << 20}) {
    std::string in = head + std::to_string(declared) + "\r\nExpect: 100-continue\r\n\r\n";
    RequestFramer f(kCap);
    FrameResult r = f.next(in);
    ASSERT_EQ(r.kind, FrameResult::kReady) << declared;
    EXPECT_TRUE(r.request.bodyCut);
    EXPECT_EQ(r.request.body, "");
    EXPECT_EQ(r.consumed, in.size());
    EXPECT_EQ(r.request.head.find("Content-Length"), std::string::npos);
  }
  RequestFramer exact(kCap);
  std::string in = head + std::to_string(kCap) + "\r\n\r\n";
  EXPECT_EQ(exact.next(in).kind, FrameResult::kNeedMore);
  FrameResult r = exact.next(in + std::string(kCap, 'x'));
  ASSERT_EQ(r.kind, FrameResult::kReady);
  EXPECT_FALSE(r.request.bodyCut);
  EXPECT_EQ(r.request.body, std::string(kCap, 'x'));
}

}  // namespace
}  // namespace tarnix
