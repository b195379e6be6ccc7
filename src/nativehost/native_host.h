// The browser extension's native-messaging host: one framed JSON request on standard input,
// one framed reply on standard output, then the process ends. Nothing else ever reaches
// standard output. Single-threaded.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarnix {

inline constexpr uint32_t kNativeMaxMessage = 1024 * 1024;

struct NativeMessage {
  enum Kind { kOk, kMalformed, kEnded } kind = kEnded;
  nlohmann::json body;  // a JSON object when kind is kOk
};

// What a request asks for, decoded from its JSON object without acting on it.
struct NativeRequest {
  std::string action = "ensure_running";  // when "action" is missing, empty or not a text
  bool hasPort = false;                   // a "port" member is present
  std::optional<int> port;                // its value when a whole number in 1024..65535
  bool enabled = false;                   // "enabled" is the boolean true
};
NativeRequest nmDecodeRequest(const nlohmann::json& body);

// Reads one message: 4-byte little-endian length, then that many bytes of JSON.
NativeMessage nmReadMessage(int fd);
// Writes one framed message; false when it could not be encoded or written.
bool nmSend(int fd, const nlohmann::ordered_json& msg);

// Handles one request from stdin, answers on stdout; always returns 0.
int runNativeHost(int port, bool portExplicit);

// The same with explicit descriptors, for callers that already hold the streams.
int runNativeHostOn(int in, int out, int port, bool portExplicit);

}  // namespace tarnix
