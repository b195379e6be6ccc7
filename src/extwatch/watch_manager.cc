#include "extwatch/watch_manager.h"

#include "extwatch/content_length_probe.h"
#include "extwatch/disk_poll.h"
#include "extwatch/download_folders.h"
#include "util/strings.h"

namespace tarnix {
namespace {

PollEnv makePollEnv(const Clock& clock, const PathRules& rules, const ExtWatchDeps& deps) {
  PollEnv env;
  env.clock = &clock;
  env.scanDirs = deps.scanDirs ? deps.scanDirs : [rules] {
    return extWatchScanDirs(extWatchAllowedRoots(rules, FolderSources::platform()), rules);
  };
  env.idmDir = deps.idmDir ? deps.idmDir : [] { return idmDataDir(); };
  return env;
}

}  // namespace

NameParts splitFileName(const std::string& name) {
  auto sep = name.find_last_of("/\\");
  auto dot = name.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

ExtWatchManager::ExtWatchManager(ExtWatchDeps deps)
    : clock_(deps.clock ? *deps.clock : systemClock()),
      rules_(deps.rules),
      pollEnv_(makePollEnv(clock_, deps.rules, deps)),
      probe_(deps.probe ? deps.probe : probeContentLength) {}

std::shared_ptr<ExtWatchManager> newExtWatchManager(PathRules rules) {
  ExtWatchDeps deps;
  deps.rules = std::move(rules);
  return std::make_shared<ExtWatchManager>(std::move(deps));
}

ExtWatchManager::~ExtWatchManager() { Shutdown(); }

std::shared_ptr<extWatchTask> ExtWatchManager::Start(const std::string& fileName,
                                                     const std::string& link,
                                                     const std::string& source) {
  std::string name = rules_.cleanFileName(fileName, link);
  if (name.empty()) name = "download.bin";
  std::string label = trimSpace(source);
  if (label.empty()) label = "IDM / NDM";
  if (label.size() > kMaxSourceBytes) label.resize(kMaxSourceBytes);
  NameParts parts = splitFileName(name);

  auto w = std::make_shared<extWatchTask>();
  w->fileName = name;
  w->stem = toLowerASCII(parts.stem);
  w->ext = toLowerASCII(parts.ext);
  {
    MutexLock wl(w->mu);  // not shared yet; polls change source under it
    w->source = label;
  }
  const SteadyTime now = clock_.now();
  const int64_t nowMs = clock_.unixMillis();
  w->startedAt = now;
  w->startedAtMs = nowMs;

  bool probe = !link.empty() && rules_.urlAllowed(link);
  MutexLock lk(mu);
  pruneLocked(now);
  ++seq_;
  w->id = strf("ew_%lld_%lld", static_cast<long long>(nowMs), static_cast<long long>(seq_));
  watches_[w->id] = w;
  if (probe) startProbeLocked(w, link);
  return w;
}

void ExtWatchManager::startProbeLocked(const std::shared_ptr<extWatchTask>& w,
                                       const std::string& link) {
  Ctx ctx = probeCtx_.child();
  probes_.start([this, w, link, ctx] {
    int64_t size = probe_(ctx, link);
    if (size >= 1) {
      MutexLock wl(w->mu);
      if (w->total == 0) w->total = size;
    }
  });
}

void ExtWatchManager::pruneLocked(SteadyTime now) {
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (now - it->second->startedAt > kMaxWatchAge)
      it = watches_.erase(it);
    else
      ++it;
  }
}

bool ExtWatchManager::Stop(const std::string& id) {
  std::shared_ptr<extWatchTask> w;
  {
    MutexLock lk(mu);
    auto it = watches_.find(id);
    if (it == watches_.end()) return false;
    w = it->second;
    watches_.erase(it);
  }
  MutexLock wl(w->mu);
  w->state = "stopped";
  return true;
}

std::string ExtWatchManager::DestPath(const std::string& id) {
  std::shared_ptr<extWatchTask> w;
  {
    MutexLock lk(mu);
    auto it = watches_.find(id);
    if (it == watches_.end()) return {};
    w = it->second;
  }
  MutexLock wl(w->mu);
  return w->dest;
}

std::vector<extWatchSnapshot> ExtWatchManager::PollAll() {
  std::vector<std::shared_ptr<extWatchTask>> copy;
  {
    MutexLock lk(mu);
    for (const auto& [id, w] : watches_) copy.push_back(w);
  }
  std::vector<extWatchSnapshot> out;
  out.reserve(copy.size());
  DiskView view(pollEnv_.scanDirs);
  for (const auto& w : copy) {
    w->pollDisk(pollEnv_, view);
    out.push_back(w->Snapshot());
  }
  return out;
}

void ExtWatchManager::Shutdown() {
  TrackedThreads running;
  {
    MutexLock lk(mu);
    running = probes_.close();
  }
  probeCtx_.cancel();
  joinAll(running);
}

}  // namespace tarnix
