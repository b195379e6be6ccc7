// DownloadManager: the single owner of the download tasks of the process. It admits a download
// (size probe, connection and segment sizing, a free destination name, the disk-space check),
// registers the task and runs it in the background; a fixed number of slots limits how many
// tasks transfer at once. It answers list, status, pause, resume, cancel and relink.
//
// Threads: every public method may be called from any thread. Start and Relink probe the
// network without holding mu. Each run of a task (runTask) executes on a thread of the
// manager's own pool, and only once the run holds a slot: a task waiting for its first slot is
// a record in the slot queue, not a thread. Shutdown (also run by the destructor) ends every run
// and waits for it.
//
// Slots are granted first come first served: one queue of waiters (runs not started yet, and
// threads of started runs that wait again after a pause), served from its front whenever a slot
// is free. A released slot wakes only the task it is granted to. The queue (slotQueue, under
// mu) decides who holds a slot and who waits; the manager starts, wakes and ends the runs it
// names. Admission, pause, resume, cancel and eviction cost O(log n) in the number of
// registered tasks.
//
// Locking: mu guards every member below it but the constants and client_. A task's mu may be
// taken while mu is held, never the reverse. No network or disk work under mu, and no callback
// (message sinks) under it.
//
// Ownership: built once and shared (std::shared_ptr) by the API and the ticket downloads; tasks
// are shared with runners and callers and outlive their eviction from the manager as needed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "download/download_task.h"
#include "download/part_file.h"
#include "download/run_host.h"
#include "download/slot_queue.h"
#include "download/task_journal.h"
#include "http/edge_sources.h"
#include "http/transport.h"
#include "util/clock.h"
#include "util/message_sink.h"
#include "util/mutex.h"
#include "util/thread_pool.h"

namespace tarnix {

// Admission refused for lack of free disk space; msg is the user's message.
struct DiskSpaceError {
  std::string msg;
  const std::string& Error() const { return msg; }
};

// Admission refused because the destination folder cannot be written (read-only, no
// permission); msg is the user's message.
struct FolderWriteError {
  std::string msg;
  const std::string& Error() const { return msg; }
};

// Why Start failed: the disk-space error, the folder-write error, or any other error text
// (e.g. "mkdir %s: <cause>").
struct StartFailure {
  std::optional<DiskSpaceError> disk;
  std::string msg;
  std::optional<FolderWriteError> folder = std::nullopt;
};

// Outcome of Relink: accepted (empty reason, the task) or refused with a reason.
struct RelinkResult {
  bool ok = false;
  std::string reason;
  std::shared_ptr<DownloadTask> task;
};

class DownloadManager : public RunHost {
 public:
  // Tasks kept in memory before the oldest finished ones are forgotten.
  static constexpr size_t kMaxTasks = 100;

  // `client` carries every request of every task; `boost` (route optimization) may be null.
  DownloadManager(std::shared_ptr<DirectTransport> client, BoostEdgeSource* boost,
                  const Clock& clock);
  ~DownloadManager();  // Shutdown()
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Admits a download of `link` to `dest` (already inside the download root) and starts its run
  // in the background. `conns` 0 means automatic. No task is registered on failure. With
  // `sha256` (lower-case hex) the finished file must have that digest to count as done.
  [[nodiscard]] std::expected<std::shared_ptr<DownloadTask>, StartFailure> Start(
      const std::string& link, const std::string& dest, const std::string& shortID, int conns,
      MessageSink sink, const std::string& sha256 = {}) EXCLUDES(mu);
  [[nodiscard]] std::optional<TaskSnapshot> Status(const std::string& id) EXCLUDES(mu);
  // Snapshots of all registered tasks, newest admission first.
  [[nodiscard]] std::vector<TaskSnapshot> List() EXCLUDES(mu);
  // The registered tasks, newest admission first: a caller that writes out one snapshot at a
  // time keeps no copy of them all.
  [[nodiscard]] std::vector<std::shared_ptr<DownloadTask>> listTasks() EXCLUDES(mu);
  // Each returns whether the request took effect; false for an unknown id. Resume of a task
  // whose run ended while it was paused (a single stream cannot wait out a pause: "error" with
  // `paused` set) starts a new run generation on the task's own link.
  bool Pause(const std::string& id) EXCLUDES(mu);
  bool Resume(const std::string& id) EXCLUDES(mu);
  bool Cancel(const std::string& id) EXCLUDES(mu);
  // Gives a task a new link for the same file and continues it under a new run generation.
  [[nodiscard]] RelinkResult Relink(const std::string& id, const std::string& link,
                                    MessageSink sink) EXCLUDES(mu);
  [[nodiscard]] int64_t MaxActive() const { return maxActive; }

  // The registered task, or null.
  [[nodiscard]] std::shared_ptr<DownloadTask> find(const std::string& id) EXCLUDES(mu);

  // Tells `o` of every admission, change, new figures and eviction from now on, on a thread
  // of the manager's, never under its lock or a task's (task_notifier.h). removeObserver waits
  // for a call in progress; not to be called from an observer.
  void addObserver(std::shared_ptr<TaskObserver> o) { notifier_->add(std::move(o)); }
  void removeObserver(const TaskObserver* o) { notifier_->remove(o); }

  // Ends every run (each flushes its file and saves its state as a superseded run does; no task
  // changes its shown state) and refuses later admissions and relinks. Waits for the runs to
  // end: all of them, or, with `bound`, those that end within it (the others are left to the
  // process's exit, or to the pool's destruction). Idempotent.
  void Shutdown(std::optional<std::chrono::milliseconds> bound = std::nullopt) EXCLUDES(mu);

  // Keeps the unfinished downloads in `journal` from now on, after registering again the ones
  // it holds, in their order: they continue (resuming their part files), paused ones stay
  // paused, an expired one waits for a relink, and one that had finished before the stop (the
  // file its record stands for, its final name or else its destination, holds exactly the
  // recorded size, and its part file is gone) shows "done" without a byte fetched. Call once,
  // before serving. Returns how many came back.
  //
  // From then on every change a caller is answered for (Start, Pause, Resume, Cancel, Relink,
  // setJournalMeta) is on the disk before the call returns; the manager's lock is never held
  // while the journal flushes. A journal that cannot be written is logged and the change
  // stands: it then only costs what a stop would lose.
  size_t useJournal(std::unique_ptr<TaskJournal> journal) EXCLUDES(mu);
  // What the owner of a task keeps with it in the journal (ticket data); null to drop it.
  void setJournalMeta(const std::string& id, nlohmann::json meta) EXCLUDES(mu);
  // The restored tasks that came back with such data: (task id, data), in admission order.
  [[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> restoredMeta() EXCLUDES(mu);

  // ---- RunHost: what the runs (runTask, runSingleStream) and relink ask of the manager
  // (run_host.h). ----
  [[nodiscard]] bool acquireSlot(DownloadTask& task, uint64_t gen) override EXCLUDES(mu, task.mu);
  void releaseSlot(const std::string& id) override EXCLUDES(mu);
  [[nodiscard]] uint64_t queueFinalName(DownloadTask& task, uint64_t gen, const std::string& name,
                                        int64_t size) override EXCLUDES(task.mu);
  void awaitJournal(uint64_t seq) override;
  void journalTask(DownloadTask& task) override EXCLUDES(task.mu);
  void awaitJournaled(DownloadTask& task) override EXCLUDES(task.mu);
  [[nodiscard]] bool destTakenByOther(const DownloadTask& self, const std::string& path) override
      EXCLUDES(mu);
  void renameDest(DownloadTask& task, uint64_t gen, const std::string& finalDest) override
      EXCLUDES(mu, task.mu);
  DirectTransport& client() override { return *client_; }
  // The real file calls unless useFileOps gave others, before the first admission (tests watch
  // them so).
  FileOps& fileOps() override { return *fileOps_; }
  void useFileOps(FileOps& ops) { fileOps_ = &ops; }
  ThreadPool& threadPool() override { return pool_; }
  const Clock& clock() const override { return clock_; }

  // Closes the idle pooled connections of the shared client (every task's).
  void closeIdleConns();

 private:
  // A registered task: its admission number (the key of `order`), the last sink given for it
  // and the name under which destIndex_ lists it.
  struct registered {
    std::shared_ptr<DownloadTask> task;
    uint64_t seq = 0;
    MessageSink sink;
    std::string indexedDest;
  };
  // Forgets the oldest finished tasks while more than kMaxTasks are registered. mu held.
  void evictLocked() REQUIRES(mu);
  // The task may have reached an end state (or its last run ended): a candidate for eviction.
  void noteMaybeEndedLocked(const DownloadTask& task) REQUIRES(mu);
  void forgetLocked(const std::string& id) REQUIRES(mu);
  // Schedules run `gen` of `task`: started at once when a slot is free and nobody waits, else
  // queued without a thread. False after Shutdown. mu held.
  bool scheduleRunLocked(const std::shared_ptr<DownloadTask>& task, uint64_t gen, MessageSink sink)
      REQUIRES(mu);
  // Starts runTask on a thread of the pool; the run already holds its slot. mu held.
  void spawnLocked(const std::shared_ptr<DownloadTask>& task, uint64_t gen, MessageSink sink)
      REQUIRES(mu);
  // What slots_ asks of the manager: the tasks' standing, their state changes, the start of a
  // granted run and the end of a dropped one (slots.cc).
  slotHooks runSlotHooks();
  // The name `dest` is held by a registered task other than `self`. mu held.
  bool destTakenLocked(const std::string& dest, const DownloadTask* self = nullptr) REQUIRES(mu);
  void indexDestLocked(registered& r, const std::string& dest) REQUIRES(mu);

  Mutex mu;
  std::unordered_map<std::string, registered> tasks GUARDED_BY(mu);
  std::map<uint64_t, std::shared_ptr<DownloadTask>> order GUARDED_BY(mu);  // by admission
  uint64_t nextSeq_ GUARDED_BY(mu) = 0;
  std::set<uint64_t> ended_ GUARDED_BY(mu);  // admission numbers of eviction candidates
  // Every registered task under the name it was last known by, letter case folded where the
  // file system ignores it (Windows: "Film.mkv" and "film.mkv" are one file).
  std::unordered_map<std::string, std::vector<std::shared_ptr<DownloadTask>>> destIndex_
      GUARDED_BY(mu);
  const int64_t maxActive;
  // Which tasks hold a slot, and who waits for one (slot_queue.h).
  slotQueue slots_ GUARDED_BY(mu);
  std::shared_ptr<DirectTransport> client_;
  BoostEdgeSource* boost;  // may be null
  const Clock& clock_;
  FileOps* fileOps_;  // set before the first admission; read by runs without mu
  // Carries task notices to observers; tasks hold it from their registration on.
  std::shared_ptr<taskNotifier> notifier_;
  size_t runsInFlight_ GUARDED_BY(mu) = 0;  // started runs not yet ended
  CondVar runsEnded_;                       // bound to mu; runsInFlight_ fell to 0
  bool stopping_ GUARDED_BY(mu) = false;
  // Restored tasks by (link as given, destination asked for): a page posting one of them
  // again gets that task.
  std::map<std::pair<std::string, std::string>, std::string> restoredByRequest_ GUARDED_BY(mu);

  // ---- The journal (manager_journal.cc). ----
  // Queues the task's record as it stands (kept: its entry; ended: its removal) and returns
  // its number, 0 without a journal. The task's mu held (so records of one task queue in the
  // order of its changes); no disk work.
  uint64_t journalLocked(DownloadTask& task) REQUIRES(task.mu);
  // A run of the task ended: the task as it stands now, on the disk before it returns; a
  // finished one's removal is only queued, for a later flush that first flushes its folder (so
  // the rename into its name is on the disk before the journal forgets the task).
  void journalRunEnd(DownloadTask& task) EXCLUDES(task.mu);
  // The restored task a request for `link` to `reqDest` names, or null.
  std::shared_ptr<DownloadTask> restoredTaskFor(const std::string& link,
                                                const std::string& reqDest);

  // Set once before serving (under mu); null without a journal. The pointer is read without mu
  // by whoever records a change: journal_ is not replaced once set.
  std::unique_ptr<TaskJournal> journal_;
  std::atomic<TaskJournal*> journalPtr_{nullptr};

  // Threads of the runs and their workers, kept for the next run. Last, so that its destruction,
  // which waits for the jobs in flight, comes before that of anything they use.
  ThreadPool pool_;
};

// The manager of the process: slots from TARN_MAX_ACTIVE, a client over newDirectTransport of
// `boost` (may be null) with `opts`, whose object-storage edges are the process-wide pool
// unless `opts` names a pool.
[[nodiscard]] std::shared_ptr<DownloadManager> newDownloadManager(
    BoostEdgeSource* boost = nullptr, TransportOptions opts = {},
    const Clock& clock = systemClock());

}  // namespace tarnix
