#include "routing/boost_service.h"

#include "engine/endpoints.h"
#include "engine/identity.h"
#include "engine/settings.h"
#include "http/service_client.h"
#include "util/strings.h"

namespace tarnix {
namespace {

constexpr size_t kMaxReplyBytes = 524288;
constexpr size_t kEnoughEdges = 6;

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers serviceHeaders() {
  return {{"Accept", "application/json"},
          {"User-Agent", std::string("Kovalo-Component/") + kEngineVersion},
          {"X-Client", std::string("tarnix-client/") + kEngineVersion},
          {"X-Client-Version", kEngineVersion}};
}

ServiceClientOptions clientOptions(const BoostServiceOptions& o, bool envProxy) {
  ServiceClientOptions c;
  c.connectLimit = o.connectLimit;
  c.totalLimit = o.totalLimit;
  c.envProxy = envProxy;
  c.caFile = o.caFile;
  return c;
}

bool hasMember(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && !it->is_null();
}

// The base names a host in plain ASCII: no blank, control byte or other byte that a request
// line or a Host header could not carry as it is.
bool plainHost(std::string_view base) {
  std::string_view rest = base.substr(base.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return false;
  for (unsigned char ch : authority)
    if (ch <= 0x20 || ch >= 0x7f) return false;
  return true;
}

}  // namespace

std::vector<std::string> parseAPIBases(std::string_view raw) {
  std::vector<std::string> out;
  if (trimView(raw).empty()) return out;
  for (const std::string& piece : splitOn(raw, ',')) {
    // Blanks and slashes may alternate at the end ("https://x/ /"): strip both until neither
    // is left.
    std::string b = trimSpace(piece);
    while (!b.empty() && b.back() == '/') b = trimSpace(b.substr(0, b.size() - 1));
    if (!b.starts_with("http://") && !b.starts_with("https://")) continue;
    if (!plainHost(b)) continue;
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<std::string> boostAPIBases() {
  std::vector<std::string> bases = parseAPIBases(envTrimmed("TARN_API_BASES"));
  if (!bases.empty()) return bases;
  return {endpoints::kDefaultAPIBases.begin(), endpoints::kDefaultAPIBases.end()};
}

std::optional<nlohmann::json> decodeServiceObject(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

Result<ServiceObject> callAPI(const Ctx& ctx, const std::vector<std::string>& bases,
                              const std::string& path, const std::string& method,
                              const BoostServiceOptions& opts) {
  const Headers headers = serviceHeaders();
  Error last{"no API base"};
  for (const std::string& base : bases) {
    if (ctx.done()) return std::unexpected(ctx.err());
    const std::string url = base + path;
    ServiceReply reply;
    {
      ServiceClient direct(clientOptions(opts, false));
      reply = direct.send(ctx, method, url, headers, "", kMaxReplyBytes);
    }
    if (reply.error) {
      ServiceClient viaProxy(clientOptions(opts, true));
      ServiceReply second = viaProxy.send(ctx, method, url, headers, "", kMaxReplyBytes);
      if (second.error) {
        last = *reply.error;
        continue;
      }
      reply = std::move(second);
    }
    auto obj = decodeServiceObject(reply.body);
    if (!obj) {
      if (reply.status < 500)
        return std::unexpected(Error{strf("响应解析失败（HTTP %d）", reply.status)});
      last = Error{strf("http_%d", reply.status)};
      continue;
    }
    if (reply.status < 500 || hasMember(*obj, "code") || hasMember(*obj, "message"))
      return ServiceObject{reply.status, std::move(*obj)};
    last = Error{strf("http_%d", reply.status)};
  }
  return std::unexpected(std::move(last));
}

EdgeList extractEdgesField(const nlohmann::json& reply) {
  if (std::string fixed = envTrimmed("TARN_TEST_BOOST_EDGES"); !fixed.empty())
    return filterEdges(splitOn(fixed, ','));
  EdgeList given;
  if (reply.is_object()) {
    auto it = reply.find("edges");
    if (it != reply.end() && it->is_array())
      for (const auto& e : *it)
        if (e.is_string()) given.push_back(e.get<std::string>());
  }
  EdgeList edges = filterEdges(given);
  if (edges.size() >= kEnoughEdges) return edges;
  edges.insert(edges.end(), endpoints::kBuiltinEdges.begin(), endpoints::kBuiltinEdges.end());
  return filterEdges(edges);
}

}  // namespace tarnix
