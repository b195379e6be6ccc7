#include "download/segment_fetch.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "http/browser_headers.h"
#include "http/retry_after.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr size_t kDiscardLimit = 4096;
constexpr auto kStallAfter = 8s;
constexpr double kStallBytesPerSec = 12288;
constexpr double kStallTaskMBps = 0.3;
constexpr int kStallMinConns = 4;
// How often a worker whose body streams looks at its task (pause, stop, stall).
constexpr auto kBodyCheckEvery = 100ms;
constexpr auto kMinThrottleWait = std::chrono::milliseconds(250);
constexpr auto kMaxThrottleWait = std::chrono::milliseconds(60000);

// Keeps activeConns counted for the call, except while it waits for a slot.
class connCount {
 public:
  explicit connCount(DownloadTask& t) : task_(t) { task_.connOpened(); }
  ~connCount() {
    if (counted_) task_.connClosed();
  }
  connCount(const connCount&) = delete;
  connCount& operator=(const connCount&) = delete;

  // Waits for the task's slot without counting as a connection meanwhile.
  bool waitForSlot(RunHost& host, uint64_t gen) {
    task_.connClosed();
    counted_ = false;
    if (!host.acquireSlot(task_, gen)) return false;
    task_.connOpened();
    counted_ = true;
    return true;
  }

 private:
  DownloadTask& task_;
  bool counted_ = true;
};

// A permit of the run's connLimiter for one request, given back on every way out.
class permit {
 public:
  explicit permit(connLimiter* lim) : lim_(lim) {}
  ~permit() { release(); }
  permit(const permit&) = delete;
  permit& operator=(const permit&) = delete;
  bool acquire(const Ctx& ctx) {
    if (!lim_) return true;
    held_ = lim_->acquire(ctx);
    return held_;
  }
  void release() {
    if (held_) lim_->release();
    held_ = false;
  }

 private:
  connLimiter* lim_;
  bool held_ = false;
};

bool parseNum(std::string_view s, int64_t* out) {
  s = trimView(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && *out >= 0;
}

// Between 250 and 999 ms, spread by the wall clock so throttled workers do not retry in step.
std::chrono::milliseconds throttleWait() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::chrono::milliseconds(250 + ns % 750);
}

// The wait a throttled answer asks for in Retry-After, kept between 250 ms and 60 s; without
// a readable one, the spread wait above.
std::chrono::milliseconds throttleWait(const HttpResponse& resp, const Clock& clock) {
  std::string v = resp.header("Retry-After");
  if (auto asked = parseRetryAfter(v, clock.unixMillis()))
    return std::clamp<std::chrono::milliseconds>(*asked, kMinThrottleWait, kMaxThrottleWait);
  return throttleWait();
}

// A 206 answer is only usable when it starts where we asked and is of the same file; anything
// else would put foreign bytes at this offset.
bool rangeMatches(const HttpResponse& resp, int64_t from, int64_t total) {
  auto cr = parseContentRange(resp.header("Content-Range"));
  if (!cr || cr->first != from) return false;
  return cr->total < 0 || cr->total == total;
}

}  // namespace

std::optional<contentRange> parseContentRange(std::string_view v) {
  v = trimView(v);
  constexpr std::string_view kUnit = "bytes ";
  if (v.size() < kUnit.size() || !equalsFold(v.substr(0, kUnit.size()), kUnit)) return std::nullopt;
  v.remove_prefix(kUnit.size());
  size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  contentRange cr;
  if (!parseNum(v.substr(0, dash), &cr.first) ||
      !parseNum(v.substr(dash + 1, slash - dash - 1), &cr.last) || cr.last < cr.first)
    return std::nullopt;
  std::string_view tot = trimView(v.substr(slash + 1));
  if (tot != "*" && !parseNum(tot, &cr.total)) return std::nullopt;
  // A range that ends at or past the file's end describes no part of that file.
  if (cr.total >= 0 && cr.last >= cr.total) return std::nullopt;
  return cr;
}

void segmentRun::writeFailed(Error e) {
  {
    MutexLock lk(errMu_);
    if (!writeErr_) writeErr_ = std::move(e);
  }
  writeFailed_.store(true);
}

void segmentRun::sawNewVersion(fileValidator seen) {
  {
    MutexLock lk(errMu_);
    if (!seen_) seen_ = std::move(seen);
  }
  changed_.store(true);
}

std::optional<fileValidator> segmentRun::newVersion() {
  MutexLock lk(errMu_);
  return seen_;
}

std::optional<Error> segmentRun::writeError() {
  MutexLock lk(errMu_);
  return writeErr_;
}

bool downloadSegment(segmentRun& run, bool racer, const segment& seg, std::span<char> buf) {
  DownloadTask& task = run.task;
  connCount counted(task);
  const int budget = racer ? kRacerAttempts : kFirstFetchAttempts;
  const int64_t len = seg.length();
  int64_t written = 0;
  {
    // Bytes an earlier fetch of this run already put into the segment stay; continue after them.
    MutexLock lk(task.mu);
    written = std::clamp<int64_t>(task.segBytesLocked(seg.idx), 0, len);
  }
  int attempts = 0, throttles = 0;
  // Set once this call saw the host drop Range under If-Range.
  bool plainRanges = false;

  for (;;) {
    if (attempts >= budget) return written >= len;
    if (run.queue.isDone(seg.idx)) return true;
    if (run.halted()) return false;
    // A pause broke the last request: after the resume, go on only once the task has a slot
    // again, so a resumed task never transfers beside the ones holding every slot.
    if (!counted.waitForSlot(run.runHost, run.gen)) return false;
    Ctx ctx;
    {
      MutexLock lk(task.mu);
      if (!task.runGoesOnLocked(run.gen)) return false;
      ctx = task.phaseCtxLocked();
    }
    const int64_t from = seg.start + written;
    if (from > seg.end) return true;

    HttpRequest req;
    req.url = run.link;
    req.bulk = run.bulk;
    req.headers = browserHeaders(Referer::kHomePage);
    req.setHeader("Accept", "*/*");
    req.setHeader("Range", strf("bytes=%lld-%lld", static_cast<long long>(from),
                                static_cast<long long>(seg.end)));
    // The range is wanted only from the version the run writes; any other comes back whole
    // (200) and is not written. A host that answers every If-Range with the whole file gets
    // plain ranges, and then only an answer that shows this version is written.
    const bool versioned = !run.val.etag.empty();
    plainRanges = plainRanges || (versioned && run.ifRangeMemory.dropsRange(run.host));
    const bool ifRange = versioned && !plainRanges;
    if (ifRange) req.setHeader("If-Range", run.val.etag);
    permit slot(run.limiter);
    if (!slot.acquire(ctx)) continue;  // the phase ended (pause, cancel, relink): see above
    const uint64_t epoch = run.limiter ? run.limiter->epoch() : 0;
    auto sent = run.client.send(ctx, std::move(req));
    if (!sent) {
      bool paused;
      {
        MutexLock lk(task.mu);
        paused = task.pausedLocked();
      }
      if (!paused) ++attempts;
      continue;  // a paused task waits for its slot again at the top
    }
    std::unique_ptr<HttpResponse> resp = std::move(*sent);
    int status = resp->status();

    if (status == 403 || status == 410) {
      resp->close();
      if (auto cancel = task.markExpired(run.gen)) cancel();
      return false;
    }
    if (status == 412) {
      resp->close();
      run.sawNewVersion({});
      return false;
    }
    if (status == 429 || status == 503) {
      auto wait = throttleWait(*resp, task.clock());
      resp->discard(kDiscardLimit);
      slot.release();
      if (run.limiter) run.limiter->throttled(epoch);
      ctx.sleepFor(wait);
      ++throttles;
      if (racer || throttles > kFreeThrottles) ++attempts;
      continue;
    }
    bool unproven = false;  // an answer to a plain range that does not show the version
    if (status == 200 || status == 206) {
      fileValidator seen = validatorOf(*resp);
      if (versionDiffers(run.val, seen)) {
        resp->close();
        run.sawNewVersion(std::move(seen));
        return false;
      }
      const bool same = sameVersion(run.val, seen);
      if (status == 200 && from > 0 && ifRange && same) {
        // The version asked for, yet whole: the host drops Range when If-Range comes along,
        // which says nothing about its ranges. Asked again without it; this costs no attempt.
        resp->close();
        run.ifRangeMemory.remember(run.host);
        plainRanges = true;
        continue;
      }
      unproven = versioned && !ifRange && !same;
    }
    if (status == 200 && from > 0) {
      // A whole-file answer to a later range: the server no longer honours ranges.
      resp->close();
      run.rangesIgnored.store(true);
      return false;
    }
    if (unproven || !(status == 200 || (status == 206 && rangeMatches(*resp, from, run.total)))) {
      resp->discard(kDiscardLimit);
      ++attempts;
      continue;
    }

    if (run.limiter) run.limiter->good();
    // The transport's own hook on ctx aborts this body at once when the phase ends (pause,
    // cancel, relink, expiry elsewhere).
    const SteadyTime began = task.clock().now();
    int64_t respBytes = 0;
    bool pausedRead = false;
    while (written < len) {
      if (run.queue.isDone(seg.idx)) return true;
      bool paused, stop;
      int conns;
      {
        MutexLock lk(task.mu);
        paused = task.pausedLocked();
        stop = !task.runGoesOnLocked(run.gen);
        conns = task.recordLocked().conns;
      }
      if (stop || run.halted()) return false;
      if (paused) {
        pausedRead = true;
        break;
      }
      if (conns >= kStallMinConns) {
        double secs = std::chrono::duration<double>(task.clock().now() - began).count();
        if (secs > std::chrono::duration<double>(kStallAfter).count() &&
            static_cast<double>(respBytes) / secs < kStallBytesPerSec &&
            task.currentSpeedMBps() > kStallTaskMBps)
          break;  // drop this connection; the attempt counts
      }
      // The transport writes each gathered block from its own thread; this thread wakes to
      // look at the task (pause, stop, stall) every kBodyCheckEvery.
      bool doneElsewhere = false, writeStopped = false;
      auto sink = [&](std::span<const char> block) {
        if (run.queue.isDone(seg.idx)) {
          doneElsewhere = true;
          return false;
        }
        auto n = static_cast<size_t>(std::min<int64_t>(len - written, std::ssize(block)));
        auto wr = run.file.WriteAt(block.first(n), seg.start + written);
        if (!wr) {
          if (wr.error().sys != ECANCELED) run.writeFailed(std::move(wr).error());
          writeStopped = true;
          return false;
        }
        written += static_cast<int64_t>(n);
        respBytes += static_cast<int64_t>(n);
        run.progress.note(seg.idx, written);
        task.setSegBytes(seg.idx, written);
        return true;
      };
      auto got = resp->pump(buf, static_cast<size_t>(len - written), kBodyCheckEvery, sink);
      if (doneElsewhere) return true;
      if (writeStopped) return false;
      if (!got) {
        MutexLock lk(task.mu);
        pausedRead = task.pausedLocked();
        break;
      }
      if (got->ended) break;  // the body ended (early, when bytes are missing)
    }
    if (written >= len) {
      // Reading on to the end of the body lets its connection go back to the pool.
      resp->discard(kDiscardLimit);
      return true;
    }
    resp->close();
    if (!pausedRead) ++attempts;
  }
}

}  // namespace tarnix
