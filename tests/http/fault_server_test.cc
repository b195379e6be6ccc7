// The scripted server other download tests rely on, seen through the transport.
#include "support/fault_server.h"
#include "support/no_edges.h"

#include <gtest/gtest.h>

#include "http/transport.h"
#include "support/test_util.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::FaultReply;
using testing::FaultResource;
using testing::FaultServer;
using testing::NoEdges;

struct Got {
  int status = 0;
  std::string body;
  std::string error;
};

Got fetch(DirectTransport& t, const std::string& url, const std::string& range = "") {
  HttpRequest req;
  req.url = url;
  if (!range.empty()) req.setHeader("Range", range);
  Got g;
  auto r = t.send(Ctx(), req);
  if (!r) return {0, "", r.error().msg};
  g.status = (*r)->status();
  char buf[8192];
  for (;;) {
    auto n = (*r)->read(buf, sizeof buf);
    if (!n) {
      g.error = n.error().msg;
      break;
    }
    if (*n == 0) break;
    g.body.append(buf, *n);
  }
  return g;
}

TEST(FaultServer, ScriptedSequencesExpiryAndPacing) {
  static NoEdges none;
  TransportOptions o;
  o.pool = &none;
  o.log = [](std::string_view) {};
  auto t = newDirectTransport(nullptr, o);
  FaultServer srv;
  std::string data = testing::randomBytes(10000, 9);

  srv.set("/seq", FaultResource(data)
                      .then(FaultReply().withStatus(503))
                      .then(FaultReply().withStatus(429).withBody("slow down"))
                      .then(FaultReply()));
  EXPECT_EQ(fetch(*t, srv.url("/seq")).status, 503);
  Got throttled = fetch(*t, srv.url("/seq"));
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.body, "slow down");
  Got ranged = fetch(*t, srv.url("/seq"), "bytes=10-19");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, data.substr(10, 10));
  EXPECT_EQ(fetch(*t, srv.url("/seq"), "bytes=9990-").body, data.substr(9990));

  srv.set("/exp", FaultResource(data).expireAfter(1000, 410));
  EXPECT_EQ(fetch(*t, srv.url("/exp"), "bytes=0-599").status, 206);
  EXPECT_EQ(fetch(*t, srv.url("/exp"), "bytes=600-1199").status, 206);
  EXPECT_EQ(fetch(*t, srv.url("/exp"), "bytes=1200-").status, 410);
  EXPECT_EQ(srv.bytesServed("/exp"), 1200);

  srv.set("/rate", FaultResource(data).then(FaultReply().rate(20000)));
  auto start = std::chrono::steady_clock::now();
  Got paced = fetch(*t, srv.url("/rate"));
  EXPECT_EQ(paced.body, data);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);  // 10,000 bytes at 20,000 B/s

  auto reqs = srv.requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].range, "bytes=10-19");
  EXPECT_EQ(reqs[2].status, 206);
}

}  // namespace
}  // namespace tarnix
