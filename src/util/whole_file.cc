#include "util/whole_file.h"

#include <atomic>
#include <cerrno>

#include "util/crash_point.h"
#include "util/strings.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

// Writes all of `data`; the errno of a failed write, else 0.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    long n = sysWrite(fd, data.data(), data.size());
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Opens the temporary file for `path` as `temp` says; the descriptor, or -1 with errno set.
int openTemp(const std::string& path, TempFile temp, int mode, std::string* tmp) {
  constexpr unsigned kNew = kOpenWrite | kOpenCreate | kOpenNoFollow;
  switch (temp) {
    case TempFile::kTruncate:
      *tmp = path + ".tmp";
      return sysOpen(*tmp, kNew | kOpenTruncate, mode);
    case TempFile::kFresh:
      *tmp = path + ".tmp";
      // A temporary file left by someone else may carry wider permissions: it goes first.
      sysRemove(*tmp);
      return sysOpen(*tmp, kNew | kOpenExclusive, mode);
    case TempFile::kUnique:
      break;
  }
  static std::atomic<unsigned> seq{0};
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    *tmp = dir + strf(".%s.%lld.%u.tmp", name.c_str(), static_cast<long long>(sysProcessId()),
                      seq.fetch_add(1));
    fd = sysOpen(*tmp, kNew | kOpenExclusive, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

// The temporary file's content, flushed as `how` says; the failing step and its errno.
Status fillTemp(int fd, const std::string& tmp, std::string_view data, const AtomicWrite& how) {
  if (how.crashMidway) {
    const size_t half = data.size() / 2;
    if (int err = writeAll(fd, data.substr(0, half)))
      return std::unexpected(Error::fromErrno("write " + sysNativePath(tmp), err));
    crashPoint(how.crashMidway);
    data.remove_prefix(half);
  }
  if (int err = writeAll(fd, data))
    return std::unexpected(Error::fromErrno("write " + sysNativePath(tmp), err));
  int synced = 0;
  if (how.durability == Durability::kData) synced = sysSyncData(fd);
  if (how.durability == Durability::kAll) synced = sysSyncAll(fd);
  if (synced != 0) return std::unexpected(Error::fromErrno("sync " + sysNativePath(tmp), errno));
  return ok();
}

// Writes the target in place (after a failed rename).
Status writeInPlace(const std::string& path, std::string_view data, int mode) {
  int fd = sysOpen(path, kOpenWrite | kOpenCreate | kOpenTruncate | kOpenNoFollow, mode);
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + sysNativePath(path), errno));
  int err = writeAll(fd, data);
  if (sysClose(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(Error::fromErrno("write " + sysNativePath(path), err));
  return ok();
}

}  // namespace

Result<std::string> readFile(const std::string& path, const ReadOptions& how) {
  int fd = sysOpen(path, kOpenRead | (how.followLinks ? 0u : kOpenNoFollow));
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + sysNativePath(path), errno));
  std::string text;
  char buf[16384];
  for (;;) {
    long n = sysRead(fd, buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      sysClose(fd);
      return std::unexpected(Error::fromErrno("read " + sysNativePath(path), err));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > how.limit - text.size()) {
      sysClose(fd);
      return std::unexpected(Error::fromErrno("read " + sysNativePath(path), EFBIG));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  sysClose(fd);
  return text;
}

Status writeFileAtomic(const std::string& path, std::string_view data, const AtomicWrite& how) {
  std::string tmp;
  int fd = openTemp(path, how.temp, how.mode, &tmp);
  if (fd < 0) {
    Error err = Error::fromErrno("open " + sysNativePath(tmp), errno);
    // A link met at the temporary name does not stay.
    if (how.temp == TempFile::kTruncate) sysRemove(tmp);
    return std::unexpected(std::move(err));
  }
  Status st = fillTemp(fd, tmp, data, how);
  if (sysClose(fd) != 0 && st)
    st = std::unexpected(Error::fromErrno("close " + sysNativePath(tmp), errno));
  if (!st) {
    sysRemove(tmp);
    return st;
  }
  if (sysRename(tmp, path) == 0) return ok();
  Error renameErr = Error::fromErrno("rename " + sysNativePath(tmp), errno);
  sysRemove(tmp);
  if (how.inPlaceIfRenameFails && writeInPlace(path, data, how.mode)) return ok();
  return std::unexpected(std::move(renameErr));
}

}  // namespace tarnix
