// The file calls of the task journal, behind a small interface: a kill cannot show a flush
// that was left out (the page cache survives it), so tests wrap these calls to count flushes,
// to hold one, or to keep the bytes a power cut would leave. The default implementation is
// the real file system. Thread-safe (no state of its own).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnix {

class JournalFS {
 public:
  virtual ~JournalFS() = default;

  // The whole file; fails with errno ENOENT when it does not exist, EFBIG past `limit` bytes.
  virtual Result<std::string> readAll(const std::string& path, size_t limit);
  // An existing file opened for appending, never through a link.
  virtual Result<int> openAppend(const std::string& path);
  // Writes all of `bytes` at the end of the file.
  virtual Status append(int fd, std::string_view bytes);
  // The file's data on the disk (fdatasync).
  virtual Status sync(int fd);
  virtual void close(int fd);
  // A new owner-only file holding `bytes`, flushed by sync() and closed. Fails when the name
  // exists.
  virtual Status createFlushed(const std::string& path, std::string_view bytes);
  // Replaces `to`.
  virtual Status rename(const std::string& from, const std::string& to);
  // The folder's names on the disk.
  virtual Status syncDir(const std::string& dir);
  // Succeeds when the name is gone, also when it never existed.
  virtual Status remove(const std::string& path);
};

// The real file system; process-wide, never destroyed.
JournalFS& realJournalFS();

}  // namespace tarnix
