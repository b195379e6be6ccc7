#include <fcntl.h>
#include <io.h>
#include <windows.h>
// after windows.h
#include <winioctl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "util/sysfile.h"
#include "util/wide_text.h"

namespace tarnix {
namespace {

// The errno that a POSIX call would have set for the last Windows error.
int errnoOf(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    // Another program holds the file: busy for a while, not a lack of permission.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

int failWith(DWORD e) {
  errno = errnoOf(e);
  return -1;
}

// A path for the wide calls; a NUL inside fails the way a missing file does.
bool widePath(const std::string& path, std::wstring* out) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    errno = ENOENT;
    return false;
  }
  *out = toWide(path);
  return true;
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A handle that reads the attributes of what w names (a folder too), links followed; on failure
// INVALID_HANDLE_VALUE with errno set.
HANDLE openForAttributes(const std::wstring& w) {
  HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) failWith(GetLastError());
  return h;
}

int64_t fileTimeToUnixNs(FILETIME ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  constexpr int64_t kEpochDiff100ns = 116444736000000000LL;
  return (static_cast<int64_t>(u.QuadPart) - kEpochDiff100ns) * 100;
}

}  // namespace

int sysOpen(const std::string& path, unsigned flags, int /*mode*/) {
  std::wstring w;
  if (!widePath(path, &w)) return -1;
  DWORD access = 0;
  if (flags & kOpenRead) access |= GENERIC_READ;
  if (flags & kOpenWrite) access |= (flags & kOpenAppend) ? FILE_APPEND_DATA : GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  if (flags & kOpenCreate) {
    if (flags & kOpenExclusive)
      disposition = CREATE_NEW;
    else
      disposition = (flags & kOpenTruncate) ? CREATE_ALWAYS : OPEN_ALWAYS;
  } else if (flags & kOpenTruncate) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  if (flags & kOpenNoFollow) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Other openers may read, write, rename and delete it, as on POSIX.
  HANDLE h = CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failWith(GetLastError());
  int crt = _O_BINARY | _O_NOINHERIT;
  if (!(flags & kOpenWrite)) crt |= _O_RDONLY;
  if (flags & kOpenAppend) crt |= _O_APPEND;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

long sysRead(int fd, void* buf, size_t n) {
  DWORD got = 0;
  if (!ReadFile(handleOf(fd), buf, static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n), &got,
                nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
    return failWith(e);
  }
  return static_cast<long>(got);
}

long sysWrite(int fd, const void* buf, size_t n) {
  DWORD put = 0;
  if (!WriteFile(handleOf(fd), buf, static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n), &put,
                 nullptr))
    return failWith(GetLastError());
  return static_cast<long>(put);
}

long sysReadAt(int fd, void* buf, size_t n, int64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (!ReadFile(handleOf(fd), buf, static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n), &got,
                &ov)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) return 0;
    return failWith(e);
  }
  return static_cast<long>(got);
}

long sysWriteAt(int fd, const void* buf, size_t n, int64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD put = 0;
  if (!WriteFile(handleOf(fd), buf, static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n), &put, &ov))
    return failWith(GetLastError());
  return static_cast<long>(put);
}

int sysClose(int fd) { return _close(fd); }

int sysSyncData(int fd) {
  if (!FlushFileBuffers(handleOf(fd))) return failWith(GetLastError());
  return 0;
}

int sysSyncAll(int fd) { return sysSyncData(fd); }

// NTFS journals its names itself; a folder cannot be flushed through a plain handle.
int sysSyncDir(const std::string&) { return 0; }

int sysSetLength(int fd, int64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &info, sizeof info))
    return failWith(GetLastError());
  return 0;
}

int sysReserve(int fd, int64_t size) {
  if (size <= 0) return 0;
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = size;
  if (SetFileInformationByHandle(handleOf(fd), FileAllocationInfo, &info, sizeof info)) return 0;
  DWORD e = GetLastError();
  if (e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL) return failWith(e);
  return 0;
}

bool sysIsNoSpace(int err) { return err == ENOSPC; }

int sysSetSparse(int fd) {
  DWORD got = 0;
  if (!DeviceIoControl(handleOf(fd), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr))
    return failWith(GetLastError());
  return 0;
}

int sysWriteStream(const std::string& path, const std::string& stream, const std::string& bytes) {
  std::wstring base, w;
  if (!widePath(path, &base) || !widePath(path + ":" + stream, &w)) return -1;
  // Asked of the volume first: FAT32 and exFAT know no streams, and Wine's drives would take
  // "name:stream" for a second file beside the first.
  HANDLE file = openForAttributes(base);
  if (file == INVALID_HANDLE_VALUE) return -1;
  DWORD volumeFlags = 0;
  bool known =
      GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &volumeFlags, nullptr, 0);
  CloseHandle(file);
  if (!known || !(volumeFlags & FILE_NAMED_STREAMS)) {
    errno = ENOTSUP;
    return -1;
  }
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failWith(GetLastError());
  DWORD put = 0;
  bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
            put == bytes.size();
  DWORD e = ok ? 0 : GetLastError();
  CloseHandle(h);
  return ok ? 0 : failWith(e);
}

int sysRemove(const std::string& path) {
  std::wstring w;
  if (!widePath(path, &w)) return -1;
  if (!DeleteFileW(w.c_str())) return failWith(GetLastError());
  return 0;
}

int sysMakeDir(const std::string& path) {
  std::wstring w;
  if (!widePath(path, &w)) return -1;
  if (!CreateDirectoryW(w.c_str(), nullptr)) return failWith(GetLastError());
  return 0;
}

int sysRename(const std::string& from, const std::string& to) {
  std::wstring a, b;
  if (!widePath(from, &a) || !widePath(to, &b)) return -1;
  if (!MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return failWith(GetLastError());
  return 0;
}

int sysRenameNoReplace(const std::string& from, const std::string& to) {
  std::wstring a, b;
  if (!widePath(from, &a) || !widePath(to, &b)) return -1;
  // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target atomically.
  if (!MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH)) return failWith(GetLastError());
  return 0;
}

bool sysStat(const std::string& path, sysStatus* out, bool follow) {
  std::wstring w;
  if (!widePath(path, &w)) return false;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
    failWith(GetLastError());
    return false;
  }
  bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (link && follow) {
    HANDLE h = openForAttributes(w);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION bh;
    bool ok = GetFileInformationByHandle(h, &bh);
    CloseHandle(h);
    if (!ok) return false;
    data.dwFileAttributes = bh.dwFileAttributes;
    data.nFileSizeHigh = bh.nFileSizeHigh;
    data.nFileSizeLow = bh.nFileSizeLow;
    data.ftLastWriteTime = bh.ftLastWriteTime;
    link = false;
  }
  out->isLink = link;
  out->isDir = !link && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out->isRegular = !link && !out->isDir;
  out->size = out->isDir ? 0
                         : static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                                                data.nFileSizeLow);
  out->mtimeNs = fileTimeToUnixNs(data.ftLastWriteTime);
  return true;
}

std::string sysRealPath(const std::string& path) {
  std::wstring w;
  if (!widePath(path, &w)) return {};
  HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failWith(GetLastError());
    return {};
  }
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
  }
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  // "\\?\C:\x" -> "C:\x"; "\\?\UNC\server\x" -> "\\server\x".
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0)
    buf = L"\\\\" + buf.substr(8);
  else if (buf.rfind(L"\\\\?\\", 0) == 0)
    buf = buf.substr(4);
  return fromWide(buf);
}

std::string sysCurrentDir() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  DWORD got = GetCurrentDirectoryW(n, buf.data());
  if (got == 0 || got >= n) return {};
  buf.resize(got);
  return fromWide(buf);
}

bool sysIsAbsolute(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/'))
    return true;
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
         (path[1] == '\\' || path[1] == '/');
}

std::string sysForwardSlashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string sysNativePath(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

bool sysNamesFoldCase() { return true; }

size_t sysRootLength(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      path[2] == '/')
    return 3;
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') return 2;
  return !path.empty() && path[0] == '/' ? 1 : 0;
}

bool sysListDir(const std::string& dir, std::vector<sysDirEntry>* out) {
  std::wstring w;
  if (!widePath(dir, &w)) return false;
  if (w.back() != L'\\' && w.back() != L'/') w += L'\\';
  w += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(w.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return true;  // an empty drive root
    failWith(e);
    return false;
  }
  do {
    std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    bool isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                 !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    out->push_back({fromWide(name), isDir});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return true;
}

int64_t sysProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

std::string sysGetEnv(const char* name) {
  std::wstring w = toWide(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  DWORD got = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  if (got == 0 || got >= n) return {};
  buf.resize(got);
  return fromWide(buf);
}

std::string sysHomeDir() {
  // HOME, when a POSIX environment passes one down, is not the profile folder.
  std::string home = sysGetEnv("USERPROFILE");
  return home.empty() ? sysGetEnv("HOME") : home;
}

void sysKillSelf() {
  TerminateProcess(GetCurrentProcess(), 137);
  std::abort();
}

}  // namespace tarnix
