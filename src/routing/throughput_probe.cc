#include "routing/throughput_probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "engine/settings.h"
#include "http/browser_headers.h"
#include "http/curl_sockets.h"
#include "util/fan_out.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kConnectAndHandshake = 4000ms;  // 2 s each; curl bounds them together
constexpr auto kHeadLimit = 2000ms;
constexpr auto kTotalLimit = 2600ms;
constexpr int64_t kMinBytes = 131072;
constexpr int kParallel = 6;
constexpr double kMiB = 1048576.0;

// The state of one measurement, shared with curl's callbacks.
struct Measure {
  const Ctx* ctx = nullptr;
  Steady::time_point start;
  long status = 0;
  bool headDone = false;
  int64_t bytes = 0;

  static size_t onHeader(char* p, size_t sz, size_t n, void* ud) {
    auto* m = static_cast<Measure*>(ud);
    std::string_view line(p, sz * n);
    if (line.starts_with("HTTP/")) {
      auto sp = line.find(' ');
      int64_t code = 0;
      if (sp != std::string_view::npos && parseInt64(line.substr(sp + 1, 3), &code))
        m->status = static_cast<long>(code);
    } else if (line == "\r\n" || line == "\n") {
      m->headDone = true;
    }
    return sz * n;
  }
  static size_t onBody(char*, size_t sz, size_t n, void* ud) {
    auto* m = static_cast<Measure*>(ud);
    if (m->status != 206) return 0;  // not a range answer: nothing worth reading
    m->bytes += static_cast<int64_t>(sz * n);
    return sz * n;
  }
  static int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* m = static_cast<Measure*>(ud);
    if (m->ctx->done()) return 1;
    return !m->headDone && Steady::now() - m->start > kHeadLimit ? 1 : 0;
  }
};

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<double> measureEdgeThroughput(const Ctx& ctx, const std::string& edge,
                                            const std::string& link, const std::string& caFile) {
  auto ip = parseEdgeIPv4(edge);
  if (!ip || ctx.done()) return std::nullopt;
  const std::string target = strf("::%u.%u.%u.%u:443", (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]);

  curlSockets sockets;  // declared before the handle: it must outlive the handle's sockets
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return std::nullopt;
  CURL* e = easy.get();
  std::unique_ptr<curl_slist, SlistFree> connectTo(curl_slist_append(nullptr, target.c_str()));
  std::unique_ptr<curl_slist, SlistFree> headers;
  {
    curl_slist* l = nullptr;
    for (const auto& [name, value] : browserHeaders(Referer::kHomePage))
      l = curl_slist_append(l, (name + ": " + value).c_str());
    l = curl_slist_append(l, "Range: bytes=0-1048575");
    l = curl_slist_append(l, "Accept:");
    headers.reset(l);
  }
  const bool verify = !settings::insecureSSL();
  curl_easy_setopt(e, CURLOPT_URL, link.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectAndHandshake.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(kTotalLimit.count()));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
  sockets.attach(e);

  Measure m;
  m.ctx = &ctx;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Measure::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &m);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Measure::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &m);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Measure::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &m);

  m.start = Steady::now();
  {
    CancelHook hook(ctx.token(), [&sockets] { sockets.breakAll(); });
    (void)curl_easy_perform(e);  // a read error or the time limit still leaves what arrived
  }
  const double secs = std::chrono::duration<double>(Steady::now() - m.start).count();
  if (ctx.done() || m.status != 206 || m.bytes < kMinBytes || secs <= 0) return std::nullopt;
  return static_cast<double>(m.bytes) / kMiB / secs;
}

std::vector<speedRes> measureEdges(const Ctx& ctx, const EdgeList& edges, const std::string& link,
                                   const std::string& caFile) {
  return FanOut<speedRes>(edges.size(), kParallel, ctx,
                          [&](size_t i) -> std::optional<speedRes> {
                            auto mbps = measureEdgeThroughput(ctx, edges[i], link, caFile);
                            if (!mbps) return std::nullopt;
                            return speedRes{edges[i], *mbps};
                          })
      .all();
}

ThroughputRanking rankByThroughput(std::vector<speedRes> measured, const EdgeList& known) {
  std::stable_sort(measured.begin(), measured.end(),
                   [](const speedRes& a, const speedRes& b) { return a.mbps > b.mbps; });
  ThroughputRanking r;
  if (measured.empty()) return r;
  r.top1 = measured.front().mbps;
  EdgeList ranked;
  for (const auto& m : measured) ranked.push_back(m.ip);
  const int target = (r.top1 < 4.0 && measured.size() >= 6) ? 6 : 4;
  r.selected = selectDistinctTop(ranked, target);
  EdgeList all = ranked;
  all.insert(all.end(), known.begin(), known.end());
  r.backups = filterEdges(all);
  return r;
}

}  // namespace tarnix
