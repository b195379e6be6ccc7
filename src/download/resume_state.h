// Resume state beside a download and the choice of its destination name.
//
// A segmented download keeps "<dest>.tarnstate.json", a compact JSON record of its finished
// segments, tied to the file on the server by a task key (the link's decoded path and the size,
// never host or query, so a freshly signed link to the same object matches). A later run
// (after a relink, a restart, or a new request for the same file) continues from it.
//
// Thread-safety: the functions are independent of each other; callers serialise saves of one
// state file (the runner's state saver has a lock of its own). No function here holds a task
// lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/part_file.h"
#include "download/segment_queue.h"
#include "http/validator.h"
#include "util/result.h"

namespace tarnix {

class DownloadTask;

inline constexpr const char* kPartSuffix = ".part";
inline constexpr const char* kStateSuffix = ".tarnstate.json";
inline constexpr const char* kTempSuffix = ".tmp";  // of a state file being written

// The record of a state file.
struct tarnState {
  std::string Key;
  std::string Short;  // member left out when empty
  int64_t Seg = 0;
  int64_t Total = 0;
  int64_t NSegs = 0;
  std::vector<int> Done;  // ascending
  // Segments in progress: index -> bytes from the segment's start that are on the disk. Member
  // "partial" ([[index, bytes], ...]) after "done", left out when empty; readers that do not
  // know it ignore it.
  std::map<int, int64_t> Partial;
  // The version of the file the bytes belong to: members "etag" and "lastModified" after
  // "partial", each left out when empty (older readers ignore them).
  fileValidator Val;
};

// The file's text: compact JSON, members key, short (when not empty), seg, total, nsegs, done,
// partial, etag, lastModified (each when not empty); no newline at the end.
[[nodiscard]] std::string encodeState(const tarnState& st);
// The record of a state file's text; nullopt when it is not one.
[[nodiscard]] std::optional<tarnState> decodeState(const std::string& text);

// Where a download continues: its finished segments, and how far the others got.
struct ResumePoint {
  SegSet done;
  std::map<int, int64_t> partial;  // never a finished segment; 0 < bytes < its length
  fileValidator stored;            // the version the state was written for; may be empty
};

// The record of a state file's text; nullopt when it is not JSON, not an object, or a member
// has the wrong kind (a missing or null member reads as empty or zero). Indices of `done` that
// do not fit an int are dropped.
[[nodiscard]] std::optional<tarnState> decodeState(const std::string& text);

// 24 lower-case hex digits: the first 12 bytes of SHA-256 over "<decoded path>|<size>" (the
// whole link text when it does not parse).
[[nodiscard]] std::string taskKey(const std::string& link, int64_t size);

// The finished segments a state file offers for this download, or nullopt when it is missing,
// unreadable, not a state record, made for another segment size, size or count, or for another
// file (neither the key nor, case-insensitively, the non-empty short identifier match, and
// `force` is not set). Indices outside 0..nsegs-1 are dropped; an empty set still matches.
// The same acceptance, with the progress inside unfinished segments (entries outside the file's
// segments, of finished segments, or not less than their segment's length are dropped).
[[nodiscard]] std::optional<ResumePoint> loadResumePoint(const std::string& statePath,
                                                         const std::string& key,
                                                         const std::string& shortID,
                                                         int64_t segSize, int64_t size,
                                                         int64_t nsegs, bool force);
[[nodiscard]] std::optional<SegSet> loadState(const std::string& statePath, const std::string& key,
                                              const std::string& shortID, int64_t segSize,
                                              int64_t size, int64_t nsegs, bool force);

// Writes the state through "<statePath>.tmp" and a rename (directly when the rename fails).
// When `data` (the write target) is given its written bytes are first flushed to the disk
// (safePartFile::Durable), and nothing is saved when that fails: a state file must never list
// segments a crash could still lose.
// A failed save changes nothing the next save depends on (no temporary file is left behind);
// the next save tries again. The error says what failed, for the log.
Status saveState(const std::string& statePath, const tarnState& st, safePartFile* data);
Status saveState(const std::string& statePath, const std::string& key, const std::string& shortID,
                 int64_t segSize, int64_t size, int64_t nsegs, const SegSet& done,
                 safePartFile* data = nullptr);

// A request for `dest` continues an earlier download: its state file matches (without force)
// and its part file exists, or `dest` itself exists with exactly `size` bytes.
[[nodiscard]] bool isResumable(const std::string& dest, const std::string& link,
                               const std::string& shortID, int64_t size, int64_t segSize,
                               int64_t nsegs);

// `path` or `path`.part exists (any kind of entry).
[[nodiscard]] bool pathBusy(const std::string& path);

// `dest` when it is free or continues an earlier download, else the first free or resumable
// "stem (n).ext" for n = 1..9999 ("film (1).mkv", "archive.tar (1).gz"), else
// "stem (<unix seconds>).ext" unchecked. A name for which `taken` holds (another download
// already owns it) is never chosen.
[[nodiscard]] std::string uniqueDest(const std::string& dest, const std::string& link,
                                     const std::string& shortID, int64_t size, int64_t segSize,
                                     int64_t nsegs,
                                     const std::function<bool(const std::string&)>& taken = {});

// The file a segmented run writes into.
struct WriteTarget {
  std::unique_ptr<safePartFile> file;
  std::string path;                // dest.part, or dest itself when continued in place
  SegSet resumed;                  // finished segments taken over; empty when starting afresh
  std::map<int, int64_t> partial;  // bytes of unfinished segments taken over
  // Every segment is on record and the destination is the whole file already (a stop came
  // between the final rename and the state file's removal): nothing is written into it.
  bool finished = false;
  // The state on record was written for another version of the file than `val`: nothing of
  // it was kept.
  bool versionChanged = false;
  fileValidator stored;  // the version on record when it was kept (may be empty)
};

// Opens the write target of a segmented run: with a matching state file that records progress,
// the existing part file, else `dest` itself when it has exactly `size` bytes (read-only when
// every segment is on record); otherwise a fresh part file of `size` bytes and nothing resumed.
// A fresh part file gets its state file (nothing finished) first, so there is never a part
// file without one. `force` (after a relink) accepts a state file of another link. A state
// written for another version of the file than `val` (versionDiffers) is never resumed; a
// fresh state records `val`. A fresh part file is made through `ops`. Fails only when the
// part file cannot be created or sized.
[[nodiscard]] Result<WriteTarget> openWriteTarget(const std::string& dest, const std::string& link,
                                                  const std::string& shortID, int64_t segSize,
                                                  int64_t size, int64_t nsegs, bool force,
                                                  const fileValidator& val = {},
                                                  FileOps& ops = realFileOps());

// The lengths of the resumed segments, by index: what a run starts with on record
// (DownloadTask::beginRun).
[[nodiscard]] std::map<int, int64_t> resumedLengths(const std::vector<segment>& segs,
                                                    const SegSet& resumed);

}  // namespace tarnix
