// What a run of a task needs from the engine that hosts it (the download manager): its slot,
// the journal, the names other downloads hold, and the shared client, file calls, threads and
// clock. The runners (transfer_runner, single_stream, segment_fetch, finish_file) reach the
// manager only through it, so they know nothing of its records or its lock.
//
// Threads: every method may be called from a run's threads with no lock held; the host guards
// its own state. The host outlives every run it started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "download/download_task.h"
#include "util/mutex.h"

namespace tarnix {

class Clock;
class DirectTransport;
class FileOps;
class ThreadPool;

// The read buffer of each transfer thread (a segment worker, a single stream).
inline constexpr size_t kReadBufSize = 128 * 1024;

class RunHost {
 public:
  virtual ~RunHost() = default;

  // ---- The slot. ----

  // Blocks until the task of run generation `gen` holds a slot (true), or is cancelled or
  // superseded (false). A paused task gives its slot back and sleeps here.
  [[nodiscard]] virtual bool acquireSlot(DownloadTask& task, uint64_t gen) EXCLUDES(task.mu) = 0;
  // The run of task `id` ended (or was superseded): its slot goes to the next waiter.
  virtual void releaseSlot(const std::string& id) = 0;

  // ---- The journal. Each returns once the record is on the disk (at once without a journal);
  // a journal that cannot be written is logged and never stops a run. ----

  // Run `gen`, which has every byte, is about to give its file the name `name` (`size` bytes):
  // once the returned record is on the disk (awaitJournal; 0: nothing to wait for), a stop
  // after the rename finds the task finished. Only queues it; nothing new is queued when the
  // newest record already stands for that file (the destination and size it was admitted
  // with). Not for a superseded or cancelled run.
  [[nodiscard]] virtual uint64_t queueFinalName(DownloadTask& task, uint64_t gen,
                                                const std::string& name, int64_t size)
      EXCLUDES(task.mu) = 0;
  // Waits until record `seq` is on the disk. No lock held.
  virtual void awaitJournal(uint64_t seq) = 0;
  // The task as it stands now (its sizing or range support changed, or its run ended).
  virtual void journalTask(DownloadTask& task) EXCLUDES(task.mu) = 0;
  // Whatever was recorded for the task so far (a cancel before its files are removed).
  virtual void awaitJournaled(DownloadTask& task) EXCLUDES(task.mu) = 0;

  // ---- Names. ----

  // Another registered download (not `self`) owns the name `path`.
  [[nodiscard]] virtual bool destTakenByOther(const DownloadTask& self,
                                              const std::string& path) = 0;
  // Run `gen` finished its file under another name (`dest` was taken meanwhile).
  virtual void renameDest(DownloadTask& task, uint64_t gen, const std::string& finalDest)
      EXCLUDES(task.mu) = 0;

  // ---- Shared means. ----

  // Carries every request of every task.
  virtual DirectTransport& client() = 0;
  // The file calls of the runs (part files, final names).
  virtual FileOps& fileOps() = 0;
  // Threads of the runs' workers and helpers.
  virtual ThreadPool& threadPool() = 0;
  virtual const Clock& clock() const = 0;
};

}  // namespace tarnix
