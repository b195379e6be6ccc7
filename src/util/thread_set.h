// The background threads an object owns: start runs a job on a thread of its own and, first,
// joins the threads whose jobs have finished, so the set stays as short as the work in flight;
// close refuses later starts and hands every thread over to be joined.
//
// Threads and locks: a ThreadSet has no lock of its own. Its owner guards it with the owner's
// mutex: start, reap, size and close run under that lock. The jobs run without it (a job may
// take the owner's lock itself), and so must the joins of the threads close hands over: joining
// under the lock a job waits for would never end. Joining a thread whose job has finished does
// not wait for the job, so reaping under the lock is safe.
// Ownership: the set owns its threads until close moves them out; by its destruction every
// thread must have been handed over and joined, as for a std::thread.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace tarnix {

// One tracked thread: the thread and the flag its job sets as its last step.
class TrackedThread {
 public:
  explicit TrackedThread(std::function<void()> job);
  // The job has returned; join() then only waits for the thread to end.
  [[nodiscard]] bool finished() const { return finished_->load(); }
  void join() { thread_.join(); }

 private:
  std::shared_ptr<std::atomic<bool>> finished_;
  std::thread thread_;
};

using TrackedThreads = std::list<TrackedThread>;

// Joins every thread of threads and empties it.
void joinAll(TrackedThreads& threads);

class ThreadSet {
 public:
  // Joins the finished threads, then runs job on a new thread; false, and job is not run, once
  // the set is closed.
  bool start(std::function<void()> job);
  // Joins the threads whose jobs have finished.
  void reap();
  // Threads not yet reaped (finished ones included until the next reap or start).
  [[nodiscard]] size_t size() const { return threads_.size(); }
  // Refuses every later start and hands over every thread, to be joined without the lock.
  [[nodiscard]] TrackedThreads close();

 private:
  TrackedThreads threads_;
  bool closed_ = false;
};

}  // namespace tarnix
