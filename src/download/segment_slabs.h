// The body of one segment's answer on its way to the part file: pieces are gathered into two
// slabs of the fetch's buffer; a full slab goes to the run's writer while the other fills.
// Progress (the run's segProgress and the task's count) moves only once a slab is written, so
// neither ever counts bytes that are not in the file.
// Threads: used by one fetch thread; the writer signals back through its jobs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "download/part_writer.h"
#include "download/segment_fetch.h"

namespace tarnix {

class segmentSlabs {
 public:
  // Bytes of the segment from `written` on go into `buf` (split into two slabs).
  segmentSlabs(segmentRun& run, const segment& seg, int64_t written, std::span<char> buf);
  // Waits for a slab still being written (its bytes count when it succeeded).
  ~segmentSlabs();
  segmentSlabs(const segmentSlabs&) = delete;
  segmentSlabs& operator=(const segmentSlabs&) = delete;

  // Takes a piece of body; false once a write failed.
  [[nodiscard]] bool put(std::span<const char> piece);
  // Sends a partly filled slab that has waited long enough, so a slow answer shows progress.
  void flushIfStale();
  // Writes everything taken so far and waits for it; false when a write failed.
  bool flush();
  // Bytes from the segment's start that are in the file.
  [[nodiscard]] int64_t written() const { return written_; }
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  void send();
  // Waits for the slab being written and counts it.
  void settle();

  segmentRun& run_;
  const segment& seg_;
  int64_t written_;  // in the file
  int64_t queued_;   // taken so far: written, being written, or in the filling slab
  std::span<char> slabs_[2];
  partWriter::job jobs_[2];
  int cur_ = 0;            // the slab being filled
  size_t fill_ = 0;        // bytes in it
  bool inFlight_ = false;  // the other slab is being written
  int64_t flightEnd_ = 0;  // queued_ at the end of that slab
  bool failed_ = false;
  std::chrono::steady_clock::time_point filledSince_{};
};

}  // namespace tarnix
