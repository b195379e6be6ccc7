/*
 * Checks the size probe against a scripted local server: which total it takes from each kind of
 * reply, what request it sends, and that a refused or cancelled request gives 0. One server serves
 * the whole table, so its request log grows across the cases, and the header checks look at the
 * first entry, which belongs to the first case.
 */
#include "extwatch/content_length_probe.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/fault_server.h"
#include "support/test_util.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::FaultReply;
using testing::FaultResource;
using testing::FaultServer;

TEST(WatchSizeProbe, HeadRules) {
  struct Case {
    const char* name;
    FaultReply reply;
    int64_t want;
  } cases[] = {
      {"206 with total", FaultReply(), 12345},
      {"206 total with blanks", FaultReply().withContentRange("bytes 0-0/ 777 "), 777},
      {"200 with length, no range", FaultReply().ignoreRange(), 12345},
      {"206 one byte, asterisk total", FaultReply().withContentRange("bytes 0-0/*"), 0},
      {"206 one byte, slash first", FaultReply().withContentRange("/55"), 0},
      {"206 one byte, zero total", FaultReply().withContentRange("bytes 0-0/0"), 0},
      {"200 unknown size", FaultReply().ignoreRange().unknownSize(), 0},
      {"404 page", FaultReply().withStatus(404).withBody("not here, sorry"), 0},
      {"redirect followed", FaultReply().withStatus(302).withHeader("Location", "/other"), 999},
  };
  FaultServer srv;
  srv.set("/other", FaultResource(std::string(999, 'o')));
  for (const auto& c : cases) {
    srv.set("/f", FaultResource(std::string(12345, 'd')).then(c.reply));
    EXPECT_EQ(probeContentLength(Ctx(), srv.url("/f")), c.want) << c.name;
  }
  auto reqs = srv.requests();
  ASSERT_FALSE(reqs.empty());
  // Map keys are compared with their case, so the lookups below need the header names spelled just
  // as the server logged them.
  std::map<std::string, std::string> h;
  for (const auto& [k, v] : reqs[0].headers) h[k] = v;
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(h["Range"], "bytes=0-0");
  EXPECT_EQ(h["User-Agent"],
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131.0.0.0 "
            "Safari/537.36");
  // No connection is kept for a second request.
  EXPECT_EQ(srv.connectionCount(), reqs.size());
}

TEST(WatchSizeProbe, FailuresAndCancellationGiveZero) {
  EXPECT_EQ(probeContentLength(Ctx(), ""), 0);
  EXPECT_EQ(probeContentLength(Ctx(), "http://127.0.0.1:" + std::to_string(testing::freePort())),
            0);
  FaultServer srv;
  srv.set("/slow", FaultResource(std::string(10, 'x')).then(FaultReply().delayHead(30s)));
  Ctx ctx;
  // The reply's head is held back for 30 s, so the cancel after 100 ms is what ends the call
  // early. The thread is declared last and therefore joined first, while ctx still exists.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  EXPECT_EQ(probeContentLength(ctx, srv.url("/slow")), 0);
}

}  // namespace
}  // namespace tarnix
