// Whether the engine may create files in a download folder, and how a folder that refuses them
// (a read-only file system, no write permission) is told to the user: at admission, and when a
// run finds it out later (the folder was made read-only or its permission taken away).
// Stateless functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "download/download_task.h"
#include "util/message_sink.h"
#include "util/result.h"

namespace tarnix {

// Creates and removes a file of its own in `dir` the way a run creates its part file, so the
// answer is the file system's (read-only mounts, permissions, ACLs, root's privileges alike).
// Fails with the system's error when that is refused; a full disk is not reported here (the
// disk-space check words it), nor is a folder where every probe name is taken.
[[nodiscard]] Status probeFolderWritable(const std::string& dir);

// The failure is the folder refusing to be written: read-only, or no permission.
[[nodiscard]] bool isWriteRefused(const Error& e);

// The system's reason for a file failure in the user's words, with the system's own text:
// "文件系统为只读（Read-only file system）"; the system's text alone for other errors.
[[nodiscard]] std::string fileErrorReason(int err);

// The admission refusal for `dir`, which `err` says cannot be written.
[[nodiscard]] std::string unwritableFolderMessage(const std::string& dir, int err);

// Ends run `gen` in "error" after a file step failed: `prefix` and the failure's text, or, when
// the folder refused the write, `prefix` and the system's reason (the step and the paths say
// nothing to the user), and then the task offers no relink: a new link cannot make the folder
// writable. Sends the end line to `sink`; nothing for a cancelled task or a superseded run.
void finishFileError(DownloadTask& task, uint64_t gen, const std::string& prefix, const Error& err,
                     const MessageSink& sink);

}  // namespace tarnix
