// Socket calls that differ between the platforms: the native handle, opening without
// inheritance, polling, closing, and the listener and probe options. The POSIX forms live in
// sockets_posix.cc, the Winsock ones in sockets_win.cc.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>

namespace tarnix {

#ifdef _WIN32
using sockHandle = SOCKET;
inline constexpr sockHandle kBadSocket = INVALID_SOCKET;
#else
using sockHandle = int;
inline constexpr sockHandle kBadSocket = -1;
#endif

// Starts the socket library once per process (Winsock); nothing to do elsewhere.
void initSockets();

// A socket that child processes do not inherit; kBadSocket on failure.
sockHandle openSocket(int family, int type, int protocol, bool nonBlocking = false);
int closeSocket(sockHandle s);
// Ends both directions, waking any thread blocked on the socket.
void breakSocket(sockHandle s);
// Ends the sending direction only.
void shutdownSend(sockHandle s);
// poll() on one socket: >0 ready, 0 timed out, <0 failed (interruptions are retried).
int pollSocket(sockHandle s, short events, int timeoutMs);
// True when the peer has neither sent data nor closed: the connection may be reused.
bool socketIdleAndOpen(sockHandle s);
// True when the peer has closed or reset the connection (unread data does not count).
bool socketPeerClosed(sockHandle s);
// The kernel's send buffer for the socket, in bytes.
void setSendBuffer(sockHandle s, int bytes);
// send() that never raises SIGPIPE; -1 on failure.
long sendSome(sockHandle s, const char* p, size_t n);
long recvSome(sockHandle s, char* p, size_t n);
// True when the last call failed only because it would block or was interrupted.
bool lastSocketCallMayRetry();
// True when a non-blocking connect is under way rather than failed.
bool lastConnectInProgress();
// Close with a reset, leaving nothing in TIME_WAIT.
void closeSocketAbortive(sockHandle s);
// The listener's options: no second process may bind the same port; no delayed ACK waits.
void setListenerOptions(sockHandle s);
// The error of the last failed socket call on this thread as an errno value (Winsock's codes
// mapped: WSAEACCES is EACCES, WSAEADDRINUSE is EADDRINUSE).
int lastSocketErrno();

// Sets the calling thread's last socket error to the system's access error (WSAEACCES,
// EACCES), as a refused bind leaves it.
void setSocketErrorRefused();

// Whether a listener on 127.0.0.1:port can be opened, with the listener options (it is closed
// again at once): 0 when it can, else the error as an errno value. EACCES means the system
// refuses the port itself; on Windows the port lies in a range reserved for Hyper-V, WSL or
// Docker. A test arranges that refusal for chosen ports (see bindRefusalArranged).
int loopbackBindError(int port);
// For tests: true when TARN_TEST_BIND_REFUSED (port numbers, comma-separated) lists `port`.
// The bind then fails as a refused one does: the last socket error is the access error.
bool bindRefusalArranged(int port);

}  // namespace tarnix
