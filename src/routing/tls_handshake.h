// One TLS probe of one edge: connect to port 443 within 1.2 s, then a TLS 1.2+ handshake with
// the server name within 1.2 s of the connect, certificates verified unless TARN_INSECURE_SSL
// is "1" (against caFile when given, else the system store); the connection then ends with a
// reset. OpenSSL on POSIX (tls_handshake_posix.cc), libcurl over Schannel on Windows
// (tls_handshake_win.cc). Thread-safe: probe may run on many threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "util/cancel.h"

namespace tarnix {

// One handshake that completed: the edge and the time from the start of the connect.
struct tlsProbeRes {
  std::string ip;
  std::chrono::nanoseconds rtt{0};
};

class tlsEdgeProber {
 public:
  // nullptr when the trust store (or caFile) cannot be loaded.
  static std::unique_ptr<tlsEdgeProber> make(const std::string& caFile);
  virtual ~tlsEdgeProber() = default;
  // The time from the start of the connect to the end of the handshake; nullopt when any step
  // fails or the token ends.
  virtual std::optional<tlsProbeRes> probe(const Ctx& ctx, const std::string& edge,
                                           const std::string& serverName) = 0;
};

}  // namespace tarnix
