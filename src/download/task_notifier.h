// What the download manager tells others about its tasks, and the carrier that brings it to
// them. Changes happen on runner, worker and request threads, often under the manager's or a
// task's lock; the carrier queues them (a short leaf lock, never a wait for an observer) and
// calls the observers on a thread of its own, with no lock of the manager or of any task held.
// Queued notices of one task fold into one, so a slow observer sees the latest, not a backlog.
//
// Threads: post from any thread, under any lock. add/remove from any thread; an observer is
// never called after remove() returned. The carrier's thread starts with the first observer
// and is stopped and joined by stop() (or the destructor).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/mutex.h"

namespace tarnix {

class DownloadTask;

// Told about tasks on the carrier's thread, one call at a time, never under a manager's or
// task's lock. Must return soon: the next notice waits for it.
class TaskObserver {
 public:
  virtual ~TaskObserver() = default;
  // Admitted, or something other than its progress figures changed (state, flags, name,
  // failure).
  virtual void taskChanged(const std::shared_ptr<DownloadTask>& task) = 0;
  // New progress figures: at most about ten a second while bytes arrive.
  virtual void taskProgressed(const std::shared_ptr<DownloadTask>& task) = 0;
  // The manager forgot the task.
  virtual void taskRemoved(const std::string& id) = 0;
};

class taskNotifier {
 public:
  // `find` gives the registered task of an id, or null (called on the carrier's thread).
  explicit taskNotifier(std::function<std::shared_ptr<DownloadTask>(const std::string&)> find);
  ~taskNotifier();  // stop()
  taskNotifier(const taskNotifier&) = delete;
  taskNotifier& operator=(const taskNotifier&) = delete;

  void add(std::shared_ptr<TaskObserver> o) EXCLUDES(mu_);
  // Waits for a call in progress to `o` to return.
  void remove(const TaskObserver* o) EXCLUDES(callMu_, mu_);

  // Notices; dropped while nobody observes.
  void changed(const std::string& id) { post(id, kChanged); }
  void progressed(const std::string& id) { post(id, kProgressed); }
  void removed(const std::string& id) { post(id, kRemoved); }

  // Ends the carrier's thread; later notices are dropped. Idempotent.
  void stop() EXCLUDES(mu_);

 private:
  enum : uint8_t { kProgressed = 1, kChanged = 2, kRemoved = 4 };
  void post(const std::string& id, uint8_t kind) EXCLUDES(mu_);
  void loop(std::stop_token st) EXCLUDES(callMu_, mu_);

  const std::function<std::shared_ptr<DownloadTask>(const std::string&)> find_;
  Mutex mu_;  // a leaf: nothing else is taken under it
  CondVarAny cv_;
  bool observed_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::unordered_map<std::string, uint8_t> pending_ GUARDED_BY(mu_);  // id -> kinds, folded
  // Ids of pending_, oldest notice first.
  std::vector<std::string> order_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<TaskObserver>> observers_ GUARDED_BY(mu_);
  // Started under mu_ by the first add; stop() joins it once stopped_ keeps add away.
  std::jthread thread_;
  // Held by the carrier while it calls observers: remove() waits on it. Taken before mu_.
  Mutex callMu_ ACQUIRED_BEFORE(mu_);
};

}  // namespace tarnix
