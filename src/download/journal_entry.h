// One unfinished download as the task journal keeps it, and its JSON form. The same members
// make a record of the append-only journal (journal_record.h) and an element of the whole-file
// journal "tasks.json" of earlier versions, which is still read once to carry it over.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "download/task_record.h"

namespace tarnix {

// Most downloads the journal keeps; the newest are kept when there are more.
inline constexpr size_t kMaxJournalTasks = 20000;

// One unfinished download, as it was admitted (no probe is needed to take it up again).
struct journalEntry {
  taskRecord rec;
  bool paused = false;
  bool expired = false;  // waiting for a relink
  nlohmann::json meta;   // what the download's owner keeps with it (ticket data); or null
  // Set once every byte is on the disk, before the file is renamed: the name it is given and
  // its size. A start that finds this file (and no part file) knows the download finished.
  std::string finalDest;
  int64_t finalSize = 0;
};

// Appends the entry's members ("id":...,"url":..., no braces), compact, byte for byte as the
// JSON library would dump them; optional members only when set.
void appendEntryMembers(std::string& out, const journalEntry& e);
// The entry of a JSON object; nullopt when it lacks what a download needs (a link, an
// absolute destination, an id, a segment size for a known size). Numbers out of range read as
// 0, the connection count is kept within 1..1024, an empty origURL or reqDest takes url or dest.
[[nodiscard]] std::optional<journalEntry> decodeEntry(const nlohmann::json& obj);

// The whole-file journal's text: {"version":1,"tasks":[...]}, the newest kMaxJournalTasks.
[[nodiscard]] std::string encodeJournal(const std::vector<journalEntry>& entries);
// The entries of a whole-file journal's text; nullopt when it is not one. An entry that lacks
// what a download needs is dropped alone.
[[nodiscard]] std::optional<std::vector<journalEntry>> decodeJournal(const std::string& text);

}  // namespace tarnix
