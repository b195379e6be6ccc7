#include "routing/boost_manager.h"

#include <algorithm>

#include "engine/endpoints.h"
#include "engine/log.h"
#include "engine/settings.h"
#include "routing/boost_persist.h"
#include "routing/throughput_probe.h"
#include "routing/tls_probe.h"
#include "util/strings.h"
#include "util/url.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshEvery = 900s;
constexpr auto kURLProbeSpacing = 600s;
constexpr int kURLProbeEdges = 12;
constexpr size_t kBackupPicks = 2;
constexpr const char* kEdgesPath = "/api/boost/edges";

// Below one of the service domains; the bare domain itself is not one of its hosts.
bool isServiceHost(std::string_view host) {
  for (std::string_view d : endpoints::kServiceDomains)
    if (host.ends_with("." + std::string(d))) return true;
  return false;
}

std::unexpected<Error> serviceFailure(const std::string& text) {
  return fail("连接加速服务失败：" + text);
}

bool replyOK(const nlohmann::json& body) {
  auto it = body.find("ok");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// What a reply that is not a success says about itself.
std::string refusalText(const ServiceObject& r) {
  for (const char* k : {"message", "code"}) {
    auto it = r.body.find(k);
    if (it != r.body.end() && it->is_string() && !trimView(it->get<std::string>()).empty())
      return it->get<std::string>();
  }
  return strf("http_%d", r.status);
}

}  // namespace

BoostManager::BoostManager(BoostOptions opts)
    : clock_(opts.clock ? *opts.clock : systemClock()),
      log_(std::move(opts.log)),
      opts_(std::move(opts)) {
  if (!log_) log_ = [](std::string_view s) { logMsg(s); };
  loadFromDisk();
  // The first refresh is due a period after construction, not after the thread got going.
  if (opts_.startRefresher)
    refresher_ = std::jthread([this, first = clock_.now() + kRefreshEvery](std::stop_token st) {
      refreshLoop(st, first);
    });
}

BoostManager::~BoostManager() { Shutdown(); }

void BoostManager::Shutdown() {
  TrackedThreads tasks;
  {
    MutexLock lk(tasksMu_);
    tasks = tasks_.close();
  }
  life_.cancel();
  if (refresher_.joinable()) {
    refresher_.request_stop();
    refresher_.join();
  }
  joinAll(tasks);
}

void BoostManager::spawn(std::function<void()> f) {
  MutexLock lk(tasksMu_);
  tasks_.start(std::move(f));
}

void BoostManager::loadFromDisk() {
  auto text = readBoostFile(boostConfigPath());
  if (!text) return;
  auto p = decodeBoostPersist(*text);
  if (!p) return;
  {
    WriterMutexLock lk(mu);
    enabled = p->enabled;
  }
  if (p->enabled) spawn([this] { syncEdgesFromServer(); });
}

void BoostManager::save() {
  // Each write reads the switch after the one before it ended, so the file ends with the
  // latest state whatever order the callers come in.
  MutexLock order(saveMu_);
  boostPersist p;
  {
    ReaderMutexLock lk(mu);
    p.enabled = enabled;
  }
  p.updatedAt = localTimeText(clock_.unixMillis());
  // A file that cannot be written leaves the switch in memory only.
  (void)writeBoostFile(boostConfigPath(), encodeBoostPersist(p));
}

void BoostManager::refreshLoop(std::stop_token st, SteadyTime next) {
  MutexLock lk(tasksMu_);
  while (!st.stop_requested()) {
    SteadyTime now = clock_.now();
    if (now < next) {
      auto wait = std::min<std::chrono::nanoseconds>(next - now, opts_.clockCheck);
      wake_.wait_for(lk, st, wait, [] { return false; });
      continue;
    }
    lk.unlock();
    syncEdgesFromServer();
    lk.lock();
    next += kRefreshEvery;
    if (next < clock_.now()) next = clock_.now() + kRefreshEvery;  // ticks missed: one
  }
}

Result<ServiceObject> BoostManager::callAPI(const std::string& path, const std::string& method) {
  BoostServiceOptions o = opts_.service;
  if (o.caFile.empty()) o.caFile = opts_.caFile;
  return tarnix::callAPI(life_, boostAPIBases(), path, method, o);
}

void BoostManager::syncEdgesFromServer() {
  {
    ReaderMutexLock lk(mu);
    if (!enabled) return;
  }
  auto r = callAPI(kEdgesPath, "GET");
  if (!r) {
    if (life_.done()) return;  // shutting down
    log_("[boost] 定期校验网络失败（保留当前状态）: " + r.error().msg);
    return;
  }
  if (!replyOK(r->body)) {
    log_("[boost] 定期校验未获得线路（保留当前状态）: " + refusalText(*r));
    return;
  }
  applyCandidates(extractEdgesField(r->body));
}

void BoostManager::applyCandidates(const EdgeList& candidates) {
  if (candidates.empty()) return;
  TLSProbeOutcome probed =
      probeEdgesByTLS(life_, candidates, std::string(endpoints::kVIPNodeHost), opts_.caFile);
  if (probed.chosen.empty()) {
    // Nothing answered in time: two unprobed edges in the service's order; the dialer's
    // fallback and the cool-down catch them when they fail.
    probed.chosen = selectDistinctTop(candidates, 2);
    probed.ranked = probed.chosen.size() == candidates.size() ? EdgeList{} : candidates;
  }
  bool installed = false, nowActive = false;
  size_t routes = 0;
  {
    WriterMutexLock lk(mu);
    // A switch-off while this probed wins: its result is not installed.
    if (enabled) {
      selected = std::move(probed.chosen);
      backups = std::move(probed.ranked);
      active = !selected.empty();
      errMsg.clear();
      installed = true;
    }
    nowActive = active;
    routes = selected.size();
  }
  if (installed) save();
  log_(strf("[boost] 已就绪 active=%s routes=%zu candidates=%zu", nowActive ? "true" : "false",
            routes, candidates.size()));
}

Result<boostStatus> BoostManager::Configure(bool on) {
  if (!on) {
    {
      WriterMutexLock lk(mu);
      enabled = false;
      active = false;
      selected.clear();
      backups.clear();
      errMsg.clear();
    }
    save();
    log_("[boost] 用户已关闭极速线路优化，切回纯宽带直连");
    return Status();
  }
  auto r = callAPI(kEdgesPath, "GET");
  if (!r) return serviceFailure(r.error().msg);
  if (!replyOK(r->body)) return serviceFailure(refusalText(*r));
  EdgeList edges = extractEdgesField(r->body);
  {
    WriterMutexLock lk(mu);
    enabled = true;
    errMsg.clear();
  }
  applyCandidates(edges);
  return Status();
}

bool BoostManager::isActiveLocked() const { return enabled && active && !selected.empty(); }

bool BoostManager::IsActive() const {
  ReaderMutexLock lk(mu);
  return isActiveLocked();
}

boostStatus BoostManager::Status() const {
  bool on = IsActive();
  ReaderMutexLock lk(mu);
  return {.enabled = enabled, .active = on, .activeRoutes = selected.size(), .error = errMsg};
}

EdgeList BoostManager::SelectedEdges() const {
  ReaderMutexLock lk(mu);
  return selected;
}

bool BoostManager::coolingLocked(const std::string& addr, SteadyTime now) const {
  auto it = fails.find(addr);
  return it != fails.end() && edgeCooling(it->second, now);
}

std::string BoostManager::PickEdge(std::string_view rawHost) {
  if (!IsActive()) return {};
  std::string host = toLowerASCII(trimView(rawHost));
  bool local = settings::allowLocalTest() && (host == "127.0.0.1" || host == "localhost");
  if (!local && !isServiceHost(host)) return {};
  SteadyTime now = clock_.now();
  EdgeList usable;
  {
    ReaderMutexLock lk(mu);
    for (const auto& e : selected)
      if (!coolingLocked(e, now)) usable.push_back(e);
    if (usable.empty()) {
      for (const auto& e : backups) {
        if (usable.size() >= kBackupPicks) break;
        if (!coolingLocked(e, now)) usable.push_back(e);
      }
    }
  }
  if (usable.empty()) return {};
  uint64_t n = rr.fetch_add(1, std::memory_order_relaxed);
  return usable[n % usable.size()];
}

void BoostManager::ReportEdgeFail(std::string_view addr) {
  if (addr.empty()) return;
  SteadyTime now = clock_.now();
  WriterMutexLock lk(mu);
  noteEdgeFailure(fails[std::string(addr)], now);
}

void BoostManager::StartProbeForURL(const std::string& link) {
  spawn([this, link] { ProbeForURL(link); });
}

void BoostManager::ProbeForURL(const std::string& link) {
  if (!IsActive() || !envRaw("TARN_TEST_BOOST_EDGES").empty()) return;
  auto u = parseURL(link);
  if (!u || !isServiceHost(toLowerASCII(u->host))) return;

  EdgeList testSet, known;
  {
    WriterMutexLock lk(mu);
    known = selected;
    known.insert(known.end(), backups.begin(), backups.end());
    bool recent = lastURLProbe != SteadyTime{} && clock_.now() - lastURLProbe < kURLProbeSpacing;
    if (probingURL || recent || known.size() < 2) return;
    probingURL = true;
    testSet = selectDistinctTop(known, kURLProbeEdges);
  }
  struct EndProbing {
    BoostManager* m;
    ~EndProbing() {
      WriterMutexLock lk(m->mu);
      m->probingURL = false;
      m->lastURLProbe = m->clock_.now();
    }
  } end{this};

  std::vector<speedRes> measured = measureEdges(life_, testSet, link, opts_.caFile);
  if (measured.empty() || life_.done()) return;
  ThroughputRanking rank = rankByThroughput(std::move(measured), known);
  size_t routes = rank.selected.size();
  {
    WriterMutexLock lk(mu);
    // Switched off meanwhile: the result is dropped.
    if (enabled) {
      selected = std::move(rank.selected);
      backups = std::move(rank.backups);
      active = !selected.empty();
    }
  }
  log_(strf("[boost] 吞吐测速择优完成 routes=%zu top1=%.2fMB/s", routes, rank.top1));
}

}  // namespace tarnix
