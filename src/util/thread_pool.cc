#include "util/thread_pool.h"

#include <algorithm>
#include <utility>

namespace tarnix {

ThreadPool::ThreadPool(std::chrono::milliseconds idleLife) : idleLife_(idleLife) {}

ThreadPool::~ThreadPool() {
  {
    MutexLock lk(mu_);
    stopping_ = true;
  }
  // A job still running may post another (a run's workers): join until no thread is left.
  for (;;) {
    std::list<std::thread> all;
    {
      MutexLock lk(mu_);
      all.swap(threads_);
      ended_.clear();
    }
    if (all.empty()) return;
    cv_.notify_all();
    for (auto& t : all) t.join();
  }
}

void ThreadPool::post(std::function<void()> job) {
  MutexLock lk(mu_);
  reapLocked();
  if (idle_ > 0) {
    --idle_;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return;
  }
  // The new thread counts as idle with its job already promised: it takes it from the queue.
  jobs_.push_back(std::move(job));
  try {
    threads_.emplace_back([this] { loop(); });
  } catch (...) {
    jobs_.pop_back();  // no thread was promised it after all
    throw;
  }
}

size_t ThreadPool::threads() {
  MutexLock lk(mu_);
  reapLocked();
  return threads_.size();
}

size_t ThreadPool::idleThreads() {
  MutexLock lk(mu_);
  return idle_;
}

void ThreadPool::loop() {
  MutexLock lk(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // what it holds goes before the thread looks for more
      lk.lock();
      ++idle_;
      continue;
    }
    // Ending on a timeout with no job waiting, or on the pool's destruction.
    if (stopping_ || !cv_.wait_for(lk, idleLife_, [this]() REQUIRES(mu_) {
          return stopping_ || !jobs_.empty();
        })) {
      if (jobs_.empty()) {
        --idle_;
        if (!stopping_) ended_.push_back(std::this_thread::get_id());
        return;
      }
    }
  }
}

void ThreadPool::reapLocked() {
  for (auto id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    it->join();
    threads_.erase(it);
  }
  ended_.clear();
}

void JobGroup::post(ThreadPool& pool, std::function<void()> fn) {
  {
    MutexLock lk(mu_);
    ++running_;
  }
  pool.post([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what the job holds goes before a waiter returns, as with a join
    MutexLock lk(mu_);
    if (--running_ == 0) cv_.notify_all();
  });
}

void JobGroup::wait() {
  MutexLock lk(mu_);
  cv_.wait(lk, [this]() REQUIRES(mu_) { return running_ == 0; });
}

}  // namespace tarnix
