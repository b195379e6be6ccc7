// Pushed task events for GET /events: the hub observes the download manager and keeps, for
// each open stream, which tasks it still has to tell about. A stream's writer (the connection
// thread) takes the snapshots and writes them; the manager's carrier thread only marks tasks,
// so a slow or stalled reader costs the engine nothing: intermediate figures are dropped and
// the latest is sent once the reader takes bytes again.
//
// What a stream sends (text/event-stream): on connect one "task" event per known task, newest
// first; then a "task" event at once when a task changes, and while it transfers at most every
// 250 ms with new figures (again 3.2 s after its last figures, when its speed has since dropped
// to 0); "removed" when the manager forgets a task; a comment every 15 s.
//
// Threads: the observer calls come on the manager's carrier thread; open() and each stream's
// methods on its connection thread. The hub's mu guards the list of streams and is taken before
// a stream's mu; no lock is held while a snapshot is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "download/download_task.h"
#include "download/task_notifier.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace tarnix {

class eventHub;

// The event text of one snapshot, and of a removal.
std::string taskEventText(const TaskSnapshot& s);
std::string removedEventText(const std::string& id);

// One open stream. Made by eventHub::open; deregisters itself when destroyed.
class eventStream {
 public:
  ~eventStream();
  eventStream(const eventStream&) = delete;
  eventStream& operator=(const eventStream&) = delete;

  // Text to send before anything else (the snapshot on connect).
  void prime(std::string text) EXCLUDES(mu_);
  // Waits at most `slice` for something to send and returns it (empty: nothing yet).
  [[nodiscard]] std::string next(std::chrono::milliseconds slice) EXCLUDES(mu_);

  // Called by the hub (its mu held).
  void mark(const std::string& id, const std::shared_ptr<DownloadTask>& task, bool urgent)
      EXCLUDES(mu_);
  void markRemoved(const std::string& id) EXCLUDES(mu_);

  static constexpr auto kFigureGap = std::chrono::milliseconds(250);
  static constexpr auto kStaleAfter = std::chrono::milliseconds(3200);
  static constexpr auto kKeepAlive = std::chrono::seconds(15);

 private:
  friend class eventHub;
  eventStream(std::shared_ptr<eventHub> hub, const Clock& clock);

  struct due {
    std::shared_ptr<DownloadTask> task;  // null: removed
    bool urgent = false;                 // a change, not just figures
    uint64_t seq = 0;                    // order of the first mark since the last send
  };
  struct sent {
    std::shared_ptr<DownloadTask> task;
    SteadyTime at;
    bool moving = false;  // running with a speed above 0 when sent
  };

  const std::shared_ptr<eventHub> hub_;
  const Clock& clock_;
  Mutex mu_;
  CondVar cv_;
  std::string primed_ GUARDED_BY(mu_);
  std::unordered_map<std::string, due> pending_ GUARDED_BY(mu_);
  // Tasks told about, while they are known.
  std::unordered_map<std::string, sent> sent_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  SteadyTime lastWrite_ GUARDED_BY(mu_);
};

class eventHub final : public TaskObserver, public std::enable_shared_from_this<eventHub> {
 public:
  static constexpr size_t kMaxStreams = 32;

  static std::shared_ptr<eventHub> make(const Clock& clock = systemClock());

  // A new stream, registered at once (changes from now on reach it); null when kMaxStreams
  // are open.
  [[nodiscard]] std::shared_ptr<eventStream> open() EXCLUDES(mu_);

  void taskChanged(const std::shared_ptr<DownloadTask>& task) override EXCLUDES(mu_);
  void taskProgressed(const std::shared_ptr<DownloadTask>& task) override EXCLUDES(mu_);
  void taskRemoved(const std::string& id) override EXCLUDES(mu_);

 private:
  friend class eventStream;
  explicit eventHub(const Clock& clock) : clock_(clock) {}
  void drop(eventStream* s) EXCLUDES(mu_);

  const Clock& clock_;
  Mutex mu_;
  // Each deregisters before it is destroyed.
  std::vector<eventStream*> streams_ GUARDED_BY(mu_);
};

}  // namespace tarnix
