// One run of one task, from its slot to its end: the choice between the segmented transfer and
// the single stream, the write target, the segment workers, the state saver and the end of the
// task with its one message line.
//
// Threads: runTask runs on a thread the manager owns and starts min(segments, conns) worker
// threads, which it joins before it ends the run. A run whose generation is no longer the
// task's runGen stops quietly and never touches the task, its slot or (once a newer run opened
// them) its files.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "download/download_manager.h"
#include "download/download_task.h"
#include "download/part_file.h"
#include "download/segment_queue.h"

namespace tarnix {

// Each worker's read buffer.
inline constexpr size_t kReadBufSize = 128 * 1024;

// Carries run generation `gen` of `task` to its end. `sink` hears the end line.
void runTask(DownloadManager& mgr, const std::shared_ptr<DownloadTask>& task, uint64_t gen,
             const MessageSink& sink);

// Records the end of run `gen`: state "done" or "error", the message (sanitised), the expired
// flag, the end time; then sends "下载 <state> -> <file> <pct>% <message>" to the sink. Does
// nothing for a cancelled task or a superseded generation.
void finishTask(DownloadTask& task, uint64_t gen, const char* endState, const std::string& msg,
                bool expired, const MessageSink& sink);
// The state change of finishTask, with task.mu held; returns the end line to send after the
// lock, or nullopt when nothing changed.
[[nodiscard]] std::optional<std::string> finishTaskLocked(DownloadTask& task, uint64_t gen,
                                                          const char* endState,
                                                          const std::string& msg, bool expired);

// Writes the resume state of one segmented run, at most every 1.5 s unless forced. A save of a
// run that a newer run has superseded, once that run claimed the task's files, is dropped.
// Thread-safe (mu_); takes task.fileMu inside mu_. A failed save is logged.
class stateSaver {
 public:
  stateSaver(DownloadTask& task, uint64_t gen, std::string statePath, std::string key,
             std::string shortID, int64_t segSize, int64_t total, int64_t nsegs, segQueue& queue,
             safePartFile* file);
  // Saves when forced, or when 1.5 s passed since the last save and no other save is under way
  // (an unforced caller never waits for another's flush to disk).
  void save(bool forced);

 private:
  DownloadTask& task_;
  const uint64_t gen_;
  const std::string statePath_, key_, shortID_;
  const int64_t segSize_, total_, nsegs_;
  segQueue& queue_;
  safePartFile* file_;
  std::mutex mu_;
  SteadyTime last_;  // guarded by mu_
};

}  // namespace tarnix
