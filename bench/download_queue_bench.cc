// Segment claims: every worker claims and releases through one queue per run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "download/segment_queue.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr int kSegs = 4096;
constexpr auto kHedge = 3500ms;

// One thread fetches a whole 4,096-segment download: claim, then release as finished.
void BM_DrainQueue(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto q = std::make_unique<segQueue>(kSegs, SegSet{});
    state.ResumeTiming();
    for (;;) {
      segClaim c = q->claim(kHedge);
      if (!c.ok) break;
      q->release(c.idx, true, c.racer);
    }
    benchmark::DoNotOptimize(q->hasPending());
  }
  state.SetItemsProcessed(state.iterations() * kSegs);
}
BENCHMARK(BM_DrainQueue);

// Many workers drain shared 4,096-segment queues; the first to find one empty puts a fresh one
// in its place. Items are claim+release pairs.
std::atomic<std::shared_ptr<segQueue>> gQueue;

void BM_ContendedClaimRelease(benchmark::State& state) {
  if (state.thread_index() == 0) gQueue.store(std::make_shared<segQueue>(kSegs, SegSet{}));
  int64_t pairs = 0;
  for (auto _ : state) {
    std::shared_ptr<segQueue> q = gQueue.load();
    segClaim c = q->claim(kHedge);
    if (!c.ok) {
      if (!q->hasPending()) {
        auto fresh = std::make_shared<segQueue>(kSegs, SegSet{});
        gQueue.compare_exchange_strong(q, fresh);
      }
      continue;
    }
    q->release(c.idx, true, c.racer);
    ++pairs;
  }
  state.SetItemsProcessed(pairs);
  if (state.thread_index() == 0) gQueue.store(nullptr);
}
BENCHMARK(BM_ContendedClaimRelease)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();

// The tail: nothing unclaimed, 64 segments in flight; each claim scans them for a racer and the
// racer fails at once (which costs nothing), so the state never changes.
void BM_TailRacerClaim(benchmark::State& state) {
  segQueue q(kSegs, SegSet{});
  for (int i = 0; i < kSegs; ++i) (void)q.claim(kHedge);
  for (int i = 0; i < kSegs - 64; ++i) q.release(i, true, false);
  for (auto _ : state) {
    segClaim c = q.claim(0ns);
    q.release(c.idx, false, c.racer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TailRacerClaim);

}  // namespace
}  // namespace tarnix

BENCHMARK_MAIN();
