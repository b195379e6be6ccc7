// What the polls of one PollAll read from disk, each read once: the scan folders, every
// folder's listing and every path's status. The watches of one list request thus see one
// picture of the disk, and fifty watches cost about what one does.
// Not thread-safe: a view belongs to the thread running its pass and lives as long as it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "extwatch/folder_listing.h"

namespace tarnix {

class DiskView {
 public:
  // scanDirs is asked at most once, when a poll first wants the scan folders.
  explicit DiskView(std::function<std::vector<std::string>()> scanDirs = {});
  DiskView(const DiskView&) = delete;
  DiskView& operator=(const DiskView&) = delete;

  const std::vector<std::string>& scanDirs();
  // nullptr when the folder cannot be listed.
  const std::vector<ListedEntry>* list(const std::string& dir);
  const std::optional<PathStatus>& stat(const std::string& path);

 private:
  std::function<std::vector<std::string>()> scanDirsFn_;
  std::optional<std::vector<std::string>> scanDirs_;
  std::unordered_map<std::string, std::optional<std::vector<ListedEntry>>> lists_;
  std::unordered_map<std::string, std::optional<PathStatus>> stats_;
};

}  // namespace tarnix
