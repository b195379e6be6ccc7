// The last steps of a run that has every byte, in the order that lets a kill at any step lose
// nothing and leave nothing behind, and lets the task show "done" only once its folder holds
// exactly the finished file:
//   1. the data is flushed to the disk and the file closed;
//   2. the journal on the disk names the file it will be: the destination and size it was
//      admitted with need no record of their own (unless a digest was checked), another name
//      (the next free "name (n)" when another file took the destination meanwhile) or size
//      is recorded first;
//   3. the part file is renamed to that name (nothing to rename for a download continued in
//      place in its destination);
//   4. the state file is removed.
// A start after a kill finds the part file (before 3: the run continues from it and the state
// file) or the named file at its size. That counts as finished at once when the run recorded
// the name or the state file is gone too (manager_journal.cc); with the state file still
// there, the run continues the file in place and finishes it without a byte fetched. The
// caller shows "done" after this returns. No folder flush is needed for it: a kill keeps the
// rename, and a power cut that loses it leaves the part file to continue from. Only the journal's
// removal of the task, queued when its run ends, must follow the rename onto the disk
// (task_journal.h).
//
// Threads: the run's own thread, after its writers stopped; no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "download/download_task.h"
#include "download/part_file.h"
#include "download/run_host.h"
#include "util/result.h"

namespace tarnix {

// Steps 1-4 for run `gen` writing `file` at `src` for `dest`; `size` is the file's length
// (not recorded when 0 or less: a download of unknown size is fetched again after a kill) and
// `statePath` its state file (empty for none). `flush`, when given, is the caller's own flush
// of the data (with its last state save); it runs while the journal writes the name the file
// is expected to get, when that needs a record, so the two flushes overlap. Returns the name
// the file now has; on failure the state file is left for the next run.
[[nodiscard]] Result<std::string> finishFile(RunHost& host, DownloadTask& task, uint64_t gen,
                                             safePartFile& file, const std::string& src,
                                             const std::string& dest, int64_t size,
                                             const std::string& statePath,
                                             const std::function<void()>& flush = {});

}  // namespace tarnix
