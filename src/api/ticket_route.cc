// POST /download/ticket: a download the service's pages hand over as a ticket and the API base
// that issued it. The ticket is exchanged for links, the edge pool is primed, the links are
// raced, an ordinary task is started and its lifecycle watched until it ends.
#include "api/api_server.h"
#include "api/path_policy.h"
#include "api/task_json.h"
#include "download/download_manager.h"
#include "engine/log.h"
#include "http/error_text.h"
#include "routing/edge_pool.h"
#include "ticket/route_race.h"
#include "ticket/ticket_downloads.h"
#include "ticket/ticket_exchange.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The short identifier of a ticket download: "sha_" and the first 32 characters of a digest of
// 32 or more, "sha_" and the whole of a digest of 16 to 31 (still a stable name of the file),
// the request's own "short" below that.
std::string ticketShortID(const std::string& digest, const std::string& requestShort) {
  if (digest.size() < 16) return requestShort;
  return "sha_" + digest.substr(0, std::min<size_t>(digest.size(), 32));
}

}  // namespace

void apiServer::handleDownloadTicket(const httplib::Request& req, httplib::Response& res,
                                     const json& body) const {
  const std::string ticket = strField(body, "ticket");
  const std::string apiBase = strField(body, "apiBase");
  if (ticket.empty() || apiBase.empty()) {
    sendError(req, res, 400, "bad_params", "缺少 ticket 或 apiBase");
    return;
  }
  if (!apiBaseAllowed(apiBase)) {
    sendError(req, res, 403, "forbidden_api_base", "不受信任的票据签发源");
    return;
  }
  auto subdir = cleanSubdir(strField(body, "subdir"));
  if (!subdir) {
    sendError(req, res, 400, "bad_subdir", "子目录不合法");
    return;
  }
  ExchangeResult ex = exchangeDownloadTicket(apiBase, ticket);
  if (ex.error || !ex.resp) {
    std::string text = sanitizeErr(ex.error);
    sendError(req, res, 502, "exchange_failed", "票据换链失败：" + text);
    return;
  }
  const ticketExchangeResp& rec = *ex.resp;
  if (!rec.OK) {
    // The service's own code and message, even when empty.
    ordered_json r;
    r["ok"] = false;
    r["error"] = rec.Code;
    r["message"] = rec.Message;
    sendJSON(req, res, ex.status < 400 ? 400 : ex.status, r);
    return;
  }
  // From here on the service handed out links; any refusal tells it they went unused.
  auto unused = [&] { tickets->notifyInBackground(apiBase, ticket); };

  if (primeR2EdgePool(rec.CDNHost, rec.CDNURL, rec.PreferredIPs))
    logMsg("[ticket] R2 边缘池已就绪，CDN 线路将直连优选 CF IP");
  // The race fetches from both links, so each must pass the allow-list before it is touched;
  // a refused one counts as absent.
  auto allowedOrEmpty = [](const std::string& link) {
    return urlAllowed(trimView(link)) ? link : std::string();
  };
  RaceOutcome won = raceR2Routes(allowedOrEmpty(rec.PrimaryURL), allowedOrEmpty(rec.CDNURL));
  if (won.url.empty() || !urlAllowed(won.url)) {
    unused();
    sendError(req, res, 403, "forbidden_url", "票据返回的下载地址不在白名单内");
    return;
  }
  std::string name =
      cleanFileName(!rec.SaveName.empty() ? rec.SaveName : strField(body, "fileName"), won.url);
  std::string dest = destFor(downloadRoot(), *subdir, name);
  if (dest.empty()) {
    unused();
    sendError(req, res, 400, "bad_dest", "下载路径必须位于下载目录内");
    return;
  }
  std::string digest = trimSpace(rec.SHA256);
  if (digest.empty()) digest = strField(body, "sha256");
  const std::string shortID = ticketShortID(digest, strField(body, "short"));
  // A full digest is checked against the finished file before the task counts as done.
  const std::string expect = isHex64(digest) ? toLowerASCII(digest) : std::string();

  auto sink = [](const std::string& line) { logMsg("[r2-dl] " + line); };
  auto task = mgr->Start(won.url, dest, shortID, connsField(body), sink, expect);
  if (!task) {
    unused();
    sendStartFailure(req, res, task.error());
    return;
  }
  tickets->watch(apiBase, ticket, (*task)->ID(), won.route);
  // A restarted engine takes the download up with its lease and completion notice too.
  mgr->setJournalMeta((*task)->ID(),
                      {{"ticket", ticket}, {"apiBase", apiBase}, {"route", won.route}});
  ordered_json r;
  r["ok"] = true;
  r["id"] = (*task)->ID();
  r["route"] = won.route;
  r["task"] = taskJSON((*task)->Snapshot());
  sendJSON(req, res, 200, r);
}

}  // namespace tarnix
