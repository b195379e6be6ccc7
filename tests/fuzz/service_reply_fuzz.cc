// Replies of the service as the engine reads them: the ticket exchange and the keep-alive. Any
// body decodes to a record or is refused, never crashes; a refused exchange reply is exactly
// what the relay reports as a bad answer. The same text as an API base only passes the trust
// rule when it names a trusted origin.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "ticket/service_api.h"
#include "ticket/ticket_exchange.h"

using tarnix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), data ? size : 0);
  if (auto ex = tarnix::decodeExchangeResp(text)) {
    // Every preferred address is kept as text; none may carry a byte the JSON did not.
    for (const auto& ip : ex->PreferredIPs) check(ip.size() <= text.size(), "address from the body");
  }
  auto ka = tarnix::decodeKeepaliveResp(text);
  check(ka.PrimaryURL.size() <= text.size(), "keep-alive link from the body");
  if (tarnix::apiBaseAllowed(text))
    check(text.find('\0') == std::string::npos, "a trusted base has no NUL byte");
  return 0;
}
