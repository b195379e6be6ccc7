// Replies of the service as the engine reads them: the ticket exchange and the keep-alive. Any
// body decodes to a record or is refused, never crashes. The same text as an API base passes
// the trust rule only when what a request would use of it is trusted too.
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
    for (const auto& ip : ex->PreferredIPs)
      check(ip.size() <= text.size(), "address from the body");
  }
  auto ka = tarnix::decodeKeepaliveResp(text);
  check(ka.PrimaryURL.size() <= text.size(), "keep-alive link from the body");
  // The base as a C library sees it (cut at a NUL byte) must be as trusted as the text that
  // was checked: the host a request goes to is the host that was allowed.
  if (tarnix::apiBaseAllowed(text))
    check(tarnix::apiBaseAllowed(text.substr(0, text.find('\0'))), "the used base is trusted");
  return 0;
}
