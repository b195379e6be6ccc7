// A registry key handle that is closed on every way out. Windows only; for the platform
// layer's own files.
#pragma once

#include <windows.h>

namespace tarnix::platform_detail {

// Holds the key that RegOpenKeyExW or RegCreateKeyExW put into `key`; a failed call may leave
// something there, so callers set it back to nullptr then.
struct keyCloser {
  HKEY key = nullptr;
  keyCloser() = default;
  keyCloser(const keyCloser&) = delete;
  keyCloser& operator=(const keyCloser&) = delete;
  ~keyCloser() {
    if (key) RegCloseKey(key);
  }
};

}  // namespace tarnix::platform_detail
