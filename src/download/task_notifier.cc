#include "download/task_notifier.h"

#include <algorithm>

namespace tarnix {

taskNotifier::taskNotifier(std::function<std::shared_ptr<DownloadTask>(const std::string&)> find)
    : find_(std::move(find)) {}

taskNotifier::~taskNotifier() { stop(); }

void taskNotifier::add(std::shared_ptr<TaskObserver> o) {
  MutexLock lk(mu_);
  if (stopped_) return;
  observers_.push_back(std::move(o));
  observed_ = true;
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void taskNotifier::remove(const TaskObserver* o) {
  MutexLock call(callMu_);
  MutexLock lk(mu_);
  std::erase_if(observers_, [o](const auto& p) { return p.get() == o; });
  observed_ = !observers_.empty();
  if (!observed_) {
    pending_.clear();
    order_.clear();
  }
}

void taskNotifier::post(const std::string& id, uint8_t kind) {
  MutexLock lk(mu_);
  if (!observed_ || stopped_) return;
  auto [it, fresh] = pending_.try_emplace(id, kind);
  if (fresh) {
    order_.push_back(id);
    cv_.notify_one();
  } else {
    it->second |= kind;
  }
}

void taskNotifier::stop() {
  {
    MutexLock lk(mu_);
    stopped_ = true;
    observed_ = false;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  MutexLock lk(mu_);
  observers_.clear();
}

void taskNotifier::loop(std::stop_token st) {
  MutexLock lk(mu_);
  for (;;) {
    cv_.wait(lk, st, [&]() REQUIRES(mu_) { return !order_.empty(); });
    if (st.stop_requested()) return;
    std::vector<std::string> ids;
    ids.swap(order_);
    std::unordered_map<std::string, uint8_t> kinds;
    kinds.swap(pending_);
    lk.unlock();
    {
      MutexLock call(callMu_);
      std::vector<std::shared_ptr<TaskObserver>> obs;
      {
        MutexLock l2(mu_);
        obs = observers_;
      }
      for (const std::string& id : ids) {
        uint8_t k = kinds[id];
        if (k & kRemoved) {
          for (auto& o : obs) o->taskRemoved(id);
          continue;
        }
        std::shared_ptr<DownloadTask> task = find_(id);
        if (!task) continue;  // forgotten meanwhile: its removal follows
        for (auto& o : obs) {
          if (k & kChanged)
            o->taskChanged(task);
          else
            o->taskProgressed(task);
        }
      }
    }
    lk.lock();
  }
}

}  // namespace tarnix
