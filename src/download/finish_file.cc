#include "download/finish_file.h"

#include "util/crash_point.h"
#include "util/thread_pool.h"

namespace tarnix {

Result<std::string> finishFile(RunHost& host, DownloadTask& task, uint64_t gen, safePartFile& file,
                               const std::string& src, const std::string& dest, int64_t size,
                               const std::string& statePath, const std::function<void()>& flush) {
  auto taken = [&](const std::string& p) { return host.destTakenByOther(task, p); };
  // A name that needs a record is written down while the data is flushed: a record that lands
  // first names a file that does not exist until the rename, which waits for both. One that
  // needs none only waits for the task's newest record (its admission's, usually on the disk
  // long since).
  std::string expected;
  uint64_t expectedSeq = 0;
  JobGroup early;
  if (size > 0 && src != dest) {
    expected = likelyFinalName(dest, taken);
    expectedSeq = host.queueFinalName(task, gen, expected, size);
    if (expectedSeq > 0)
      early.post(host.threadPool(), [&host, expectedSeq] { host.awaitJournal(expectedSeq); });
  }
  if (flush) flush();
  // The journal names the newest name tried: a file that someone else's name turned away goes
  // to the next one, recorded anew first.
  std::string recorded = expectedSeq > 0 ? expected : std::string();
  uint64_t recordedSeq = expectedSeq;
  auto record = [&](const std::string& name) {
    if (size > 0) {
      if (name != recorded) {
        recordedSeq = host.queueFinalName(task, gen, name, size);
        recorded = name;
      }
      host.awaitJournal(recordedSeq);
    }
    crashPoint("final-named");
  };
  std::string origin;
  {
    MutexLock lk(task.mu);
    origin = task.recordLocked().url;
  }
  auto fin = finalizePart(&file, src, dest, taken, host.fileOps(), record, origin);
  early.wait();
  if (!fin) return fin;
  // Continued in place: nothing was renamed, and the destination needs no record unless its
  // size differs from the one on record (recorded only now that the data is on the disk).
  if (src == dest) record(dest);
  crashPoint("renamed");
  if (!statePath.empty()) task.removeFiles(gen, {statePath});
  crashPoint("state-removed");
  return fin;
}

}  // namespace tarnix
