#include "ticket/ticket_exchange.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/allow_lists.h"
#include "http/browser_headers.h"
#include "http/service_client.h"
#include "ticket/service_api.h"
#include "util/strings.h"
#include "util/url.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

bool readString(const json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool readInt(const json& j, const char* key, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return true;
  }
  // An unsigned value beyond int64 or a fraction does not fit the record.
  return false;
}

}  // namespace

std::optional<ticketExchangeResp> decodeExchangeResp(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ticketExchangeResp r;
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    r.OK = it->get<bool>();
  }
  if (auto it = j.find("taskId"); it != j.end() && it->is_number_unsigned() &&
                                  it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return std::nullopt;
  if (auto it = j.find("expectedSize"); it != j.end() && it->is_number_unsigned() &&
                                        it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return std::nullopt;
  if (!readString(j, "code", &r.Code) || !readString(j, "message", &r.Message) ||
      !readInt(j, "taskId", &r.TaskID) || !readString(j, "r2ObjectId", &r.R2ObjectID) ||
      !readString(j, "saveName", &r.SaveName) || !readInt(j, "expectedSize", &r.ExpectedSize) ||
      !readString(j, "sha256", &r.SHA256) || !readString(j, "primaryUrl", &r.PrimaryURL) ||
      !readString(j, "cdnUrl", &r.CDNURL) || !readString(j, "cdnHost", &r.CDNHost) ||
      !readString(j, "expiresAt", &r.ExpiresAt) || !readString(j, "leaseUntil", &r.LeaseUntil))
    return std::nullopt;
  if (auto it = j.find("preferredIps"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
      if (!v.is_string()) return std::nullopt;
      r.PreferredIPs.push_back(v.get<std::string>());
    }
  }
  return r;
}

bool apiBaseAllowed(std::string_view apiBase) {
  auto u = parseURL(trimSpace(apiBase));
  if (!u || u->host.empty()) return false;
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  std::string key = toLowerASCII(u->scheme + "://" + host + (u->port.empty() ? "" : ":" + u->port));
  if (isBuiltinSiteOrigin(key) || isExtraOrigin(key)) return true;
  const char* local = std::getenv("TARN_ALLOW_LOCAL_TEST");
  if (!local || std::string_view(local) != "1") return false;
  // The local-page pattern is exactly "http://" + 127.0.0.1 or localhost + an optional port.
  return u->scheme == "http" && matchesLocalPageOrigin(key);
}

ExchangeResult exchangeDownloadTicket(const std::string& apiBase, const std::string& ticket,
                                      const Ctx& ctx) {
  ServiceClientOptions o;
  o.connectLimit = kServiceTLSLimit;
  o.totalLimit = kExchangeLimit;
  o.envProxy = true;
  ServiceClient client(o);
  auto headers = ticketRequestHeaders();
  for (auto& h : browserHeaders(Referer::kNone)) headers.push_back(std::move(h));
  ServiceReply r = client.send(ctx, "POST", trimAPIBase(apiBase) + std::string(kExchangePath),
                               headers, json{{"ticket", ticket}}.dump(), kExchangeBodyMax);
  ExchangeResult out;
  out.status = r.status;
  if (r.error) {
    out.error = r.error;
    return out;
  }
  std::optional<ticketExchangeResp> rec;
  if (!r.cut) rec = decodeExchangeResp(r.body);
  if (!rec) {
    out.error = Error{strf("bad exchange response (HTTP %d)", r.status)};
    return out;
  }
  out.resp = std::move(rec);
  return out;
}

}  // namespace tarnix
