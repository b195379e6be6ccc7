// DownloadManager's journal: the unfinished downloads written to disk shortly after every
// change (admission, pause, resume, cancel, relink, the end of a run) by one writer thread, and
// registered again at the next start.

#include <algorithm>

#include "download/download_manager.h"
#include "engine/log.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

// Changes that come together are written together.
constexpr auto kJournalDelay = 100ms;
// The pause after a write is this many times the write's own duration, up to the maximum.
constexpr int kJournalShare = 10;
constexpr auto kJournalMaxDelay = 2000ms;

// Unfinished: it may still become "done" without the user adding it again.
bool keepsInJournalLocked(const DownloadTask& t) {
  if (t.canceled) return false;
  if (t.state == taskState::kDone) return false;
  if (t.state == taskState::kError) return t.expired;
  return true;
}

}  // namespace

size_t DownloadManager::useJournal(std::unique_ptr<TaskJournal> journal) {
  std::vector<journalEntry> entries = journal->load();
  {
    std::lock_guard lk(mu);
    journal_ = std::move(journal);
  }
  size_t restoredCount = 0;
  for (journalEntry& e : entries) {
    NewTaskArgs a;
    a.id = e.id;
    a.url = e.url;
    a.origURL = e.origURL;
    a.dest = e.dest;
    a.reqDest = e.reqDest;
    a.shortID = e.shortID;
    a.conns = e.conns;
    a.mode = e.mode;
    a.total = e.total;
    a.supportsRange = e.supportsRange;
    a.segSize = e.segSize;
    a.vip = e.vip;
    a.sha256 = e.sha256;
    auto task = newDownloadTask(a, clock_);
    MessageSink sink = [](const std::string& line) { logMsg("[dl] " + line); };
    {
      std::lock_guard lk(mu);
      if (stopping_ || tasks.contains(task->ID())) continue;
      {
        std::lock_guard tl(task->mu);
        task->restoredLocked(e.paused, e.expired, std::move(e.meta));
        if (!e.paused && !e.expired)
          task->admittedLocked(
              false, static_cast<int64_t>(activeIDs.size()) >= maxActive || !queue_.empty());
        task->notifier = notifier_;
      }
      notifier_->changed(task->ID());
      registered& r = tasks[task->ID()];
      r.task = task;
      r.seq = ++nextSeq_;
      r.sink = sink;
      order.emplace(r.seq, task);
      indexDestLocked(r, task->dest);
      restoredByRequest_[{task->origURL, task->reqDest}] = task->ID();
      if (e.expired) {
        noteMaybeEndedLocked(*task);
      } else {
        scheduleRunLocked(task, 1, sink);
        // A paused one waits off the queue until it is resumed, as a pause of a queued run does.
        if (auto w = waiting_.find(task->ID());
            e.paused && w != waiting_.end() && w->second->queued) {
          queue_.erase(w->second->pos);
          w->second->queued = false;
        }
      }
    }
    ++restoredCount;
  }
  if (restoredCount > 0) logMsg(strf("[dl] 已恢复 %zu 个未完成的下载任务", restoredCount));
  journalThread_ = std::jthread([this](std::stop_token st) { journalLoop(st); });
  journalChanged();
  return restoredCount;
}

void DownloadManager::setJournalMeta(const std::string& id, nlohmann::json meta) {
  auto t = find(id);
  if (!t) return;
  {
    std::lock_guard tl(t->mu);
    t->meta = std::move(meta);
  }
  journalChanged();
}

std::vector<std::pair<std::string, nlohmann::json>> DownloadManager::restoredMeta() {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  std::lock_guard lk(mu);
  for (const auto& [seq, task] : order) {
    std::lock_guard tl(task->mu);
    if (task->restored && task->meta.is_object()) out.emplace_back(task->id, task->meta);
  }
  return out;
}

std::shared_ptr<DownloadTask> DownloadManager::restoredTaskFor(const std::string& link,
                                                               const std::string& reqDest) {
  std::lock_guard lk(mu);
  auto it = restoredByRequest_.find({link, reqDest});
  if (it == restoredByRequest_.end()) return nullptr;
  auto t = tasks.find(it->second);
  if (t == tasks.end()) {
    restoredByRequest_.erase(it);
    return nullptr;
  }
  std::lock_guard tl(t->second.task->mu);
  if (!keepsInJournalLocked(*t->second.task)) return nullptr;  // ended: a new request is new
  return t->second.task;
}

void DownloadManager::removeStateWhenJournaled(const std::shared_ptr<DownloadTask>& task,
                                               uint64_t gen, std::string statePath) {
  bool journaled;
  {
    std::lock_guard lk(mu);
    journaled = journal_ != nullptr && !stopping_;
  }
  if (!journaled) {
    task->removeFiles(gen, {statePath});
    return;
  }
  {
    std::lock_guard lk(journalMu_);
    afterJournal_.push_back(pendingRemoval{task, gen, std::move(statePath)});
  }
  journalChanged();
}

void DownloadManager::journalChanged() {
  {
    std::lock_guard lk(journalMu_);
    journalDue_ = true;
  }
  journalCv_.notify_all();
}

void DownloadManager::journalLoop(std::stop_token stop) {
  auto pause = kJournalDelay;
  for (;;) {
    {
      std::unique_lock lk(journalMu_);
      if (!journalCv_.wait(lk, stop, [&] { return journalDue_; })) return;
      // Let changes that come together be written together.
      journalCv_.wait_for(lk, stop, pause, [] { return false; });
      if (stop.stop_requested()) return;
      journalDue_ = false;
    }
    auto began = std::chrono::steady_clock::now();
    writeJournal();
    // A long journal (a folder of ten thousand files) is rewritten whole: the writes keep to
    // a small share of the time, so they neither crowd out the downloads' own flushes nor
    // the admissions.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    pause = std::clamp(took * kJournalShare, kJournalDelay, kJournalMaxDelay);
  }
}

void DownloadManager::writeJournal() {
  // Taken before the entries: each of these tasks had ended before, so the journal written
  // below no longer lists it.
  std::vector<pendingRemoval> removals;
  {
    std::lock_guard lk(journalMu_);
    removals.swap(afterJournal_);
  }
  // Only the list is taken under mu; each task is read under its own lock afterwards, so an
  // admission never waits for ten thousand entries to be copied. A task that changes after it
  // was read asks for the next write itself.
  std::vector<std::shared_ptr<DownloadTask>> listed;
  {
    std::lock_guard lk(mu);
    listed.reserve(order.size());
    for (const auto& [seq, task] : order) listed.push_back(task);
  }
  std::vector<journalEntry> entries = journalEntriesOf(listed);
  if (auto w = journal_->write(entries); !w) {
    logMsg("[dl] 写入任务记录失败: " + w.error().msg);
    std::lock_guard lk(journalMu_);
    afterJournal_.insert(afterJournal_.begin(), removals.begin(), removals.end());
    return;
  }
  for (const auto& r : removals) r.task->removeFiles(r.gen, {r.path});
}

std::vector<journalEntry> DownloadManager::journalEntriesOf(
    const std::vector<std::shared_ptr<DownloadTask>>& listed) {
  std::vector<journalEntry> out;
  out.reserve(listed.size());
  for (const auto& task : listed) {
    const DownloadTask& t = *task;
    std::lock_guard tl(task->mu);
    if (!keepsInJournalLocked(t)) continue;
    journalEntry e;
    e.id = t.id;
    e.url = t.url;
    e.origURL = t.origURL;
    e.dest = t.dest;
    e.reqDest = t.reqDest;
    e.shortID = t.shortID;
    e.mode = t.mode;
    e.conns = t.conns;
    e.total = t.total;
    e.supportsRange = t.supportsRange;
    e.segSize = t.segSize;
    e.vip = t.vip;
    e.paused = t.paused;
    e.expired = t.state == taskState::kError && t.expired;
    e.sha256 = t.expectSha256;
    e.meta = t.meta;
    out.push_back(std::move(e));
  }
  return out;
}

void DownloadManager::closeJournal() {
  if (journalThread_.joinable()) {
    journalThread_.request_stop();
    journalThread_.join();
  }
  {
    std::lock_guard lk(mu);
    if (!journal_ || stopping_) return;
  }
  writeJournal();
}

}  // namespace tarnix
