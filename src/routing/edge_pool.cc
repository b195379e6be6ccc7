#include "routing/edge_pool.h"

#include <algorithm>
#include <cerrno>

#include "engine/endpoints.h"
#include "engine/log.h"
#include "routing/r2_hosts.h"
#include "util/fan_out.h"
#include "util/sockets.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr size_t kProbeMax = 12;
constexpr int kProbeParallel = 6;
constexpr auto kProbeBudget = 1800ms;
constexpr auto kFresh = 60s;
constexpr size_t kMaxActive = 6;

}  // namespace

EdgeProbeResult probeR2EdgeTCP(const Ctx& parent, const std::string& addr,
                               const std::string& port) {
  Ctx ctx = parent.withTimeout(kProbeBudget);
  auto start = std::chrono::steady_clock::now();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  int64_t p = 0;
  if (!parseInt64(port, &p) || p <= 0 || p > 65535) return {};
  sa.sin_port = htons(static_cast<uint16_t>(p));
  if (inet_pton(AF_INET, trimSpace(addr).c_str(), &sa.sin_addr) != 1) return {};
  sockHandle fd = openSocket(AF_INET, SOCK_STREAM, 0, true);
  if (fd == kBadSocket) return {};
  bool ok = false;
  {
    // The hook breaks the pending connect so the poll below wakes at once.
    CancelHook hook(ctx.token(), [fd] { breakSocket(fd); });
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc == 0) {
      ok = true;
    } else if (lastConnectInProgress()) {
      for (;;) {
        if (ctx.done()) break;
        auto left = ctx.remaining().value_or(kProbeBudget);
        int n = pollSocket(fd, POLLOUT, static_cast<int>(std::chrono::ceil<Millis>(left).count()));
        if (n <= 0) break;
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 &&
             err == 0 && !ctx.done();
        break;
      }
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Leave no lingering socket behind: close with a reset.
  closeSocketAbortive(fd);
  if (!ok) return {};
  return {std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), true};
}

R2EdgePool::R2EdgePool(Clock& clock, LogFn log, r2EdgeProbeFn probe)
    : clock_(clock), log_(std::move(log)), probe_(std::move(probe)) {
  if (!log_) log_ = [](std::string_view s) { logMsg(s); };
  if (!probe_) probe_ = probeR2EdgeTCP;
}

R2EdgePool::Selection R2EdgePool::selectEdges(const EdgeList& candidates) const {
  Ctx ctx = Ctx().withTimeout(kProbeBudget);
  using probed = std::pair<std::string, std::chrono::nanoseconds>;
  std::vector<probed> results =
      FanOut<probed>(std::min(candidates.size(), kProbeMax), kProbeParallel, ctx,
                     [&](size_t i) -> std::optional<probed> {
                       EdgeProbeResult r = probe_(ctx, candidates[i], "443");
                       if (!r.ok || ctx.done()) return std::nullopt;
                       return probed{candidates[i], r.elapsed};
                     })
          .all();
  ctx.cancel();

  Selection sel;
  if (results.empty()) return sel;
  std::stable_sort(results.begin(), results.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  EdgeList ranked;
  for (const auto& r : results) ranked.push_back(r.first);
  size_t target = (results.front().second <= 250ms || results.size() < 6) ? 4 : 6;
  target = std::min({target, results.size(), kMaxActive});
  sel.active = selectDistinctTop(ranked, static_cast<int>(target));
  EdgeList all = ranked;
  all.insert(all.end(), candidates.begin(), candidates.end());
  sel.backup = filterEdges(all);
  return sel;
}

void R2EdgePool::Update(std::string_view hostIn, const EdgeList& suggested) {
  std::string host = toLowerASCII(trimView(hostIn));
  if (host.empty()) host = std::string(endpoints::kR2CustomDomain);

  EdgeList all = suggested;
  all.insert(all.end(), endpoints::kBuiltinEdges.begin(), endpoints::kBuiltinEdges.end());
  EdgeList candidates = filterEdges(all);
  if (candidates.empty()) return;

  {
    ReaderMutexLock lk(mu_);
    bool fresh = host_ == host && !active_.empty() && updatedAt_ != SteadyTime{} &&
                 clock_.now() - updatedAt_ < kFresh;
    if (fresh && suggested.empty()) return;
  }

  Selection sel = selectEdges(candidates);
  if (sel.active.empty()) {
    log_("[r2-edge] 边缘 IP 择优失败，回退运营商 DNS 解析");
    return;
  }
  std::string joined;
  for (const auto& e : sel.active) joined += (joined.empty() ? "" : ",") + e;
  size_t count = sel.active.size();
  {
    WriterMutexLock lk(mu_);
    host_ = host;
    active_ = std::move(sel.active);
    backup_ = std::move(sel.backup);
    updatedAt_ = clock_.now();
  }
  log_(strf("[r2-edge] host=%s 优选 %zu/%zu 个边缘 IP: %s", host.c_str(), count, candidates.size(),
            joined.c_str()));
}

bool R2EdgePool::ActiveFor(std::string_view host) const {
  std::string h = toLowerASCII(trimView(host));
  ReaderMutexLock lk(mu_);
  return !active_.empty() && host_ == h;
}

bool R2EdgePool::coolingLocked(const std::string& addr, SteadyTime now) const {
  auto it = fails_.find(addr);
  return it != fails_.end() && edgeCooling(it->second, now);
}

std::string R2EdgePool::Pick(std::string_view host) {
  std::string h = toLowerASCII(trimView(host));
  SteadyTime now = clock_.now();
  EdgeList usable;
  {
    ReaderMutexLock lk(mu_);
    if (active_.empty() || host_ != h) return {};
    for (const auto& e : active_)
      if (!coolingLocked(e, now)) usable.push_back(e);
    if (usable.empty()) {
      for (const auto& e : backup_) {
        if (usable.size() >= 2) break;
        if (!coolingLocked(e, now)) usable.push_back(e);
      }
    }
  }
  if (usable.empty()) return {};
  int64_t n = rotation_.fetch_add(1, std::memory_order_relaxed);
  return usable[static_cast<size_t>(n) % usable.size()];
}

void R2EdgePool::ReportFail(std::string_view addr) {
  std::string a = trimSpace(addr);
  if (a.empty()) return;
  SteadyTime now = clock_.now();
  WriterMutexLock lk(mu_);
  noteEdgeFailure(fails_[a], now);
}

edgePoolState R2EdgePool::Snapshot() const {
  ReaderMutexLock lk(mu_);
  return {host_, active_};
}

R2EdgePool& r2EdgePool() {
  static R2EdgePool* pool = new R2EdgePool();  // never destroyed: dialers use it until exit
  return *pool;
}

bool primeR2EdgePool(R2EdgePool& pool, std::string_view cdnHost, std::string_view cdnURL,
                     const EdgeList& preferredIPs) {
  std::string host = toLowerASCII(trimView(cdnHost));
  if (host.empty()) host = r2EdgeHostOf(cdnURL);
  if (!isR2EdgeHostname(host)) return false;
  std::string endpointSuffix = "." + std::string(endpoints::kR2EndpointDomain);
  bool storageHost = host == endpoints::kR2CustomDomain || host == endpoints::kR2EndpointDomain ||
                     host.ends_with(endpointSuffix);
  // A local test host has no built-in edges of its own: only suggested ones make sense.
  if (!storageHost && preferredIPs.empty()) return false;
  pool.Update(host, preferredIPs);
  return pool.ActiveFor(host);
}

bool primeR2EdgePool(std::string_view cdnHost, std::string_view cdnURL,
                     const EdgeList& preferredIPs) {
  return primeR2EdgePool(r2EdgePool(), cdnHost, cdnURL, preferredIPs);
}

}  // namespace tarnix
