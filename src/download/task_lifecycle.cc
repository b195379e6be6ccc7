// DownloadTask's lifecycle: the steps that move it between states (admission, slot, pause,
// resume, cancel, relink, restore, end of run), each through moveLocked, and what its state
// says to the manager, the journal and the page.

#include <algorithm>
#include <cassert>

#include "download/download_task.h"

namespace tarnix {
namespace {

constexpr const char* kRelinkRunning = "任务正在运行中，无需续链";
constexpr const char* kRelinkDone = "任务已完成，无需续链";

}  // namespace

void DownloadTask::moveLocked(taskState to) {
  assert(canMove(state, to));
  state = to;
}

bool DownloadTask::keepsInJournalLocked() const {
  if (state == taskState::canceled || state == taskState::done) return false;
  if (state == taskState::error) return expired;
  return true;
}

const char* DownloadTask::relinkRefusalLocked() const {
  if ((state == taskState::running || state == taskState::queued) && !expired)
    return kRelinkRunning;
  if (state == taskState::done) return kRelinkDone;
  return nullptr;
}

bool DownloadTask::canRelinkLocked() const {
  return (state == taskState::error && !writeRefused) || expired || paused;
}

void DownloadTask::slotTakenLocked() {
  if (!canMove(state, taskState::running)) return;
  moveLocked(taskState::running);
  restartSpeedWindowLocked();
  // Time spent waiting for a slot before any byte arrived does not count.
  if (newBytes == 0) t0 = *lastSampleAt;
  noteChangedLocked();
}

std::function<void()> DownloadTask::pauseLocked() {
  if (!canMove(state, taskState::paused)) return {};
  paused = true;
  moveLocked(taskState::paused);
  noteChangedLocked();
  return phaseCancel;
}

bool DownloadTask::resumeLocked() {
  if (!paused || canceledLocked()) return false;
  paused = false;
  moveLocked(taskState::queued);
  restartSpeedWindowLocked();
  freshPhaseLocked();
  pauseCond.notify_all();
  noteChangedLocked();
  return true;
}

std::function<void()> DownloadTask::cancelLocked() {
  paused = false;
  moveLocked(taskState::canceled);
  pauseCond.notify_all();
  noteChangedLocked();
  return phaseCancel;
}

std::function<void()> DownloadTask::relinkResetLocked() {
  ++runGen;
  versionRestarts = 0;
  std::function<void()> old = phaseCancel;
  errMsg.clear();
  expired = false;
  writeRefused = false;
  paused = false;
  finalName.clear();
  finalSize = 0;
  failedSegs.clear();
  segBytes.clear();
  newBytes = 0;
  elapsed = 0;
  moveLocked(taskState::pending);
  t0 = clock_.now();
  samples.restart(t0, 0);
  lastSampleAt = t0;
  freshPhaseLocked();
  pauseCond.notify_all();
  noteChangedLocked();
  return old;
}

void DownloadTask::admittedLocked(bool linkExpired, bool slotsFull) {
  if (linkExpired) {
    moveLocked(taskState::error);
    expired = true;
    errMsg = "直链已过期（HTTP 403），正在自动续链或可点击续链续传";
  } else if (slotsFull) {
    moveLocked(taskState::queued);
  }
}

void DownloadTask::restoredLocked(bool wasPaused, bool linkExpired, nlohmann::json ownerMeta) {
  restored = true;
  meta = std::move(ownerMeta);
  if (linkExpired) {
    moveLocked(taskState::error);
    expired = true;
    errMsg = "直链已过期（HTTP 403），可续链续传";
  } else if (wasPaused) {
    paused = true;
    moveLocked(taskState::paused);
  }
}

void DownloadTask::restoredFinishedLocked(const std::string& at, int64_t size) {
  rec.dest = at;
  if (rec.total <= 0) rec.total = size;
  done = size;
  resumedBytes = size;  // every byte is from before the stop
  moveLocked(taskState::done);
  endedAt = clock_.now();
  // Above 0, so the shown time stays fixed.
  elapsed = std::max(1e-6, std::chrono::duration<double>(endedAt - t0).count());
  noteChangedLocked();
}

void DownloadTask::waitingForSlotLocked() {
  // Only a task that never asked for a slot shows the wait; a resumed one is queued already.
  if (state != taskState::pending) return;
  moveLocked(taskState::queued);
  noteChangedLocked();
}

void DownloadTask::unpauseFinishedLocked() {
  if (state != taskState::done) return;
  paused = false;
  noteChangedLocked();
}

std::function<void()> DownloadTask::supersedeLocked() {
  ++runGen;
  pauseCond.notify_all();
  return phaseCancel;
}

bool DownloadTask::endRunLocked(uint64_t gen, taskState endState, const std::string& msg,
                                bool linkExpired) {
  if (!currentRunLocked(gen)) return false;
  moveLocked(endState);
  errMsg = msg;
  expired = linkExpired;
  writeRefused = false;
  endedAt = clock_.now();
  elapsed = std::chrono::duration<double>(endedAt - t0).count();
  noteChangedLocked();
  return true;
}

void DownloadTask::setLinkLocked(const std::string& link, const std::string& given, bool isVIP,
                                 const std::string& routeMode) {
  rec.url = link;
  rec.origURL = given;
  rec.vip = isVIP;
  rec.mode = routeMode;
}

void DownloadTask::learnSizeLocked(int64_t size, bool ranges, int connCount, int64_t segmentSize) {
  rec.total = size;
  rec.supportsRange = ranges;
  rec.conns = connCount < 1 ? 1 : connCount;
  rec.segSize = segmentSize;
}

}  // namespace tarnix
