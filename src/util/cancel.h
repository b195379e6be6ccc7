// Cancellation tokens: a Ctx is a stop_source with an optional deadline, shared by its copies.
// A child stops when its parent stops; stopping a child leaves the parent alone. When the
// deadline passes the token stops by itself, so hooks registered on token() (for instance one
// that aborts a request in flight) fire for deadlines too.
// Thread-safe: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "util/clock.h"
#include "util/result.h"

namespace tarnix {

// A hook run once when a token stops (at once when it already has); removed when destroyed.
// Destroying it while its run is under way on another thread first waits here, by yielding,
// for that run to end: the standard destructor would wait on a semaphore, which mingw's
// libstdc++ 12 can leave asleep for good.
class CancelHook {
 public:
  template <class F>
  CancelHook(std::stop_token t, F f) : fn_(std::move(f)), cb_(std::move(t), Run{this}) {}
  ~CancelHook() {
    // Before cb_, the first member to go.
    while (running_.load() && runner_.load() != std::this_thread::get_id())
      std::this_thread::yield();
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  struct Run {
    CancelHook* h;
    void operator()() const noexcept {
      h->runner_ = std::this_thread::get_id();
      h->running_ = true;
      h->fn_();
      h->running_ = false;
    }
  };
  std::function<void()> fn_;
  std::atomic<bool> running_{false};
  std::atomic<std::thread::id> runner_{};
  std::stop_callback<Run> cb_;  // last: it may run at once, and goes first
};

class Ctx {
 public:
  Ctx();  // a fresh root: not stopped, no deadline

  [[nodiscard]] Ctx child() const;
  // A child whose deadline is the earlier of its parent's and `deadline`.
  [[nodiscard]] Ctx withDeadline(SteadyTime deadline) const;
  [[nodiscard]] Ctx withTimeout(std::chrono::nanoseconds timeout) const;

  void cancel() const;
  // Stopped, by cancel() here or above or by a deadline.
  [[nodiscard]] bool done() const;
  [[nodiscard]] std::stop_token token() const;
  [[nodiscard]] std::optional<SteadyTime> deadline() const;
  // Time left before the deadline (never negative); nullopt without a deadline.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> remaining() const;
  // Why it stopped: "context deadline exceeded" or "context canceled".
  [[nodiscard]] Error err() const;

  // Sleeps up to d; false when the token stopped first.
  bool sleepFor(std::chrono::nanoseconds d) const;

  struct State;

 private:
  explicit Ctx(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

inline constexpr const char* kCanceledText = "context canceled";
inline constexpr const char* kDeadlineText = "context deadline exceeded";

}  // namespace tarnix
