#include "download/part_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "download/dest_name.h"
#include "download/zone_identifier.h"
#include "util/cancel.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

Error canceledError() { return Error{kCanceledText, ECANCELED}; }

bool entryExists(const std::string& path) {
  sysStatus st;
  return sysStat(path, &st, false);
}

}  // namespace

Status FileOps::renameNoReplace(const std::string& from, const std::string& to) {
  if (sysRenameNoReplace(from, to) == 0) return ok();
  return std::unexpected(
      Error::fromErrno("rename " + sysNativePath(from) + " " + sysNativePath(to), errno));
}

void FileOps::sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

Status FileOps::markSparse(int fd) {
  if (sysSetSparse(fd) == 0) return ok();
  return std::unexpected(Error::fromErrno("sparse", errno));
}

Status FileOps::writeStream(const std::string& path, const std::string& stream,
                            const std::string& bytes) {
  if (sysWriteStream(path, stream, bytes) == 0) return ok();
  return std::unexpected(Error::fromErrno("write " + sysNativePath(path) + ":" + stream, errno));
}

safePartFile::safePartFile(int fd) : fd_(fd) {}

safePartFile::~safePartFile() { (void)Close(); }

Result<size_t> safePartFile::WriteAt(std::span<const char> data, int64_t offset) {
  ReaderMutexLock lk(mu_);
  {
    MutexLock q(qmu_);
    if (writing_) {
      queuedWrite me;
      me.data = data;
      me.offset = offset;
      queue_.push_back(&me);
      me.cv.wait(q, [&] { return me.done || me.lead; });
      if (me.done) return std::move(me.res);
    }
    writing_ = true;
  }
  return writeAsLeaderLocked(data, offset);
}

Result<size_t> safePartFile::writeAsLeaderLocked(std::span<const char> own, int64_t offset) {
  // A turn ends after this many queued blocks, so that the writer's own connection, idle
  // meanwhile, is not held back for long; the oldest waiter takes over.
  constexpr size_t kTurn = 16;
  auto res = writeAllLocked(own, offset);
  size_t served = 0;
  std::vector<queuedWrite*> batch;
  MutexLock q(qmu_);
  while (!queue_.empty() && served < kTurn) {
    size_t k = std::min(queue_.size(), kTurn - served);
    batch.assign(queue_.begin(), queue_.begin() + static_cast<long>(k));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(k));
    q.unlock();
    for (auto* w : batch) w->res = writeAllLocked(w->data, w->offset);
    q.lock();
    for (auto* w : batch) {
      w->done = true;
      w->cv.notify_one();  // under qmu_: the waiter cannot leave (and free it) before we let go
    }
    served += k;
  }
  if (queue_.empty()) {
    writing_ = false;
  } else {
    queuedWrite* next = queue_.front();
    queue_.erase(queue_.begin());
    next->lead = true;
    next->cv.notify_one();
  }
  return res;
}

Result<size_t> safePartFile::Write(std::span<const char> data) {
  ReaderMutexLock lk(mu_);
  return writeAllLocked(data, std::nullopt);
}

Result<size_t> safePartFile::writeAllLocked(std::span<const char> data,
                                            std::optional<int64_t> offset) {
  if (closed_ || fd_ < 0) return std::unexpected(canceledError());
  size_t written = 0;
  while (written < data.size()) {
    const char* p = data.data() + written;
    size_t len = data.size() - written;
    long n = offset ? sysWriteAt(fd_, p, len, *offset + int64_t(written)) : sysWrite(fd_, p, len);
    if (n < 0) return std::unexpected(Error::fromErrno("write", errno));
    written += static_cast<size_t>(n);
    dirty_.store(true);
    writes_.fetch_add(1);
  }
  return written;
}

Status safePartFile::Sync() {
  ReaderMutexLock lk(mu_);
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
  if (sysSyncData(fd_) != 0) {
    dirty_.store(true);
    return std::unexpected(Error::fromErrno("sync", errno));
  }
  for (uint64_t was = synced_.load(); was < upTo && !synced_.compare_exchange_weak(was, upTo);) {
  }
  return ok();
}

Status safePartFile::Durable() {
  ReaderMutexLock lk(mu_);
  if (closed_ && !dirty_.load()) return ok();
  return syncLocked();
}

Status safePartFile::Close() {
  WriterMutexLock lk(mu_);
  if (closed_) return ok();
  closed_ = true;
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && sysClose(fd) != 0) return std::unexpected(Error::fromErrno("close", errno));
  return ok();
}

Result<int> createPartFile(const std::string& path, int64_t size, FileOps& ops) {
  if (sysRemove(path) != 0 && errno != ENOENT)
    return std::unexpected(Error::fromErrno("remove " + sysNativePath(path), errno));
  int fd = sysOpen(path, kOpenReadWrite | kOpenCreate | kOpenExclusive | kOpenNoFollow, kFileMode);
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + sysNativePath(path), errno));
  if (size > 0) {
    // Before the length: set on a file that is not sparse, NTFS fills the gap in front of the
    // first write far into it with zeros. FAT32 and exFAT have no sparse files; they are sized.
    (void)ops.markSparse(fd);
    Status st = reserveSpace(fd, size);
    if (st && sysSetLength(fd, size) != 0)
      st = std::unexpected(Error::fromErrno("truncate " + sysNativePath(path), errno));
    if (!st) {
      sysClose(fd);
      sysRemove(path);
      return std::unexpected(std::move(st).error());
    }
  }
  return fd;
}

Result<int> openForUpdate(const std::string& path) {
  int fd = sysOpen(path, kOpenReadWrite | kOpenNoFollow);
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + sysNativePath(path), errno));
  return fd;
}

Result<int> openReadOnly(const std::string& path) {
  int fd = sysOpen(path, kOpenRead | kOpenNoFollow);
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + sysNativePath(path), errno));
  return fd;
}

Status reserveSpace(int fd, int64_t size) {
  if (size <= 0) return ok();
  // Only a lack of space is an answer; anything else means this file cannot be reserved.
  if (sysReserve(fd, size) != 0) return std::unexpected(Error::fromErrno("reserve", errno));
  return ok();
}

bool isNoSpace(const Error& e) { return sysIsNoSpace(e.sys); }

FileOps& realFileOps() {
  static FileOps* ops = new FileOps();
  return *ops;
}

namespace {

constexpr long long kMaxNumber = 9999;

// The numbered name after number `*n` that finalizePart tries next for `dst`, skipping those
// with a part file beside them and those another download owns; `*n` becomes its number.
// Empty past kMaxNumber.
std::string nextNumberedName(const std::string& dst, long long* n,
                             const std::function<bool(const std::string&)>& taken) {
  while (++*n <= kMaxNumber) {
    std::string target = numberedName(dst, *n);
    if (!entryExists(target + ".part") && !(taken && taken(target))) return target;
  }
  return {};
}

}  // namespace

std::string likelyFinalName(const std::string& dst,
                            const std::function<bool(const std::string&)>& taken) {
  if (!entryExists(dst)) return dst;
  long long n = 0;
  for (std::string target; !(target = nextNumberedName(dst, &n, taken)).empty();)
    if (!entryExists(target)) return target;
  return dst;
}

Result<std::string> finalizePart(safePartFile* file, const std::string& src, const std::string& dst,
                                 const std::function<bool(const std::string&)>& taken, FileOps& ops,
                                 const std::function<void(const std::string&)>& naming,
                                 const std::string& origin) {
  using namespace std::chrono_literals;
  if (file) {
    if (auto s = file->Sync(); !s) {
      (void)file->Close();
      return std::unexpected(std::move(s).error());
    }
    if (auto c = file->Close(); !c) return std::unexpected(std::move(c).error());
  }
  if (std::string mark = zoneIdentifierText(origin); !mark.empty())
    (void)ops.writeStream(src, kZoneStream, mark);
  if (src == dst) return dst;
  constexpr int kAttempts = 3;
  std::string target = dst;
  long long n = 0;
  int failures = 0;
  std::string named;
  for (;;) {
    if (naming && target != named) {
      naming(target);
      named = target;
    }
    auto r = ops.renameNoReplace(src, target);
    if (r) return target;
    Error err = std::move(r).error();
    if (err.sys == EEXIST) {
      // Someone else's file has the name now: it stays, the download takes the next name.
      target = nextNumberedName(dst, &n, taken);
      if (target.empty()) return fail("重命名临时文件失败: " + err.msg, err.sys);
      continue;
    }
    if (++failures >= kAttempts) return fail("重命名临时文件失败: " + err.msg, err.sys);
    ops.sleepFor(200ms);
  }
}

}  // namespace tarnix
