#include "extwatch/disk_view.h"

namespace tarnix {

DiskView::DiskView(std::function<std::vector<std::string>()> scanDirs)
    : scanDirsFn_(std::move(scanDirs)) {}

const std::vector<std::string>& DiskView::scanDirs() {
  if (!scanDirs_) scanDirs_ = scanDirsFn_ ? scanDirsFn_() : std::vector<std::string>();
  return *scanDirs_;
}

const std::vector<ListedEntry>* DiskView::list(const std::string& dir) {
  auto it = lists_.find(dir);
  if (it == lists_.end()) it = lists_.emplace(dir, listFolder(dir)).first;
  return it->second ? &*it->second : nullptr;
}

const std::optional<PathStatus>& DiskView::stat(const std::string& path) {
  auto it = stats_.find(path);
  if (it == stats_.end()) it = stats_.emplace(path, statPath(path)).first;
  return it->second;
}

}  // namespace tarnix
