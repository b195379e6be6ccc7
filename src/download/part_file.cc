#include "download/part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "util/cancel.h"

namespace tarnix {
namespace {

Error canceledError() { return Error{kCanceledText, ECANCELED}; }

class RealFileOps final : public FileOps {
 public:
  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return std::unexpected(Error::fromErrno("rename " + from + " " + to, errno));
    return ok();
  }
  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0)
      return std::unexpected(Error::fromErrno("remove " + path, errno));
    return ok();
  }
  void sleepFor(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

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
  }
  return written;
}

Status safePartFile::Sync() {
  std::shared_lock lk(mu_);
  return syncLocked();
}

Status safePartFile::syncLocked() {
  if (closed_ || fd_ < 0) return std::unexpected(canceledError());
  // Cleared before the flush: a write that lands meanwhile sets it again.
  dirty_.store(false);
  if (::fdatasync(fd_) != 0) {
    dirty_.store(true);
    return std::unexpected(Error::fromErrno("sync", errno));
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
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + path, errno));
  if (size > 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(Error::fromErrno("truncate " + path, err));
  }
  return fd;
}

Result<int> openForUpdate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + path, errno));
  return fd;
}

FileOps& realFileOps() {
  static RealFileOps* ops = new RealFileOps();
  return *ops;
}

Status finalizePart(safePartFile* file, const std::string& src, const std::string& dst,
                    FileOps& ops) {
  using namespace std::chrono_literals;
  if (file) {
    if (auto s = file->Sync(); !s) {
      (void)file->Close();
      return s;
    }
    if (auto c = file->Close(); !c) return c;
  }
  if (src == dst) return ok();
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = ops.rename(src, dst);
    if (r) return ok();
    last = std::move(r).error();
    ops.sleepFor(200ms);
  }
  // A destination that stays locked (another program holds it) is removed for a last try.
  (void)ops.remove(dst);
  if (ops.rename(src, dst)) return ok();
  return fail("重命名临时文件失败: " + last.msg, last.sys);
}

}  // namespace tarnix
