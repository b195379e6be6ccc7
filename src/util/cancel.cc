#include "util/cancel.h"

#include <atomic>
#include <map>
#include <thread>

#include "util/mutex.h"

namespace tarnix {

enum Cause : int { kNone = 0, kCanceled = 1, kDeadline = 2 };

struct Ctx::State {
  std::stop_source src;
  std::atomic<int> cause{kNone};
  std::optional<SteadyTime> deadline;
  std::shared_ptr<State> parent;  // kept alive for err() and the link below
  std::unique_ptr<CancelHook> link;

  void stop(int why) {
    int expected = kNone;
    cause.compare_exchange_strong(expected, why);
    src.request_stop();
  }
};

namespace {

// One process-wide thread that stops tokens whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: lives with the process
    return *t;
  }

  void add(SteadyTime at, std::weak_ptr<Ctx::State> s) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    bool first = queue_.empty() || at < queue_.begin()->first;
    queue_.emplace(at, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    if (first) cv_.notify_one();
  }

 private:
  void loop() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto weak = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lk.unlock();
      if (auto s = weak.lock()) s->stop(kDeadline);
      lk.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<SteadyTime, std::weak_ptr<Ctx::State>> queue_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace

Ctx::Ctx() : s_(std::make_shared<State>()) {}

Ctx Ctx::child() const {
  auto c = std::make_shared<State>();
  c->deadline = s_->deadline;
  c->parent = s_;
  State* raw = c.get();
  State* parent = s_.get();
  c->link = std::make_unique<CancelHook>(s_->src.get_token(), std::function<void()>([raw, parent] {
                                           int why = parent->cause.load();
                                           raw->stop(why == kNone ? kCanceled : why);
                                         }));
  return Ctx(std::move(c));
}

Ctx Ctx::withDeadline(SteadyTime deadline) const {
  Ctx c = child();
  if (!c.s_->deadline || deadline < *c.s_->deadline) {
    c.s_->deadline = deadline;
    if (std::chrono::steady_clock::now() >= deadline) {
      c.s_->stop(kDeadline);
    } else {
      DeadlineTimer::get().add(deadline, c.s_);
    }
  }
  return c;
}

Ctx Ctx::withTimeout(std::chrono::nanoseconds timeout) const {
  return withDeadline(std::chrono::steady_clock::now() + timeout);
}

void Ctx::cancel() const { s_->stop(kCanceled); }

bool Ctx::done() const {
  if (s_->src.stop_requested()) return true;
  if (s_->deadline && std::chrono::steady_clock::now() >= *s_->deadline) {
    s_->stop(kDeadline);
    return true;
  }
  return false;
}

std::stop_token Ctx::token() const { return s_->src.get_token(); }

std::optional<SteadyTime> Ctx::deadline() const { return s_->deadline; }

std::optional<std::chrono::nanoseconds> Ctx::remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - std::chrono::steady_clock::now();
  return left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                          : std::chrono::nanoseconds(0);
}

Error Ctx::err() const {
  (void)done();  // settles a passed deadline
  return Error{s_->cause.load() == kDeadline ? kDeadlineText : kCanceledText, 0};
}

bool Ctx::sleepFor(std::chrono::nanoseconds d) const {
  Mutex m;
  CondVarAny cv;
  MutexLock lk(m);
  auto wait = d;
  if (auto left = remaining(); left && *left < wait) wait = *left;
  cv.wait_for(lk, token(), wait, [] { return false; });
  return !done();
}

}  // namespace tarnix
