// Free disk space through GetDiskFreeSpaceExW.
#include <windows.h>

#include <filesystem>

#include "platform/platform.h"
#include "util/wide_text.h"

namespace tarnix {

std::optional<uint64_t> freeDiskBytes(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // The call wants an existing folder; a folder that is still to be made is on the volume of
  // its nearest existing ancestor.
  std::filesystem::path p(toWide(path));
  for (;;) {
    ULARGE_INTEGER avail{};
    if (GetDiskFreeSpaceExW(p.c_str(), &avail, nullptr, nullptr))
      return static_cast<uint64_t>(avail.QuadPart);
    DWORD e = GetLastError();
    if (e != ERROR_PATH_NOT_FOUND && e != ERROR_FILE_NOT_FOUND && e != ERROR_DIRECTORY)
      return std::nullopt;
    std::filesystem::path parent = p.parent_path();
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

}  // namespace tarnix
