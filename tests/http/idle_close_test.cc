// Closing the pool's idle connections touches curl's own connections only, even after curl
// dropped a socket without telling (one still connecting when its request ended), and another
// part of the process got the same descriptor number.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <vector>

#include "http/transport.h"
#include "support/black_hole.h"
#include "support/no_edges.h"
#include "support/test_util.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

// Whether a connected pair still carries a byte each way.
bool pairWorks(const int (&p)[2]) {
  char c = 'x';
  if (::send(p[0], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return false;
  if (::recv(p[1], &c, 1, MSG_DONTWAIT) != 1) return false;
  if (::send(p[1], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return false;
  return ::recv(p[0], &c, 1, MSG_DONTWAIT) == 1;
}

TEST(IdleClose, SparesSocketsThatTookTheNumberOfOneCurlDropped) {
  testing::BlackHole hole;
  TransportOptions o;
  static auto* none = new testing::NoEdges;  // never destroyed: outlives every dial
  o.pool = none;
  o.log = [](std::string_view) {};
  auto t = newDirectTransport(nullptr, o);

  // A bulk request (on a shared loop) that ends while its connect is under way.
  Ctx ctx;
  std::thread req([&] {
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(hole.port()) + "/f";
    r.bulk = true;
    auto got = t->send(ctx, r);
    EXPECT_FALSE(got);
  });
  ASSERT_TRUE(testing::waitFor([&] { return hole.dialsWaiting() > 0; }, 30s));
  ctx.cancel();
  req.join();

  // New sockets take the lowest free numbers, the one curl's socket had among them.
  std::vector<std::array<int, 2>> pairs(32);
  for (auto& p : pairs) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    p = {fds[0], fds[1]};
  }
  t->closeIdleConnections();
  for (auto& p : pairs) {
    int fds[2] = {p[0], p[1]};
    EXPECT_TRUE(pairWorks(fds)) << "descriptors " << p[0] << " and " << p[1];
    ::close(p[0]);
    ::close(p[1]);
  }
}

}  // namespace
}  // namespace tarnix
