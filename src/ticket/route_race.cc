#include "ticket/route_race.h"

#include <optional>
#include <thread>
#include <vector>

#include "engine/log.h"
#include "http/browser_headers.h"
#include "http/service_client.h"
#include "routing/edge_pool.h"
#include "routing/r2_hosts.h"
#include "util/cancel.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace tarnix {
namespace {

constexpr size_t kRaceBytes = 64 * 1024;

struct res {
  std::string url;
  std::string route;
  int64_t ms = 0;
};

// Room for both contestants, so neither ever waits on it.
class resultQueue {
 public:
  void offer(res r) EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      if (items_.size() >= 2) return;
      items_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  std::optional<res> waitFirst(std::chrono::steady_clock::time_point until) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    if (!cv_.wait_until(lk, until, [&]() REQUIRES(mu_) { return !items_.empty(); }))
      return std::nullopt;
    return items_.front();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<res> items_ GUARDED_BY(mu_);
};

void contestant(const Ctx& ctx, const RaceOptions& opts, const std::string& url, const char* route,
                resultQueue& q) {
  auto start = std::chrono::steady_clock::now();
  ServiceClientOptions o;
  o.connectLimit = opts.tlsLimit;
  o.totalLimit = opts.deadline;
  o.envProxy = false;
  o.followRedirects = true;
  o.caFile = opts.caFile;
  ServiceClient client(o);
  HeaderList headers{{"Range", "bytes=0-65535"}};
  for (auto& h : browserHeaders(Referer::kNone)) headers.push_back(std::move(h));
  ServiceReply r = client.send(ctx, "GET", url, headers, {}, kRaceBytes);
  if (r.status != 200 && r.status != 206) return;
  // A failure after the first bytes does not matter; without any byte there is no result.
  if (r.body.empty()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  q.offer(res{url, route, static_cast<int64_t>(ms)});
}

}  // namespace

RaceOutcome raceR2Routes(const std::string& storageURL, const std::string& cdnURL,
                         const RaceOptions& opts) {
  auto log = [&](const std::string& line) {
    if (opts.log)
      opts.log(line);
    else
      logMsg(line);
  };
  std::string s3 = trimSpace(storageURL), cdn = trimSpace(cdnURL);
  if (s3.empty()) return {cdn, kRouteCDN};
  if (cdn.empty()) return {s3, kRouteS3Direct};

  auto until = std::chrono::steady_clock::now() + opts.deadline;
  Ctx ctx = Ctx().withDeadline(until);
  resultQueue q;
  std::optional<res> won;
  {
    std::jthread a([&] { contestant(ctx, opts, s3, kRouteS3Direct, q); });
    std::jthread b([&] { contestant(ctx, opts, cdn, kRouteCDNDirect, q); });
    won = q.waitFirst(until);
    ctx.cancel();  // aborts the other contestant; both are joined here
  }
  if (!won) {
    log("[ticket] dual-route race timeout, defaulting to s3_direct");
    return {s3, kRouteS3Direct};
  }
  log(strf("[ticket] dual-route winner: %s (%lldms)", won->route.c_str(),
           static_cast<long long>(won->ms)));
  if (won->route == kRouteCDNDirect && isR2Host(cdn)) {
    PoolEdgeSource& pool = opts.pool ? *opts.pool : r2EdgePool();
    std::string ip = pool.Pick(r2EdgeHostOf(cdn));
    if (!ip.empty()) {
      log("[ticket] CDN 线路改用 R2 边缘池直连 IP: " + ip);
      return {won->url, kRouteR2Edge};
    }
  }
  return {won->url, won->route};
}

}  // namespace tarnix
