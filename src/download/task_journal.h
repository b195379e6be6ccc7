// The task journal: the registered downloads that are not finished, kept on disk so that an
// engine that stopped for any reason (a crash, a kill, a power cut) registers them again at
// its next start. What a download has already fetched is in its own part and state files; the
// journal only says which downloads there were and how they were set up.
//
// The file ("tasks.journal" in the component data folder, owner-only) is append-only: one
// record per change (journal_record.h). A change is answered only once its record is on the
// disk: put/remove queue a record without touching the disk, waitDurable flushes. The first
// caller to wait writes every queued record and flushes them with one fdatasync while later
// callers queue theirs; when it is done, one of those flushes all of theirs together (group
// commit). When the file has grown to more than twice what the live records need (and past a
// minimum), a flush writes the live records afresh instead: a temporary file, flushed, renamed
// over the journal, and the folder flushed. load() does the same once at start, which drops a
// record that a kill cut short and carries over the whole-file journal of earlier versions.
// A removal may name a folder whose entries must reach the disk before it does (a finished
// file's rename): the flush that carries it, or a fresh file without the download, flushes that
// folder first, once for all the removals that name it.
//
// Thread-safety: every method may be called from any thread; put and remove never block on the
// disk, so callers may hold their own locks (not while waiting). mu_ guards the members marked
// so; fd_ is used only by the one caller that holds the flushing turn (flushing_), and by load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "download/journal_entry.h"
#include "download/journal_fs.h"
#include "util/mutex.h"
#include "util/result.h"

namespace tarnix {

class TaskJournal {
 public:
  struct Options {
    JournalFS* fs = nullptr;  // null: the real file system
    // The file is written afresh once it holds more than twice the live records and more
    // than this many bytes.
    size_t compactMinBytes = 64 << 10;
  };
  struct Stats {
    uint64_t flushes = 0;   // appends flushed with one fdatasync each
    uint64_t rewrites = 0;  // files written afresh (compactions, the one at load)
    uint64_t records = 0;   // records queued
    size_t fileBytes = 0;   // the journal's size on disk
    size_t liveBytes = 0;   // what its live records need
  };

  // `path` is the journal; `legacyPath` (may be empty) the whole-file journal of earlier
  // versions, read when `path` does not exist and removed once the journal holds its tasks.
  TaskJournal(std::string path, std::string legacyPath, Options opts);
  explicit TaskJournal(std::string path, std::string legacyPath = {})
      : TaskJournal(std::move(path), std::move(legacyPath), Options{}) {}
  ~TaskJournal();
  TaskJournal(const TaskJournal&) = delete;
  TaskJournal& operator=(const TaskJournal&) = delete;

  // The downloads on disk, oldest admission first (none when there is no file), after which the
  // journal is written afresh. Call once, before the first record. A file that cannot be read
  // (or a whole-file journal that does not decode) is renamed to "<path>.bad-<unix seconds>"
  // with a log line and gives none; records that fail their check are dropped alone, and a
  // file holding such damage (more than a torn last record) is kept aside the same way.
  [[nodiscard]] std::vector<journalEntry> load();

  // Queues the download as it stands now / its removal. Returns the record's number.
  uint64_t put(const journalEntry& e) EXCLUDES(mu_);
  // `syncFirst`, when not empty, is flushed (fsync of the folder) before the removal reaches
  // the disk, by whichever flush carries it or writes the file afresh without the download.
  uint64_t remove(const std::string& id, const std::string& syncFirst = {}) EXCLUDES(mu_);
  // Returns once records up to `seq` are on the disk, flushing them unless another caller is
  // already doing so. Fails when the flush that covered `seq` failed (the next one writes the
  // file afresh).
  [[nodiscard]] Status waitDurable(uint64_t seq) EXCLUDES(mu_);
  // The number of the newest record queued.
  [[nodiscard]] uint64_t queuedSeq() EXCLUDES(mu_);

  [[nodiscard]] Stats stats() EXCLUDES(mu_);
  const std::string& path() const { return path_; }

 private:
  // Adds a record's effect to the live set and queues its line. mu_ held.
  uint64_t queueLocked(const std::string& id, std::string putLine, std::string line) REQUIRES(mu_);
  // Takes the flushing turn: writes what is queued (or the live set afresh) and flushes it,
  // letting go of mu_ meanwhile. Returns with mu_ held again.
  void flushLocked() REQUIRES(mu_);
  // The file's content when written afresh. mu_ held.
  std::string snapshotLocked() REQUIRES(mu_);
  // Writes `bytes` as the whole journal: temporary file, flush, rename, folder flush; then
  // reopens it for appending. Flushing turn held, mu_ not.
  Status writeAfresh(const std::string& bytes);
  Status appendFlushed(const std::string& bytes);
  void setAside(const std::string& path, const std::string& why);

  const std::string path_;
  const std::string legacyPath_;
  JournalFS& fs_;
  const size_t compactMinBytes_;

  Mutex mu_;
  CondVar cv_;  // bound to mu_: a flush ended
  struct liveRecord {
    std::string id;
    std::string line;  // its put record
  };
  // The live records by admission order, and the order of each download's.
  std::map<uint64_t, liveRecord> live_ GUARDED_BY(mu_);
  std::unordered_map<std::string, uint64_t> orderOf_ GUARDED_BY(mu_);
  uint64_t nextOrder_ GUARDED_BY(mu_) = 0;
  size_t liveBytes_ GUARDED_BY(mu_) = 0;
  // folders the next flush flushes before it writes
  std::set<std::string> syncFirst_ GUARDED_BY(mu_);
  std::string pending_ GUARDED_BY(mu_);      // lines queued since the last flush took its share
  uint64_t queued_ GUARDED_BY(mu_) = 0;      // number of the newest record
  uint64_t durable_ GUARDED_BY(mu_) = 0;     // records up to this one are on the disk
  uint64_t failedUpTo_ GUARDED_BY(mu_) = 0;  // the newest record of a failed flush
  Error failure_ GUARDED_BY(mu_);            // why it failed
  bool flushing_ GUARDED_BY(mu_) = false;    // a caller holds the flushing turn
  bool failing_ GUARDED_BY(mu_) = false;     // the last flush failed (logged once)
  bool rewrite_ GUARDED_BY(mu_) = true;      // the next flush writes the file afresh
  size_t fileBytes_ GUARDED_BY(mu_) = 0;
  Stats stats_ GUARDED_BY(mu_);
  int fd_ = -1;  // the journal open for appending; see the header comment
};

}  // namespace tarnix
