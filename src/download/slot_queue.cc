#include "download/slot_queue.h"

#include <iterator>
#include <utility>

namespace tarnix {

slotQueue::slotQueue(int64_t maxActive, slotHooks hooks)
    : maxActive_(maxActive), hooks_(std::move(hooks)) {}

bool slotQueue::wouldWait() const { return !hasFree() || !queue_.empty(); }

void slotQueue::grant(const std::shared_ptr<slotWaiter>& w) {
  if (!wouldWait()) {
    holders_.insert(w->id);
    w->settled = true;
    hooks_.granted(*w);
    return;
  }
  join(w);
}

std::shared_ptr<slotWaiter> slotQueue::await(const std::string& id, uint64_t gen,
                                             DownloadTask* task) {
  // Every thread of the run waits on the one waiter of its task; the first one queues it.
  if (std::shared_ptr<slotWaiter> w = waiterOf(id)) {
    if (!w->deferred && w->gen == gen) return w;
    drop(w);
  }
  auto w = std::make_shared<slotWaiter>();
  w->id = id;
  w->task = task;
  w->gen = gen;
  join(w);
  serve();
  return w;
}

void slotQueue::serve() {
  while (hasFree() && !queue_.empty()) {
    std::shared_ptr<slotWaiter> w = queue_.front();
    const slotStanding s = hooks_.standing(*w);
    if (s.stale || stopped_ || (s.paused && !w->deferred)) {
      // Cancelled or superseded runs end; threads of a paused one wait for the resume.
      drop(w);
      continue;
    }
    unqueue(*w);
    if (s.paused) continue;  // parked until resumed
    waiting_.erase(w->id);
    holders_.insert(w->id);
    w->settled = true;
    if (!w->deferred) w->cv.notify_all();
    hooks_.granted(*w);
  }
}

void slotQueue::park(const std::string& id) {
  if (std::shared_ptr<slotWaiter> w = waiterOf(id)) {
    if (w->deferred) {
      // A run not started yet waits parked, off the queue, until it is resumed.
      unqueue(*w);
    } else {
      // Its threads go back to wait for the resume, then queue again at the end.
      drop(w);
    }
  }
  holders_.erase(id);
  serve();
}

void slotQueue::unpark(const std::string& id) {
  // Threads of a started run queue again themselves once the resume wakes them.
  if (std::shared_ptr<slotWaiter> w = waiterOf(id); w && w->deferred && !w->queued) join(w);
  serve();
}

void slotQueue::release(const std::string& id) {
  holders_.erase(id);
  dropStale(id);
  serve();
}

void slotQueue::leave(const std::string& id) {
  if (holders_.erase(id) > 0) serve();
}

void slotQueue::dropWaiter(const std::string& id) {
  if (std::shared_ptr<slotWaiter> w = waiterOf(id)) drop(w);
}

void slotQueue::stop() {
  stopped_ = true;
  while (!waiting_.empty()) drop(waiting_.begin()->second);
}

bool slotQueue::moveToFront(const std::string& id) {
  std::shared_ptr<slotWaiter> w = waiterOf(id);
  if (!w || !w->queued) return false;
  queue_.splice(queue_.begin(), queue_, w->pos);
  return true;
}

bool slotQueue::moveToBack(const std::string& id) {
  std::shared_ptr<slotWaiter> w = waiterOf(id);
  if (!w || !w->queued) return false;
  queue_.splice(queue_.end(), queue_, w->pos);
  return true;
}

std::vector<std::string> slotQueue::order() const {
  std::vector<std::string> out;
  out.reserve(queue_.size());
  for (const auto& w : queue_) out.push_back(w->id);
  return out;
}

std::optional<size_t> slotQueue::position(const std::string& id) const {
  std::shared_ptr<slotWaiter> w = waiterOf(id);
  if (!w || !w->queued) return std::nullopt;
  return static_cast<size_t>(std::distance(queue_.begin(), waiterList::const_iterator(w->pos)));
}

void slotQueue::join(const std::shared_ptr<slotWaiter>& w) {
  w->pos = queue_.insert(queue_.end(), w);
  w->queued = true;
  waiting_[w->id] = w;
  hooks_.queued(*w);
}

void slotQueue::unqueue(slotWaiter& w) {
  if (!w.queued) return;
  queue_.erase(w.pos);
  w.queued = false;
}

void slotQueue::drop(std::shared_ptr<slotWaiter> w) {
  unqueue(*w);
  if (auto it = waiting_.find(w->id); it != waiting_.end() && it->second == w) waiting_.erase(it);
  w->settled = true;
  w->cv.notify_all();
  hooks_.dropped(*w);
}

void slotQueue::dropStale(const std::string& id) {
  std::shared_ptr<slotWaiter> w = waiterOf(id);
  if (w && hooks_.standing(*w).stale) drop(w);
}

std::shared_ptr<slotWaiter> slotQueue::waiterOf(const std::string& id) const {
  auto it = waiting_.find(id);
  return it == waiting_.end() ? nullptr : it->second;
}

}  // namespace tarnix
