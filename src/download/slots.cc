// DownloadManager's slots and runs: the first-come-first-served slot queue, the runner threads
// (started only once a run holds its slot) and the stop of the engine.

#include <chrono>
#include <thread>

#include "download/download_manager.h"
#include "download/transfer_runner.h"
#include "util/mutex.h"

namespace tarnix {

bool DownloadManager::scheduleRunLocked(const std::shared_ptr<DownloadTask>& task, uint64_t gen,
                                        MessageSink sink) {
  if (stopping_) return false;
  // An entry of an older generation (a relink or restart overtook it) ends here.
  if (auto w = waiting_.find(task->ID()); w != waiting_.end()) dropLocked(w->second);
  {
    MutexLock tl(task->mu);
    task->runStartedLocked();
  }
  if (static_cast<int64_t>(activeIDs.size()) < maxActive && queue_.empty()) {
    activeIDs.insert(task->ID());
    {
      MutexLock tl(task->mu);
      task->slotTakenLocked();
    }
    spawnLocked(task, gen, std::move(sink));
    return true;
  }
  auto e = std::make_shared<slotEntry>();
  e->owner = task;
  e->task = task.get();
  e->gen = gen;
  e->deferred = true;
  e->sink = std::move(sink);
  enqueueLocked(e);
  return true;
}

void DownloadManager::enqueueLocked(const std::shared_ptr<slotEntry>& e) {
  e->pos = queue_.insert(queue_.end(), e);
  e->queued = true;
  waiting_[e->task->ID()] = e;
  MutexLock tl(e->task->mu);
  e->task->waitingForSlotLocked();
}

void DownloadManager::dropLocked(std::shared_ptr<slotEntry> e) {
  if (e->queued) {
    queue_.erase(e->pos);
    e->queued = false;
  }
  if (auto w = waiting_.find(e->task->ID()); w != waiting_.end() && w->second == e)
    waiting_.erase(w);
  e->settled = true;
  e->cv.notify_all();
  if (e->deferred) {
    // The run never started: it ends without a thread.
    e->task->runEnded();
    noteMaybeEndedLocked(*e->task);
  }
}

void DownloadManager::dropStaleLocked(const std::string& id) {
  auto w = waiting_.find(id);
  if (w == waiting_.end()) return;
  bool stale;
  {
    MutexLock tl(w->second->task->mu);
    stale = !w->second->task->currentRunLocked(w->second->gen);
  }
  if (stale) dropLocked(w->second);
}

void DownloadManager::grantLocked() {
  while (static_cast<int64_t>(activeIDs.size()) < maxActive && !queue_.empty()) {
    std::shared_ptr<slotEntry> e = queue_.front();
    DownloadTask& task = *e->task;
    bool gone, paused;
    {
      MutexLock tl(task.mu);
      gone = !task.currentRunLocked(e->gen);
      paused = task.pausedLocked();
    }
    if (gone || stopping_ || (paused && !e->deferred)) {
      // Cancelled or superseded runs end; threads of a paused one wait for the unpause.
      dropLocked(e);
      continue;
    }
    queue_.pop_front();
    e->queued = false;
    if (paused) continue;  // parked until resumed
    waiting_.erase(task.ID());
    activeIDs.insert(task.ID());
    {
      MutexLock tl(task.mu);
      task.slotTakenLocked();
    }
    e->settled = true;
    if (e->deferred)
      spawnLocked(e->owner, e->gen, std::move(e->sink));
    else
      e->cv.notify_all();
  }
}

bool DownloadManager::acquireSlot(DownloadTask& task, uint64_t gen) {
  const std::string& id = task.ID();
  MutexLock lk(mu);
  for (;;) {
    bool canceled, paused, current;
    {
      MutexLock tl(task.mu);
      canceled = task.canceledLocked();
      paused = task.pausedLocked();
      current = task.runGenLocked() == gen;
    }
    if (canceled || !current || stopping_) {
      // A superseded run leaves the id alone: it may be its successor's slot by now.
      if (canceled && activeIDs.erase(id) > 0) grantLocked();
      return false;
    }
    if (paused) {
      if (activeIDs.erase(id) > 0) grantLocked();
      lk.unlock();
      if (!task.waitUnpaused(gen)) return false;
      lk.lock();
      continue;
    }
    if (activeIDs.contains(id)) return true;
    // Every thread of the run waits on the one entry of its task; the first one queues it.
    std::shared_ptr<slotEntry> e;
    if (auto w = waiting_.find(id); w != waiting_.end()) {
      if (!w->second->deferred && w->second->gen == gen)
        e = w->second;
      else
        dropLocked(w->second);
    }
    if (!e) {
      e = std::make_shared<slotEntry>();
      e->task = &task;
      e->gen = gen;
      enqueueLocked(e);
      grantLocked();
    }
    e->cv.wait(lk, [&] { return e->settled; });
  }
}

void DownloadManager::releaseSlot(const std::string& id) {
  MutexLock lk(mu);
  activeIDs.erase(id);
  dropStaleLocked(id);
  grantLocked();
}

void DownloadManager::spawnLocked(const std::shared_ptr<DownloadTask>& task, uint64_t gen,
                                  MessageSink sink) {
  ++runsInFlight_;
  pool_.post([this, task, gen, sink = std::move(sink)] {
    runTask(*this, task, gen, sink);
    {
      MutexLock lk(mu);
      task->runEnded();
      noteMaybeEndedLocked(*task);
    }
    journalRunEnd(*task);  // the task may have ended
    MutexLock lk(mu);
    if (--runsInFlight_ == 0) runsEnded_.notify_all();
  });
}

void DownloadManager::Shutdown(std::optional<std::chrono::milliseconds> bound) {
  std::vector<std::function<void()>> cancels;
  {
    MutexLock lk(mu);
    stopping_ = true;
    for (const auto& [seq, t] : order) {
      MutexLock tl(t->mu);
      // Supersede every run: it saves its state and ends without changing the task.
      cancels.push_back(t->supersedeLocked());
    }
    // Queued runs that never started end here, without a thread.
    while (!waiting_.empty()) dropLocked(waiting_.begin()->second);
  }
  for (auto& c : cancels)
    if (c) c();
  MutexLock lk(mu);
  auto allEnded = [this]() REQUIRES(mu) { return runsInFlight_ == 0; };
  // A run still saving at the deadline is waited for by the pool's destruction, unless the
  // process leaves first.
  if (bound)
    runsEnded_.wait_for(lk, *bound, allEnded);
  else
    runsEnded_.wait(lk, allEnded);
  lk.unlock();
  // Removals of finished tasks that no flush has taken along yet.
  if (TaskJournal* j = journalPtr_.load()) (void)j->waitDurable(j->queuedSeq());
}

}  // namespace tarnix
