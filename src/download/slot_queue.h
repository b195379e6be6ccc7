// The run slots of the download manager: which tasks hold one of the maxActive slots, and the
// first-come-first-served queue of those waiting for one. A waiter is a run not started yet
// (deferred: its thread starts with the slot) or the threads of a started run that wait for
// their task's slot again; each task has at most one. The queue decides who gets a slot and who
// leaves; its owner acts on it (starts a thread, wakes the waiting threads, ends a run that
// never started) through the hooks it was built with.
//
// Locking: not locked itself. Its owner guards it with its own lock (the manager's mu: the
// member is GUARDED_BY(mu)) and holds that lock across every call, so the hooks run with it
// held too; a waiter's `settled` and `cv` belong to that lock as well.
//
// Ownership: waiters are shared with the threads that wait on them; the queue keeps a waiter
// until it is granted or dropped (a parked one too).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/message_sink.h"
#include "util/mutex.h"

namespace tarnix {

class DownloadTask;
class slotQueue;

// One task's place in the slot queue.
struct slotWaiter {
  std::string id;         // the task's
  uint64_t gen = 0;       // the run generation that waits
  bool deferred = false;  // a run not started yet (else the threads of a started run)
  // Carried for the owner, never looked at by the queue: the task (kept alive by the deferred
  // run's `owner`, else by the waiting threads) and the sink of the deferred run.
  std::shared_ptr<DownloadTask> owner;
  DownloadTask* task = nullptr;
  MessageSink sink;
  bool settled = false;  // granted or dropped: the waiting threads look again
  CondVar cv;            // bound to the owner's lock

 private:
  friend class slotQueue;
  bool queued = false;  // in the queue at pos; a deferred waiter off the queue is parked
  std::list<std::shared_ptr<slotWaiter>>::iterator pos;
};

// How a waiter's task stands when a slot could go to it.
struct slotStanding {
  bool stale = false;  // cancelled, or its run generation is no longer the task's
  bool paused = false;
};

// What the owner does for the queue, each called with the owner's lock held.
struct slotHooks {
  // How the waiter's task stands now.
  std::function<slotStanding(const slotWaiter&)> standing;
  // The waiter joined the back of the queue.
  std::function<void(slotWaiter&)> queued;
  // The waiter's task holds a slot now (its threads were woken).
  std::function<void(slotWaiter&)> granted;
  // The waiter left without a slot (its threads were woken): a deferred run never starts.
  std::function<void(slotWaiter&)> dropped;
};

class slotQueue {
 public:
  slotQueue(int64_t maxActive, slotHooks hooks);
  slotQueue(const slotQueue&) = delete;
  slotQueue& operator=(const slotQueue&) = delete;

  [[nodiscard]] int64_t maxActive() const { return maxActive_; }
  // A run scheduled now would wait: every slot is held, or others wait already.
  [[nodiscard]] bool wouldWait() const;
  [[nodiscard]] bool holds(const std::string& id) const { return holders_.contains(id); }

  // A new run (a deferred waiter): it takes a free slot at once when nobody waits, else it
  // joins the back of the queue. The task has no waiter (dropWaiter first).
  void grant(const std::shared_ptr<slotWaiter>& w);
  // The waiter the threads of started run `gen` of task `id` wait on: the one the first of
  // them queued, else a new one at the back (a waiter of another run of the task is dropped),
  // and free slots are handed out.
  [[nodiscard]] std::shared_ptr<slotWaiter> await(const std::string& id, uint64_t gen,
                                                  DownloadTask* task);
  // Hands the free slots to the front of the queue, oldest first: a cancelled or superseded
  // waiter (any waiter once stopped) is dropped, the threads of a paused started run too (they
  // wait for the resume and queue again), a paused run not started yet is parked.
  void serve();

  // The task is paused: its run not started yet leaves the queue, parked until unpark; the
  // threads of a started run are dropped. Its slot, if it holds one, goes to the next waiter.
  void park(const std::string& id);
  // The task is resumed: its parked run joins the back of the queue; free slots are handed out.
  void unpark(const std::string& id);
  // The task's run ended, or the task was cancelled: its slot is freed, a stale waiter of it is
  // dropped, and free slots are handed out.
  void release(const std::string& id);
  // The threads of the task's run stop (cancelled) or wait for a resume (paused): its slot,
  // if it holds one, goes to the next waiter.
  void leave(const std::string& id);
  // Drops the task's waiter, whatever it waits for: a newer run of the task replaces it.
  void dropWaiter(const std::string& id);
  // Drops every waiter; from now on no slot is handed out. The owner's stop.
  void stop();

  // The task's queued waiter moves to the front or the back of the queue; false when it has
  // none queued.
  bool moveToFront(const std::string& id);
  bool moveToBack(const std::string& id);

  // The queued tasks, front first (parked ones are not in it).
  [[nodiscard]] std::vector<std::string> order() const;
  // The task's place in order() (0: next to be served), or nullopt when it has none.
  [[nodiscard]] std::optional<size_t> position(const std::string& id) const;

 private:
  using waiterList = std::list<std::shared_ptr<slotWaiter>>;

  [[nodiscard]] bool hasFree() const { return static_cast<int64_t>(holders_.size()) < maxActive_; }
  void join(const std::shared_ptr<slotWaiter>& w);
  void unqueue(slotWaiter& w);
  // Takes the waiter off the queue and out of waiting_ and wakes its threads. By value: it may
  // erase the caller's copy.
  void drop(std::shared_ptr<slotWaiter> w);
  // Drops the task's waiter when its task was cancelled or superseded.
  void dropStale(const std::string& id);
  [[nodiscard]] std::shared_ptr<slotWaiter> waiterOf(const std::string& id) const;

  const int64_t maxActive_;
  const slotHooks hooks_;
  std::unordered_set<std::string> holders_;
  waiterList queue_;  // oldest first
  // Each task's waiter: in queue_, or parked (paused before its run started) until unparked.
  std::unordered_map<std::string, std::shared_ptr<slotWaiter>> waiting_;
  bool stopped_ = false;
};

}  // namespace tarnix
