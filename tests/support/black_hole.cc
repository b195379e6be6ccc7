#include "support/black_hole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "support/test_util.h"

namespace tarnix::testing {

BlackHole::BlackHole(const char* addr, int port) : addr_(addr) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::listen(fd_, 0);
  if (!ok_) return;
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  for (int i = 0; i < 3; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fill_.push_back(c);
  }
  // Full once the later fillers wait for their handshake.
  waitFor([&] { return pending().size() >= 2; });
  filled_ = pending().size();
}

BlackHole::~BlackHole() {
  for (int c : fill_) ::close(c);
  ::close(fd_);
}

std::vector<std::string> BlackHole::pending() const { return pendingConnects(addr_, port_); }

}  // namespace tarnix::testing
