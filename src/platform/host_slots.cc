// The manifest files of native-messaging registrations, the same on every platform.
#include <cerrno>
#include <filesystem>

#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "util/fs_path.h"
#include "util/strings.h"
#include "util/sysfile.h"
#include "util/whole_file.h"

namespace tarnix {
namespace {

// A manifest is a few hundred bytes; anything much larger is not ours and counts as different.
constexpr size_t kMaxManifestBytes = 64 * 1024;

}  // namespace

std::string NativeHostSlot::where() const {
  if (registryKey.empty()) return manifestPath;
  return "HKCU\\" + registryKey + " -> " + manifestPath;
}

namespace platform_detail {

Result<SlotChange> writeManifestFile(const std::string& path, const std::string& text) {
  auto old = readFile(path, {.limit = kMaxManifestBytes});
  if (old && *old == text) return SlotChange::unchanged;
  const bool existed = old || old.error().sys == EFBIG;
  std::error_code ec;
  std::filesystem::create_directories(fsPath(path).parent_path(), ec);
  if (ec) return fail(strf("cannot make the folder of %s: %s", path.c_str(), ec.message().c_str()));
  auto w =
      writeFileAtomic(path, text, {.durability = Durability::kNone, .temp = TempFile::kTruncate});
  if (!w) return std::unexpected(Error::fromErrno("cannot write " + path, w.error().sys));
  return existed ? SlotChange::updated : SlotChange::installed;
}

Result<SlotChange> removeManifestFile(const std::string& path) {
  if (sysRemove(path) == 0) return SlotChange::removed;
  if (errno == ENOENT || errno == ENOTDIR) return SlotChange::absent;
  return std::unexpected(Error::fromErrno("cannot remove " + path, errno));
}

}  // namespace platform_detail
}  // namespace tarnix
