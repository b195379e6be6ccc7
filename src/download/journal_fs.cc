#include "download/journal_fs.h"

#include <cerrno>

#include "util/sysfile.h"
#include "util/whole_file.h"

namespace tarnix {

Result<std::string> JournalFS::readAll(const std::string& path, size_t limit) {
  return readFile(path, {.limit = limit, .followLinks = false});
}

Result<int> JournalFS::openAppend(const std::string& path) {
  int fd = sysOpen(path, kOpenWrite | kOpenAppend | kOpenNoFollow);
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + sysNativePath(path), errno));
  return fd;
}

Status JournalFS::append(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    long n = sysWrite(fd, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(Error::fromErrno("write", errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Status JournalFS::sync(int fd) {
  if (sysSyncData(fd) != 0) return std::unexpected(Error::fromErrno("sync", errno));
  return ok();
}

void JournalFS::close(int fd) { sysClose(fd); }

Status JournalFS::createFlushed(const std::string& path, std::string_view bytes) {
  int fd = sysOpen(path, kOpenWrite | kOpenCreate | kOpenExclusive | kOpenNoFollow, 0600);
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + sysNativePath(path), errno));
  Status st = append(fd, bytes);
  if (st) st = sync(fd);
  if (sysClose(fd) != 0 && st)
    st = std::unexpected(Error::fromErrno("close " + sysNativePath(path), errno));
  return st;
}

Status JournalFS::rename(const std::string& from, const std::string& to) {
  if (sysRename(from, to) != 0)
    return std::unexpected(Error::fromErrno("rename " + sysNativePath(from), errno));
  return ok();
}

Status JournalFS::syncDir(const std::string& dir) {
  if (sysSyncDir(dir) != 0)
    return std::unexpected(Error::fromErrno("sync " + sysNativePath(dir), errno));
  return ok();
}

Status JournalFS::remove(const std::string& path) {
  if (sysRemove(path) != 0 && errno != ENOENT)
    return std::unexpected(Error::fromErrno("remove " + sysNativePath(path), errno));
  return ok();
}

JournalFS& realJournalFS() {
  static JournalFS* fs = new JournalFS();
  return *fs;
}

}  // namespace tarnix
