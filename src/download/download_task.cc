/*
 * Holds the changing state of one download and the rules for who may change it. Runs report
 * progress and outcomes here; byte counts feed a list of speed samples, and Snapshot turns both
 * into the figures shown to callers. Methods given a run generation check it first, so a late call
 * from a superseded run leaves the state alone. Task fields are guarded by mu, while fileMu with
 * fileGen decides which run may touch the files on disk. Where both locks are needed, fileMu is
 * taken first.
 */
#include "download/download_task.h"

#include <algorithm>

#include "http/error_text.h"
#include "util/strings.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr double kMB = 1024.0 * 1024.0;
// Floor for the divisor of a speed: 1 MB received within 10 ms shows as about 6.7 MB/s instead of
// 100.
constexpr double kMinSpeedSpanSec = 0.15;

// Shared by the whole process, so two tasks created in the same millisecond still get different
// ids.
std::atomic<int64_t> gTaskCounter{0};

double secondsBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// A record that brings an id keeps it and leaves the counter untouched; otherwise the id is the
// clock's milliseconds and the next count, such as 1700000000000_1.
DownloadTask::DownloadTask(const NewTaskArgs& a, const Clock& c)
    : id(!a.rec.id.empty() ? a.rec.id
                           : strf("%lld_%lld", static_cast<long long>(c.unixMillis()),
                                  static_cast<long long>(gTaskCounter.fetch_add(1) + 1))),
      rec(a.rec),
      val(a.val),
      t0(c.now()),
      clock_(c) {
  rec.id = id;
  // Filled before any rename: renameDest changes only rec.dest, so the destination first asked for
  // stays known.
  if (rec.reqDest.empty()) rec.reqDest = rec.dest;
  if (rec.mode.empty()) rec.mode = kModeDirect;
  if (rec.conns < 1) rec.conns = 1;
  freshPhaseLocked();
}

std::shared_ptr<DownloadTask> newDownloadTask(const NewTaskArgs& a, const Clock& clock) {
  return std::make_shared<DownloadTask>(a, clock);
}

// The canceller captures its own copy of the context, so one handed out earlier still refers to
// its own phase after this replaces the member.
void DownloadTask::freshPhaseLocked() {
  phaseCtx = Ctx();
  phaseCancel = [ctx = phaseCtx] { ctx.cancel(); };
}

Ctx DownloadTask::currentPhaseCtx() {
  MutexLock lk(mu);
  return phaseCtx;
}

// `bytes` is the segment's running total, not an increment: a segment at 4 MB reported at 5 MB
// adds 1 MB. Equal or lower reports are ignored, so repeats are never counted twice.
void DownloadTask::setSegBytes(int idx, int64_t bytes) {
  // Read the clock before taking the lock: every worker passes here for every block.
  SteadyTime now = clock_.now();
  MutexLock lk(mu);
  int64_t& slot = segBytes[idx];
  int64_t prev = slot;
  if (bytes <= prev) return;
  slot = bytes;
  int64_t add = bytes - prev;
  done += add;
  if (rec.total > 0 && done > rec.total) done = rec.total;
  newBytes += add;

  // The zero sample at t0 gives the first speed a base. If under 50 ms have passed, lastSampleAt
  // stays unset, and the next report is sampled without the 100 ms wait below.
  if (samples.empty()) {
    samples.push(t0, 0);
    if (now - t0 >= 50ms) {
      samples.push(now, newBytes);
      lastSampleAt = now;
    }
    noteProgressLocked();
    return;
  }
  if (lastSampleAt && now - *lastSampleAt < 100ms) return;
  samples.push(now, newBytes);
  lastSampleAt = now;
  // Figures are worth telling once per sample, not once per block.
  noteProgressLocked();
}

// Only bytes fetched by this object count, not those resumed from disk. With a base sample of 10
// MB taken 2 s ago and newBytes now at 16 MB, the result is 3 MB/s.
double DownloadTask::speedMBpsLocked() const {
  if (state != taskState::running || paused || newBytes <= 0) return 0;
  SteadyTime now = clock_.now();
  // A stalled transfer adds no samples, so without this check its old bytes would keep showing a
  // slowly falling speed.
  if (lastSampleAt && now - *lastSampleAt > kSpeedWindow) return 0;
  if (samples.empty()) {
    return static_cast<double>(newBytes) / kMB /
           std::max(secondsBetween(t0, now), kMinSpeedSpanSec);
  }
  const SpeedSample& base = samples.baseAt(now);
  int64_t delta = newBytes - base.bytes;
  if (delta <= 0) return 0;
  double v =
      static_cast<double>(delta) / kMB / std::max(secondsBetween(base.ts, now), kMinSpeedSpanSec);
  return v < 0 ? 0 : v;
}

double DownloadTask::currentSpeedMBps() {
  MutexLock lk(mu);
  return speedMBpsLocked();
}

TaskSnapshot DownloadTask::Snapshot() {
  MutexLock lk(mu);
  SteadyTime now = clock_.now();
  // A positive `elapsed` is a fixed duration and wins; until it is set, time runs on from t0.
  double el = elapsed > 0 ? elapsed : secondsBetween(t0, now);
  if (el < 0.001) el = 0.001;
  double speed = speedMBpsLocked();
  int64_t nb = newBytes;
  // A task resumed whole and finished without fetching still shows an average.
  if (nb < 1 && state == taskState::done) nb = done;
  double avg = (nb > 0 && el >= 0.05) ? static_cast<double>(nb) / kMB / el : 0;
  // Zero also stands for "no estimate": unknown size, nothing left, or a speed of 0.05 MB/s or
  // less. 300 MB left at 2.5 MB/s gives 120.
  int64_t eta = 0;
  if (rec.total > 0 && speed > 0.05 && done < rec.total)
    eta = static_cast<int64_t>(static_cast<double>(rec.total - done) / kMB / speed);
  double pct =
      rec.total <= 0
          ? 0
          : std::min(100.0, 100.0 * static_cast<double>(done) / static_cast<double>(rec.total));

  TaskSnapshot s;
  s.id = id;
  s.state = stateName(state);
  s.paused = paused;
  s.done = done;
  s.total = rec.total;
  s.pct = roundTo(pct, 1);
  s.mbps = roundTo(speed, 2);
  s.avgMbps = roundTo(avg, 2);
  s.etaSec = eta;
  s.dest = sysNativePath(rec.dest);  // shown: in the system's own form
  s.file = lastPathElement(rec.dest);
  s.conns = rec.conns;
  s.activeConns = activeConns.load();
  s.segMB = roundTo(static_cast<double>(rec.segSize) / kMB, 2);
  s.elapsed = roundTo(el, 1);
  s.retries = retries;
  s.failedSegs = static_cast<int>(failedSegs.size());
  s.error = sanitizeErrText(errMsg);  // once more: a message may have been set unsanitised
  s.supportsRange = rec.supportsRange;
  s.resumedSegs = resumedSegs;
  s.resumedMB = roundTo(static_cast<double>(resumedBytes) / kMB, 1);
  s.expired = expired;
  s.shortID = rec.shortID;
  s.mode = rec.mode;
  s.canRelink = canRelinkLocked();
  return s;
}

// Blocks while the task is paused, but also wakes when the run stops being the current one. False
// tells the caller to end its work.
bool DownloadTask::waitUnpaused(uint64_t gen) {
  MutexLock lk(mu);
  pauseCond.wait(lk, [&]() REQUIRES(mu) { return !paused || !currentRunLocked(gen); });
  return currentRunLocked(gen);
}

// Leaves one sample at the present count, so time and bytes before this moment no longer affect
// the speed.
void DownloadTask::restartSpeedWindowLocked() {
  SteadyTime now = clock_.now();
  samples.restart(now, newBytes);
  lastSampleAt = now;
}

// Seeds the segments with what is already on disk, so setSegBytes adds only what goes beyond it.
// newBytes is left alone, keeping resumed data out of the speed. A negative `finishedSegs` means
// every recorded segment counts as finished.
void DownloadTask::beginRun(uint64_t gen, const std::map<int, int64_t>& onRecord,
                            int finishedSegs) {
  MutexLock lk(mu);
  if (gen != runGen) return;
  segBytes.clear();
  int64_t sum = 0;
  for (const auto& [idx, len] : onRecord) {
    segBytes[idx] = len;
    sum += len;
  }
  done = rec.total > 0 ? std::min(sum, rec.total) : sum;
  resumedSegs = finishedSegs < 0 ? static_cast<int>(onRecord.size()) : finishedSegs;
  resumedBytes = sum;
  noteProgressLocked();
}

// Returns the canceller instead of calling it, so the caller can run it after mu is released. For
// a run that is over the function is empty and must not be called.
std::function<void()> DownloadTask::markExpired(uint64_t gen) {
  MutexLock lk(mu);
  if (!currentRunLocked(gen)) return {};
  expired = true;
  noteChangedLocked();
  return phaseCancel;
}

void DownloadTask::countRetry(uint64_t gen) {
  MutexLock lk(mu);
  if (runGoesOnLocked(gen)) ++retries;
}

void DownloadTask::markFailedSegs(uint64_t gen, const std::vector<int>& missing) {
  MutexLock lk(mu);
  if (gen != runGen) return;
  for (int idx : missing) failedSegs[idx] = true;
}

bool DownloadTask::dropRangeSupport(uint64_t gen) {
  MutexLock lk(mu);
  if (!currentRunLocked(gen)) return false;
  rec.supportsRange = false;
  // Without this, setSegBytes would ignore the restarted transfer until it passed the old counts.
  segBytes.clear();
  done = 0;
  resumedSegs = 0;
  resumedBytes = 0;
  noteChangedLocked();
  return true;
}

// The first change of the remote file adopts its validator and restarts from zero; a further one
// gives up, so a file that keeps changing cannot loop forever.
versionStep DownloadTask::fileChanged(uint64_t gen, const fileValidator& seen, int64_t size,
                                      int connCount, int64_t segmentSize) {
  MutexLock lk(mu);
  if (!currentRunLocked(gen)) return versionStep::over;
  if (versionRestarts >= 1) return versionStep::giveUp;
  ++versionRestarts;
  val = seen;
  // With no known size, the earlier total, connection count and segment size stay in force.
  if (size > 0) {
    rec.total = size;
    rec.conns = connCount < 1 ? 1 : connCount;
    rec.segSize = segmentSize;
  }
  segBytes.clear();
  failedSegs.clear();
  done = 0;
  resumedSegs = 0;
  resumedBytes = 0;
  noteChangedLocked();
  return versionStep::restart;
}

// Fills in a missing validator only; replacing one that is set is left to fileChanged.
void DownloadTask::adoptValidator(uint64_t gen, const fileValidator& v) {
  MutexLock lk(mu);
  if (gen != runGen || !val.empty()) return;
  val = v;
}

void DownloadTask::completeRun(uint64_t gen, int64_t bytes) {
  MutexLock lk(mu);
  if (gen != runGen) return;
  // A download of unknown size learns its total here, from the bytes received.
  if (rec.total <= 0) rec.total = bytes;
  done = bytes;
  noteProgressLocked();
}

void DownloadTask::renameDest(uint64_t gen, const std::string& finalDest) {
  MutexLock lk(mu);
  if (gen != runGen) return;
  rec.dest = finalDest;
  noteChangedLocked();
}

void DownloadTask::runEnded() {
  MutexLock lk(mu);
  --runsAlive;
}

// Claims only move forward: with fileGen at 3, generation 2 is refused while 3 may claim again and
// 4 takes over.
bool DownloadTask::claimFiles(uint64_t gen) {
  MutexLock lk(fileMu);
  if (fileGen > gen) return false;
  fileGen = gen;
  return true;
}

bool DownloadTask::withOwnFiles(uint64_t gen, bool evenIfCanceled,
                                const std::function<void()>& fn) {
  // Held across fn: a newer run that claims the files waits for it, and anything after the
  // claim is dropped, so no stale write or removal outlives the newer run's start.
  MutexLock flk(fileMu);
  if (fileGen > gen) return false;
  // mu is held just for this check and released before fn, so fn may take it.
  if (!evenIfCanceled) {
    MutexLock lk(mu);
    if (canceledLocked()) return false;
  }
  fn();
  return true;
}

// Runs even for a canceled task, whose leftovers still have to go, but removes nothing once a
// newer run has claimed the files.
void DownloadTask::removeFiles(uint64_t gen, std::initializer_list<std::string> paths) {
  std::vector<std::string> list(paths);
  withOwnFiles(gen, true, [&] {
    for (const std::string& p : list) sysRemove(p);
  });
}

}  // namespace tarnix
