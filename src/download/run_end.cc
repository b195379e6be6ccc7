#include "download/run_end.h"

#include "http/error_text.h"
#include "util/strings.h"

namespace tarnix {

std::optional<std::string> finishTaskLocked(DownloadTask& task, uint64_t gen, taskState endState,
                                            const std::string& msg, bool expired) {
  std::string clean = sanitizeErrText(msg);
  if (!task.endRunLocked(gen, endState, clean, expired)) return std::nullopt;
  double pct = task.recordLocked().total >= 1 ? static_cast<double>(task.doneLocked()) * 100.0 /
                                                    static_cast<double>(task.recordLocked().total)
                                              : 0;
  return strf("下载 %s -> %s %.1f%% %s", stateName(endState),
              lastPathElement(task.recordLocked().dest).c_str(), pct, clean.c_str());
}

void finishTask(DownloadTask& task, uint64_t gen, taskState endState, const std::string& msg,
                bool expired, const MessageSink& sink) {
  std::optional<std::string> line;
  {
    MutexLock lk(task.mu);
    line = finishTaskLocked(task, gen, endState, msg, expired);
  }
  if (line && sink) sink(*line);
}

}  // namespace tarnix
