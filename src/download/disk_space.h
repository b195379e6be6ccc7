// The room a download needs on its disk: its bytes plus the TARN_DISK_MARGIN_MB margin, and
// the user's message when that room is not there (at admission, or when a write finds the disk
// full). Stateless functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tarnix {

// The margin kept free beside a download, in bytes.
[[nodiscard]] uint64_t diskMarginBytes();

// The message for a download that needs `need` bytes where `free` are left.
[[nodiscard]] std::string diskSpaceMessage(uint64_t need, uint64_t free);

// The disk-full message with the space a download still needs (`remaining` bytes and the
// margin) and what the disk holding `dest` has free.
[[nodiscard]] std::string diskFullMessage(const std::string& dest, int64_t remaining);

}  // namespace tarnix
