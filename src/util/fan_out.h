// A parallel fan-out of short blocking jobs (probes of several addresses or links at once):
// job(i) for every i in [0, n), on threads of the fan-out's own, at most `parallel` at a time,
// begun in index order. A job not yet begun is skipped once `skipAfter` is done; jobs already
// running end as their own tokens tell them. The results (of the jobs that gave one) come in
// the order the jobs finished, to be taken one by one as they arrive (next) or all at the end
// (all). The pool beside it (thread_pool.h) keeps threads for long work; a fan-out's threads
// live exactly as long as it.
//
// Threads: next() and all() from the owner's thread; the jobs run on the fan-out's threads
// and must not touch the fan-out. mu_ guards the results and the count of working threads.
// Lifetime: the destructor joins every thread, so whatever the jobs use must outlive the
// fan-out (cancel their tokens first to end them early).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "util/cancel.h"
#include "util/mutex.h"

namespace tarnix {

template <class R>
class FanOut {
 public:
  using Job = std::function<std::optional<R>(size_t)>;

  FanOut(size_t n, size_t parallel, Ctx skipAfter, Job job)
      : n_(n), skipAfter_(std::move(skipAfter)), job_(std::move(job)) {
    const size_t workers = std::min(n, std::max<size_t>(parallel, 1));
    {
      MutexLock lk(mu_);
      working_ = workers;
    }
    threads_.reserve(workers);
    for (size_t w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
  }
  ~FanOut() { join(); }
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // The next result not yet taken, waiting for one up to `until` (unset: as long as a job
  // runs). Nullopt when the time ran out, or when every job has ended and all were taken.
  [[nodiscard]] std::optional<R> next(
      std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    auto ready = [this]() REQUIRES(mu_) { return !results_.empty() || working_ == 0; };
    if (until)
      cv_.wait_until(lk, *until, ready);
    else
      cv_.wait(lk, ready);
    if (results_.empty()) return std::nullopt;
    R r = std::move(results_.front());
    results_.pop_front();
    return r;
  }

  // Waits for every job and returns the results not yet taken, in the order they came.
  [[nodiscard]] std::vector<R> all() EXCLUDES(mu_) {
    join();
    MutexLock lk(mu_);
    std::vector<R> out(std::make_move_iterator(results_.begin()),
                       std::make_move_iterator(results_.end()));
    results_.clear();
    return out;
  }

 private:
  void work() EXCLUDES(mu_) {
    for (size_t i; (i = nextJob_.fetch_add(1)) < n_ && !skipAfter_.done();) {
      std::optional<R> r = job_(i);
      if (!r) continue;
      MutexLock lk(mu_);
      results_.push_back(std::move(*r));
      cv_.notify_one();
    }
    MutexLock lk(mu_);
    if (--working_ == 0) cv_.notify_one();
  }

  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  const size_t n_;
  const Ctx skipAfter_;
  const Job job_;
  std::atomic<size_t> nextJob_{0};
  Mutex mu_;
  CondVar cv_;
  std::deque<R> results_ GUARDED_BY(mu_);
  size_t working_ GUARDED_BY(mu_) = 0;  // threads that may still give a result
  std::vector<std::thread> threads_;    // last: its threads use everything above
};

}  // namespace tarnix
