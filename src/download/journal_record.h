// The records of the append-only task journal, one change per line:
//
//   <crc> <json>\n
//
// <crc> is the CRC-32C of the JSON text as 8 lower-case hex digits; <json> is one compact
// object (JSON escapes every control byte, so it never holds a newline) whose "op" says what
// changed:
//   {"op":"head","version":1}            first line of every file the journal writes whole
//   {"op":"put","id":...,<entry>}        the download as it stands now (journal_entry.h)
//   {"op":"del","id":"..."}              the download is no longer kept (done, cancelled, ...)
// A line whose check fails, that is not such an object, or that a kill cut short is skipped on
// its own; the lines after it still count. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "download/journal_entry.h"

namespace tarnix {

inline constexpr int kJournalVersion = 1;

struct journalRecord {
  enum class kind { head, put, del };
  kind op = kind::put;
  journalEntry entry;             // put: the whole entry; del: only its id
  int version = kJournalVersion;  // head
};

// CRC-32C (Castagnoli) of `data`.
[[nodiscard]] uint32_t crc32c(std::string_view data);

// One line, newline included.
[[nodiscard]] std::string encodeHeadRecord(int version = kJournalVersion);
[[nodiscard]] std::string encodePutRecord(const journalEntry& e);
[[nodiscard]] std::string encodeDelRecord(const std::string& id);
[[nodiscard]] std::string encodeRecord(const journalRecord& r);

struct decodedJournal {
  std::vector<journalRecord> records;  // in file order
  size_t skipped = 0;                  // lines that were not records (torn, damaged, unknown)
  bool tornTail = false;  // one of them is the last line, cut short (no newline after it)
};
// The records of a journal file's text.
[[nodiscard]] decodedJournal decodeRecords(std::string_view text);

}  // namespace tarnix
