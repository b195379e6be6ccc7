#include "download/download_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "download/resume_state.h"
#include "download/segment_queue.h"
#include "download/sizing_policy.h"
#include "download/transfer_runner.h"
#include "engine/settings.h"
#include "platform/platform.h"
#include "routing/r2_hosts.h"
#include "routing/size_probe.h"
#include "util/strings.h"

namespace tarnix {
namespace {

constexpr double kMB = 1024.0 * 1024.0;

std::string parentDir(const std::string& path) {
  size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

// Creates `dir` with every missing parent, rwxr-xr-x; the errno of the first failure.
int mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::string parent = parentDir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (int err = mkdirAll(parent); err != 0) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  return 0;
}

bool isEndState(const std::string& s) {
  return s == taskState::kDone || s == taskState::kError || s == taskState::kCanceled;
}

uint64_t marginBytes() { return static_cast<uint64_t>(settings::diskMarginMB()) * (1u << 20); }

std::string spaceMessage(uint64_t need, uint64_t free) {
  return strf("磁盘剩余空间不足（需要 %.1f MB，当前仅剩 %.1f MB）", static_cast<double>(need) / kMB,
              static_cast<double>(free) / kMB);
}

}  // namespace

std::string diskFullMessage(const std::string& dest, int64_t remaining) {
  uint64_t need = static_cast<uint64_t>(remaining > 0 ? remaining : 0) + marginBytes();
  return spaceMessage(need, freeDiskBytes(parentDir(dest)).value_or(0));
}

DownloadManager::DownloadManager(std::shared_ptr<DirectTransport> client, BoostEdgeSource* b,
                                 const Clock& clock)
    : maxActive(settings::maxActive()), client_(std::move(client)), boost(b), clock_(clock) {}

DownloadManager::~DownloadManager() { Shutdown(); }

std::shared_ptr<DownloadManager> newDownloadManager(BoostEdgeSource* boost, TransportOptions opts,
                                                    const Clock& clock) {
  return std::make_shared<DownloadManager>(newDirectTransport(boost, std::move(opts)), boost,
                                           clock);
}

std::expected<std::shared_ptr<DownloadTask>, StartFailure> DownloadManager::Start(
    const std::string& rawLink, const std::string& rawDest, const std::string& rawShort,
    int requested, MessageSink sink, const std::string& sha256) {
  if (!sink) sink = [](const std::string&) {};
  const std::string link = trimSpace(rawLink);
  const std::string shortID = trimSpace(rawShort);
  // A page that lost its list in the restart posts the download again: it is the same one.
  if (auto again = restoredTaskFor(link, rawDest)) return again;

  BestURL best = probeBestURL(*client_, link, sink);
  const int64_t size = best.tot;
  const int conns = pickConnsForURL(best.url, size, requested);
  const int64_t segSize = pickSegForURL(best.url, size, conns);
  if (isR2Host(best.url)) {
    sink(strf("[r2] 专属画像: conns=%d seg=%.1fMB total=%.1fMB", conns,
              static_cast<double>(segSize) / kMB, static_cast<double>(size) / kMB));
  }
  const int nsegs = segmentCount(size, segSize);

  const std::string folder = parentDir(rawDest);
  if (int err = mkdirAll(folder); err != 0)
    return std::unexpected(
        StartFailure{std::nullopt, strf("mkdir %s: %s", folder.c_str(), std::strerror(err))});

  std::shared_ptr<DownloadTask> task;
  // The name is chosen without mu (it looks at the disk) and confirmed under it: a queued task
  // has no file yet, so the names of registered tasks count as taken too.
  for (int round = 0;; ++round) {
    std::set<std::string> taken;
    {
      std::lock_guard lk(mu);
      if (stopping_) return std::unexpected(StartFailure{std::nullopt, "engine is stopping"});
      for (const auto& [id, t] : tasks) {
        std::lock_guard tl(t->mu);
        if (t->holdsDestLocked()) taken.insert(t->dest);
      }
    }
    std::string dest = uniqueDest(rawDest, best.url, shortID, size, segSize, nsegs,
                                  [&](const std::string& p) { return taken.contains(p); });

    if (size > 0 && !isResumable(dest, best.url, shortID, size, segSize, nsegs)) {
      if (auto free = freeDiskBytes(folder)) {
        uint64_t need = static_cast<uint64_t>(size) + marginBytes();
        if (*free < need)
          return std::unexpected(StartFailure{DiskSpaceError{spaceMessage(need, *free)}, ""});
      }
    }
    NewTaskArgs a;
    a.url = best.url;
    a.origURL = link;
    a.dest = dest;
    a.reqDest = rawDest;
    a.shortID = shortID;
    a.conns = conns;
    a.mode = (boost && boost->IsActive()) ? kModeBoost : kModeDirect;
    a.total = size;
    a.supportsRange = best.sr;
    a.segSize = segSize;
    a.vip = best.vip;
    a.val = best.val;
    a.sha256 = sha256;
    task = newDownloadTask(a, clock_);

    std::lock_guard lk(mu);
    if (stopping_) return std::unexpected(StartFailure{std::nullopt, "engine is stopping"});
    // Another admission may have taken the name meanwhile; choose again (rarely more than once).
    if (round < 8 && destTakenLocked(dest)) continue;
    {
      std::lock_guard tl(task->mu);
      task->admittedLocked(best.exp, static_cast<int64_t>(activeIDs.size()) >= maxActive);
    }
    tasks[task->ID()] = task;
    order.push_back(task->ID());
    sinks_[task->ID()] = sink;
    evictLocked();
    break;
  }
  if (!best.exp) startRun(task, 1, sink);
  journalChanged();
  return task;
}

bool DownloadManager::destTakenLocked(const std::string& dest) {
  for (const auto& [id, t] : tasks) {
    std::lock_guard tl(t->mu);
    if (t->holdsDestLocked() && t->dest == dest) return true;
  }
  return false;
}

bool DownloadManager::destTakenByOther(const DownloadTask& self, const std::string& path) {
  std::lock_guard lk(mu);
  for (const auto& [id, t] : tasks) {
    if (t.get() == &self) continue;
    std::lock_guard tl(t->mu);
    if (t->holdsDestLocked() && t->dest == path) return true;
  }
  return false;
}

std::shared_ptr<DownloadTask> DownloadManager::find(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = tasks.find(id);
  return it == tasks.end() ? nullptr : it->second;
}

std::optional<TaskSnapshot> DownloadManager::Status(const std::string& id) {
  auto t = find(id);
  if (!t) return std::nullopt;
  return t->Snapshot();
}

std::vector<TaskSnapshot> DownloadManager::List() {
  std::vector<std::shared_ptr<DownloadTask>> found;
  {
    std::lock_guard lk(mu);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      auto t = tasks.find(*it);
      if (t != tasks.end()) found.push_back(t->second);
    }
  }
  std::vector<TaskSnapshot> out;
  out.reserve(found.size());
  for (const auto& t : found) out.push_back(t->Snapshot());
  return out;
}

bool DownloadManager::Pause(const std::string& id) {
  auto t = find(id);
  if (!t) return false;
  std::function<void()> cancel;
  {
    std::lock_guard tl(t->mu);
    if (isEndState(t->state)) return false;
    cancel = t->pauseLocked();
  }
  if (cancel) cancel();
  closeIdleConns();
  releaseSlot(id);
  journalChanged();
  return true;
}

bool DownloadManager::Resume(const std::string& id) {
  auto t = find(id);
  if (!t) return false;
  std::function<void()> oldPhase;
  std::optional<uint64_t> restartGen;
  {
    std::lock_guard tl(t->mu);
    if (t->paused && !t->canceled && t->state == taskState::kDone) {
      // Finished while the pause came in: nothing is left to continue.
      t->unpauseFinishedLocked();
      return true;
    }
    if (t->paused && !t->canceled && t->state == taskState::kError) {
      // The run ended while paused (a single stream cannot wait out a pause): no runner is
      // left, so a new generation continues the task with its own link.
      oldPhase = t->relinkResetLocked();
      restartGen = t->runGen;
    } else if (!t->resumeLocked()) {
      return false;
    }
  }
  if (oldPhase) oldPhase();
  if (restartGen) {
    MessageSink sink;
    {
      std::lock_guard lk(mu);
      if (auto it = sinks_.find(id); it != sinks_.end()) sink = it->second;
    }
    startRun(t, *restartGen, sink);
  }
  {
    std::lock_guard lk(mu);
    qCond.notify_all();
  }
  journalChanged();
  return true;
}

bool DownloadManager::Cancel(const std::string& id) {
  auto t = find(id);
  if (!t) return false;
  std::function<void()> cancel;
  uint64_t gen;
  std::string dest;
  {
    std::lock_guard tl(t->mu);
    cancel = t->cancelLocked();
    gen = t->runGen;
    dest = t->dest;
  }
  if (cancel) cancel();
  closeIdleConns();
  releaseSlot(id);
  // "canceled" means the files are gone. A running run removes its own again once its workers
  // stopped; a task without a runner (ended in "error", waiting for a relink) has no one else.
  t->removeFiles(gen, {dest + kPartSuffix, dest + kStateSuffix});
  journalChanged();
  return true;
}

bool DownloadManager::acquireSlot(DownloadTask& task, uint64_t gen) {
  const std::string& id = task.ID();
  std::unique_lock lk(mu);
  for (;;) {
    bool canceled, paused, current;
    {
      std::lock_guard tl(task.mu);
      canceled = task.canceled;
      paused = task.paused;
      current = task.runGen == gen;
    }
    if (canceled || !current || stopping_) {
      // A superseded run leaves the id alone: it may be its successor's slot by now.
      if (canceled) {
        activeIDs.erase(id);
        qCond.notify_all();
      }
      return false;
    }
    if (paused) {
      if (activeIDs.erase(id) > 0) qCond.notify_all();
      qCond.wait(lk);
      continue;
    }
    if (activeIDs.contains(id)) return true;
    if (static_cast<int64_t>(activeIDs.size()) < maxActive) break;
    {
      std::lock_guard tl(task.mu);
      task.waitingForSlotLocked();
    }
    qCond.wait(lk);
  }
  activeIDs.insert(id);
  std::lock_guard tl(task.mu);
  task.slotTakenLocked();
  return true;
}

void DownloadManager::releaseSlot(const std::string& id) {
  std::lock_guard lk(mu);
  activeIDs.erase(id);
  qCond.notify_all();
}

void DownloadManager::closeIdleConns() { client_->closeIdleConnections(); }

void DownloadManager::evictLocked() {
  for (const std::string& id : order) {
    if (tasks.size() <= kMaxTasks) return;
    auto it = tasks.find(id);
    if (it == tasks.end()) continue;
    bool ended;
    {
      // A cancelled task whose run still removes its files keeps its name reserved until then.
      std::lock_guard tl(it->second->mu);
      ended = isEndState(it->second->state) && it->second->runsAlive == 0;
    }
    if (ended) {
      sinks_.erase(id);
      tasks.erase(it);
    }
  }
}

bool DownloadManager::startRun(const std::shared_ptr<DownloadTask>& task, uint64_t gen,
                               MessageSink sink) {
  std::lock_guard lk(mu);
  if (stopping_) return false;
  reapLocked();
  {
    std::lock_guard tl(task->mu);
    task->runStartedLocked();
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread th([this, task, gen, sink = std::move(sink), finished] {
    runTask(*this, task, gen, sink);
    task->runEnded();
    journalChanged();  // the task may have ended
    finished->store(true);
  });
  runners_.push_back(runner{std::move(th), finished});
  return true;
}

void DownloadManager::reapLocked() {
  for (auto it = runners_.begin(); it != runners_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = runners_.erase(it);
    } else {
      ++it;
    }
  }
}

void DownloadManager::Shutdown(std::optional<std::chrono::milliseconds> bound) {
  // The journal as the tasks stand, before the runs are ended.
  closeJournal();
  std::list<runner> running;
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lk(mu);
    stopping_ = true;
    for (const auto& [id, t] : tasks) {
      std::lock_guard tl(t->mu);
      // Supersede every run: it saves its state and ends without changing the task.
      cancels.push_back(t->supersedeLocked());
    }
    running.splice(running.end(), runners_);
    qCond.notify_all();
  }
  for (auto& c : cancels)
    if (c) c();
  const auto deadline = std::chrono::steady_clock::now() + bound.value_or(std::chrono::hours(0));
  std::list<runner> late;
  for (auto it = running.begin(); it != running.end();) {
    auto next = std::next(it);
    if (bound) {
      while (!it->finished->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!it->finished->load()) {
        // Still saving at the deadline: a later Shutdown (the destructor) joins it, unless the
        // process leaves first.
        late.splice(late.end(), running, it);
        it = next;
        continue;
      }
    }
    it->thread.join();
    it = next;
  }
  if (!late.empty()) {
    std::lock_guard lk(mu);
    runners_.splice(runners_.end(), late);
  }
}

}  // namespace tarnix
