// The task journal: the registered downloads that are not finished, kept on disk so that an
// engine that stopped for any reason (a crash, a power cut, a reboot) registers them again at
// its next start. What a download has already fetched is in its own part and state files; the
// journal only says which downloads there were and how they were set up.
//
// The file ("tasks.json" in the component data folder) is one JSON object, written whole
// through a temporary file, flushed, and renamed over the old one, owner-only. A file that
// cannot be read as a journal is set aside and never stops the engine from starting.
// Thread-safety: the functions are independent; TaskJournal serialises its own writes.
#pragma once

#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace tarnix {

// Most downloads the journal keeps; the newest are kept when there are more.
inline constexpr size_t kMaxJournalTasks = 20000;

// One unfinished download, as it was admitted (no probe is needed to take it up again).
struct journalEntry {
  std::string id;
  std::string url;      // the link fetched
  std::string origURL;  // the link as the caller gave it
  std::string dest;     // the destination chosen
  std::string reqDest;  // the destination asked for
  std::string shortID;
  std::string mode;
  int conns = 1;
  int64_t total = 0;
  bool supportsRange = false;
  int64_t segSize = 0;
  bool vip = false;
  bool paused = false;
  bool expired = false;  // waiting for a relink
  std::string sha256;    // the digest the finished file must have; empty: unchecked
  nlohmann::json meta;   // what the download's owner keeps with it (ticket data); or null
};

// The file's text.
[[nodiscard]] std::string encodeJournal(const std::vector<journalEntry>& entries);
// The entries of a journal's text; nullopt when it is not a journal. An entry that lacks what
// a download needs (a link, a destination, an id) is dropped alone.
[[nodiscard]] std::optional<std::vector<journalEntry>> decodeJournal(const std::string& text);

class TaskJournal {
 public:
  explicit TaskJournal(std::string path);
  TaskJournal(const TaskJournal&) = delete;
  TaskJournal& operator=(const TaskJournal&) = delete;

  // The entries on disk, oldest admission first; none when there is no file. A damaged file is
  // renamed to "<path>.bad-<unix seconds>" (with a log line) and gives none.
  [[nodiscard]] std::vector<journalEntry> load();
  // Replaces the file's content with `entries`, atomically.
  [[nodiscard]] Status write(const std::vector<journalEntry>& entries);
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  std::mutex mu_;  // one write at a time
};

}  // namespace tarnix
