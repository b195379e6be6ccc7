// Free disk space through statvfs.
#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>

#include "platform/platform.h"

namespace tarnix {

std::optional<uint64_t> freeDiskBytes(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // The path need not exist yet: its nearest existing ancestor is on the same volume.
  std::filesystem::path p(path);
  for (;;) {
    struct statvfs vfs {};
    if (::statvfs(p.c_str(), &vfs) == 0) {
      uint64_t bytes = 0;
      if (__builtin_mul_overflow(static_cast<uint64_t>(vfs.f_bavail),
                                 static_cast<uint64_t>(vfs.f_frsize), &bytes))
        bytes = UINT64_MAX;
      return bytes;
    }
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    std::filesystem::path parent = p.parent_path();
    if (parent.empty()) parent = ".";
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

}  // namespace tarnix
