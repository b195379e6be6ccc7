#include "download/task_journal.h"

#include <cerrno>

#include "download/dest_name.h"
#include "download/journal_record.h"
#include "engine/log.h"
#include "util/clock.h"
#include "util/crash_point.h"
#include "util/strings.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

// A journal larger than this is not one of ours.
constexpr size_t kMaxJournalBytes = 64u << 20;
constexpr size_t kGrowthFactor = 2;

}  // namespace

TaskJournal::TaskJournal(std::string path, std::string legacyPath, Options opts)
    : path_(std::move(path)),
      legacyPath_(std::move(legacyPath)),
      fs_(opts.fs ? *opts.fs : realJournalFS()),
      compactMinBytes_(opts.compactMinBytes) {}

TaskJournal::~TaskJournal() {
  if (fd_ >= 0) fs_.close(fd_);
}

void TaskJournal::setAside(const std::string& path, const std::string& why) {
  // Kept for a person to look at; the engine starts without it.
  std::string aside =
      strf("%s.bad-%lld", path.c_str(), static_cast<long long>(systemClock().unixMillis() / 1000));
  bool moved = static_cast<bool>(fs_.rename(path, aside));
  logMsg("[dl] 任务记录" + why + "，已另存为 " +
         (moved ? sysNativePath(aside) : std::string("(无法另存)")));
}

std::vector<journalEntry> TaskJournal::load() {
  // A compaction cut short leaves its temporary file; the journal beside it is whole.
  (void)fs_.remove(path_ + ".tmp");
  std::map<uint64_t, journalEntry> byOrder;
  std::unordered_map<std::string, uint64_t> orderOf;
  uint64_t next = 0;
  auto keep = [&](journalEntry e) {
    auto [it, fresh] = orderOf.try_emplace(e.rec.id, next);
    if (fresh) ++next;
    byOrder[it->second] = std::move(e);
  };

  auto text = fs_.readAll(path_, kMaxJournalBytes);
  if (text) {
    decodedJournal d = decodeRecords(*text);
    bool foreign = false;
    for (const journalRecord& r : d.records)
      foreign |= r.op == journalRecord::kind::head && r.version != kJournalVersion;
    if (foreign) {
      setAside(path_, "不是本版本的格式");
    } else {
      for (journalRecord& r : d.records) {
        if (r.op == journalRecord::kind::put) {
          keep(std::move(r.entry));
        } else if (r.op == journalRecord::kind::del) {
          if (auto it = orderOf.find(r.entry.rec.id); it != orderOf.end()) {
            byOrder.erase(it->second);
            orderOf.erase(it);
          }
        }
      }
      // A record that a kill cut short is expected; anything else is damage worth keeping.
      if (d.skipped > (d.tornTail ? 1u : 0u))
        setAside(path_, strf("中有 %zu 条记录已损坏并被跳过", d.skipped));
    }
  } else if (text.error().sys != ENOENT) {
    setAside(path_, "无法读取 (" + text.error().msg + ")，本次启动不恢复任务");
  } else if (!legacyPath_.empty()) {
    auto old = fs_.readAll(legacyPath_, kMaxJournalBytes);
    if (old) {
      if (auto entries = decodeJournal(*old)) {
        for (journalEntry& e : *entries) keep(std::move(e));
      } else {
        setAside(legacyPath_, "已损坏，本次启动不恢复任务");
      }
    } else if (old.error().sys != ENOENT) {
      setAside(legacyPath_, "无法读取，本次启动不恢复任务");
    }
  }
  while (byOrder.size() > kMaxJournalTasks) byOrder.erase(byOrder.begin());

  std::vector<journalEntry> out;
  out.reserve(byOrder.size());
  uint64_t seq;
  {
    MutexLock lk(mu_);
    for (auto& [order, e] : byOrder) {
      std::string line = encodePutRecord(e);
      liveBytes_ += line.size();
      orderOf_[e.rec.id] = nextOrder_;
      live_.emplace(nextOrder_++, liveRecord{e.rec.id, std::move(line)});
      out.push_back(std::move(e));
    }
    rewrite_ = true;
    seq = ++queued_;  // stands for the fresh file
  }
  if (auto w = waitDurable(seq); !w) return out;  // logged; the next flush tries again
  // The journal now holds what the old file held.
  if (!legacyPath_.empty()) (void)fs_.remove(legacyPath_);
  return out;
}

uint64_t TaskJournal::queueLocked(const std::string& id, std::string putLine, std::string line) {
  auto it = orderOf_.find(id);
  if (!putLine.empty()) {
    liveBytes_ += putLine.size();
    if (it == orderOf_.end()) {
      orderOf_.emplace(id, nextOrder_);
      live_.emplace(nextOrder_++, liveRecord{id, std::move(putLine)});
    } else {
      std::string& was = live_[it->second].line;
      liveBytes_ -= was.size();
      was = std::move(putLine);
    }
  } else if (it != orderOf_.end()) {
    auto l = live_.find(it->second);
    liveBytes_ -= l->second.line.size();
    live_.erase(l);
    orderOf_.erase(it);
  }
  pending_ += line;
  ++stats_.records;
  return ++queued_;
}

uint64_t TaskJournal::put(const journalEntry& e) {
  std::string line = encodePutRecord(e);
  MutexLock lk(mu_);
  return queueLocked(e.rec.id, line, line);
}

uint64_t TaskJournal::remove(const std::string& id, const std::string& syncFirst) {
  std::string line = encodeDelRecord(id);
  MutexLock lk(mu_);
  if (!syncFirst.empty()) syncFirst_.insert(syncFirst);
  return queueLocked(id, {}, std::move(line));
}

Status TaskJournal::waitDurable(uint64_t seq) {
  MutexLock lk(mu_);
  for (;;) {
    if (durable_ >= seq) return ok();
    if (failedUpTo_ >= seq) return std::unexpected(failure_);
    if (flushing_)
      cv_.wait(lk);
    else
      flushLocked();
  }
}

std::string TaskJournal::snapshotLocked() {
  // The oldest go when there are too many, as the whole-file journal kept the newest.
  while (live_.size() > kMaxJournalTasks) {
    auto oldest = live_.begin();
    liveBytes_ -= oldest->second.line.size();
    orderOf_.erase(oldest->second.id);
    live_.erase(oldest);
  }
  std::string out = encodeHeadRecord();
  out.reserve(out.size() + liveBytes_);
  for (const auto& [order, rec] : live_) out += rec.line;
  return out;
}

void TaskJournal::flushLocked() {
  flushing_ = true;
  const uint64_t upTo = queued_;
  const size_t grown = fileBytes_ + pending_.size();
  const bool afresh = rewrite_ || (grown > compactMinBytes_ && grown > kGrowthFactor * liveBytes_);
  // The live set already holds the effect of every queued record: written afresh, the file
  // needs none of their lines.
  std::string bytes = afresh ? snapshotLocked() : std::move(pending_);
  pending_.clear();
  std::set<std::string> folders = std::move(syncFirst_);
  syncFirst_.clear();
  mu_.unlock();
  // Names that must be on the disk before the records that rely on them. A folder that cannot
  // be flushed (removed meanwhile, a failing disk) does not hold the journal up.
  for (const std::string& f : folders) (void)fs_.syncDir(f);
  Status st = afresh ? writeAfresh(bytes) : appendFlushed(bytes);
  mu_.lock();
  flushing_ = false;
  if (st) {
    failing_ = false;
    durable_ = upTo;
    fileBytes_ = afresh ? bytes.size() : fileBytes_ + bytes.size();
    if (afresh) {
      rewrite_ = false;
      ++stats_.rewrites;
    } else {
      ++stats_.flushes;
    }
  } else {
    // A write that failed half way may have left a torn line: the next flush starts afresh.
    const bool first = !failing_;
    failing_ = true;
    failedUpTo_ = upTo;
    failure_ = st.error();
    rewrite_ = true;
    if (first) {
      // Once per spell of failures, and not under mu_.
      mu_.unlock();
      logMsg("[dl] 写入任务记录失败: " + st.error().msg);
      mu_.lock();
    }
  }
  cv_.notify_all();
}

Status TaskJournal::appendFlushed(const std::string& bytes) {
  if (auto a = fs_.append(fd_, bytes); !a) return a;
  crashPoint("journal-append");
  return fs_.sync(fd_);
}

Status TaskJournal::writeAfresh(const std::string& bytes) {
  const std::string tmp = path_ + ".tmp";
  (void)fs_.remove(tmp);
  if (auto w = fs_.createFlushed(tmp, bytes); !w) {
    (void)fs_.remove(tmp);
    return w;
  }
  crashPoint("journal-compact");
  if (auto r = fs_.rename(tmp, path_); !r) {
    (void)fs_.remove(tmp);
    return r;
  }
  crashPoint("journal-renamed");
  if (fd_ >= 0) {
    fs_.close(fd_);
    fd_ = -1;
  }
  if (auto d = fs_.syncDir(folderOf(path_)); !d) return d;
  auto fd = fs_.openAppend(path_);
  if (!fd) return std::unexpected(std::move(fd).error());
  fd_ = *fd;
  return ok();
}

uint64_t TaskJournal::queuedSeq() {
  MutexLock lk(mu_);
  return queued_;
}

TaskJournal::Stats TaskJournal::stats() {
  MutexLock lk(mu_);
  Stats s = stats_;
  s.fileBytes = fileBytes_;
  s.liveBytes = liveBytes_;
  return s;
}

}  // namespace tarnix
