// The transport's failures by kind, and the one text each kind is reported with. The texts are
// what callers and the user-facing message rules downstream recognise, so they stay fixed.
// Pure functions.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnix {

enum class netErr {
  lookup,         // the name did not resolve
  refused,        // the connect failed (detail: the system's reason)
  dialTimeout,    // no connection within the connect limit
  tlsTimeout,     // no TLS session within the handshake limit
  headerTimeout,  // connected, but no response head within the idle limit
  readTimeout,    // no body byte within the idle limit
  eof,            // the peer closed before answering
  unexpectedEOF,  // the peer closed in mid-body
  reset,          // reading failed (detail: the system's reason)
  brokenPipe,     // sending failed (detail: the system's reason)
  canceled,       // the request was broken off
  other,          // anything else (detail: libcurl's text)
};

// The kind of a libcurl result that ended a transfer.
[[nodiscard]] netErr netErrOf(CURLcode code);
// The failure of `kind` on the connection to `hostPort` ("host:port", IPv6 in brackets), with
// `sys` as its number. `detail` is lower-case; empty takes the kind's usual reason.
[[nodiscard]] Error netError(netErr kind, std::string_view hostPort, std::string_view detail,
                             int sys);

}  // namespace tarnix
