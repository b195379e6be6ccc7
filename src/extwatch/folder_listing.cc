#include "extwatch/folder_listing.h"

#include <algorithm>

#include "util/sysfile.h"

namespace tarnix {

std::optional<std::vector<ListedEntry>> listFolder(const std::string& dir) {
  std::vector<sysDirEntry> entries;
  if (!sysListDir(dir, &entries)) return std::nullopt;
  std::vector<ListedEntry> out;
  for (auto& e : entries) out.push_back({std::move(e.name), e.isDir});
  std::sort(out.begin(), out.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return out;
}

std::optional<PathStatus> statPath(const std::string& path) {
  sysStatus st;
  if (path.empty() || !sysStat(path, &st)) return std::nullopt;
  PathStatus s;
  s.size = st.size;
  s.mtimeNs = st.mtimeNs;
  s.isDir = st.isDir;
  return s;
}

bool isFolder(const std::string& path) {
  auto s = statPath(path);
  return s && s->isDir;
}

}  // namespace tarnix
