#include "routing/tls_handshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/settings.h"
#include "routing/edge_filter.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kConnectLimit = 1200ms;
constexpr auto kHandshakeLimit = 1200ms;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

SslCtxPtr makeClientContext(const std::string& caFile) {
  SslCtxPtr c(SSL_CTX_new(TLS_client_method()));
  if (!c) return c;
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  if (!settings::insecureSSL()) {
    bool loaded = caFile.empty()
                      ? SSL_CTX_set_default_verify_paths(c.get()) == 1
                      : SSL_CTX_load_verify_locations(c.get(), caFile.c_str(), nullptr) == 1;
    if (!loaded) return nullptr;
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
  }
  return c;
}

// Milliseconds until the earlier of `until` and the token's deadline; 0 when past.
int msLeft(const Ctx& ctx, Steady::time_point until) {
  auto left = until - Steady::now();
  if (auto r = ctx.remaining()) left = std::min<Steady::duration>(left, *r);
  if (left <= Steady::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits for fd to become ready for `events`; false on time-out, token end or error.
bool waitReady(const Ctx& ctx, int fd, short events, Steady::time_point until) {
  for (;;) {
    if (ctx.done()) return false;
    int ms = msLeft(ctx, until);
    if (ms == 0) return false;
    pollfd pfd{fd, events, 0};
    int n = ::poll(&pfd, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return !ctx.done();
  }
}

bool connectWithin(const Ctx& ctx, int fd, const sockaddr_in& sa, Steady::time_point until) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (!waitReady(ctx, fd, POLLOUT, until)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool handshakeWithin(const Ctx& ctx, SSL_CTX* sslCtx, int fd, const std::string& serverName,
                     Steady::time_point until) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(sslCtx));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return false;
  SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
  if (!settings::insecureSSL() && SSL_set1_host(ssl.get(), serverName.c_str()) != 1) return false;
  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) return true;
    int why = SSL_get_error(ssl.get(), rc);
    short ev = why == SSL_ERROR_WANT_READ ? POLLIN : why == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (ev == 0 || !waitReady(ctx, fd, ev, until)) {
      ERR_clear_error();
      return false;
    }
  }
}

// Connect within 1.2 s, then a handshake within 1.2 s of the connect; the connection is then
// reset. nullopt when any step fails or the token ends.
std::optional<tlsProbeRes> probeEdgeTLS(const Ctx& ctx, SSL_CTX* sslCtx, const std::string& edge,
                                        const std::string& serverName) {
  auto ip = parseEdgeIPv4(edge);
  if (!ip) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(443);
  std::memcpy(&sa.sin_addr, ip->data(), 4);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const auto start = Steady::now();
  bool ok = false;
  {
    // A stopped token breaks the socket so that a pending wait ends at once.
    CancelHook hook(ctx.token(), [fd] { ::shutdown(fd, SHUT_RDWR); });
    if (connectWithin(ctx, fd, sa, start + kConnectLimit)) {
      ok = handshakeWithin(ctx, sslCtx, fd, serverName, Steady::now() + kHandshakeLimit) &&
           !ctx.done();
    }
  }
  const auto rtt = Steady::now() - start;
  // A probe leaves nothing lingering: the connection ends with a reset.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
  if (!ok) return std::nullopt;
  return tlsProbeRes{edge, std::chrono::duration_cast<std::chrono::nanoseconds>(rtt)};
}

class opensslProber final : public tlsEdgeProber {
 public:
  explicit opensslProber(SslCtxPtr ctx) : ctx_(std::move(ctx)) {}
  std::optional<tlsProbeRes> probe(const Ctx& ctx, const std::string& edge,
                                   const std::string& serverName) override {
    // OpenSSL writes to the socket itself (an alert after a failed handshake, say): a peer
    // that reset the connection must not end the process with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    return probeEdgeTLS(ctx, ctx_.get(), edge, serverName);
  }

 private:
  SslCtxPtr ctx_;
};

}  // namespace

std::unique_ptr<tlsEdgeProber> tlsEdgeProber::make(const std::string& caFile) {
  SslCtxPtr c = makeClientContext(caFile);
  if (!c) return nullptr;
  return std::make_unique<opensslProber>(std::move(c));
}

}  // namespace tarnix
