/*
 * Computes the free-space margin and formats byte counts as MB for the user's disk messages.
 */
#include "download/disk_space.h"

#include "download/dest_name.h"
#include "engine/settings.h"
#include "platform/platform.h"
#include "util/strings.h"

namespace tarnix {
namespace {

constexpr double kMB = 1024.0 * 1024.0;

}  // namespace

uint64_t diskMarginBytes() { return static_cast<uint64_t>(settings::diskMarginMB()) * (1u << 20); }

std::string diskSpaceMessage(uint64_t need, uint64_t free) {
  return strf("磁盘剩余空间不足（需要 %.1f MB，当前仅剩 %.1f MB）", static_cast<double>(need) / kMB,
              static_cast<double>(free) / kMB);
}

std::string diskFullMessage(const std::string& dest, int64_t remaining) {
  // A negative remainder counts as zero, since the unsigned cast would turn -1 into an enormous
  // need.
  uint64_t need = static_cast<uint64_t>(remaining > 0 ? remaining : 0) + diskMarginBytes();
  // When the free space cannot be read, the message shows 0.0 MB left.
  return diskSpaceMessage(need, freeDiskBytes(folderOf(dest)).value_or(0));
}

}  // namespace tarnix
