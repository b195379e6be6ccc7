// The check of a finished download against the SHA-256 digest its source announced. While a
// run writes, a follower thread hashes the file's contiguous written beginning (those bytes are
// still in the page cache), so when the last byte is in only the rest has to be read.
//
// Threads: a digestFollower belongs to one run: its thread starts with it and ends in verify()
// (after hashing the rest) or in the destructor (stopped at once), joined either way. verify()
// runs on the run's own thread after its writers are done. The follower's digest state is
// touched only by its thread until the join. A task without an expected digest starts no
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "download/download_task.h"
#include "util/message_sink.h"
#include "util/result.h"

namespace tarnix {

// The user's message of a failed check (the log line carries both digests).
inline constexpr const char* kDigestMismatchMsg =
    "文件完整性校验失败（SHA-256 不一致），已保留临时文件";

// SHA-256 of the whole file, lower-case hex.
[[nodiscard]] Result<std::string> fileSHA256(const std::string& path);

// Bytes from the start of the file that the task's current run has written without a gap.
[[nodiscard]] int64_t contiguousBytesLocked(const DownloadTask& task) REQUIRES(task.mu);

class digestFollower {
 public:
  // Follows `path`, the file the run writes, when the task expects a digest.
  digestFollower(DownloadTask& task, std::string path);
  ~digestFollower();
  digestFollower(const digestFollower&) = delete;
  digestFollower& operator=(const digestFollower&) = delete;

  // Once every byte is written: nullopt when the file matches (or no digest is expected),
  // otherwise the message the task ends with; the digests go to `sink`. The follower hashes
  // the rest of the file while `meanwhile` (the flush to disk) runs on the caller's thread;
  // `meanwhile` is not called when nothing is checked.
  [[nodiscard]] std::optional<std::string> verify(const MessageSink& sink,
                                                  const std::function<void()>& meanwhile = {});

  struct State;

 private:
  void follow(std::stop_token stop);
  void stop();

  DownloadTask& task_;
  const std::string path_;
  std::unique_ptr<State> st_;
  std::jthread thread_;
};

}  // namespace tarnix
