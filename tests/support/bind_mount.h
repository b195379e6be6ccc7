// A folder bind-mounted on itself, so that a test can make it read-only (mode bits do not stop
// root, which the tests run as). Unmounted on destruction, whatever happened in between.
#pragma once

#include <string>

namespace tarnix::testing {

class BindMount {
 public:
  // Creates `path` when missing and bind-mounts it on itself.
  explicit BindMount(const std::string& path);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool mounted() const { return mounted_; }
  // Remounts it read-only; false (and why()) when the system refuses.
  bool makeReadOnly();
  // The system's reason of the last failure.
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace tarnix::testing
