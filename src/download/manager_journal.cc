// DownloadManager's journal: every change a caller is answered for (admission, pause, resume,
// cancel, relink, owner data) is recorded and on the disk before the answer; the end of a run
// is recorded too, and the name a finished file is about to get when it is not the one the
// download was admitted with. At the next start the downloads it holds are registered again.

#include "download/dest_name.h"
#include "download/download_manager.h"
#include "download/resume_state.h"
#include "engine/log.h"
#include "util/crash_point.h"
#include "util/mutex.h"
#include "util/strings.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

// File systems that keep modification times coarsely (FAT: 2 s) may show a file written
// right after its admission as a little older.
constexpr int64_t kMtimeSlackMs = 2000;

journalEntry entryOfLocked(const DownloadTask& t) REQUIRES(t.mu) {
  journalEntry e;
  e.rec = t.recordLocked();
  e.paused = t.pausedLocked();
  e.expired = t.awaitsRelinkLocked();
  e.meta = t.metaLocked();
  e.finalDest = t.finalNameLocked();
  e.finalSize = t.finalSizeLocked();
  return e;
}

// The admission time a task id begins with ("<unix ms>_<n>"); 0 when it does not.
int64_t admittedAtMs(const std::string& id) {
  size_t cut = id.find('_');
  int64_t ms = 0;
  if (cut == std::string::npos || !parseInt64(std::string_view(id).substr(0, cut), &ms)) return 0;
  return ms > 0 ? ms : 0;
}

// The finished file a record stands for. A run records the name and size it gives its file
// only when they differ from the destination and size it was admitted with; a download of
// unknown size stands for none. So does the destination of one checked against a digest until
// its run records it: a file continued in place that failed the check stays there.
struct finishedFile {
  std::string path;  // empty: none
  int64_t size = 0;
  bool recorded = false;  // named by the run, once every byte was on the disk
};

finishedFile finishedFileOf(const journalEntry& e) {
  if (e.rec.total <= 0) return {};
  if (!e.finalDest.empty()) return {e.finalDest, e.finalSize, true};
  if (!e.rec.sha256.empty()) return {};
  return {e.rec.dest, e.rec.total, false};
}

// The task's newest record is `e` (null: its removal), as queueFinalName compares against it.
void noteJournaledLocked(DownloadTask& t, const journalEntry* e) REQUIRES(t.mu) {
  finishedFile f = e ? finishedFileOf(*e) : finishedFile{};
  t.setJournaledFileLocked(std::move(f.path), f.size);
}

// The download had finished before the engine stopped: the file the record stands for holds
// exactly its size and was written after the admission, and no part file is left (renamed, or
// it was continued in place). A file the run never named also needs its state file gone: a run
// continued in place writes into its destination until then.
std::optional<finishedFile> finishedBeforeStop(const journalEntry& e) {
  finishedFile f = finishedFileOf(e);
  if (f.path.empty() || f.size <= 0) return std::nullopt;
  // Cheapest answer first: an unfinished download has its part file, one that never started
  // no file at all.
  sysStatus st;
  if (sysStat(e.rec.dest + kPartSuffix, &st, false)) return std::nullopt;
  if (!sysStat(f.path, &st, false) || !st.isRegular || st.size != f.size) return std::nullopt;
  int64_t admitted = admittedAtMs(e.rec.id);
  if (admitted <= 0 || st.mtimeNs / 1000000 < admitted - kMtimeSlackMs) return std::nullopt;
  if (!f.recorded && sysStat(e.rec.dest + kStateSuffix, &st, false)) return std::nullopt;
  return f;
}

}  // namespace

size_t DownloadManager::useJournal(std::unique_ptr<TaskJournal> journal) {
  std::vector<journalEntry> entries = journal->load();
  {
    MutexLock lk(mu);
    journal_ = std::move(journal);
    journalPtr_.store(journal_.get());
  }
  size_t restoredCount = 0;
  uint64_t lastSeq = 0;
  for (journalEntry& e : entries) {
    const std::optional<finishedFile> finished = finishedBeforeStop(e);
    NewTaskArgs a;
    a.rec = e.rec;
    auto task = newDownloadTask(a, clock_);
    MessageSink sink = [](const std::string& line) { logMsg("[dl] " + line); };
    {
      MutexLock lk(mu);
      if (stopping_ || tasks.contains(task->ID())) continue;
      {
        MutexLock tl(task->mu);
        task->restoredLocked(e.paused, e.expired, std::move(e.meta));
        if (finished) {
          // Shown as it ended, so that its owner (a page, a ticket's completion notice) sees
          // the download done rather than lost.
          task->restoredFinishedLocked(finished->path, finished->size);
          lastSeq = journalLocked(*task);
        } else {
          noteJournaledLocked(*task, &e);  // on the disk as load() wrote it afresh
          if (!e.paused && !e.expired) task->admittedLocked(false, slots_.wouldWait());
        }
        task->attachNotifierLocked(notifier_);
      }
      notifier_->changed(task->ID());
      registered& r = tasks[task->ID()];
      r.task = task;
      r.seq = ++nextSeq_;
      r.sink = sink;
      order.emplace(r.seq, task);
      {
        MutexLock tl(task->mu);
        indexDestLocked(r, task->recordLocked().dest);
        restoredByRequest_[{task->recordLocked().origURL, task->recordLocked().reqDest}] =
            task->ID();
      }
      if (finished || e.expired) {
        noteMaybeEndedLocked(*task);
      } else {
        scheduleRunLocked(task, 1, sink);
        // A paused one waits off the queue until it is resumed, as a pause of a queued run does;
        // one that found a free slot gives it back itself once its run sees the pause.
        if (e.paused && !slots_.holds(task->ID())) slots_.park(task->ID());
      }
    }
    if (finished) {
      // The stop came between the rename and the removal of the state file.
      sysRemove(e.rec.dest + kStateSuffix);
      logMsg("[dl] 下载在上次退出前已完成: " + sysNativePath(finished->path));
    }
    ++restoredCount;
  }
  awaitJournal(lastSeq);
  if (restoredCount > 0) logMsg(strf("[dl] 已恢复 %zu 个未完成的下载任务", restoredCount));
  return restoredCount;
}

uint64_t DownloadManager::journalLocked(DownloadTask& task) {
  TaskJournal* j = journalPtr_.load();
  if (!j) return 0;
  if (task.keepsInJournalLocked()) {
    journalEntry e = entryOfLocked(task);
    task.setJournalSeqLocked(j->put(e));
    noteJournaledLocked(task, &e);
    return task.journalSeqLocked();
  }
  // A finished file's rename reaches the disk before the journal forgets the download: a power
  // cut in between would otherwise leave its bytes under the part file's name, with no task to
  // take them up. The flush that carries the removal flushes the folder first, so journalRunEnd
  // need not wait for it.
  task.setJournalSeqLocked(j->remove(
      task.ID(), task.finishedLocked() ? folderOf(task.recordLocked().dest) : std::string()));
  noteJournaledLocked(task, nullptr);
  return task.journalSeqLocked();
}

void DownloadManager::awaitJournal(uint64_t seq) {
  TaskJournal* j = journalPtr_.load();
  // A failure is logged by the journal; the change itself stands.
  if (j && seq > 0) (void)j->waitDurable(seq);
}

void DownloadManager::journalTask(DownloadTask& task) {
  uint64_t seq;
  {
    MutexLock tl(task.mu);
    seq = journalLocked(task);
  }
  awaitJournal(seq);
}

void DownloadManager::journalRunEnd(DownloadTask& task) {
  uint64_t seq;
  bool finished;
  {
    MutexLock tl(task.mu);
    finished = task.finishedLocked();
    seq = journalLocked(task);
  }
  // A finished one's removal needs no flush of its own: until a later flush takes it along
  // (with those of the others finished meanwhile), a stop finds the file where the record
  // says and shows the task done all the same.
  if (finished)
    crashPoint("removal-queued");
  else
    awaitJournal(seq);
}

void DownloadManager::awaitJournaled(DownloadTask& task) {
  uint64_t seq;
  {
    MutexLock tl(task.mu);
    seq = task.journalSeqLocked();
  }
  awaitJournal(seq);
}

uint64_t DownloadManager::queueFinalName(DownloadTask& task, uint64_t gen, const std::string& name,
                                         int64_t size) {
  MutexLock tl(task.mu);
  if (!task.currentRunLocked(gen)) return 0;
  // Already what the newest record stands for (a file that keeps the name and size it was
  // admitted with): that record is enough once it is on the disk.
  if (size > 0 && task.journaledFileIsLocked(name, size)) return task.journalSeqLocked();
  task.setFinalNameLocked(name, size);
  return journalLocked(task);
}

void DownloadManager::setJournalMeta(const std::string& id, nlohmann::json meta) {
  auto t = find(id);
  if (!t) return;
  uint64_t seq;
  {
    MutexLock tl(t->mu);
    t->setMetaLocked(std::move(meta));
    seq = journalLocked(*t);
  }
  awaitJournal(seq);
}

std::vector<std::pair<std::string, nlohmann::json>> DownloadManager::restoredMeta() {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  MutexLock lk(mu);
  for (const auto& [seq, task] : order) {
    MutexLock tl(task->mu);
    if (task->wasRestoredLocked() && task->metaLocked().is_object())
      out.emplace_back(task->ID(), task->metaLocked());
  }
  return out;
}

std::shared_ptr<DownloadTask> DownloadManager::restoredTaskFor(const std::string& link,
                                                               const std::string& reqDest) {
  MutexLock lk(mu);
  auto it = restoredByRequest_.find({link, reqDest});
  if (it == restoredByRequest_.end()) return nullptr;
  auto t = tasks.find(it->second);
  if (t == tasks.end()) {
    restoredByRequest_.erase(it);
    return nullptr;
  }
  MutexLock tl(t->second.task->mu);
  if (!t->second.task->keepsInJournalLocked()) return nullptr;  // ended: a new request is new
  return t->second.task;
}

}  // namespace tarnix
