#include <cerrno>
#include <mutex>

#include "util/sockets.h"

namespace tarnix {

void initSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

sockHandle openSocket(int family, int type, int protocol, bool nonBlocking) {
  initSockets();
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  if (nonBlocking) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
  }
  return s;
}

int closeSocket(sockHandle s) { return ::closesocket(s); }

void breakSocket(sockHandle s) { ::shutdown(s, SD_BOTH); }

void shutdownSend(sockHandle s) { ::shutdown(s, SD_SEND); }

int pollSocket(sockHandle s, short events, int timeoutMs) {
  WSAPOLLFD p{s, events, 0};
  return ::WSAPoll(&p, 1, timeoutMs);
}

bool socketIdleAndOpen(sockHandle s) {
  WSAPOLLFD p{s, POLLIN, 0};
  return ::WSAPoll(&p, 1, 0) == 0;
}

bool socketPeerClosed(sockHandle s) {
  WSAPOLLFD p{s, POLLIN, 0};
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char c;
  return ::recv(s, &c, 1, MSG_PEEK) == 0;  // readable, so this does not block
}

void setSendBuffer(sockHandle s, int bytes) {
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

long sendSome(sockHandle s, const char* p, size_t n) {
  return ::send(s, p, static_cast<int>(n > 1u << 30 ? 1u << 30 : n), 0);
}

long recvSome(sockHandle s, char* p, size_t n) {
  return ::recv(s, p, static_cast<int>(n > 1u << 30 ? 1u << 30 : n), 0);
}

bool lastSocketCallMayRetry() {
  int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR;
}

bool lastConnectInProgress() { return WSAGetLastError() == WSAEWOULDBLOCK; }

void closeSocketAbortive(sockHandle s) {
  linger lg{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
  ::closesocket(s);
}

void setListenerOptions(sockHandle s) {
  // SO_REUSEADDR here would let another process take over the port; exclusive use is the
  // Windows form of "bind only what is free".
  BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void setSocketErrorRefused() { WSASetLastError(WSAEACCES); }

int lastSocketErrno() {
  switch (WSAGetLastError()) {
    case WSAEACCES:
      return EACCES;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINTR:
      return EINTR;
    default:
      return EIO;
  }
}

}  // namespace tarnix
