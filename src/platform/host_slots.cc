// The manifest files of native-messaging registrations, the same on every platform.
#include <cerrno>
#include <filesystem>
#include <optional>

#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "util/fs_path.h"
#include "util/strings.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

// A manifest is a few hundred bytes; anything much larger is not ours and counts as different.
constexpr size_t kMaxManifestBytes = 64 * 1024;

std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = sysOpen(path, kOpenRead);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  long n;
  while ((n = sysRead(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxManifestBytes)
    text.append(buf, static_cast<size_t>(n));
  sysClose(fd);
  if (n < 0) return std::nullopt;
  return text;
}

}  // namespace

std::string NativeHostSlot::where() const {
  if (registryKey.empty()) return manifestPath;
  return "HKCU\\" + registryKey + " -> " + manifestPath;
}

namespace platform_detail {

Result<SlotChange> writeManifestFile(const std::string& path, const std::string& text) {
  std::optional<std::string> old = readSmallFile(path);
  if (old && *old == text) return SlotChange::unchanged;
  std::error_code ec;
  std::filesystem::create_directories(fsPath(path).parent_path(), ec);
  if (ec) return fail(strf("cannot make the folder of %s: %s", path.c_str(), ec.message().c_str()));
  const std::string tmp = path + ".tmp";
  int fd = sysOpen(tmp, kOpenWrite | kOpenCreate | kOpenTruncate);
  if (fd < 0) return std::unexpected(Error::fromErrno("cannot write " + tmp, errno));
  int err = 0;
  for (size_t put = 0; put < text.size() && err == 0;) {
    long n = sysWrite(fd, text.data() + put, text.size() - put);
    if (n > 0)
      put += static_cast<size_t>(n);
    else
      err = n < 0 && errno ? errno : EIO;
  }
  if (sysClose(fd) != 0 && err == 0) err = errno;
  if (err == 0 && sysRename(tmp, path) != 0) err = errno;
  if (err != 0) {
    sysRemove(tmp);
    return std::unexpected(Error::fromErrno("cannot write " + path, err));
  }
  return old ? SlotChange::updated : SlotChange::installed;
}

Result<SlotChange> removeManifestFile(const std::string& path) {
  if (sysRemove(path) == 0) return SlotChange::removed;
  if (errno == ENOENT || errno == ENOTDIR) return SlotChange::absent;
  return std::unexpected(Error::fromErrno("cannot remove " + path, errno));
}

}  // namespace platform_detail
}  // namespace tarnix
