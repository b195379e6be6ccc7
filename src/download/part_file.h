// The file a download is written into and the rename that gives it its final name.
//
// safePartFile lets many segment workers write at their own offsets at once (positioned
// writes, no shared file offset) while Close waits for writes in progress: WriteAt, Write and
// Sync take the shared side of `mu`, Close the exclusive side. Positioned writes go into the
// kernel one at a time: the worker that finds no write running writes its own block and then
// those queued meanwhile, while their workers sleep (the kernel lets one writer into a file at
// once, and many writers spin on it for nothing). A write that comes after Close
// fails with the cancellation error ("context canceled") and writes nothing.
// Thread-safe. A null wrapper pointer stands for "no wrapper" where the functions below accept
// one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/mutex.h"
#include "util/result.h"

namespace tarnix {

// Permission bits of every file a download creates (the umask still applies).
inline constexpr mode_t kFileMode = 0644;

class safePartFile {
 public:
  // Takes ownership of the open descriptor `fd` (-1: no file; every write then fails).
  explicit safePartFile(int fd);
  ~safePartFile();
  safePartFile(const safePartFile&) = delete;
  safePartFile& operator=(const safePartFile&) = delete;

  // Writes all of `data` at `offset`; the count written, or the cancellation error when closed.
  [[nodiscard]] Result<size_t> WriteAt(std::span<const char> data, int64_t offset)
      EXCLUDES(mu_, qmu_);
  // Appends at the file's own offset; for the single stream, which has one writer.
  [[nodiscard]] Result<size_t> Write(std::span<const char> data) EXCLUDES(mu_);
  // Flushes the written data to the disk (fdatasync). Returns at once when a flush that began
  // after the last write succeeded already; a file just opened may hold bytes of an earlier run
  // and counts as unflushed. Fails on a closed file.
  [[nodiscard]] Status Sync() EXCLUDES(mu_);
  // Marks the wrapper closed and closes the file; does nothing when already closed.
  Status Close() EXCLUDES(mu_);
  // Succeeds when every byte written so far is on the disk: syncs an open file; a closed one
  // qualifies only when a Sync succeeded after its last write (as finalizePart does).
  [[nodiscard]] Status Durable() EXCLUDES(mu_);

 private:
  // A positioned write waiting for the writer; lives on its worker's stack.
  struct queuedWrite {
    std::span<const char> data;
    int64_t offset = 0;
    Result<size_t> res{size_t{0}};
    bool done = false;
    bool lead = false;  // handed the writer's turn instead of being written
    CondVar cv;
  };

  // Writes everything at `offset`, or at the file's own offset when none.
  Result<size_t> writeAllLocked(std::span<const char> data, std::optional<int64_t> offset)
      REQUIRES_SHARED(mu_);
  // As the writer: writes `own`, then what queued meanwhile, up to a bounded turn.
  Result<size_t> writeAsLeaderLocked(std::span<const char> own, int64_t offset) REQUIRES_SHARED(mu_)
      EXCLUDES(qmu_);
  Status syncLocked() REQUIRES_SHARED(mu_);

  SharedMutex mu_;
  Mutex qmu_ ACQUIRED_AFTER(mu_);  // the writer's turn and its queue; inside mu_
  bool writing_ GUARDED_BY(qmu_) = false;
  std::vector<queuedWrite*> queue_ GUARDED_BY(qmu_);  // oldest first
  bool closed_ GUARDED_BY(mu_) = false;
  int fd_ GUARDED_BY(mu_) = -1;     // -1 once closed
  std::atomic<bool> dirty_{false};  // written since the last successful sync
  // Writes so far (the opening counts as one), and their count as it stood when the latest
  // successful sync began: every write up to that count is on the disk.
  std::atomic<uint64_t> writes_{1};
  std::atomic<uint64_t> synced_{0};
};

// The file-system calls of making and finishing a part file, so a test can watch them or
// inject failures. This base class makes the real calls (sysfile.h). Thread-safe: no state.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Renames `from` to `to` only when nothing exists at `to`; fails with EEXIST otherwise.
  virtual Status renameNoReplace(const std::string& from, const std::string& to);
  virtual void sleepFor(std::chrono::milliseconds d);
  // Makes the open file sparse (sysSetSparse); fails where the file system has no such files.
  virtual Status markSparse(int fd);
  // Writes the named alternate stream of `path` (sysWriteStream); fails with ENOTSUP where
  // files have no named streams.
  virtual Status writeStream(const std::string& path, const std::string& stream,
                             const std::string& bytes);
};
// The real file system; process-wide, never destroyed.
FileOps& realFileOps();

// Creates `path` afresh as a new file of its own: whatever entry is at the name (a link, a
// file someone else may hold) is removed first, never followed or truncated, and the file is
// created exclusively with kFileMode. When `size` is above 0 the file is made sparse first (so
// that NTFS writes no zeros in front of a segment far into it; ignored where the file system
// cannot), then the space is reserved on the disk as well as the length set, so a disk too
// small shows at once and later free-space checks count it; where the file system cannot
// reserve, only the length is set. A disk too small fails with ENOSPC (or EDQUOT) and leaves
// no file behind. Returns the open descriptor.
[[nodiscard]] Result<int> createPartFile(const std::string& path, int64_t size,
                                         FileOps& ops = realFileOps());
// Opens an existing file for reading and writing without truncating it, never through a link.
[[nodiscard]] Result<int> openForUpdate(const std::string& path);
// Opens an existing file for reading only (a finished file that must not change), never
// through a link.
[[nodiscard]] Result<int> openReadOnly(const std::string& path);
// Reserves the blocks of the first `size` bytes of an open file that are not yet on the disk;
// succeeds without doing anything where the file system cannot reserve.
[[nodiscard]] Status reserveSpace(int fd, int64_t size);
// The error means the disk (or the user's quota) is full.
[[nodiscard]] bool isNoSpace(const Error& e);

// Ends the writing of a download: syncs and closes `file` (when given), then, unless the
// download was continued in place (src == dst), gives `src` the name `dst`. A file that exists
// at `dst` is never replaced or removed: the download then takes the first free
// "stem (n).ext", skipping names with a part file beside them and names `taken` says another
// download owns. Other rename failures are tried three times, 200 ms apart, before failing with
// "重命名临时文件失败: " and the last error. `naming`, when given, is told each name before
// the first attempt to rename into it (after the flush). With `origin` (the link the file was
// downloaded from) the closed file is marked as from the internet before it gets its name
// (zoneIdentifierText as its Zone.Identifier stream, so the mark moves with the rename); a
// file system without streams keeps no mark and the download goes on. Returns the path the
// file now has.
// The name finalizePart would give a file for `dst` if it renamed it now.
[[nodiscard]] std::string likelyFinalName(const std::string& dst,
                                          const std::function<bool(const std::string&)>& taken);
[[nodiscard]] Result<std::string> finalizePart(
    safePartFile* file, const std::string& src, const std::string& dst,
    const std::function<bool(const std::string&)>& taken = {}, FileOps& ops = realFileOps(),
    const std::function<void(const std::string&)>& naming = {}, const std::string& origin = {});

}  // namespace tarnix
