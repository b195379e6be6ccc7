#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/sockets.h"

namespace tarnix {

void initSockets() {}

sockHandle openSocket(int family, int type, int protocol, bool nonBlocking) {
  return ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
}

int closeSocket(sockHandle s) { return ::close(s); }

void breakSocket(sockHandle s) { ::shutdown(s, SHUT_RDWR); }

void shutdownSend(sockHandle s) { ::shutdown(s, SHUT_WR); }

int pollSocket(sockHandle s, short events, int timeoutMs) {
  for (;;) {
    pollfd p{s, events, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool socketIdleAndOpen(sockHandle s) {
  pollfd p{s, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool socketPeerClosed(sockHandle s) {
  pollfd p{s, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return true;
  char c;
  return ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void setSendBuffer(sockHandle s, int bytes) {
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

long sendSome(sockHandle s, const char* p, size_t n) { return ::send(s, p, n, MSG_NOSIGNAL); }

long recvSome(sockHandle s, char* p, size_t n) { return ::recv(s, p, n, 0); }

bool lastSocketCallMayRetry() { return errno == EINTR || errno == EAGAIN; }

bool lastConnectInProgress() { return errno == EINPROGRESS; }

void closeSocketAbortive(sockHandle s) {
  linger lg{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(s);
}

void setListenerOptions(sockHandle s) {
  int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

int lastSocketErrno() { return errno; }

void setSocketErrorRefused() { errno = EACCES; }

}  // namespace tarnix
