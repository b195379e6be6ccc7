// A small HTTP client for requests to the service and its peers: the service API calls
// (ticket exchange, keep-alive, completion notice, route-optimization edges) and the
// contestants of the route race. Unlike the download transport it sends POST bodies, may use
// the environment's proxy, bounds the body it keeps and never pins an edge.
//
// One ServiceClient owns one curl handle and so at most one kept-alive connection, reused by its
// later requests (the completion notice sends its attempts through one client). Not
// thread-safe: one thread uses a client; only the token's hook reaches it from another thread,
// and that hook breaks the request's sockets at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/cancel.h"
#include "util/result.h"

namespace tarnix {

struct ServiceClientOptions {
  // Time to connect and finish the TLS handshake, and for the whole request.
  std::chrono::milliseconds connectLimit{8000};
  std::chrono::milliseconds totalLimit{12000};
  // true: the proxy of the standard environment variables as curl reads them; false: none.
  bool envProxy = true;
  bool followRedirects = false;
  // Extra trust anchors (PEM file), for tests; empty means the system store.
  std::string caFile;
};

struct ServiceReply {
  int status = 0;              // 0 when no response arrived
  std::string body;            // at most the requested number of bytes
  bool cut = false;            // the body went on past that bound and was not read further
  std::optional<Error> error;  // transport or read failure (what was read is kept)
};

class ServiceClient {
 public:
  explicit ServiceClient(ServiceClientOptions opts = {});
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // Sends `method` ("GET" or "POST"; POST carries `body`) to `url` with `headers` under the
  // token, keeping at most `maxBody` bytes of the response body.
  [[nodiscard]] ServiceReply send(const Ctx& ctx, const std::string& method, const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body, size_t maxBody);

  struct Impl;

 private:
  ServiceClientOptions opts_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix
