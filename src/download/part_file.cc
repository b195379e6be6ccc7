#include "download/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "download/dest_name.h"
#include "util/cancel.h"

namespace tarnix {
namespace {

Error canceledError() { return Error{kCanceledText, ECANCELED}; }

class RealFileOps final : public FileOps {
 public:
  Status renameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return ok();
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return renameFailure(from, to, err);
    // No atomic no-replace rename on this file system: a hard link refuses an existing name
    // just as atomically.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return ok();
    }
    err = errno;
    if (err == EEXIST) return renameFailure(from, to, err);
    // Neither (a file system without hard links): look first, the best that is left.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return renameFailure(from, to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return renameFailure(from, to, errno);
    return ok();
  }
  void sleepFor(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

 private:
  static Status renameFailure(const std::string& from, const std::string& to, int err) {
    return std::unexpected(Error::fromErrno("rename " + from + " " + to, err));
  }
};

bool entryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

safePartFile::safePartFile(int fd) : fd_(fd) {}

safePartFile::~safePartFile() { (void)Close(); }

Result<size_t> safePartFile::WriteAt(std::span<const char> data, int64_t offset) {
  std::shared_lock lk(mu_);
  return writeAllLocked(data, offset);
}

Result<size_t> safePartFile::Write(std::span<const char> data) {
  std::shared_lock lk(mu_);
  return writeAllLocked(data, std::nullopt);
}

Result<size_t> safePartFile::writeAllLocked(std::span<const char> data,
                                            std::optional<int64_t> offset) {
  if (closed_ || fd_ < 0) return std::unexpected(canceledError());
  size_t written = 0;
  while (written < data.size()) {
    const char* p = data.data() + written;
    size_t len = data.size() - written;
    ssize_t n = offset ? ::pwrite(fd_, p, len, static_cast<off_t>(*offset + int64_t(written)))
                       : ::write(fd_, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::fromErrno("write", errno));
    }
    written += static_cast<size_t>(n);
    dirty_.store(true);
    writes_.fetch_add(1);
  }
  return written;
}

Status safePartFile::Sync() {
  std::shared_lock lk(mu_);
  return syncLocked();
}

Status safePartFile::syncLocked() {
  if (closed_ || fd_ < 0) return std::unexpected(canceledError());
  // Every write is on the disk already (the last save of a download's state usually flushed
  // it just before the final sync): a flush would only cost the disk a barrier.
  if (synced_.load() >= writes_.load()) return ok();
  // Read before the flush: a write that lands meanwhile counts as not yet on the disk.
  dirty_.store(false);
  uint64_t upTo = writes_.load();
  if (::fdatasync(fd_) != 0) {
    dirty_.store(true);
    return std::unexpected(Error::fromErrno("sync", errno));
  }
  for (uint64_t was = synced_.load(); was < upTo && !synced_.compare_exchange_weak(was, upTo);) {
  }
  return ok();
}

Status safePartFile::Durable() {
  std::shared_lock lk(mu_);
  if (closed_ && !dirty_.load()) return ok();
  return syncLocked();
}

Status safePartFile::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return ok();
  closed_ = true;
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(Error::fromErrno("close", errno));
  return ok();
}

Result<int> createPartFile(const std::string& path, int64_t size) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(Error::fromErrno("remove " + path, errno));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + path, errno));
  if (size > 0) {
    Status st = reserveSpace(fd, size);
    if (st && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
      st = std::unexpected(Error::fromErrno("truncate " + path, errno));
    if (!st) {
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(std::move(st).error());
    }
  }
  return fd;
}

Result<int> openForUpdate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + path, errno));
  return fd;
}

Result<int> openReadOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + path, errno));
  return fd;
}

Status reserveSpace(int fd, int64_t size) {
  if (size <= 0) return ok();
  int r;
  do {
    r = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return ok();
  // Only a lack of space is an answer; anything else means this file cannot be reserved.
  if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
    return std::unexpected(Error::fromErrno("reserve", errno));
  return ok();
}

bool isNoSpace(const Error& e) { return e.sys == ENOSPC || e.sys == EDQUOT; }

FileOps& realFileOps() {
  static RealFileOps* ops = new RealFileOps();
  return *ops;
}

Result<std::string> finalizePart(safePartFile* file, const std::string& src, const std::string& dst,
                                 const std::function<bool(const std::string&)>& taken,
                                 FileOps& ops) {
  using namespace std::chrono_literals;
  if (file) {
    if (auto s = file->Sync(); !s) {
      (void)file->Close();
      return std::unexpected(std::move(s).error());
    }
    if (auto c = file->Close(); !c) return std::unexpected(std::move(c).error());
  }
  if (src == dst) return dst;
  constexpr int kAttempts = 3;
  constexpr long long kMaxNumber = 9999;
  std::string target = dst;
  long long n = 0;
  int failures = 0;
  for (;;) {
    auto r = ops.renameNoReplace(src, target);
    if (r) return target;
    Error err = std::move(r).error();
    if (err.sys == EEXIST) {
      // Someone else's file has the name now: it stays, the download takes the next name.
      do {
        if (++n > kMaxNumber) return fail("重命名临时文件失败: " + err.msg, err.sys);
        target = numberedName(dst, n);
      } while (entryExists(target + ".part") || (taken && taken(target)));
      continue;
    }
    if (++failures >= kAttempts) return fail("重命名临时文件失败: " + err.msg, err.sys);
    ops.sleepFor(200ms);
  }
}

}  // namespace tarnix
