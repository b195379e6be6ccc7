// Whole files as one value: read at once, and written through a temporary file and a rename,
// so that a reader never sees half of one. Each writer states how much of its file must be on
// the disk before the rename makes it visible (AtomicWrite): the rename alone orders nothing,
// so a file written without a flush may show up empty or short after a power cut. Errors name
// the file in the system's own form (sysNativePath).
// Thread-safe (no state of its own); two writers of one path must not use a fixed temporary
// name at once.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnix {

struct ReadOptions {
  size_t limit = std::numeric_limits<size_t>::max();  // more bytes fail with EFBIG
  bool followLinks = true;  // false: a link at the name fails the read (ELOOP)
};

// The whole file. Fails with the errno of the failing step (ENOENT when there is none).
[[nodiscard]] Result<std::string> readFile(const std::string& path, const ReadOptions& how);

// What reaches the disk before the rename.
enum class Durability {
  kNone,  // nothing: the page cache only (a crash may leave an empty or short file)
  kData,  // the data (fdatasync)
  kAll,   // the data and the file's attributes (fsync)
};

// The temporary file beside the target.
enum class TempFile {
  // "<path>.tmp", truncated when it exists; a link or a folder at that name fails the write.
  kTruncate,
  // "<path>.tmp", whatever is at that name removed first and the file created anew, exclusively.
  kFresh,
  // ".<name>.<process id>.<n>.tmp" in the target's folder, created exclusively: writers in
  // several processes never meet.
  kUnique,
};

struct AtomicWrite {
  Durability durability = Durability::kData;
  TempFile temp = TempFile::kFresh;
  int mode = 0644;  // of a new temporary file; the umask applies
  // A failed rename (a target another program holds open) writes the target in place instead,
  // which is no longer atomic; the rename's error is returned when that fails too.
  bool inPlaceIfRenameFails = false;
  // A crash point (util/crash_point.h) between the two halves of the data, for kill tests.
  const char* crashMidway = nullptr;
};

// Writes `data` as the whole file at `path` as `how` says. A temporary file that could not be
// written or renamed is removed.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view data,
                                     const AtomicWrite& how);

}  // namespace tarnix
