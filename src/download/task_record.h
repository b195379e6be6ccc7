// taskRecord: what a download is made from, as admission decided it: its link, its destination,
// its sizing and the digest it must have. A task is created from one (NewTaskArgs) and the
// journal keeps one for each unfinished download (journalEntry, whose codec in journal_entry.cc
// is the record's only encoding), so a field that must survive a restart is added here and
// there. A plain value; copy freely.
#pragma once

#include <cstdint>
#include <string>

namespace tarnix {

inline constexpr const char* kModeDirect = "direct";
inline constexpr const char* kModeBoost = "boost";

struct taskRecord {
  std::string id;       // "<unix ms>_<n>"; empty in a new task's arguments: a new identifier
  std::string url;      // the link fetched (winner of the size probe)
  std::string origURL;  // the link as the caller gave it, trimmed
  std::string dest;     // destination path, already made unique
  std::string reqDest;  // the destination asked for (before a free name was chosen)
  std::string shortID;  // caller's short identifier of the shared file; may be empty
  std::string mode;     // kModeDirect or kModeBoost
  int conns = 1;
  int64_t total = 0;  // 0 or less when unknown
  bool supportsRange = false;
  int64_t segSize = 0;
  bool vip = false;
  std::string sha256;  // lower-case hex digest the finished file must have; empty: unchecked
};

}  // namespace tarnix
