#include "routing/edge_filter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>

#include "engine/settings.h"
#include "util/sockets.h"
#include "util/strings.h"

namespace tarnix {

std::optional<std::array<uint8_t, 4>> parseEdgeIPv4(std::string_view s) {
  std::string text = trimSpace(s);
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4;
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (v6[i] != 0) return std::nullopt;
  if (v6[10] != 0xff || v6[11] != 0xff) return std::nullopt;
  std::copy(v6.begin() + 12, v6.end(), v4.begin());
  return v4;
}

bool isValidPublicIPv4(std::string_view s) {
  auto ip = parseEdgeIPv4(s);
  if (!ip) return false;
  auto [a, b, c, d] = *ip;
  (void)c;
  (void)d;
  if (a == 0 || a == 10 || a == 127) return false;
  if (a == 192 && b == 168) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 169 && b == 254) return false;
  if (a >= 224) return false;
  return true;
}

bool isTestEdgeAllowed(std::string_view s) {
  return settings::allowLocalTest() && parseEdgeIPv4(s).has_value();
}

EdgeList filterEdges(const EdgeList& in) {
  EdgeList out;
  std::set<std::string> seen;
  for (const auto& raw : in) {
    std::string e = trimSpace(raw);
    if (e.empty() || seen.count(e)) continue;
    if (isValidPublicIPv4(e) || isTestEdgeAllowed(e)) {
      seen.insert(e);
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::string subnet16(std::string_view addr) {
  auto parts = splitOn(addr, '.');
  if (parts.size() < 2) return std::string(addr);
  return parts[0] + "." + parts[1];
}

EdgeList selectDistinctTop(const EdgeList& ranked, int n) {
  EdgeList out;
  if (n <= 0) return out;
  std::set<std::string> chosen, nets;
  for (const auto& e : ranked) {
    if (static_cast<int>(out.size()) >= n) break;
    if (chosen.count(e)) continue;
    std::string net = subnet16(e);
    if (nets.count(net)) continue;
    chosen.insert(e);
    nets.insert(net);
    out.push_back(e);
  }
  for (const auto& e : ranked) {
    if (static_cast<int>(out.size()) >= n) break;
    if (chosen.insert(e).second) out.push_back(e);
  }
  return out;
}

}  // namespace tarnix
