// The route-optimization service: which API bases to ask, one request with fail-over across
// the bases and two clients (direct, then the environment's proxy), and the edge list of a
// reply. Thread-safe: every function keeps its state on the caller's stack.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "routing/edge_filter.h"
#include "util/cancel.h"
#include "util/result.h"

namespace tarnix {

// The valid pieces of a comma-separated list of bases: trimmed, trailing "/" removed, only
// those that begin with "http://" or "https://" (exact lower case). May be empty.
std::vector<std::string> parseAPIBases(std::string_view raw);
// TARN_API_BASES when it holds a valid base, else the built-in bases.
std::vector<std::string> boostAPIBases();

struct BoostServiceOptions {
  // libcurl bounds connect and TLS handshake together; the whole request bounds both anyway.
  std::chrono::milliseconds connectLimit{12000};
  std::chrono::milliseconds totalLimit{10000};
  // Extra trust anchors (PEM file), for tests; empty means the system store.
  std::string caFile;
};

// A reply that decoded to a JSON object, with its HTTP status.
struct ServiceObject {
  int status = 0;
  nlohmann::json body;
};

// The body as a JSON object; nullopt when it is not one (JSON null included).
std::optional<nlohmann::json> decodeServiceObject(std::string_view body);

// Sends method (GET or POST without body) base + path to each base in order until one gives a
// usable answer: a JSON object below status 500, or one at 500 or above that carries `code` or
// `message`. A body that is no JSON object below 500 fails at once ("响应解析失败（HTTP %d）");
// at 500 or above, and a transport failure of both clients, move on to the next base. The error
// is the last one remembered: the direct client's text, or "http_%d".
[[nodiscard]] Result<ServiceObject> callAPI(const Ctx& ctx, const std::vector<std::string>& bases,
                                            const std::string& path, const std::string& method,
                                            const BoostServiceOptions& opts);

// The edges of a reply: TARN_TEST_BOOST_EDGES when set; else the cleaned string elements of
// `edges`, topped up with the built-in edges when fewer than 6 remain.
EdgeList extractEdgesField(const nlohmann::json& reply);

}  // namespace tarnix
