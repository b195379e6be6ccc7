// The engine's side of the service's own API for ticket downloads: the paths, the engine's
// header, the time limits and body bounds of the ticket requests, and the two requests the
// lifecycle of a ticket download sends (lease keep-alive and completion notice).
// The exchange itself is in ticket_exchange.h.
// Thread-safe: every function may be called from any thread; each request uses its own client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ticket/sleeper.h"
#include "util/cancel.h"
#include "util/result.h"

namespace tarnix {

inline constexpr std::string_view kEngineHeader = "X-KO-Engine";
inline constexpr std::string_view kEngineHeaderValue = "kovalo-dl-go/2.5.0";

inline constexpr std::string_view kExchangePath = "/api/client/ticket/exchange";
inline constexpr std::string_view kKeepalivePath = "/api/client/ticket/keepalive";
inline constexpr std::string_view kDownloadedPath = "/api/user/task-downloaded";

inline constexpr auto kExchangeLimit = std::chrono::seconds(15);
inline constexpr auto kNoticeLimit = std::chrono::seconds(12);  // keep-alive and notice
inline constexpr auto kServiceTLSLimit = std::chrono::seconds(8);

inline constexpr size_t kExchangeBodyMax = 256 * 1024;
inline constexpr size_t kKeepaliveBodyMax = 64 * 1024;
inline constexpr size_t kNoticeBodyMax = 8 * 1024;

// The API base trimmed of white space and of every trailing "/".
std::string trimAPIBase(std::string_view base);

// Content-Type and the engine header of every ticket request.
std::vector<std::pair<std::string, std::string>> ticketRequestHeaders();

// The keep-alive reply: "ok" and "primaryUrl"; other members are ignored. A body that does
// not decode leaves the record as far as it was filled (here: not ok, no link).
struct keepaliveResp {
  bool OK = false;
  std::string PrimaryURL;
};
[[nodiscard]] keepaliveResp decodeKeepaliveResp(std::string_view body);

// Renews the ticket's lease; with `refresh` the service may hand back a fresh storage link.
// Returns that link (possibly empty) when the reply says "ok": true, else the error
// ("keepalive HTTP %d", or the transport's). The HTTP status itself is not judged.
[[nodiscard]] Result<std::string> sendRelayKeepalive(const std::string& apiBase,
                                                     const std::string& ticket, bool refresh,
                                                     const Ctx& ctx = Ctx());

// Tells the service the ticket's file is downloaded: up to three attempts through one client,
// waiting 1 s and 2 s (and 3 s after the last) between failures; 200, 404 and 410 confirm and
// are logged. `log` receives the log line (empty means logMsg). Ends early when ctx stops.
// Returns whether the service confirmed.
bool notifyRelayDownloaded(const std::string& apiBase, const std::string& ticket,
                           const Ctx& ctx = Ctx(), Sleeper& sleeper = realSleeper(),
                           const std::function<void(std::string_view)>& log = {});

}  // namespace tarnix
