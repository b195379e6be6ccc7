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

#include "download/download_task.h"
#include "download/run_host.h"
#include "util/message_sink.h"

namespace tarnix {

// Carries run generation `gen` of `task` to its end. `sink` hears the end line.
void runTask(RunHost& host, const std::shared_ptr<DownloadTask>& task, uint64_t gen,
             const MessageSink& sink);

}  // namespace tarnix
