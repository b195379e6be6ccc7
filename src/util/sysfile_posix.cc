#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/sysfile.h"

namespace tarnix {

int sysOpen(const std::string& path, unsigned flags, int mode) {
  int f = O_CLOEXEC;
  if ((flags & kOpenReadWrite) == kOpenReadWrite)
    f |= O_RDWR;
  else if (flags & kOpenWrite)
    f |= O_WRONLY;
  else
    f |= O_RDONLY;
  if (flags & kOpenCreate) f |= O_CREAT;
  if (flags & kOpenExclusive) f |= O_EXCL;
  if (flags & kOpenTruncate) f |= O_TRUNC;
  if (flags & kOpenAppend) f |= O_APPEND;
  if (flags & kOpenNoFollow) f |= O_NOFOLLOW;
  return ::open(path.c_str(), f, static_cast<mode_t>(mode));
}

long sysRead(int fd, void* buf, size_t n) {
  ssize_t r;
  do r = ::read(fd, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

long sysWrite(int fd, const void* buf, size_t n) {
  ssize_t r;
  do r = ::write(fd, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

long sysReadAt(int fd, void* buf, size_t n, int64_t offset) {
  ssize_t r;
  do r = ::pread(fd, buf, n, static_cast<off_t>(offset));
  while (r < 0 && errno == EINTR);
  return r;
}

long sysWriteAt(int fd, const void* buf, size_t n, int64_t offset) {
  ssize_t r;
  do r = ::pwrite(fd, buf, n, static_cast<off_t>(offset));
  while (r < 0 && errno == EINTR);
  return r;
}

int sysClose(int fd) { return ::close(fd); }

int sysSyncData(int fd) { return ::fdatasync(fd); }

int sysSyncAll(int fd) { return ::fsync(fd); }

int sysSyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = ::fsync(fd);
  int err = errno;
  ::close(fd);
  errno = err;
  return r;
}

int sysSetLength(int fd, int64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }

int sysSetSparse(int) { return 0; }

int sysWriteStream(const std::string&, const std::string&, const std::string&) {
  errno = ENOTSUP;
  return -1;
}

int sysReserve(int fd, int64_t size) {
  if (size <= 0) return 0;
  int r;
  do r = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
  while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  return errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? -1 : 0;
}

bool sysIsNoSpace(int err) { return err == ENOSPC || err == EDQUOT; }

int sysRemove(const std::string& path) { return ::unlink(path.c_str()); }

int sysMakeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755); }

int sysRename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

int sysRenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  // No atomic no-replace rename on this file system: a hard link refuses an existing name
  // just as atomically.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return -1;
  // Neither (a file system without hard links): look first, the best that is left.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

bool sysStat(const std::string& path, sysStatus* out, bool follow) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  out->isDir = S_ISDIR(st.st_mode);
  out->isRegular = S_ISREG(st.st_mode);
  out->isLink = S_ISLNK(st.st_mode);
  out->size = static_cast<int64_t>(st.st_size);
  out->mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

std::string sysRealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

std::string sysCurrentDir() {
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return {};
  return cwd;
}

bool sysIsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string sysForwardSlashes(std::string path) { return path; }

std::string sysNativePath(std::string path) { return path; }

bool sysNamesFoldCase() { return false; }

size_t sysRootLength(const std::string& path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

bool sysListDir(const std::string& dir, std::vector<sysDirEntry>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out->push_back({std::move(name), isDir});
  }
  ::closedir(d);
  return true;
}

int64_t sysProcessId() { return static_cast<int64_t>(::getpid()); }

std::string sysGetEnv(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

std::string sysHomeDir() { return sysGetEnv("HOME"); }

void sysKillSelf() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

}  // namespace tarnix
