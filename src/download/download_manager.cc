#include "download/download_manager.h"

#include <cerrno>
#include <cstring>

#include "download/dest_name.h"
#include "download/disk_space.h"
#include "download/folder_access.h"
#include "download/resume_state.h"
#include "download/segment_queue.h"
#include "download/sizing_policy.h"
#include "engine/settings.h"
#include "platform/platform.h"
#include "routing/edge_pool.h"
#include "routing/r2_hosts.h"
#include "routing/size_probe.h"
#include "util/strings.h"
#include "util/sysfile.h"
#include "util/utf8_text.h"

namespace tarnix {
namespace {

constexpr double kMB = 1024.0 * 1024.0;
constexpr int64_t kBoostProbeMinBytes = 8 * 1024 * 1024;

// Creates `dir` with every missing parent, rwxr-xr-x; the errno of the first failure.
int mkdirAll(const std::string& dir) {
  sysStatus st;
  if (sysStat(dir, &st)) return st.isDir ? 0 : ENOTDIR;
  std::string parent = folderOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (int err = mkdirAll(parent); err != 0) return err;
  }
  if (sysMakeDir(dir) != 0 && errno != EEXIST) return errno;
  return 0;
}

// A destination as destIndex_ keys it: names that differ only in letter case are one file
// where the file system ignores case (Windows), and so one key there.
std::string destKey(const std::string& dest) {
  return sysNamesFoldCase() ? foldUnicode(dest) : dest;
}

}  // namespace

DownloadManager::DownloadManager(std::shared_ptr<DirectTransport> client, BoostEdgeSource* b,
                                 const Clock& clock)
    : maxActive(settings::maxActive()),
      slots_(maxActive, runSlotHooks()),
      client_(std::move(client)),
      boost(b),
      clock_(clock),
      fileOps_(&realFileOps()),
      notifier_(
          std::make_shared<taskNotifier>([this](const std::string& id) { return find(id); })) {}

DownloadManager::~DownloadManager() {
  Shutdown();
  notifier_->stop();
}

std::shared_ptr<DownloadManager> newDownloadManager(BoostEdgeSource* boost, TransportOptions opts,
                                                    const Clock& clock) {
  if (!opts.pool) opts.pool = &r2EdgePool();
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

  const std::string folder = folderOf(rawDest);
  if (int err = mkdirAll(folder); err != 0) {
    if (isWriteRefused(Error{"", err}))
      return std::unexpected(
          StartFailure{std::nullopt, "", FolderWriteError{unwritableFolderMessage(folder, err)}});
    return std::unexpected(StartFailure{
        std::nullopt, strf("mkdir %s: %s", sysNativePath(folder).c_str(), std::strerror(err))});
  }
  // Found out now, not once the task shows "running" and its run cannot create its file.
  if (auto w = probeFolderWritable(folder); !w)
    return std::unexpected(StartFailure{
        std::nullopt, "", FolderWriteError{unwritableFolderMessage(folder, w.error().sys)}});

  const bool boosted = boost && boost->IsActive();
  std::shared_ptr<DownloadTask> task;
  uint64_t journaled = 0;
  // The name is chosen without mu (it looks at the disk) and confirmed under it: a queued task
  // has no file yet, so the names of registered tasks count as taken too.
  for (int round = 0;; ++round) {
    {
      MutexLock lk(mu);
      if (stopping_) return std::unexpected(StartFailure{std::nullopt, "engine is stopping"});
    }
    std::string dest =
        uniqueDest(rawDest, best.url, shortID, size, segSize, nsegs, [&](const std::string& p) {
          MutexLock lk(mu);
          return destTakenLocked(p);
        });

    if (size > 0 && !isResumable(dest, best.url, shortID, size, segSize, nsegs)) {
      if (auto free = freeDiskBytes(folder)) {
        uint64_t need = static_cast<uint64_t>(size) + diskMarginBytes();
        if (*free < need)
          return std::unexpected(StartFailure{DiskSpaceError{diskSpaceMessage(need, *free)}, ""});
      }
    }
    NewTaskArgs a;
    a.rec.url = best.url;
    a.rec.origURL = link;
    a.rec.dest = dest;
    a.rec.reqDest = rawDest;
    a.rec.shortID = shortID;
    a.rec.conns = conns;
    a.rec.mode = boosted ? kModeBoost : kModeDirect;
    a.rec.total = size;
    a.rec.supportsRange = best.sr;
    a.rec.segSize = segSize;
    a.rec.vip = best.vip;
    a.val = best.val;
    a.rec.sha256 = sha256;
    task = newDownloadTask(a, clock_);

    MutexLock lk(mu);
    if (stopping_) return std::unexpected(StartFailure{std::nullopt, "engine is stopping"});
    // Another admission may have taken the name meanwhile; choose again (rarely more than once).
    if (round < 8 && destTakenLocked(dest)) continue;
    {
      MutexLock tl(task->mu);
      task->admittedLocked(best.exp, slots_.wouldWait());
      task->attachNotifierLocked(notifier_);
    }
    notifier_->changed(task->ID());
    registered& r = tasks[task->ID()];
    r.task = task;
    r.seq = ++nextSeq_;
    r.sink = sink;
    order.emplace(r.seq, task);
    indexDestLocked(r, dest);
    if (best.exp)
      noteMaybeEndedLocked(*task);
    else
      scheduleRunLocked(task, 1, sink);
    evictLocked();
    break;
  }
  // Recorded as it stands now, without mu: a change that came first (its run, a pause) was
  // recorded under the task's lock too, so the newest record is still the newest state.
  {
    MutexLock tl(task->mu);
    journaled = journalLocked(*task);
  }
  // Admitted means on the disk: a kill after the answer still finds the task.
  awaitJournal(journaled);
  // A large download re-ranks the optimized edges by what they deliver of this very link.
  if (boosted && size >= kBoostProbeMinBytes) boost->StartProbeForURL(best.url);
  return task;
}

void DownloadManager::indexDestLocked(registered& r, const std::string& dest) {
  if (!r.indexedDest.empty()) {
    auto it = destIndex_.find(destKey(r.indexedDest));
    if (it != destIndex_.end()) {
      std::erase(it->second, r.task);
      if (it->second.empty()) destIndex_.erase(it);
    }
  }
  r.indexedDest = dest;
  if (!dest.empty()) destIndex_[destKey(dest)].push_back(r.task);
}

bool DownloadManager::destTakenLocked(const std::string& dest, const DownloadTask* self) {
  const std::string key = destKey(dest);
  auto it = destIndex_.find(key);
  if (it == destIndex_.end()) return false;
  for (const auto& t : it->second) {
    if (t.get() == self) continue;
    MutexLock tl(t->mu);
    if (t->holdsDestLocked() && destKey(t->recordLocked().dest) == key) return true;
  }
  return false;
}

bool DownloadManager::destTakenByOther(const DownloadTask& self, const std::string& path) {
  MutexLock lk(mu);
  return destTakenLocked(path, &self);
}

void DownloadManager::renameDest(DownloadTask& task, uint64_t gen, const std::string& finalDest) {
  MutexLock lk(mu);
  task.renameDest(gen, finalDest);
  auto it = tasks.find(task.ID());
  if (it == tasks.end()) return;
  std::string now;
  {
    MutexLock tl(task.mu);
    now = task.recordLocked().dest;
  }
  if (now != it->second.indexedDest) indexDestLocked(it->second, now);
}

std::shared_ptr<DownloadTask> DownloadManager::find(const std::string& id) {
  MutexLock lk(mu);
  auto it = tasks.find(id);
  return it == tasks.end() ? nullptr : it->second.task;
}

std::optional<TaskSnapshot> DownloadManager::Status(const std::string& id) {
  auto t = find(id);
  if (!t) return std::nullopt;
  return t->Snapshot();
}

std::vector<std::shared_ptr<DownloadTask>> DownloadManager::listTasks() {
  std::vector<std::shared_ptr<DownloadTask>> found;
  MutexLock lk(mu);
  found.reserve(order.size());
  for (auto it = order.rbegin(); it != order.rend(); ++it) found.push_back(it->second);
  return found;
}

std::vector<TaskSnapshot> DownloadManager::List() {
  std::vector<std::shared_ptr<DownloadTask>> found = listTasks();
  // Snapshots are taken after mu: each takes only its task's lock, briefly.
  std::vector<TaskSnapshot> out;
  out.reserve(found.size());
  for (const auto& t : found) out.push_back(t->Snapshot());
  return out;
}

bool DownloadManager::Pause(const std::string& id) {
  auto t = find(id);
  if (!t) return false;
  std::function<void()> cancel;
  uint64_t journaled;
  {
    MutexLock tl(t->mu);
    if (t->endedLocked()) return false;
    cancel = t->pauseLocked();
    journaled = journalLocked(*t);
  }
  if (cancel) cancel();
  closeIdleConns();
  {
    MutexLock lk(mu);
    slots_.park(id);
  }
  awaitJournal(journaled);
  return true;
}

bool DownloadManager::Resume(const std::string& id) {
  auto t = find(id);
  if (!t) return false;
  std::function<void()> oldPhase;
  std::optional<uint64_t> restartGen;
  uint64_t journaled;
  {
    MutexLock tl(t->mu);
    if (t->pausedLocked() && t->stateLocked() == taskState::done) {
      // Finished while the pause came in: nothing is left to continue.
      t->unpauseFinishedLocked();
      return true;
    }
    if (t->pausedLocked() && t->stateLocked() == taskState::error) {
      // The run ended while paused (a single stream cannot wait out a pause): no runner is
      // left, so a new generation continues the task with its own link.
      oldPhase = t->relinkResetLocked();
      restartGen = t->runGenLocked();
    } else if (!t->resumeLocked()) {
      return false;
    }
    journaled = journalLocked(*t);
  }
  if (oldPhase) oldPhase();
  {
    MutexLock lk(mu);
    if (restartGen) {
      MessageSink sink;
      if (auto it = tasks.find(id); it != tasks.end()) sink = it->second.sink;
      scheduleRunLocked(t, *restartGen, sink);
    } else {
      // A parked run that never started joins the end of the queue; threads of a started run
      // queue again themselves once the unpause wakes them.
      slots_.unpark(id);
    }
  }
  awaitJournal(journaled);
  return true;
}

bool DownloadManager::Cancel(const std::string& id) {
  auto t = find(id);
  if (!t) return false;
  std::function<void()> cancel;
  uint64_t gen;
  std::string dest;
  uint64_t journaled;
  {
    MutexLock tl(t->mu);
    cancel = t->cancelLocked();
    gen = t->runGenLocked();
    dest = t->recordLocked().dest;
    journaled = journalLocked(*t);
  }
  if (cancel) cancel();
  closeIdleConns();
  {
    MutexLock lk(mu);
    slots_.release(id);
    noteMaybeEndedLocked(*t);
  }
  // The journal forgets the task before its files go: a kill in between must not bring back
  // a download whose bytes are gone.
  awaitJournal(journaled);
  // "canceled" means the files are gone. A running run removes its own again once its workers
  // stopped; a task without a runner (ended in "error", waiting for a relink) has no one else.
  t->removeFiles(gen, {dest + kPartSuffix, dest + kStateSuffix});
  return true;
}

void DownloadManager::closeIdleConns() { client_->closeIdleConnections(); }

void DownloadManager::noteMaybeEndedLocked(const DownloadTask& task) {
  auto it = tasks.find(task.ID());
  if (it != tasks.end()) ended_.insert(it->second.seq);
}

void DownloadManager::evictLocked() {
  // ended_ holds every task that may be finished, oldest admission first; one that turns out
  // not to be (relinked, or its run still removing files) comes back when it ends again.
  for (auto it = ended_.begin(); it != ended_.end() && tasks.size() > kMaxTasks;) {
    auto o = order.find(*it);
    it = ended_.erase(it);
    if (o == order.end()) continue;
    bool ended;
    {
      // A cancelled task whose run still removes its files keeps its name reserved until then.
      MutexLock tl(o->second->mu);
      ended = o->second->forgettableLocked();
    }
    if (ended) forgetLocked(o->second->ID());
  }
}

void DownloadManager::forgetLocked(const std::string& id) {
  auto it = tasks.find(id);
  if (it == tasks.end()) return;
  // Before the erasures: `id` may belong to the task they release.
  notifier_->removed(id);
  indexDestLocked(it->second, "");
  order.erase(it->second.seq);
  tasks.erase(it);
}

}  // namespace tarnix
