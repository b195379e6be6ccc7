// Cancellation tokens: a Ctx is a stop_source with an optional deadline, shared by its copies.
// A child stops when its parent stops; stopping a child leaves the parent alone. When the
// deadline passes the token stops by itself, so hooks registered on token() (for instance one
// that aborts a request in flight) fire for deadlines too.
// Thread-safe: every method may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "util/clock.h"
#include "util/result.h"

namespace tarnix {

// A hook run once when a token stops (at once when it already has); removed when destroyed.
using CancelHook = std::stop_callback<std::function<void()>>;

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
