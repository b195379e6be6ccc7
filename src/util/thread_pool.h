// Threads kept for the next job once theirs has ended: starting and ending a thread costs
// about as much CPU as a small file's whole download, and a folder of small files starts
// two per file. Every job gets a thread at once (an idle one, else a new one), exactly as if
// it had started its own; a thread idle for `idleLife` ends.
//
// Threads: post may be called from any thread, jobs included. mu_ guards every member; jobs
// run without it.
// Lifetime: the destructor waits for the jobs in flight and joins every thread, so whatever
// the jobs use must outlive the pool (declare a pool after the members its jobs touch).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "util/mutex.h"

namespace tarnix {

class ThreadPool {
 public:
  explicit ThreadPool(std::chrono::milliseconds idleLife = std::chrono::seconds(5));
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs job on a thread of the pool at once. When no thread can be started, throws
  // std::system_error as starting a std::thread would, and job is not run.
  void post(std::function<void()> job) EXCLUDES(mu_);
  // Threads alive, running a job or idle.
  [[nodiscard]] size_t threads() EXCLUDES(mu_);
  // Threads waiting for a job (none promised to them yet).
  [[nodiscard]] size_t idleThreads() EXCLUDES(mu_);

 private:
  void loop() EXCLUDES(mu_);
  // Joins the threads that have ended. mu_ held; they no longer need it.
  void reapLocked() REQUIRES(mu_);

  const std::chrono::milliseconds idleLife_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);  // each promised to an idle thread
  // Threads waiting for a job, less the jobs already promised to them.
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  // Threads whose loop has returned, to be joined.
  std::vector<std::thread::id> ended_ GUARDED_BY(mu_);
};

// Waits for a group of jobs posted to a pool, as joining their threads would.
// Thread-safe.
class JobGroup {
 public:
  JobGroup() = default;
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;
  ~JobGroup() { wait(); }

  // Posts fn to the pool as a job of this group.
  void post(ThreadPool& pool, std::function<void()> fn) EXCLUDES(mu_);
  // Returns once every job posted so far has returned.
  void wait() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  size_t running_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarnix
