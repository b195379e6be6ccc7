// The end of a run: the task's end state with its message, and the one line that tells it
// ("下载 <state> -> <file> <pct>% <message>"). Shared by the segmented run, the single stream and
// the file steps that can end a run.
//
// Threads: the run's own threads; finishTask takes task.mu briefly and sends the line after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "download/download_task.h"
#include "util/message_sink.h"
#include "util/mutex.h"

namespace tarnix {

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
