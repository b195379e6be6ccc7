// DownloadTask: the record of one download from admission until the manager forgets it: what
// admission decided (its taskRecord), the state it is in, the live progress the runners feed in,
// and the speed window behind the current speed, the average and the time to completion. Its
// state changes only through the lifecycle steps (task_lifecycle.cc), along the moves of
// task_state.h; everything else reads it through the accessors below or a TaskSnapshot.
//
// Locking: every private field except `activeConns`, `fileGen` and the constant ones (`id`,
// `clock_`) is read and written only with `mu` held (GUARDED_BY says which); methods ending in
// `Locked` expect the caller to hold it, the others take it themselves. Never hold `mu` across
// network or disk work, or while taking the manager's lock (the manager's lock comes first).
// `activeConns` is atomic and changed only by fetchers, without `mu`. `fileMu` guards `fileGen`
// and is taken before `mu`, never inside it.
//
// Ownership: shared (std::shared_ptr) by the manager, the runner, its workers and API requests;
// it lives as long as the longest of them. Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/task_notifier.h"
#include "download/task_record.h"
#include "download/task_snapshot.h"
#include "download/task_state.h"
#include "http/validator.h"
#include "util/cancel.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/speed_window.h"

namespace tarnix {

// What admission decided; the arguments of newDownloadTask. In `rec`, an empty id asks for a
// new identifier (else it is the one a journaled task had), an empty reqDest means dest, an
// empty mode "direct".
struct NewTaskArgs {
  taskRecord rec;
  fileValidator val;  // the first answer's validator; may be empty
};

// What a run does after its answers showed that the file changed on the server.
enum class versionStep {
  restart,  // the first change: start again from zero on the current file
  giveUp,   // changed again: the task ends in error
  over,     // the run is over anyway (cancelled or superseded)
};

// The span a task's current speed is measured over.
inline constexpr std::chrono::seconds kSpeedWindow{3};

class DownloadTask {
 public:
  DownloadTask(const NewTaskArgs& a, const Clock& clock);
  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;

  Mutex mu;

  // "<unix ms>_<process-wide counter>"; never changes, read without mu.
  const std::string& ID() const { return id; }
  const Clock& clock() const { return clock_; }

  // ---- What the task is now, mu held. ----
  // The link, destination and sizing: as admitted, then changed by relink, a new version of
  // the file, a fallback to one stream or a rename of the finished file. `id` never changes.
  [[nodiscard]] const taskRecord& recordLocked() const REQUIRES(mu) { return rec; }
  // The version of the file being downloaded; may be empty.
  [[nodiscard]] const fileValidator& validatorLocked() const REQUIRES(mu) { return val; }
  [[nodiscard]] taskState stateLocked() const REQUIRES(mu) { return state; }
  // Paused by the user (also when a run ended while paused, until resumed).
  [[nodiscard]] bool pausedLocked() const REQUIRES(mu) { return paused; }
  // The link answered 403/410.
  [[nodiscard]] bool expiredLocked() const REQUIRES(mu) { return expired; }
  // The current run generation; a runner of an older one stops at its next check.
  [[nodiscard]] uint64_t runGenLocked() const REQUIRES(mu) { return runGen; }
  // Bytes segment `idx` holds from its start as far as this run counted them; 0 when none.
  [[nodiscard]] int64_t segBytesLocked(int idx) const REQUIRES(mu) {
    auto it = segBytes.find(idx);
    return it == segBytes.end() ? 0 : it->second;
  }
  // Bytes counted as downloaded, resumed ones included; <= total when known.
  [[nodiscard]] int64_t doneLocked() const REQUIRES(mu) { return done; }
  // The token of the current phase (see currentPhaseCtx).
  [[nodiscard]] Ctx phaseCtxLocked() const REQUIRES(mu) { return phaseCtx; }

  // ---- Fetches in progress: atomic, without mu. ----
  void connOpened() { activeConns.fetch_add(1); }
  void connClosed() { activeConns.fetch_sub(1); }
  [[nodiscard]] int64_t activeConnCount() const { return activeConns.load(); }

  // ---- What the manager keeps with the task for its journal, mu held. ----
  // What the task's owner keeps with it in the journal; or null.
  [[nodiscard]] const nlohmann::json& metaLocked() const REQUIRES(mu) { return meta; }
  void setMetaLocked(nlohmann::json m) REQUIRES(mu) { meta = std::move(m); }
  // Registered again from the journal at start.
  [[nodiscard]] bool wasRestoredLocked() const REQUIRES(mu) { return restored; }
  // The name and size of the finished file, recorded in the journal before the rename into it
  // (empty until the run that has every byte gets there; cleared by a relink).
  [[nodiscard]] const std::string& finalNameLocked() const REQUIRES(mu) { return finalName; }
  [[nodiscard]] int64_t finalSizeLocked() const REQUIRES(mu) { return finalSize; }
  void setFinalNameLocked(const std::string& name, int64_t size) REQUIRES(mu) {
    finalName = name;
    finalSize = size;
  }
  // The number of the task's newest journal record; 0 when none.
  [[nodiscard]] uint64_t journalSeqLocked() const REQUIRES(mu) { return journalSeq; }
  void setJournalSeqLocked(uint64_t seq) REQUIRES(mu) { journalSeq = seq; }
  // The finished file that newest record stands for, as a start after a stop would look for
  // it: the final name and size it records, else the destination and the size it was admitted
  // with. Empty when it stands for none (size unknown, removed, no journal).
  void setJournaledFileLocked(std::string path, int64_t size) REQUIRES(mu) {
    journaledFile = std::move(path);
    journaledSize = size;
  }
  [[nodiscard]] bool journaledFileIsLocked(const std::string& path, int64_t size) const
      REQUIRES(mu) {
    return path == journaledFile && size == journaledSize;
  }
  // The run that just ended (endRunLocked) found the folder refusing writes: a new link cannot
  // help, so none is offered until the task ends again or is relinked.
  void noteWriteRefusedLocked() REQUIRES(mu) { writeRefused = true; }
  // Told of the task's changes from now on (once the manager registered it).
  void attachNotifierLocked(std::shared_ptr<taskNotifier> n) REQUIRES(mu) {
    notifier = std::move(n);
  }

  // The current phase token (read under mu). Copies share the token's state, so a later
  // cancel of this phase reaches the copy too.
  [[nodiscard]] Ctx currentPhaseCtx() EXCLUDES(mu);

  // Segment `idx` now holds `bytes` bytes from its start. Only a higher count than before
  // changes anything, so two fetchers of one segment count its bytes once. Takes mu once and
  // adds at most one speed sample per 100 ms.
  void setSegBytes(int idx, int64_t bytes) EXCLUDES(mu);

  // Current speed in MB/s (2^20 bytes) over the last ~3 s; 0 unless running, or after 3 s
  // without progress.
  [[nodiscard]] double speedMBpsLocked() const REQUIRES(mu);
  [[nodiscard]] double currentSpeedMBps() EXCLUDES(mu);

  [[nodiscard]] TaskSnapshot Snapshot() EXCLUDES(mu);

  // Blocks while the task is paused, not cancelled and `gen` is still runGen. True when the
  // caller may go on (not cancelled, `gen` current), false when it must stop.
  [[nodiscard]] bool waitUnpaused(uint64_t gen) EXCLUDES(mu);

  // Lifecycle steps, each with mu held. The returned cancel function (empty when nothing
  // happened) must be called after mu is released: it aborts the requests of the old phase.

  // A slot was taken: "pending"/"queued" become "running" and the speed window restarts;
  // t0 moves to now when no byte has arrived yet.
  void slotTakenLocked() REQUIRES(mu);
  // Any state but done/error/canceled becomes "paused".
  [[nodiscard]] std::function<void()> pauseLocked() REQUIRES(mu);
  // A paused, not cancelled task becomes "queued" with a fresh phase token; false otherwise.
  [[nodiscard]] bool resumeLocked() REQUIRES(mu);
  // Any state becomes "canceled".
  [[nodiscard]] std::function<void()> cancelLocked() REQUIRES(mu);
  // Starts run generation runGen+1 for a new link: clears the failure and progress of the last
  // generation (not `done`, `retries` or the resumed figures), state "pending", t0 = now.
  // The caller sets the link fields.
  [[nodiscard]] std::function<void()> relinkResetLocked() REQUIRES(mu);

  // The link fields of a relink: the fetched link, the link as given, its VIP flag and mode.
  void setLinkLocked(const std::string& link, const std::string& given, bool isVIP,
                     const std::string& routeMode) REQUIRES(mu);
  // The version of the file a relinked link answers with.
  void setValidatorLocked(const fileValidator& v) REQUIRES(mu) { val = v; }
  // A relink learned the size of a file that had none: sizing as admission would decide it.
  void learnSizeLocked(int64_t size, bool ranges, int connCount, int64_t segmentSize) REQUIRES(mu);

  // Registration: "error" with `expired` when the probe found the link expired, else "queued"
  // when every slot is taken (else it stays "pending").
  void admittedLocked(bool linkExpired, bool slotsFull) REQUIRES(mu);
  // Registered again from the journal: paused stays paused; an expired link waits for a
  // relink ("error" with `expired`).
  void restoredLocked(bool wasPaused, bool linkExpired, nlohmann::json ownerMeta) REQUIRES(mu);
  // Registered again from the journal after it had finished before the engine stopped: "done"
  // with every byte, at `at`.
  void restoredFinishedLocked(const std::string& at, int64_t size) REQUIRES(mu);
  // A runner waits for a slot: "pending" becomes "queued".
  void waitingForSlotLocked() REQUIRES(mu);
  // A pause that came in as the task finished is dropped.
  void unpauseFinishedLocked() REQUIRES(mu);
  // Run generation runGen+1 that no runner will take (the engine stops): every run ends at its
  // next check, saving its state. Returns the phase's cancel function.
  [[nodiscard]] std::function<void()> supersedeLocked() REQUIRES(mu);
  // Run `gen` ended: "done" or "error" with the (sanitised) message, `expired`, the end time.
  // False, and nothing changed, for a cancelled task or a superseded run.
  [[nodiscard]] bool endRunLocked(uint64_t gen, taskState endState, const std::string& msg,
                                  bool linkExpired) REQUIRES(mu);

  // The speed window becomes the single sample (now, newBytes).
  void restartSpeedWindowLocked() REQUIRES(mu);

  // ---- A run's changes. Each takes mu and changes nothing unless `gen` is still runGen (and,
  // where it says so, the task is not cancelled), so a superseded run never touches its
  // successor's figures. ----

  // Run `gen` starts writing with `onRecord` (segment index -> bytes from its start) already on
  // disk, of which `finishedSegs` are whole segments (-1: all of them): segBytes, done and the
  // resumed figures become exactly that, so bytes of an earlier run that are no longer on
  // record are never counted again.
  void beginRun(uint64_t gen, const std::map<int, int64_t>& onRecord, int finishedSegs = -1)
      EXCLUDES(mu);
  // The link answered 403/410: `expired` is set (not for a cancelled task). Returns the phase's
  // cancel function, to call after mu is released; empty when nothing changed.
  [[nodiscard]] std::function<void()> markExpired(uint64_t gen) EXCLUDES(mu);
  // A first fetch of a segment failed; not counted once the run is over.
  void countRetry(uint64_t gen) EXCLUDES(mu);
  // The segments still missing when a segmented run ended.
  void markFailedSegs(uint64_t gen, const std::vector<int>& missing) EXCLUDES(mu);
  // The server stopped honouring ranges: the run goes on as one stream from zero. False when
  // the run is over (cancelled or superseded).
  [[nodiscard]] bool dropRangeSupport(uint64_t gen) EXCLUDES(mu);
  // The answers of run `gen` showed another version of the file (`seen`, possibly empty when
  // the server did not say which). The first time, the task starts over from zero on it:
  // nothing is on record any more, the size and sizing become `size`, `connCount` and
  // `segmentSize` when `size` is above 0. A second time, nothing changes and the run gives up.
  [[nodiscard]] versionStep fileChanged(uint64_t gen, const fileValidator& seen, int64_t size,
                                        int connCount, int64_t segmentSize) EXCLUDES(mu);
  // The version a run writes, when the task had none (a task brought back from the journal
  // learns it from its state file). Nothing changes for a superseded run.
  void adoptValidator(uint64_t gen, const fileValidator& v) EXCLUDES(mu);
  // Every byte is in: `done` becomes `bytes`, and `total` too when it was unknown.
  void completeRun(uint64_t gen, int64_t bytes) EXCLUDES(mu);
  // The file was finished under another name because `dest` had been taken meanwhile.
  void renameDest(uint64_t gen, const std::string& finalDest) EXCLUDES(mu);

  // ---- Runner threads. A cancelled task keeps its destination name reserved until its last
  // run has stopped, since that run still removes its files by name. ----
  void runStartedLocked() REQUIRES(mu) { ++runsAlive; }
  void runEnded() EXCLUDES(mu);
  // Another download may not use `dest` while this holds. mu held.
  [[nodiscard]] bool holdsDestLocked() const REQUIRES(mu) {
    return !canceledLocked() || runsAlive > 0;
  }

  // ---- What the task's state says, mu held. ----
  // Cancelled (and not relinked since): its files are gone, no run of it goes on.
  [[nodiscard]] bool canceledLocked() const REQUIRES(mu) { return state == taskState::canceled; }
  // done, error or canceled.
  [[nodiscard]] bool endedLocked() const REQUIRES(mu) { return isEndState(state); }
  // Ended "done", not cancelled since.
  [[nodiscard]] bool finishedLocked() const REQUIRES(mu) { return state == taskState::done; }
  // Ended in error because its link expired: it waits for a relink.
  [[nodiscard]] bool awaitsRelinkLocked() const REQUIRES(mu) {
    return state == taskState::error && expired;
  }
  // Unfinished: it may still become "done" without the user adding it again, so the journal
  // keeps it.
  [[nodiscard]] bool keepsInJournalLocked() const REQUIRES(mu);
  // Why a relink is refused for the task as it is now (running, or done), or nullptr.
  [[nodiscard]] const char* relinkRefusalLocked() const REQUIRES(mu);
  // Whether the page offers a relink: an error a new link can mend, an expired link, a pause.
  [[nodiscard]] bool canRelinkLocked() const REQUIRES(mu);
  // Run `gen` is the task's current one and the task is not cancelled.
  [[nodiscard]] bool currentRunLocked(uint64_t gen) const REQUIRES(mu) {
    return !canceledLocked() && gen == runGen;
  }
  // Run `gen` goes on: current, and its link has not expired.
  [[nodiscard]] bool runGoesOnLocked(uint64_t gen) const REQUIRES(mu) {
    return !expired && currentRunLocked(gen);
  }
  // Ended and no run of it alive any more: the manager may forget it.
  [[nodiscard]] bool forgettableLocked() const REQUIRES(mu) {
    return endedLocked() && runsAlive == 0;
  }

  // ---- Files. ----
  // Makes run `gen` the owner of the task's files; false when a newer run already is.
  [[nodiscard]] bool claimFiles(uint64_t gen) EXCLUDES(fileMu, mu);
  // Runs `fn` with the files held for run `gen`: not when a newer run owns them, nor (unless
  // `evenIfCanceled`) once the task is cancelled. Returns whether `fn` ran. Takes fileMu, and mu
  // briefly inside it.
  bool withOwnFiles(uint64_t gen, bool evenIfCanceled, const std::function<void()>& fn)
      EXCLUDES(fileMu, mu);
  // Removes `paths` unless a run newer than `gen` owns the task's files.
  void removeFiles(uint64_t gen, std::initializer_list<std::string> paths) EXCLUDES(fileMu, mu);

 private:
  friend struct DownloadTaskPeer;  // tests look inside

  const std::string id;  // rec.id, readable without mu
  taskRecord rec GUARDED_BY(mu);
  fileValidator val GUARDED_BY(mu);        // the version of the file being downloaded; may be empty
  int versionRestarts GUARDED_BY(mu) = 0;  // restarts from zero since admission or the last relink
  int64_t done GUARDED_BY(mu) =
      0;  // bytes counted as downloaded, resumed ones included; <= total when known
  int64_t newBytes GUARDED_BY(mu) = 0;  // bytes fetched since creation or the last relink
  taskState state GUARDED_BY(mu) = taskState::pending;  // changed only by moveLocked
  std::string errMsg GUARDED_BY(mu);                    // already sanitised; empty when none
  bool expired GUARDED_BY(mu) = false;
  // The last run ended because the folder refused writing: a new link cannot help.
  bool writeRefused GUARDED_BY(mu) = false;
  bool paused GUARDED_BY(mu) = false;
  uint64_t runGen GUARDED_BY(mu) = 1;  // a runner of an older generation stops at its next check
  int retries GUARDED_BY(mu) = 0;
  std::map<int, bool> failedSegs GUARDED_BY(mu);   // segments missing when a segmented run ended
  std::map<int, int64_t> segBytes GUARDED_BY(mu);  // highest byte count reached inside each segment
  int resumedSegs GUARDED_BY(mu) = 0;
  int64_t resumedBytes GUARDED_BY(mu) = 0;
  SteadyTime t0 GUARDED_BY(mu);
  double elapsed GUARDED_BY(mu) = 0;  // seconds; fixed when the task ends
  SteadyTime endedAt GUARDED_BY(mu){};
  SpeedWindow samples GUARDED_BY(mu){kSpeedWindow};       // of newBytes, about the last 3 s
  std::optional<SteadyTime> lastSampleAt GUARDED_BY(mu);  // unset until a sample was taken
  CondVar pauseCond;            // bound to mu: unpause, cancel and relink wake it
  Ctx phaseCtx GUARDED_BY(mu);  // every request of the current phase is bound to it
  std::function<void()> phaseCancel GUARDED_BY(mu);  // cancels phaseCtx
  std::atomic<int64_t> activeConns{0};               // fetches in progress; atomic add only, no mu

  int runsAlive GUARDED_BY(mu) = 0;      // runner threads of any generation that have not ended yet
  bool restored GUARDED_BY(mu) = false;  // registered again from the journal at start
  nlohmann::json meta
      GUARDED_BY(mu);  // what the task's owner keeps with it in the journal; or null
  // The name and size of the finished file, recorded in the journal before the rename into it
  // (empty until the run that has every byte gets there; cleared by a relink).
  std::string finalName GUARDED_BY(mu);
  int64_t finalSize GUARDED_BY(mu) = 0;
  // the number of the task's newest journal record; 0 when none
  uint64_t journalSeq GUARDED_BY(mu) = 0;
  // The finished file that newest record stands for, as a start after a stop would look for
  // it: the final name and size it records, else the destination and the size it was admitted
  // with. Empty when it stands for none (size unknown, removed, no journal).
  std::string journaledFile GUARDED_BY(mu);
  int64_t journaledSize GUARDED_BY(mu) = 0;
  // Told of the task's changes once the manager registered it; null before. Set under mu.
  std::shared_ptr<taskNotifier> notifier GUARDED_BY(mu);

  // The task's files on disk (part, state, write target) belong to the newest run generation
  // that opened them: a run of an older generation, or a cancel of one, never writes the state
  // file or removes files once a newer run claimed them. fileMu guards fileGen and is held
  // across each such write or removal; it is taken after mu is released, never inside it.
  Mutex fileMu ACQUIRED_BEFORE(mu);
  uint64_t fileGen GUARDED_BY(fileMu) = 0;

  const Clock& clock_;

  // The one way the state changes: `to` must be a move canMove allows from the current state.
  void moveLocked(taskState to) REQUIRES(mu);
  void freshPhaseLocked() REQUIRES(mu);
  // Tells the notifier (when there is one) that the task changed, or has new figures.
  void noteChangedLocked() const REQUIRES(mu) {
    if (notifier) notifier->changed(id);
  }
  void noteProgressLocked() const REQUIRES(mu) {
    if (notifier) notifier->progressed(id);
  }
};

// A new task: state "pending", run generation 1, t0 = now, a fresh phase token. It is not
// registered anywhere. `conns` below 1 becomes 1, an empty mode "direct".
[[nodiscard]] std::shared_ptr<DownloadTask> newDownloadTask(const NewTaskArgs& a,
                                                            const Clock& clock = systemClock());

}  // namespace tarnix
