// What route optimization reads from outside: the edges reply of the service, the settings
// file and the list of API bases. Any text decodes to a record or is refused, never crashes;
// edges that come out are clean, distinct addresses; a settings record survives its own
// encoding; every base is a plain http(s) origin text.
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "routing/boost_persist.h"
#include "routing/boost_service.h"
#include "routing/edge_filter.h"
#include "util/strings.h"

using tarnix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnix::fuzz::sandbox();
  std::string text(reinterpret_cast<const char*>(data), data ? size : 0);

  if (auto reply = tarnix::decodeServiceObject(text)) {
    check(reply->is_object(), "a decoded reply is an object");
    tarnix::EdgeList edges = tarnix::extractEdgesField(*reply);
    std::set<std::string> seen;
    for (const auto& e : edges) {
      check(tarnix::isValidPublicIPv4(e) || tarnix::isTestEdgeAllowed(e), "a usable edge");
      check(e == tarnix::trimSpace(e), "an edge is trimmed");
      check(seen.insert(e).second, "no edge twice");
    }
  }

  if (auto p = tarnix::decodeBoostPersist(text)) {
    auto again = tarnix::decodeBoostPersist(tarnix::encodeBoostPersist(*p));
    check(again && again->enabled == p->enabled && again->updatedAt == p->updatedAt,
          "a settings record survives its encoding");
  }

  for (const auto& b : tarnix::parseAPIBases(text)) {
    check(b.starts_with("http://") || b.starts_with("https://"), "a base has a web scheme");
    check(!b.ends_with("/"), "a base has no trailing slash");
    check(b == tarnix::trimSpace(b), "a base is trimmed");
    std::string_view rest = std::string_view(b).substr(b.find("://") + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    check(!authority.empty(), "a base names a host");
    for (unsigned char ch : authority) check(ch > 0x20 && ch < 0x7f, "a host is plain ASCII");
  }
  return 0;
}
