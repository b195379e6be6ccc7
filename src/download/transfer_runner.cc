#include "download/transfer_runner.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "download/digest_check.h"
#include "download/disk_space.h"
#include "download/finish_file.h"
#include "download/folder_access.h"
#include "download/part_file.h"
#include "download/resume_state.h"
#include "download/run_end.h"
#include "download/segment_fetch.h"
#include "download/segment_queue.h"
#include "download/single_stream.h"
#include "download/sizing_policy.h"
#include "download/state_saver.h"
#include "engine/log.h"
#include "routing/size_probe.h"
#include "util/crash_point.h"
#include "util/mutex.h"
#include "util/strings.h"
#include "util/thread_pool.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr auto kRetryPause = 200ms;
constexpr auto kPendingPause = 100ms;
constexpr auto kVersionProbeLimit = 15s;
constexpr const char* kChangedAgainMsg = "服务器上的文件在下载期间再次更改，已停止下载，请稍后重试";

// Sleeps up to d, or until the task's current phase ends (pause, cancel, relink).
void phaseSleep(DownloadTask& task, std::chrono::milliseconds d) {
  task.currentPhaseCtx().sleepFor(d);
}

bool runEnded(DownloadTask& task, uint64_t gen) {
  MutexLock lk(task.mu);
  return !task.runGoesOnLocked(gen);
}

void segmentWorker(RunHost& host, segmentRun& run, const std::vector<segment>& segs,
                   stateSaver& saver, std::chrono::duration<double> hedgeAfter) {
  DownloadTask& task = run.task;
  auto buf = std::make_unique_for_overwrite<char[]>(kReadBufSize);
  for (;;) {
    if (!task.waitUnpaused(run.gen)) return;
    if (!host.acquireSlot(task, run.gen)) return;
    if (runEnded(task, run.gen) || run.halted()) return;
    segClaim c = run.queue.claim(hedgeAfter);
    if (c.ok) {
      bool ok = downloadSegment(run, c.racer, segs[static_cast<size_t>(c.idx)],
                                std::span<char>(buf.get(), kReadBufSize));
      run.queue.release(c.idx, ok, c.racer);
      if (ok) {
        saver.touch();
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

enum class runEnd { over, again };

// The run's answers showed another version of the file. The first time the task starts over
// from zero on the file as the server has it now (its size and validator probed afresh); the
// second time it ends in error, since the server keeps changing it under the download.
runEnd restartOnNewVersion(RunHost& host, DownloadTask& task, uint64_t gen, const std::string& link,
                           const std::string& dest, const fileValidator& seen,
                           const MessageSink& sink) {
  SizeProbe now = probeSizeCtx(task.currentPhaseCtx(), host.client(), link, kVersionProbeLimit);
  fileValidator val = !now.val.empty() ? now.val : seen;
  int64_t size = 0;
  int conns = 0;
  int64_t segSize = 0;
  int64_t known;
  {
    MutexLock lk(task.mu);
    known = task.recordLocked().total;
  }
  if (now.tot > 0 && now.sr && now.tot != known) {
    size = now.tot;
    conns = pickConnsForURL(link, size, 0);
    segSize = pickSegForURL(link, size, conns);
  }
  switch (task.fileChanged(gen, val, size, conns, segSize)) {
    case versionStep::over:
      return runEnd::over;
    case versionStep::giveUp:
      finishTask(task, gen, taskState::error, kChangedAgainMsg, false, sink);
      return runEnd::over;
    case versionStep::restart:
      break;
  }
  if (sink) sink("服务器上的文件在下载期间已更改，从头重新下载 " + lastPathElement(dest));
  return runEnd::again;
}

runEnd runSegmented(RunHost& host, const std::shared_ptr<DownloadTask>& taskPtr, uint64_t gen,
                    const MessageSink& sink) {
  DownloadTask& task = *taskPtr;
  std::string link, dest, shortID;
  int64_t total, segSize;
  int conns;
  bool ranges;
  fileValidator val;
  {
    MutexLock lk(task.mu);
    link = task.recordLocked().url;
    dest = task.recordLocked().dest;
    shortID = task.recordLocked().shortID;
    total = task.recordLocked().total;
    segSize = task.recordLocked().segSize;
    conns = task.recordLocked().conns;
    ranges = task.recordLocked().supportsRange;
    val = task.validatorLocked();
  }
  if (total <= 0 || !ranges) {
    runSingleStream(host, taskPtr, gen, link, dest, sink);
    return runEnd::over;
  }

  std::vector<segment> segs = cutSegments(total, segSize);
  const int64_t nsegs = static_cast<int64_t>(segs.size());
  const std::string statePath = dest + kStateSuffix;
  const std::string key = taskKey(link, total);

  if (!task.claimFiles(gen)) return runEnd::over;  // a newer run owns the files already
  auto target =
      openWriteTarget(dest, link, shortID, segSize, total, nsegs, gen > 1, val, host.fileOps());
  if (!target) {
    const Error& err = target.error();
    if (!isNoSpace(err)) {
      finishFileError(task, gen, "无法创建落盘文件: ", err, sink);
      return runEnd::over;
    }
    // The finished segments on record stay; only the rest needs room.
    int64_t have = 0;
    for (const auto& [idx, len] : resumedLengths(
             segs,
             loadState(statePath, key, shortID, segSize, total, nsegs, gen > 1).value_or(SegSet{})))
      have += len;
    finishTask(task, gen, taskState::error, diskFullMessage(dest, total - have), false, sink);
    return runEnd::over;
  }
  safePartFile& file = *target->file;
  if (target->versionChanged && sink)
    sink("续传记录属于服务器上文件的旧版本，从头下载 " + lastPathElement(dest));
  if (val.empty() && !target->stored.empty()) {
    // Brought back without a probe: the version on record is the one the answers must show.
    val = target->stored;
    task.adoptValidator(gen, val);
  }
  crashPoint("part-open");
  std::map<int, int64_t> onRecord = resumedLengths(segs, target->resumed);
  onRecord.insert(target->partial.begin(), target->partial.end());
  task.beginRun(gen, onRecord, static_cast<int>(target->resumed.size()));
  digestFollower digest(task, target->path);

  segQueue queue(static_cast<int>(nsegs), target->resumed, host.clock());
  segProgress progress(static_cast<int>(nsegs), target->partial);
  stateSaver saver(task, gen, statePath, key, shortID, segSize, total, nsegs, queue, &file,
                   &progress, val);
  size_t nworkers = std::min<size_t>(segs.size(), static_cast<size_t>(std::max(conns, 1)));
  connLimiter limiter(hostKeyOf(link), static_cast<int>(nworkers), task.clock());
  segmentRun run{host, task, gen, queue, progress, file, host.client(), link, total, val, &limiter};
  run.bulk = nworkers > 1;
  std::chrono::duration<double> hedgeAfter(hedgeAfterSec());

  {
    std::atomic<size_t> running{nworkers};
    JobGroup workers;
    for (size_t i = 0; i < nworkers; ++i) {
      workers.post(host.threadPool(), [&] {
        segmentWorker(host, run, segs, saver, hedgeAfter);
        if (running.fetch_sub(1) == 1) saver.wake();
      });
    }
    // This thread keeps the record trailing the workers until the last one stops.
    saver.serve([&] { return running.load() == 0; });
  }  // waited for

  bool superseded, canceled, expired;
  {
    MutexLock lk(task.mu);
    superseded = task.runGenLocked() != gen;
    canceled = task.canceledLocked();
    expired = task.expiredLocked();
  }
  if (superseded) {
    saver.save(true);
    return runEnd::over;
  }
  if (canceled) {
    file.Close();
    host.awaitJournaled(task);  // the cancel is on record before the files go
    task.removeFiles(gen, {statePath, target->path});
    return runEnd::over;
  }
  if (auto err = run.writeError()) {
    // Finished segments stay on record: once space is freed, a resume continues from them.
    saver.save(true);
    file.Close();
    int64_t have = 0;
    for (int idx : queue.doneSnapshot()) have += segs[static_cast<size_t>(idx)].length();
    if (isNoSpace(*err))
      finishTask(task, gen, taskState::error, diskFullMessage(dest, total - have), false, sink);
    else
      finishFileError(task, gen, "写入文件失败: ", *err, sink);
    return runEnd::over;
  }
  if (auto seen = run.newVersion()) {
    // Nothing written so far belongs to the file as it is now.
    file.Close();
    task.removeFiles(gen, {statePath, target->path});
    runEnd next = restartOnNewVersion(host, task, gen, link, dest, *seen, sink);
    host.journalTask(task);  // its new size and sizing
    return next;
  }
  if (run.rangesIgnored.load()) {
    // Start over as one stream: the segments written so far are of no use to it.
    file.Close();
    task.removeFiles(gen, {statePath, target->path});
    if (!task.dropRangeSupport(gen)) return runEnd::over;
    host.journalTask(task);
    runSingleStream(host, taskPtr, gen, link, dest, sink);
    return runEnd::over;
  }
  if (expired) {
    saver.save(true);
    finishTask(task, gen, taskState::error, "直链已过期（HTTP 403），可续链续传", true, sink);
    return runEnd::over;
  }
  SegSet done = queue.doneSnapshot();
  if (static_cast<int64_t>(done.size()) == nsegs) {
    if (auto bad = digest.verify(sink, [&] { (void)file.Sync(); })) {
      // The file stays for inspection; without its state a retry fetches every byte anew.
      file.Close();
      task.removeFiles(gen, {statePath});
      finishTask(task, gen, taskState::error, *bad, false, sink);
      return runEnd::over;
    }
    // Every segment on record before the rename: a stop before it finds a whole file and a
    // state that says so, and writes nothing into it.
    auto fin = finishFile(host, task, gen, file, target->path, dest, total, statePath, [&] {
      saver.save(true);
      crashPoint("last-save");
    });
    if (!fin) {
      saver.save(true);
      finishFileError(task, gen, "保存最终文件失败: ", fin.error(), sink);
      return runEnd::over;
    }
    if (*fin != dest) host.renameDest(task, gen, *fin);
    task.completeRun(gen, total);
    finishTask(task, gen, taskState::done, "", false, sink);
    return runEnd::over;
  }
  saver.save(true);
  std::vector<int> missing;
  for (const segment& s : segs)
    if (!done.contains(s.idx)) missing.push_back(s.idx);
  task.markFailedSegs(gen, missing);
  finishTask(task, gen, taskState::error,
             strf("有 %d 个分片下载失败，可点击重试或续链", static_cast<int>(missing.size())),
             false, sink);
  return runEnd::over;
}

}  // namespace

void runTask(RunHost& host, const std::shared_ptr<DownloadTask>& taskPtr, uint64_t gen,
             const MessageSink& sink) {
  DownloadTask& task = *taskPtr;
  struct slotGuard {
    RunHost& host;
    DownloadTask& task;
    uint64_t gen;
    ~slotGuard() {
      bool current;
      {
        MutexLock lk(task.mu);
        current = task.runGenLocked() == gen;
      }
      if (current) host.releaseSlot(task.ID());
    }
  } guard{host, task, gen};

  if (!host.acquireSlot(task, gen)) return;
  // A file that changed on the server is fetched again from zero, once.
  while (runSegmented(host, taskPtr, gen, sink) == runEnd::again) {
  }
}

}  // namespace tarnix
