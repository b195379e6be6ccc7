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
void finishTask(DownloadTask& task, uint64_t gen, taskState endState, const std::string& msg,
                bool expired, const MessageSink& sink);
// The state change of finishTask, with task.mu held; returns the end line to send after the
// lock, or nullopt when nothing changed.
[[nodiscard]] std::optional<std::string> finishTaskLocked(DownloadTask& task, uint64_t gen,
                                                          taskState endState,
                                                          const std::string& msg, bool expired)
    REQUIRES(task.mu);

}  // namespace tarnix
