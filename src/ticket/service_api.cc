#include "ticket/service_api.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "engine/log.h"
#include "http/service_client.h"
#include "util/strings.h"

namespace tarnix {
namespace {

class RealSleeper final : public Sleeper {
 public:
  bool sleepFor(const Ctx& ctx, std::chrono::milliseconds d) override { return ctx.sleepFor(d); }
};

ServiceClientOptions noticeClientOptions() {
  ServiceClientOptions o;
  o.connectLimit = kServiceTLSLimit;
  o.totalLimit = kNoticeLimit;
  o.envProxy = true;
  return o;
}

}  // namespace

Sleeper& realSleeper() {
  static RealSleeper* s = new RealSleeper();
  return *s;
}

std::string trimAPIBase(std::string_view base) {
  std::string_view b = trimView(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

std::vector<std::pair<std::string, std::string>> ticketRequestHeaders() {
  return {{"Content-Type", "application/json"},
          {std::string(kEngineHeader), std::string(kEngineHeaderValue)}};
}

keepaliveResp decodeKeepaliveResp(std::string_view body) {
  keepaliveResp rec;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return rec;
  if (auto it = j.find("ok"); it != j.end() && it->is_boolean()) rec.OK = it->get<bool>();
  if (auto it = j.find("primaryUrl"); it != j.end() && it->is_string())
    rec.PrimaryURL = it->get<std::string>();
  return rec;
}

Result<std::string> sendRelayKeepalive(const std::string& apiBase, const std::string& ticket,
                                       bool refresh, const Ctx& ctx) {
  nlohmann::json body = {{"ticket", ticket}, {"refreshUrl", refresh}};
  ServiceClient client(noticeClientOptions());
  ServiceReply r = client.send(ctx, "POST", trimAPIBase(apiBase) + std::string(kKeepalivePath),
                               ticketRequestHeaders(), body.dump(), kKeepaliveBodyMax);
  if (r.status == 0) return fail(r.error ? r.error->msg : "keepalive: no response");
  keepaliveResp rec = decodeKeepaliveResp(r.body);
  if (!rec.OK) return fail(strf("keepalive HTTP %d", r.status));
  return rec.PrimaryURL;
}

bool notifyRelayDownloaded(const std::string& apiBase, const std::string& ticket, const Ctx& ctx,
                           Sleeper& sleeper, const std::function<void(std::string_view)>& log) {
  const std::string url = trimAPIBase(apiBase) + std::string(kDownloadedPath);
  const std::string body = nlohmann::json{{"ticket", ticket}}.dump();
  ServiceClient client(noticeClientOptions());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ServiceReply r = client.send(ctx, "POST", url, ticketRequestHeaders(), body, kNoticeBodyMax);
    // A link that cannot even be formed would fail the same way every time.
    if (r.status == 0 && r.error && r.error->sys == CURLE_URL_MALFORMAT) return false;
    if (r.status == 200 || r.status == 404 || r.status == 410) {
      std::string line =
          strf("[ticket] task-downloaded confirmed (HTTP %d, attempt %d)", r.status, attempt);
      if (log)
        log(line);
      else
        logMsg(line);
      return true;
    }
    if (!sleeper.sleepFor(ctx, std::chrono::seconds(attempt))) return false;
  }
  return false;
}

}  // namespace tarnix
