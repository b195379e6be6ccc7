// The transfer for links without a known size or without byte ranges: one plain GET whose body
// is appended to a fresh part file and renamed to the destination at its end. No resume state;
// progress shows as segment 0. A pause ends the stream (it cannot continue at an offset).
//
// Threads: runs on the run's thread (inside runTask); shares only the task (short sections
// under task.mu) and the client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "download/download_task.h"
#include "download/run_host.h"
#include "util/message_sink.h"

namespace tarnix {

void runSingleStream(RunHost& host, const std::shared_ptr<DownloadTask>& task, uint64_t gen,
                     const std::string& link, const std::string& dest, const MessageSink& sink);

}  // namespace tarnix
