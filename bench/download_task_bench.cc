// Progress accounting: every block a worker writes (up to 128 KiB) passes through setSegBytes.
#include <benchmark/benchmark.h>

#include <memory>

#include "download/download_task.h"

namespace tarnix {
namespace {

std::shared_ptr<DownloadTask> gTask;

// A running task of a huge file, as a segmented run has it.
std::shared_ptr<DownloadTask> runningTask() {
  NewTaskArgs a;
  a.rec.url = "https://example.com/a.bin";
  a.rec.dest = "/tmp/a.bin";
  a.rec.total = int64_t{1} << 50;
  a.rec.conns = 64;
  a.rec.supportsRange = true;
  a.rec.segSize = 2 << 20;
  auto t = newDownloadTask(a);
  std::lock_guard lk(t->mu);
  t->slotTakenLocked();
  return t;
}

void BM_SetSegBytes(benchmark::State& state) {
  if (state.thread_index() == 0) gTask = runningTask();
  int idx = state.thread_index();
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes += 128 * 1024;
    gTask->setSegBytes(idx, bytes);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) gTask.reset();
}
BENCHMARK(BM_SetSegBytes)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// Snapshots taken while 64 workers report progress, as the status page polls them.
void BM_SnapshotUnderProgress(benchmark::State& state) {
  if (state.thread_index() == 0) gTask = runningTask();
  int idx = state.thread_index();
  int64_t bytes = 0;
  for (auto _ : state) {
    if (idx == 0) {
      benchmark::DoNotOptimize(gTask->Snapshot());
    } else {
      bytes += 128 * 1024;
      gTask->setSegBytes(idx, bytes);
    }
  }
  if (idx == 0) state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) gTask.reset();
}
BENCHMARK(BM_SnapshotUnderProgress)->Threads(65)->UseRealTime();

}  // namespace
}  // namespace tarnix

BENCHMARK_MAIN();
