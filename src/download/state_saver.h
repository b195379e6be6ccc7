// Keeps the resume state of one segmented run on record while its workers transfer: the
// finished segments and, for the others, how many of their bytes are on the disk. Saves trail
// the work instead of being dropped: whatever happened is on record within one window.
//
// Threads: workers note their writes in the run's segProgress (lock-free) and touch() when a
// segment finished; the runner thread calls serve() while the workers run, and save() at the
// end of the run. A save of a run that a newer run has
// superseded, once that run claimed the task's files, is dropped, and so is one for a
// cancelled task. Thread-safe (mu_ serialises saves; task.fileMu is taken inside it). A failed
// save is logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "download/download_task.h"
#include "download/part_file.h"
#include "download/segment_queue.h"
#include "http/validator.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace tarnix {

// The longest the record trails the work while a run transfers.
inline constexpr std::chrono::milliseconds kSaveWindow{500};

class stateSaver {
 public:
  stateSaver(DownloadTask& task, uint64_t gen, std::string statePath, std::string key,
             std::string shortID, int64_t segSize, int64_t total, int64_t nsegs, segQueue& queue,
             safePartFile* file, segProgress* progress = nullptr, fileValidator val = {});
  stateSaver(const stateSaver&) = delete;
  stateSaver& operator=(const stateSaver&) = delete;

  // Something worth recording happened (bytes written, a segment finished).
  void touch() { dirty_.store(true, std::memory_order_relaxed); }
  // Wakes serve() to look at its stop condition at once (a worker ended).
  void wake() EXCLUDES(wakeMu_);
  // Runs on the runner thread until `stop` holds: saves whenever touched and a window has
  // passed since the last save (on the task's clock).
  void serve(const std::function<bool()>& stop) EXCLUDES(mu_, wakeMu_);
  // Saves now when forced; otherwise only marks the state as due (serve() saves it).
  void save(bool forced) EXCLUDES(mu_);

 private:
  void saveNow() EXCLUDES(mu_);

  DownloadTask& task_;
  const uint64_t gen_;
  const std::string statePath_, key_, shortID_;
  const int64_t segSize_, total_, nsegs_;
  segQueue& queue_;
  safePartFile* file_;
  segProgress* progress_;    // may be null: finished segments only
  const fileValidator val_;  // the version of the file the run writes
  std::atomic<bool> dirty_{false};
  Mutex mu_;  // serialises saves
  SteadyTime last_ GUARDED_BY(mu_);
  Mutex wakeMu_;  // with wakeCv_, for serve's waits
  CondVar wakeCv_;
  bool woken_ GUARDED_BY(wakeMu_) = false;
};

}  // namespace tarnix
