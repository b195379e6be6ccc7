// Fetching one segment of a segmented run with HTTP range requests, written at its offset in
// the part file: retries within one call, continues a broken answer from the first missing
// byte, waits out throttling, drops a stalled connection, marks the task expired on 403/410 and
// lets a pause interrupt it at once and continue after the resume.
//
// Threads: up to `conns` calls of one run at once (each on its own worker thread), at most two
// on one segment. They share the task (short sections under task.mu, never across network or
// disk work), the queue, the part file and the client, each of which is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "download/download_task.h"
#include "download/host_throttle.h"
#include "download/part_file.h"
#include "download/run_host.h"
#include "download/segment_queue.h"
#include "http/transport.h"
#include "http/validator.h"
#include "util/mutex.h"

namespace tarnix {

// What the fetches of one run share. Lives on the runner's stack for the run's duration.
struct segmentRun {
  segmentRun(RunHost& rh, DownloadTask& t, uint64_t g, segQueue& q, segProgress& p, safePartFile& f,
             DirectTransport& c, std::string l, int64_t size, fileValidator v = {},
             connLimiter* lim = nullptr)
      : runHost(rh),
        task(t),
        gen(g),
        queue(q),
        progress(p),
        file(f),
        client(c),
        link(std::move(l)),
        host(hostKeyOf(link)),
        total(size),
        val(std::move(v)),
        limiter(lim) {}
  segmentRun(const segmentRun&) = delete;
  segmentRun& operator=(const segmentRun&) = delete;

  RunHost& runHost;  // slots: a fetch never transfers without its task holding one
  DownloadTask& task;
  uint64_t gen;  // the run's generation
  segQueue& queue;
  segProgress& progress;  // bytes written per segment, for the state saver
  safePartFile& file;
  DirectTransport& client;
  std::string link;  // the task's fetched link at the start of the run
  std::string host;  // the link's server, as the per-host memories name it
  int64_t total;     // the file's size
  // The version of the file the run writes. With a strong ETag every range request carries it
  // in If-Range, except on a host that then drops Range (ifRangeMemory), where only answers
  // that show this version are written; an answer of another version stops the run
  // (newVersion()).
  fileValidator val;
  // Bounds the requests open at once when the host throttles; may be null (no bound).
  connLimiter* limiter;
  // The hosts that drop Range under If-Range, shared by every run of the process.
  hostIfRangeMemory& ifRangeMemory = hostIfRangeMemory::global();
  // Several fetches at once: their bodies run on the transport's shared loops. A lone one is
  // driven by its own thread, like a single stream.
  bool bulk = true;
  // Set by a fetch that got a whole-file 200 answer to a plain range (no If-Range) starting
  // after 0: the server stopped honouring ranges, every fetch of the run stops and the runner
  // goes single-stream.
  std::atomic<bool> rangesIgnored{false};

  // A write to the file failed (a full disk, an I/O error): every fetch of the run stops at
  // once, since retrying cannot help, and the runner ends the task with the first such error.
  void writeFailed(Error e) EXCLUDES(errMu_);
  [[nodiscard]] std::optional<Error> writeError() EXCLUDES(errMu_);
  // An answer showed that the file changed on the server (`seen`: its validator, empty when it
  // gave none, e.g. a 412): every fetch of the run stops at once, the bytes are of no use.
  void sawNewVersion(fileValidator seen) EXCLUDES(errMu_);
  [[nodiscard]] std::optional<fileValidator> newVersion() EXCLUDES(errMu_);
  // The run stops early: ranges ignored, a write failed, or the file changed.
  [[nodiscard]] bool halted() const {
    return rangesIgnored.load() || writeFailed_.load() || changed_.load();
  }

 private:
  std::atomic<bool> writeFailed_{false};
  std::atomic<bool> changed_{false};
  Mutex errMu_;
  std::optional<fileValidator> seen_ GUARDED_BY(errMu_);
  std::optional<Error> writeErr_ GUARDED_BY(errMu_);
};

// Attempts per call: a first fetcher gets 4, a racer 1.
inline constexpr int kFirstFetchAttempts = 4;
inline constexpr int kRacerAttempts = 1;
// Throttled answers (429/503) of one first-fetcher call that cost no attempt.
inline constexpr int kFreeThrottles = 8;

// Fetches `seg` from the first byte not yet written in this run (its segBytes). True when the
// segment is complete, by this call or by the other fetcher. `buf` is the worker's own buffer.
[[nodiscard]] bool downloadSegment(segmentRun& run, bool racer, const segment& seg,
                                   std::span<char> buf);

// The range a 206 answer states in Content-Range ("bytes first-last/total", total -1 for "*").
struct contentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = -1;
};
[[nodiscard]] std::optional<contentRange> parseContentRange(std::string_view v);

}  // namespace tarnix
