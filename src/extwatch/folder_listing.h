// Folder listing and status queries as the watch needs them: failures are values (nullopt),
// never errors, since every failure only drops the entry concerned.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnix {

struct ListedEntry {
  std::string name;
  bool isDir = false;  // as listed: a link to a folder is not a folder here
};

// The entries of a folder sorted by name (byte order), without "." and ".."; nullopt when the
// folder cannot be listed.
std::optional<std::vector<ListedEntry>> listFolder(const std::string& dir);

struct PathStatus {
  int64_t size = 0;
  int64_t mtimeNs = 0;  // Unix nanoseconds
  bool isDir = false;
};

// Status of path, links followed; nullopt when it cannot be queried.
std::optional<PathStatus> statPath(const std::string& path);

// The path names an existing folder (links followed).
bool isFolder(const std::string& path);

}  // namespace tarnix
