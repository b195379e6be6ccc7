#include "download/transfer_runner.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "download/resume_state.h"
#include "download/segment_fetch.h"
#include "download/single_stream.h"
#include "download/sizing_policy.h"
#include "engine/log.h"
#include "routing/error_text.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr auto kSaveEvery = 1500ms;
constexpr auto kRetryPause = 200ms;
constexpr auto kPendingPause = 100ms;

// Sleeps up to d, or until the task's current phase ends (pause, cancel, relink).
void phaseSleep(DownloadTask& task, std::chrono::milliseconds d) {
  task.currentPhaseCtx().sleepFor(d);
}

bool runEnded(DownloadTask& task, uint64_t gen) {
  std::lock_guard lk(task.mu);
  return task.expired || task.canceled || task.runGen != gen;
}

void segmentWorker(DownloadManager& mgr, segmentRun& run, const std::vector<segment>& segs,
                   stateSaver& saver, std::chrono::duration<double> hedgeAfter) {
  DownloadTask& task = run.task;
  auto buf = std::make_unique<char[]>(kReadBufSize);
  for (;;) {
    if (!task.waitUnpaused(run.gen)) return;
    if (!mgr.acquireSlot(task, run.gen)) return;
    if (runEnded(task, run.gen) || run.halted()) return;
    segClaim c = run.queue.claim(hedgeAfter);
    if (c.ok) {
      bool ok = downloadSegment(run, c.racer, segs[static_cast<size_t>(c.idx)],
                                std::span<char>(buf.get(), kReadBufSize));
      run.queue.release(c.idx, ok, c.racer);
      if (ok) {
        saver.save(false);
      } else if (!c.racer) {
        if (run.halted()) return;
        task.countRetry(run.gen);
        phaseSleep(task, kRetryPause);
      }
    } else if (run.queue.hasPending()) {
      phaseSleep(task, kPendingPause);
    } else {
      return;
    }
  }
}

}  // namespace

stateSaver::stateSaver(DownloadTask& task, uint64_t gen, std::string statePath, std::string key,
                       std::string shortID, int64_t segSize, int64_t total, int64_t nsegs,
                       segQueue& queue, safePartFile* file)
    : task_(task),
      gen_(gen),
      statePath_(std::move(statePath)),
      key_(std::move(key)),
      shortID_(std::move(shortID)),
      segSize_(segSize),
      total_(total),
      nsegs_(nsegs),
      queue_(queue),
      file_(file),
      last_(task.clock.now()) {}

void stateSaver::save(bool forced) {
  std::unique_lock lk(mu_, std::defer_lock);
  if (forced) {
    lk.lock();
  } else if (!lk.try_lock()) {
    // A save (with its flush to disk) is under way: waiting for it would hold this connection
    // idle, and the next save carries this segment anyway.
    return;
  }
  SteadyTime now = task_.clock.now();
  if (!forced && now - last_ < kSaveEvery) return;
  Status saved = ok();
  // A cancelled task's files are being removed, and a newer run's state is not ours to write.
  task_.withOwnFiles(gen_, false, [&] {
    saved = saveState(statePath_, key_, shortID_, segSize_, total_, nsegs_, queue_.doneSnapshot(),
                      file_);
  });
  if (!saved) logMsg("[dl] 保存续传状态失败: " + statePath_ + ": " + saved.error().msg);
  last_ = now;
}

std::optional<std::string> finishTaskLocked(DownloadTask& task, uint64_t gen, const char* endState,
                                            const std::string& msg, bool expired) {
  std::string clean = sanitizeErrText(msg);
  if (!task.endRunLocked(gen, endState, clean, expired)) return std::nullopt;
  double pct = task.total >= 1
                   ? static_cast<double>(task.done) * 100.0 / static_cast<double>(task.total)
                   : 0;
  return strf("下载 %s -> %s %.1f%% %s", endState, lastPathElement(task.dest).c_str(), pct,
              clean.c_str());
}

void finishTask(DownloadTask& task, uint64_t gen, const char* endState, const std::string& msg,
                bool expired, const MessageSink& sink) {
  std::optional<std::string> line;
  {
    std::lock_guard lk(task.mu);
    line = finishTaskLocked(task, gen, endState, msg, expired);
  }
  if (line && sink) sink(*line);
}

void runTask(DownloadManager& mgr, const std::shared_ptr<DownloadTask>& taskPtr, uint64_t gen,
             const MessageSink& sink) {
  DownloadTask& task = *taskPtr;
  struct slotGuard {
    DownloadManager& mgr;
    DownloadTask& task;
    uint64_t gen;
    ~slotGuard() {
      bool current;
      {
        std::lock_guard lk(task.mu);
        current = task.runGen == gen;
      }
      if (current) mgr.releaseSlot(task.ID());
    }
  } guard{mgr, task, gen};

  if (!mgr.acquireSlot(task, gen)) return;

  std::string link, dest, shortID;
  int64_t total, segSize;
  int conns;
  bool ranges;
  {
    std::lock_guard lk(task.mu);
    link = task.url;
    dest = task.dest;
    shortID = task.shortID;
    total = task.total;
    segSize = task.segSize;
    conns = task.conns;
    ranges = task.supportsRange;
  }
  if (total <= 0 || !ranges) {
    runSingleStream(mgr, taskPtr, gen, link, dest, sink);
    return;
  }

  std::vector<segment> segs = cutSegments(total, segSize);
  const int64_t nsegs = static_cast<int64_t>(segs.size());
  const std::string statePath = dest + kStateSuffix;
  const std::string key = taskKey(link, total);

  if (!task.claimFiles(gen)) return;  // a newer run owns the files already
  auto target = openWriteTarget(dest, link, shortID, segSize, total, nsegs, gen > 1);
  if (!target) {
    const Error& err = target.error();
    std::string msg = "无法创建落盘文件: " + err.msg;
    if (isNoSpace(err)) {
      // The finished segments on record stay; only the rest needs room.
      int64_t have = 0;
      for (const auto& [idx, len] :
           resumedLengths(segs, loadState(statePath, key, shortID, segSize, total, nsegs, gen > 1)
                                    .value_or(SegSet{})))
        have += len;
      msg = diskFullMessage(dest, total - have);
    }
    finishTask(task, gen, taskState::kError, msg, false, sink);
    return;
  }
  safePartFile& file = *target->file;
  task.beginRun(gen, resumedLengths(segs, target->resumed));

  segQueue queue(static_cast<int>(nsegs), target->resumed, mgr.clock());
  stateSaver saver(task, gen, statePath, key, shortID, segSize, total, nsegs, queue, &file);
  segmentRun run{mgr, task, gen, queue, file, mgr.client(), link, total};
  std::chrono::duration<double> hedgeAfter(hedgeAfterSec());

  size_t nworkers = std::min<size_t>(segs.size(), static_cast<size_t>(std::max(conns, 1)));
  {
    std::vector<std::jthread> workers;
    workers.reserve(nworkers);
    for (size_t i = 0; i < nworkers; ++i)
      workers.emplace_back([&] { segmentWorker(mgr, run, segs, saver, hedgeAfter); });
  }  // joined

  bool superseded, canceled, expired;
  {
    std::lock_guard lk(task.mu);
    superseded = task.runGen != gen;
    canceled = task.canceled;
    expired = task.expired;
  }
  if (superseded) {
    saver.save(true);
    return;
  }
  if (canceled) {
    file.Close();
    task.removeFiles(gen, {statePath, target->path});
    return;
  }
  if (auto err = run.writeError()) {
    // Finished segments stay on record: once space is freed, a resume continues from them.
    saver.save(true);
    file.Close();
    int64_t have = 0;
    for (int idx : queue.doneSnapshot()) have += segs[static_cast<size_t>(idx)].length();
    finishTask(task, gen, taskState::kError,
               isNoSpace(*err) ? diskFullMessage(dest, total - have) : "写入文件失败: " + err->msg,
               false, sink);
    return;
  }
  if (run.rangesIgnored.load()) {
    // Start over as one stream: the segments written so far are of no use to it.
    file.Close();
    task.removeFiles(gen, {statePath, target->path});
    if (!task.dropRangeSupport(gen)) return;
    runSingleStream(mgr, taskPtr, gen, link, dest, sink);
    return;
  }
  if (expired) {
    saver.save(true);
    finishTask(task, gen, taskState::kError, "直链已过期（HTTP 403），可续链续传", true, sink);
    return;
  }
  SegSet done = queue.doneSnapshot();
  if (static_cast<int64_t>(done.size()) == nsegs) {
    auto fin = finalizePart(&file, target->path, dest,
                            [&](const std::string& p) { return mgr.destTakenByOther(task, p); });
    if (!fin) {
      saver.save(true);
      finishTask(task, gen, taskState::kError, "保存最终文件失败: " + fin.error().msg, false, sink);
      return;
    }
    if (*fin != dest) mgr.renameDest(task, gen, *fin);
    task.removeFiles(gen, {statePath});
    task.completeRun(gen, total);
    finishTask(task, gen, taskState::kDone, "", false, sink);
    return;
  }
  saver.save(true);
  std::vector<int> missing;
  for (const segment& s : segs)
    if (!done.contains(s.idx)) missing.push_back(s.idx);
  task.markFailedSegs(gen, missing);
  finishTask(task, gen, taskState::kError,
             strf("有 %d 个分片下载失败，可点击重试或续链", static_cast<int>(missing.size())),
             false, sink);
}

}  // namespace tarnix
