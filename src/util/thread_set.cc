#include "util/thread_set.h"

namespace tarnix {

TrackedThread::TrackedThread(std::function<void()> job)
    : finished_(std::make_shared<std::atomic<bool>>(false)),
      thread_([job = std::move(job), finished = finished_] {
        job();
        finished->store(true);
      }) {}

void joinAll(TrackedThreads& threads) {
  for (auto& t : threads) t.join();
  threads.clear();
}

bool ThreadSet::start(std::function<void()> job) {
  reap();
  if (closed_) return false;
  threads_.emplace_back(std::move(job));
  return true;
}

void ThreadSet::reap() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished()) {
      it->join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

TrackedThreads ThreadSet::close() {
  closed_ = true;
  TrackedThreads out;
  out.swap(threads_);
  return out;
}

}  // namespace tarnix
