// The download transport: every request of the download manager (size probes, segment and
// single-stream transfers) goes through one DirectTransport. HTTP/1.1 over libcurl, no proxy,
// no compression, TLS 1.2 or newer, kept-alive connections in a pool of curl handles.
//
// Dialing is edge-aware: for a new connection to port 443 the dialer first tries the
// object-storage edge pool, then route optimization, then the host's IPv4 addresses, then any
// address. Only the TCP destination changes (curl's connect-to); TLS server name, certificate
// check and Host stay the link's. A handle keeps the address it dialed while its connection
// lives and dials anew only when it must connect again.
//
// Limits: connect 6 s (2.5 s to a pool edge), TLS handshake 8 s, and the read timeout
// (TARN_READ_TIMEOUT, read once at construction) as an idle limit on waiting for headers and
// on every body read. There is no overall limit: a request ends when its token ends, and the
// token's hook aborts it at once from any thread.
//
// Threads: send() may be called from many threads at once; a response (response.h) belongs
// to the thread that reads it.
// Lifetime: responses keep the connection pool alive, so they may outlive the transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/edge_sources.h"
#include "http/http_head.h"
#include "http/response.h"
#include "util/cancel.h"
#include "util/result.h"

namespace tarnix {

struct HttpRequest {
  std::string method = "GET";  // GET and HEAD; others are sent without a body
  std::string url;
  HeaderList headers;           // sent as given; curl adds Host (and nothing else: no Accept)
  bool followRedirects = true;  // up to 10, as a browser would
  // A long body that runs beside many others (a segment): driven on the transport's shared
  // threads rather than by the caller's own.
  bool bulk = false;

  // Replaces every header of that name (compared without case).
  void setHeader(std::string_view name, std::string_view value);
};

struct TransportOptions {
  // Object-storage edges; nullptr: none (the download manager gives the process-wide pool).
  PoolEdgeSource* pool = nullptr;
  // Receives the dialer's log lines; empty means logMsg.
  std::function<void(std::string_view)> log;
  // Extra trust anchors (PEM file), for tests; empty means the system store.
  std::string caFile;
  // Fixed name look-ups in curl's "host:port:address" form, for tests.
  std::vector<std::string> resolve;
};

class ConnPool;

class DirectTransport {
 public:
  DirectTransport(BoostEdgeSource* boost, TransportOptions opts);
  ~DirectTransport();
  DirectTransport(const DirectTransport&) = delete;
  DirectTransport& operator=(const DirectTransport&) = delete;

  // Sends the request under the token and returns once the response headers are in.
  [[nodiscard]] Result<std::unique_ptr<HttpResponse>> send(const Ctx& ctx, HttpRequest req);
  // Closes every idle pooled connection.
  void closeIdleConnections();

  std::chrono::milliseconds idleLimit() const { return idle_; }
  bool verifiesCertificates() const { return verify_; }

 private:
  Result<std::unique_ptr<HttpResponse>> roundTrip(const Ctx& ctx, const HttpRequest& req);

  BoostEdgeSource* boost_;
  PoolEdgeSource* pool_;
  std::function<void(std::string_view)> log_;
  std::string caFile_;
  std::vector<std::string> resolve_;
  std::chrono::milliseconds idle_;
  bool verify_;
  std::shared_ptr<ConnPool> conns_;
};

// The transport of the download manager; `boost` (route optimization) may be null.
std::shared_ptr<DirectTransport> newDirectTransport(BoostEdgeSource* boost,
                                                    TransportOptions opts = {});

}  // namespace tarnix
