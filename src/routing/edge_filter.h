// Cleaning and spread selection of edge address lists (IPv4 addresses in dotted text form,
// best first). Pure functions; TARN_ALLOW_LOCAL_TEST is read on every call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix {

using EdgeList = std::vector<std::string>;

// The four bytes of a dotted IPv4 address or of an IPv4-mapped IPv6 address (trimmed first).
std::optional<std::array<uint8_t, 4>> parseEdgeIPv4(std::string_view s);
// A public IPv4 address (dotted, or IPv4-mapped IPv6) outside the private, loopback,
// link-local, "this network" and multicast/reserved ranges.
bool isValidPublicIPv4(std::string_view s);
// Any IPv4 address (dotted or mapped), but only when TARN_ALLOW_LOCAL_TEST is "1".
bool isTestEdgeAllowed(std::string_view s);
// Trimmed entries that pass either rule above, first occurrence only, in input order.
EdgeList filterEdges(const EdgeList& in);
// First two dotted components ("203.0"); the input itself when it has no dot.
std::string subnet16(std::string_view addr);
// At most n addresses: the best of each /16 network in rank order, then the best of the rest.
EdgeList selectDistinctTop(const EdgeList& ranked, int n);

}  // namespace tarnix
