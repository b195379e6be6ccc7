#include "download/finish_file.h"

#include "util/crash_point.h"

namespace tarnix {

Result<std::string> finishFile(DownloadManager& mgr, DownloadTask& task, uint64_t gen,
                               safePartFile& file, const std::string& src, const std::string& dest,
                               int64_t size, const std::string& statePath) {
  auto record = [&](const std::string& name) {
    if (size > 0) mgr.recordFinalName(task, gen, name, size);
    crashPoint("final-named");
  };
  auto fin = finalizePart(
      &file, src, dest, [&](const std::string& p) { return mgr.destTakenByOther(task, p); },
      realFileOps(), record);
  if (!fin) return fin;
  // Continued in place: nothing was renamed, but the name marks the file finished all the same.
  if (src == dest) record(dest);
  crashPoint("renamed");
  if (!statePath.empty()) task.removeFiles(gen, {statePath});
  crashPoint("state-removed");
  return fin;
}

}  // namespace tarnix
