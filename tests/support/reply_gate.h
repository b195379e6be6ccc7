// Holds a fault server's answers until the test opens the gate, and tells how many requests
// have reached it: a test waits for "the requests are in and held" instead of for a delay.
//   ReplyGate held;
//   srv.set("/f", FaultResource(d).then(FaultReply().onHead(held.hook())));
//   ASSERT_TRUE(held.waitArrived(4));  ... held.open();
// The gate opens by itself when it is destroyed (a test that ends early leaves no handler
// waiting): declare it after the server, whose stop() waits for its handlers. Hooks share its
// state, so they may outlive it; a hook never waits longer than two minutes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnix::testing {

class ReplyGate {
 public:
  ReplyGate() : s_(std::make_shared<State>()) {}
  ~ReplyGate() { open(); }
  ReplyGate(const ReplyGate&) = delete;
  ReplyGate& operator=(const ReplyGate&) = delete;

  // For FaultReply::onHead: counts the request, then waits until the gate is open.
  std::function<void()> hook() const {
    return [s = s_] {
      std::unique_lock lk(s->mu);
      ++s->arrived;
      s->cv.notify_all();
      s->cv.wait_for(lk, std::chrono::minutes(2), [&] { return s->open; });
    };
  }
  // A hook that holds nothing and waits until n requests have reached this gate (a minute at
  // most): an answer that must leave only after others have arrived.
  std::function<void()> after(size_t n) const {
    return [s = s_, n] {
      std::unique_lock lk(s->mu);
      s->cv.wait_for(lk, std::chrono::seconds(60), [&] { return s->arrived >= n; });
    };
  }
  // Waits until n requests have reached the gate; false when they have not within `limit`.
  bool waitArrived(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, limit, [&] { return s_->arrived >= n; });
  }
  size_t arrived() const {
    std::lock_guard lk(s_->mu);
    return s_->arrived;
  }
  void open() {
    std::lock_guard lk(s_->mu);
    s_->open = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t arrived = 0;  // guarded by mu
    bool open = false;   // guarded by mu
  };
  std::shared_ptr<State> s_;
};

}  // namespace tarnix::testing
