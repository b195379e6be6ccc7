// File-system calls that differ between the platforms, on plain descriptors and UTF-8 paths:
// opening with create/exclusive/no-follow, positioned reads and writes, flushes, length and
// reservation, renames with and without replacing, status, folders and resolved paths. Each
// answers like its POSIX namesake: -1 (or false, or empty) with errno set on failure. The
// POSIX forms live in sysfile_posix.cc, the Windows ones (wide-character calls) in
// sysfile_win.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnix {

enum openFlag : unsigned {
  kOpenRead = 1,
  kOpenWrite = 2,
  kOpenReadWrite = 3,
  kOpenCreate = 4,
  kOpenExclusive = 8,  // with kOpenCreate: fail when the name exists
  kOpenTruncate = 16,
  kOpenAppend = 32,
  kOpenNoFollow = 64,  // a link at the last element is not followed
};

// Descriptors are never inherited by child processes.
int sysOpen(const std::string& path, unsigned flags, int mode = 0644);
long sysRead(int fd, void* buf, size_t n);
long sysWrite(int fd, const void* buf, size_t n);
long sysReadAt(int fd, void* buf, size_t n, int64_t offset);
long sysWriteAt(int fd, const void* buf, size_t n, int64_t offset);
int sysClose(int fd);
// Data (and what is needed to read it back) on stable storage.
int sysSyncData(int fd);
// Data and every attribute (times, permissions) on stable storage.
int sysSyncAll(int fd);
// The folder's entries (a rename or creation inside it) on stable storage. Where the system
// keeps names durable by itself, success without doing anything.
int sysSyncDir(const std::string& dir);
int sysSetLength(int fd, int64_t size);
// Allocates the blocks of [0, size) ahead; -1 with errno ENOSPC (or EDQUOT, EFBIG) when there
// is no room. Where the file system cannot reserve, success without reserving.
int sysReserve(int fd, int64_t size);
// True when the error number means the volume (or the user's quota) is full.
bool sysIsNoSpace(int err);
// Lets the file keep ranges never written without blocks, so setting a large length writes no
// zeros (NTFS otherwise fills the gap before a write far into the file). Fails with ENOSYS
// where the file system has no such files (FAT32, exFAT); POSIX files are so already.
int sysSetSparse(int fd);
// Writes `bytes` as the named alternate stream of an existing file ("path:stream" on NTFS),
// replacing what it held. Fails with ENOTSUP where files have no named streams.
int sysWriteStream(const std::string& path, const std::string& stream, const std::string& bytes);

int sysRemove(const std::string& path);
int sysMakeDir(const std::string& path);
// Replaces an existing target.
int sysRename(const std::string& from, const std::string& to);
// Fails with EEXIST when the target exists, atomically where the system allows.
int sysRenameNoReplace(const std::string& from, const std::string& to);

struct sysStatus {
  bool isDir = false;
  bool isRegular = false;
  bool isLink = false;
  int64_t size = 0;
  int64_t mtimeNs = 0;             // since the Unix epoch
  uint64_t device = 0, inode = 0;  // the file's identity where the system gives one; else 0
};
// follow=false looks at a link itself.
bool sysStat(const std::string& path, sysStatus* st, bool follow = true);

// The absolute form of an existing path with links resolved; empty when it does not exist.
std::string sysRealPath(const std::string& path);
// The current folder; empty when unknown.
std::string sysCurrentDir();
// True when the path is absolute on this platform ("/x"; "C:\x", "C:/x" or "\\server\x").
bool sysIsAbsolute(const std::string& path);
// The path with the platform's other separator ("\" on Windows) written as "/".
std::string sysForwardSlashes(std::string path);
// The path as this platform shows it to a person and hands it to other programs: "/" written
// as "\" on Windows; unchanged elsewhere. Paths inside the engine keep "/" (see cleanPath).
std::string sysNativePath(std::string path);
// True where names that differ only in letter case name one file (Windows).
bool sysNamesFoldCase();
// Length of the root that ".." cannot climb above, in a path with forward slashes: 1 for
// "/x"; on Windows 3 for "C:/x" and 2 for "//server/x"; 0 for a relative path.
size_t sysRootLength(const std::string& path);

struct sysDirEntry {
  std::string name;
  bool isDir = false;  // links are not followed
};
// The entries of a folder, without "." and ".."; false when it cannot be listed.
bool sysListDir(const std::string& dir, std::vector<sysDirEntry>* out);

// The process's identifier.
int64_t sysProcessId();
// Value of an environment variable as UTF-8; empty when unset.
std::string sysGetEnv(const char* name);
// The user's home folder from the environment (HOME; USERPROFILE on Windows); empty when unset.
std::string sysHomeDir();
// Ends the process at once, as a crash would.
[[noreturn]] void sysKillSelf();

}  // namespace tarnix
