#include "support/bind_mount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tarnix::testing {

BindMount::BindMount(const std::string& path) : path_(path) {
  std::filesystem::create_directories(path);
  mounted_ = ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (!mounted_) why_ = std::strerror(errno);
}

BindMount::~BindMount() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

bool BindMount::makeReadOnly() {
  if (::mount(nullptr, path_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0)
    return true;
  why_ = std::strerror(errno);
  return false;
}

}  // namespace tarnix::testing
