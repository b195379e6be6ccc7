#include "api/event_hub.h"
#include "api/task_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tarnix {

std::string taskEventText(const TaskSnapshot& s) {
  std::string out = "event: task\ndata: ";
  appendTaskJSON(out, s);
  out += "\n\n";
  return out;
}

std::string removedEventText(const std::string& id) {
  nlohmann::ordered_json j;
  j["id"] = id;
  return "event: removed\ndata: " +
         j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

std::shared_ptr<eventHub> eventHub::make(const Clock& clock) {
  return std::shared_ptr<eventHub>(new eventHub(clock));
}

std::shared_ptr<eventStream> eventHub::open() {
  MutexLock lk(mu_);
  if (streams_.size() >= kMaxStreams) return nullptr;
  std::shared_ptr<eventStream> s(new eventStream(shared_from_this(), clock_));
  streams_.push_back(s.get());
  return s;
}

void eventHub::drop(eventStream* s) {
  MutexLock lk(mu_);
  std::erase(streams_, s);
}

void eventHub::taskChanged(const std::shared_ptr<DownloadTask>& task) {
  MutexLock lk(mu_);
  for (eventStream* s : streams_) s->mark(task->ID(), task, true);
}

void eventHub::taskProgressed(const std::shared_ptr<DownloadTask>& task) {
  MutexLock lk(mu_);
  for (eventStream* s : streams_) s->mark(task->ID(), task, false);
}

void eventHub::taskRemoved(const std::string& id) {
  MutexLock lk(mu_);
  for (eventStream* s : streams_) s->markRemoved(id);
}

eventStream::eventStream(std::shared_ptr<eventHub> hub, const Clock& clock)
    : hub_(std::move(hub)), clock_(clock), lastWrite_(clock.now()) {}

eventStream::~eventStream() { hub_->drop(this); }

void eventStream::prime(std::string text) {
  MutexLock lk(mu_);
  primed_ = std::move(text);
}

void eventStream::mark(const std::string& id, const std::shared_ptr<DownloadTask>& task,
                       bool urgent) {
  MutexLock lk(mu_);
  auto [it, fresh] = pending_.try_emplace(id);
  if (fresh) {
    it->second.task = task;
    it->second.seq = ++seq_;
  } else if (!it->second.task) {
    return;  // removed already
  }
  it->second.urgent = it->second.urgent || urgent;
  // The writer learns of a task newly waiting (it then sleeps until its figures are due) and
  // of every change; further figures of a waiting task change nothing for it.
  if (fresh || urgent) cv_.notify_one();
}

void eventStream::markRemoved(const std::string& id) {
  MutexLock lk(mu_);
  due& d = pending_[id];
  if (d.seq == 0) d.seq = ++seq_;
  d.task = nullptr;
  d.urgent = true;
  cv_.notify_one();
}

std::string eventStream::next(std::chrono::milliseconds slice) {
  std::string out;
  std::vector<std::pair<uint64_t, due>> ready;  // (seq, what) to send now
  std::vector<std::pair<std::string, due>> take;
  {
    MutexLock lk(mu_);
    if (!primed_.empty()) {
      out.swap(primed_);
      lastWrite_ = clock_.now();
      return out;
    }
    // The slice is real time (the caller looks at the server between slices); the rules run on
    // the stream's clock.
    const auto sliceEnd = std::chrono::steady_clock::now() + slice;
    for (;;) {
      SteadyTime now = clock_.now();
      SteadyTime wake = lastWrite_ + kKeepAlive;
      for (auto it = pending_.begin(); it != pending_.end();) {
        auto s = sent_.find(it->first);
        SteadyTime at = it->second.urgent || s == sent_.end() ? now : s->second.at + kFigureGap;
        if (at <= now) {
          take.emplace_back(it->first, std::move(it->second));
          it = pending_.erase(it);
        } else {
          wake = std::min(wake, at);
          ++it;
        }
      }
      // A task whose speed was shown above 0 and that went quiet: its speed has dropped since.
      for (auto& [id, s] : sent_) {
        if (!s.moving || pending_.contains(id)) continue;
        if (std::any_of(take.begin(), take.end(), [&](const auto& t) { return t.first == id; }))
          continue;
        if (s.at + kStaleAfter <= now)
          take.emplace_back(id, due{s.task, false, 0});
        else
          wake = std::min(wake, s.at + kStaleAfter);
      }
      if (!take.empty()) break;
      if (now >= lastWrite_ + kKeepAlive) {
        out = ": keep-alive\n\n";
        lastWrite_ = now;
        return out;
      }
      auto real = std::chrono::steady_clock::now();
      if (real >= sliceEnd) return out;
      cv_.wait_for(lk, std::min<std::chrono::nanoseconds>(wake - now, sliceEnd - real));
    }
  }
  std::sort(take.begin(), take.end(),
            [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
  // Snapshots without the stream's lock: each takes only its task's.
  std::vector<std::pair<std::string, std::optional<TaskSnapshot>>> snaps;
  for (auto& [id, d] : take) {
    if (!d.task) {
      out += removedEventText(id);
      snaps.emplace_back(id, std::nullopt);
      continue;
    }
    TaskSnapshot snap = d.task->Snapshot();
    out += taskEventText(snap);
    snaps.emplace_back(id, std::move(snap));
  }
  MutexLock lk(mu_);
  SteadyTime now = clock_.now();
  for (size_t i = 0; i < take.size(); ++i) {
    const std::string& id = take[i].first;
    if (!snaps[i].second) {
      sent_.erase(id);
      continue;
    }
    const TaskSnapshot& s = *snaps[i].second;
    sent_[id] =
        sent{take[i].second.task, now, s.state == stateName(taskState::running) && s.mbps > 0};
  }
  lastWrite_ = now;
  return out;
}

}  // namespace tarnix
