// The ticket exchange: whether a ticket's API base may be trusted, and the one request that
// turns a ticket into download links. ticketExchangeResp is the shared record of ticket
// downloads (the name, digest and links of the file; the CDN host and preferred edges).
// Thread-safe: pure functions apart from the settings they read and the request they send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/cancel.h"
#include "util/result.h"

namespace tarnix {

// The decoded exchange reply; absent keys leave the zero value.
struct ticketExchangeResp {
  bool OK = false;
  std::string Code;
  std::string Message;
  int64_t TaskID = 0;
  std::string R2ObjectID;
  std::string SaveName;
  int64_t ExpectedSize = 0;
  std::string SHA256;
  std::string PrimaryURL;
  std::string CDNURL;
  std::string CDNHost;
  std::vector<std::string> PreferredIPs;
  std::string ExpiresAt;
  std::string LeaseUntil;
};

// The record from a reply body: a JSON object whose named members have their types (null
// counts as absent); nullopt for anything else (not JSON, not an object, a member of the wrong
// type, a body cut short).
[[nodiscard]] std::optional<ticketExchangeResp> decodeExchangeResp(std::string_view body);

// Trusted when scheme://host[:port] of the base, lower-cased, is a built-in or extra site
// origin, or, with TARN_ALLOW_LOCAL_TEST exactly "1", a plain-http loopback base.
[[nodiscard]] bool apiBaseAllowed(std::string_view apiBase);

struct ExchangeResult {
  std::optional<ticketExchangeResp> resp;  // absent exactly when `error` is set
  int status = 0;                          // HTTP status; 0 when no response arrived
  std::optional<Error> error;
};

// POSTs {"ticket"} to the base's exchange path through a client of its own (environment proxy,
// 8 s TLS, 15 s in all) and decodes at most 256 KiB of the reply. The status is not judged: a
// refusal with a JSON body gives a record with OK false. The caller has checked the base.
[[nodiscard]] ExchangeResult exchangeDownloadTicket(const std::string& apiBase,
                                                    const std::string& ticket,
                                                    const Ctx& ctx = Ctx());

}  // namespace tarnix
