// Mutexes, their scoped locks and condition variables, annotated for clang's thread-safety
// analysis (util/thread_annotations.h): std::mutex and std::shared_mutex underneath, with the
// same behaviour; only what the compiler can check is added. libstdc++'s own types carry no
// annotations, so a field marked GUARDED_BY(mu) is reached through these.
//
//   Mutex mu;
//   int n GUARDED_BY(mu) = 0;
//   ...
//   MutexLock lk(mu);
//   cv.wait(lk, [&]() REQUIRES(mu) { return n > 0; });
//
// A predicate handed to a wait runs with the lock held, which the analysis cannot see through
// the library's call: mark the lambda REQUIRES(mu) (or REQUIRES_SHARED), as above.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#include "util/thread_annotations.h"

namespace tarnix {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// A reader-writer mutex: exclusive for writers, shared among readers.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope, as std::unique_lock does: unlock() and lock() let go of it and
// take it again in between; a condition variable's wait releases and retakes it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lk_.unlock(); }
  void lock() ACQUIRE() { lk_.lock(); }

 private:
  friend class CondVar;
  friend class CondVarAny;
  std::unique_lock<std::mutex> lk_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterMutexLock() RELEASE() { mu_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// std::condition_variable over a MutexLock; the waits and notifications are the standard ones.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lk) { cv_.wait(lk.lk_); }
  template <class Pred>
  void wait(MutexLock& lk, Pred pred) {
    cv_.wait(lk.lk_, std::move(pred));
  }
  template <class Rep, class Period>
  std::cv_status wait_for(MutexLock& lk, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(lk.lk_, d);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(MutexLock& lk, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv_.wait_for(lk.lk_, d, std::move(pred));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(MutexLock& lk, const std::chrono::time_point<Clock, Duration>& t) {
    return cv_.wait_until(lk.lk_, t);
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(MutexLock& lk, const std::chrono::time_point<Clock, Duration>& t, Pred pred) {
    return cv_.wait_until(lk.lk_, t, std::move(pred));
  }

 private:
  std::condition_variable cv_;
};

// std::condition_variable_any over a MutexLock, for the waits that also end when a stop token
// is triggered.
class CondVarAny {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  template <class Pred>
  bool wait(MutexLock& lk, std::stop_token st, Pred pred) {
    return cv_.wait(lk.lk_, std::move(st), std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(MutexLock& lk, std::stop_token st, const std::chrono::duration<Rep, Period>& d,
                Pred pred) {
    return cv_.wait_for(lk.lk_, std::move(st), d, std::move(pred));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace tarnix
