// The one writer of a part file during a segmented run: segment fetches hand it large slabs
// and go on receiving into their other slab while it writes, so the file never has many
// threads writing into it at once (which makes them spin on the file's lock in the kernel).
// Thread-safe: submit() and wait() from any fetch thread; the writes run on its own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include "download/part_file.h"
#include "util/result.h"

namespace tarnix {

class partWriter {
 public:
  // A slab on its way to the file; owned by the fetch that submitted it, which must not touch
  // its bytes until wait() returned.
  struct job {
    std::span<const char> data;
    int64_t offset = 0;
    // Completion: the writer signals under the job's own lock, so the fetch may drop the job
    // as soon as wait() returns.
    std::mutex m;
    std::condition_variable cv;
    bool done = true;                // guarded by m
    Result<size_t> res = size_t{0};  // guarded by m
  };

  explicit partWriter(safePartFile& file);
  // Writes what is still queued, then stops the thread.
  ~partWriter();
  partWriter(const partWriter&) = delete;
  partWriter& operator=(const partWriter&) = delete;

  // Queues `j` (data and offset set, not queued already).
  void submit(job& j);
  // Blocks until `j` is written; its result, or the write's error. At once for a job never
  // submitted or already waited for.
  [[nodiscard]] static Result<size_t> wait(job& j);

 private:
  void loop(std::stop_token stop);

  safePartFile& file_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<job*> queue_;  // guarded by mu_
  std::jthread thread_;     // last: started once the rest is ready
};

}  // namespace tarnix
