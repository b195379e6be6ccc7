#include "download/single_stream.h"

#include <memory>
#include <optional>

#include "download/digest_check.h"
#include "download/disk_space.h"
#include "download/finish_file.h"
#include "download/folder_access.h"
#include "download/part_file.h"
#include "download/resume_state.h"
#include "download/run_end.h"
#include "http/browser_headers.h"
#include "http/error_text.h"
#include "http/transport.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace tarnix {
namespace {

struct connCount {
  explicit connCount(DownloadTask& t) : task(t) { task.connOpened(); }
  ~connCount() { task.connClosed(); }
  DownloadTask& task;
};

enum class streamEnd { kFinished, kRestart };

// One request from byte 0. kRestart when a pause broke the stream and the task was resumed
// before the break was noticed: the caller starts over with the new phase.
streamEnd streamOnce(RunHost& host, DownloadTask& task, uint64_t gen, const std::string& link,
                     const std::string& dest, const MessageSink& sink) {
  const std::string partPath = dest + kPartSuffix;
  if (!task.claimFiles(gen)) return streamEnd::kFinished;
  auto fd = createPartFile(partPath, 0, host.fileOps());
  if (!fd) {
    finishFileError(task, gen, "无法创建落盘文件: ", fd.error(), sink);
    return streamEnd::kFinished;
  }
  safePartFile file(*fd);
  task.beginRun(gen, {});  // a stream always starts from zero
  digestFollower digest(task, partPath);
  auto dropFiles = [&] {
    file.Close();
    host.awaitJournaled(task);  // a cancel is on record before the files go
    task.removeFiles(gen, {partPath});
  };
  auto stopped = [&] {
    MutexLock lk(task.mu);
    return !task.currentRunLocked(gen);
  };

  Ctx ctx = task.currentPhaseCtx();
  HttpRequest req;
  req.url = link;
  req.headers = browserHeaders(Referer::kHomePage);
  // A broken request or body: silent for a cancelled or superseded task; a pause that was
  // already resumed starts the stream over; otherwise the task ends "error" (with `paused`
  // still set when a pause broke it, so Resume starts a new run).
  auto broken = [&](const Error& err) {
    if (stopped()) {
      dropFiles();
      return streamEnd::kFinished;
    }
    std::optional<std::string> line;
    {
      MutexLock lk(task.mu);
      if (ctx.done() && !task.pausedLocked() && task.currentRunLocked(gen))
        return streamEnd::kRestart;
      line = finishTaskLocked(task, gen, taskState::error, sanitizeErr(err), false);
    }
    if (line && sink) sink(*line);
    return streamEnd::kFinished;
  };

  auto sent = host.client().send(ctx, std::move(req));
  if (!sent) return broken(sent.error());
  std::unique_ptr<HttpResponse> resp = std::move(*sent);
  int status = resp->status();
  if (status == 403 || status == 410) {
    resp->close();
    finishTask(task, gen, taskState::error, "直链已过期（HTTP 403），可续链续传", true, sink);
    return streamEnd::kFinished;
  }
  if (status != 200 && status != 206) {
    resp->discard(4096);
    finishTask(task, gen, taskState::error, strf("HTTP %d", status), false, sink);
    return streamEnd::kFinished;
  }

  // The transport's hook on ctx breaks the body at once when the phase ends.
  auto buf = std::make_unique<char[]>(kReadBufSize);
  int64_t sum = 0;
  std::optional<Error> readErr;
  for (;;) {
    if (!task.waitUnpaused(gen)) {
      dropFiles();
      return streamEnd::kFinished;
    }
    auto got = resp->read(buf.get(), kReadBufSize);
    if (!got) {
      readErr = got.error();
      break;
    }
    if (*got == 0) break;
    auto wr = file.Write(std::span<const char>(buf.get(), *got));
    if (!wr) {
      if (stopped()) {
        dropFiles();
        return streamEnd::kFinished;
      }
      int64_t total;
      {
        MutexLock lk(task.mu);
        total = task.recordLocked().total;
      }
      const Error& err = wr.error();
      if (isNoSpace(err))
        finishTask(task, gen, taskState::error,
                   diskFullMessage(dest, total > sum ? total - sum : 0), false, sink);
      else
        finishFileError(task, gen, "写入文件失败: ", err, sink);
      return streamEnd::kFinished;
    }
    sum += static_cast<int64_t>(*got);
    task.setSegBytes(0, sum);
  }
  resp->close();

  if (!readErr) {
    if (auto bad = digest.verify(sink, [&] { (void)file.Sync(); })) {
      file.Close();  // the part file stays for inspection
      finishTask(task, gen, taskState::error, *bad, false, sink);
      return streamEnd::kFinished;
    }
    int64_t total;
    {
      MutexLock lk(task.mu);
      total = task.recordLocked().total;
    }
    // Recorded under the length it has: a stream of a known size may still end short of it.
    auto fin = finishFile(host, task, gen, file, partPath, dest, total > 0 ? sum : 0, "");
    if (!fin) {
      finishFileError(task, gen, "保存最终文件失败: ", fin.error(), sink);
      return streamEnd::kFinished;
    }
    if (*fin != dest) host.renameDest(task, gen, *fin);
    task.completeRun(gen, sum);
    finishTask(task, gen, taskState::done, "", false, sink);
    return streamEnd::kFinished;
  }
  return broken(*readErr);
}

}  // namespace

void runSingleStream(RunHost& host, const std::shared_ptr<DownloadTask>& task, uint64_t gen,
                     const std::string& link, const std::string& dest, const MessageSink& sink) {
  connCount counted(*task);
  // The first pass finds the slot already held by the run; a restart after a resume waits for
  // one like any run.
  for (;;) {
    if (!host.acquireSlot(*task, gen)) return;
    if (streamOnce(host, *task, gen, link, dest, sink) != streamEnd::kRestart) return;
  }
}

}  // namespace tarnix
