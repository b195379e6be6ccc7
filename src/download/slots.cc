// DownloadManager's slots and runs: what its slot queue (slot_queue.h) asks of it, the slot
// calls of the runs, the runner threads (started only once a run holds its slot) and the stop
// of the engine.

#include <chrono>
#include <thread>

#include "download/download_manager.h"
#include "download/transfer_runner.h"
#include "util/mutex.h"

namespace tarnix {

bool DownloadManager::scheduleRunLocked(const std::shared_ptr<DownloadTask>& task, uint64_t gen,
                                        MessageSink sink) {
  if (stopping_) return false;
  // A waiter of an older generation (a relink or restart overtook it) ends here.
  slots_.dropWaiter(task->ID());
  {
    MutexLock tl(task->mu);
    task->runStartedLocked();
  }
  auto w = std::make_shared<slotWaiter>();
  w->id = task->ID();
  w->owner = task;
  w->task = task.get();
  w->gen = gen;
  w->deferred = true;
  w->sink = std::move(sink);
  slots_.grant(w);
  return true;
}

slotHooks DownloadManager::runSlotHooks() {
  slotHooks h;
  h.standing = [](const slotWaiter& w) {
    MutexLock tl(w.task->mu);
    return slotStanding{!w.task->currentRunLocked(w.gen), w.task->pausedLocked()};
  };
  h.queued = [](slotWaiter& w) {
    MutexLock tl(w.task->mu);
    w.task->waitingForSlotLocked();
  };
  h.granted = [this](slotWaiter& w) REQUIRES(mu) {
    {
      MutexLock tl(w.task->mu);
      w.task->slotTakenLocked();
    }
    if (w.deferred) spawnLocked(w.owner, w.gen, std::move(w.sink));
  };
  h.dropped = [this](slotWaiter& w) REQUIRES(mu) {
    if (!w.deferred) return;
    // The run never started: it ends without a thread.
    w.task->runEnded();
    noteMaybeEndedLocked(*w.task);
  };
  return h;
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
      if (canceled) slots_.leave(id);
      return false;
    }
    if (paused) {
      slots_.leave(id);
      lk.unlock();
      if (!task.waitUnpaused(gen)) return false;
      lk.lock();
      continue;
    }
    if (slots_.holds(id)) return true;
    std::shared_ptr<slotWaiter> w = slots_.await(id, gen, &task);
    w->cv.wait(lk, [&] { return w->settled; });
  }
}

void DownloadManager::releaseSlot(const std::string& id) {
  MutexLock lk(mu);
  slots_.release(id);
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
    slots_.stop();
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
