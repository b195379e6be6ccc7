#include "download/folder_access.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "download/part_file.h"
#include "download/run_end.h"
#include "util/mutex.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

constexpr int kProbeNames = 8;

bool refusesWrite(int err) { return err == EROFS || err == EACCES || err == EPERM; }

}  // namespace

Status probeFolderWritable(const std::string& dir) {
  static std::atomic<uint64_t> counter{0};
  for (int i = 0; i < kProbeNames; ++i) {
    std::string path = dir + "/.tarnix-write-check-" + std::to_string(sysProcessId()) + "-" +
                       std::to_string(counter.fetch_add(1) + 1);
    int fd =
        sysOpen(path, kOpenReadWrite | kOpenCreate | kOpenExclusive | kOpenNoFollow, kFileMode);
    if (fd >= 0) {
      sysClose(fd);
      sysRemove(path);
      return ok();
    }
    int err = errno;
    if (err == EEXIST) continue;
    if (sysIsNoSpace(err)) return ok();
    return std::unexpected(Error::fromErrno("create " + sysNativePath(path), err));
  }
  return ok();
}

bool isWriteRefused(const Error& e) { return refusesWrite(e.sys); }

std::string fileErrorReason(int err) {
  std::string sys = std::strerror(err);
  if (err == EROFS) return "文件系统为只读（" + sys + "）";
  if (err == EACCES || err == EPERM) return "没有写入权限（" + sys + "）";
  return sys;
}

std::string unwritableFolderMessage(const std::string& dir, int err) {
  return "无法写入下载目录 " + sysNativePath(dir) + ": " + fileErrorReason(err);
}

void finishFileError(DownloadTask& task, uint64_t gen, const std::string& prefix, const Error& err,
                     const MessageSink& sink) {
  const bool refused = isWriteRefused(err);
  std::optional<std::string> line;
  {
    MutexLock lk(task.mu);
    line = finishTaskLocked(task, gen, taskState::error,
                            prefix + (refused ? fileErrorReason(err.sys) : err.msg), false);
    if (line && refused) task.noteWriteRefusedLocked();
  }
  if (line && sink) sink(*line);
}

}  // namespace tarnix
