#include "http/conn_pool.h"

#include <algorithm>
#include <thread>

namespace tarnix {
namespace {

constexpr size_t kMaxIdle = 160;
constexpr size_t kMaxIdlePerHost = 80;

}  // namespace

Slot::Slot(TransferLoop* l) : loop(l), easy(curl_easy_init()) {}

Slot::Slot(std::unique_ptr<TransferLoop> l)
    : own(std::move(l)), loop(own.get()), easy(curl_easy_init()) {}

Slot::~Slot() {
  endLease();
  if (easy) curl_easy_cleanup(easy);  // never on a loop here: its owner removed it
  own.reset();                        // then its loop, which holds the connection
}

void Slot::endLease() {
  if (!leased) return;
  leased = false;
  loop->leased.fetch_sub(1);
}

ConnPool::ConnPool() : share_(curl_share_init()) {
  if (!share_) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnPool::lockShare);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnPool::unlockShare);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnPool::~ConnPool() {
  closeAll();
  loops_.clear();  // closes the cached connections, whose handles used the share
  if (share_) curl_share_cleanup(share_);
}

void ConnPool::lockShare(CURL*, curl_lock_data, curl_lock_access, void* ud) {
  static_cast<ConnPool*>(ud)->shareMu_.lock();
}

void ConnPool::unlockShare(CURL*, curl_lock_data, void* ud) {
  static_cast<ConnPool*>(ud)->shareMu_.unlock();
}

std::unique_ptr<Slot> ConnPool::checkout(const std::string& hostKey, bool bulk) {
  std::vector<std::unique_ptr<Slot>> dead;
  std::unique_ptr<Slot> got;
  const std::string key = hostKey + (bulk ? " bulk" : " own");
  {
    MutexLock lk(mu_);
    pruneLocked(Clk::now(), dead);
    auto it = idle_.find(key);
    if (it != idle_.end() && !it->second.empty()) {
      got = std::move(it->second.back());
      it->second.pop_back();
      --total_;
      if (it->second.empty()) idle_.erase(it);
    }
  }
  if (!got) {
    TransferLoop* shared = nullptr;
    if (bulk) {
      MutexLock lk(mu_);
      shared = pickLoopLocked();
      if (!shared) return nullptr;
    }
    try {
      got = shared ? std::make_unique<Slot>(shared)
                   : std::make_unique<Slot>(std::make_unique<TransferLoop>(false));
    } catch (const std::exception&) {
      return nullptr;
    }
    if (!got->easy) return nullptr;
    got->key = key;
  }
  got->leased = true;
  got->loop->leased.fetch_add(1);
  return got;
}

TransferLoop* ConnPool::pickLoopLocked() {
  TransferLoop* best = nullptr;
  for (auto& l : loops_)
    if (!best || l->leased.load() < best->leased.load()) best = l.get();
  static const size_t maxLoops = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 16);
  if (best && (best->leased.load() < kTransfersPerLoop || loops_.size() >= maxLoops)) return best;
  try {
    loops_.push_back(std::make_unique<TransferLoop>());
    return loops_.back().get();
  } catch (const std::exception&) {
    return best;  // no thread to be had: the busiest loops serve
  }
}

void ConnPool::checkin(std::unique_ptr<Slot> s) {
  std::vector<std::unique_ptr<Slot>> dead;
  s->endLease();
  if (!s->hasLiveConnection()) return;
  s->lastUsed = Clk::now();
  {
    MutexLock lk(mu_);
    pruneLocked(s->lastUsed, dead);
    auto& bucket = idle_[s->key];
    if (bucket.size() >= kMaxIdlePerHost) {
      dead.push_back(std::move(s));
      return;
    }
    if (total_ >= kMaxIdle) evictOldestLocked(dead);
    bucket.push_back(std::move(s));
    ++total_;
  }
}

void ConnPool::closeAll() {
  std::map<std::string, std::vector<std::unique_ptr<Slot>>> all;
  std::vector<TransferLoop*> loops;
  {
    MutexLock lk(mu_);
    all.swap(idle_);
    total_ = 0;
    for (auto& l : loops_) loops.push_back(l.get());
  }
  // Shared loops' connections live in the loops' caches, not in the slots; an owner-driven
  // slot's goes with it.
  for (auto* l : loops) l->closeIdle();
}

void ConnPool::pruneLocked(Clk::time_point now, std::vector<std::unique_ptr<Slot>>& dead) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& b = it->second;
    for (auto s = b.begin(); s != b.end();) {
      if (now - (*s)->lastUsed >= kIdleConnLife) {
        dead.push_back(std::move(*s));
        s = b.erase(s);
        --total_;
      } else {
        ++s;
      }
    }
    it = b.empty() ? idle_.erase(it) : std::next(it);
  }
}

void ConnPool::evictOldestLocked(std::vector<std::unique_ptr<Slot>>& dead) {
  auto bestBucket = idle_.end();
  size_t bestIdx = 0;
  for (auto it = idle_.begin(); it != idle_.end(); ++it)
    for (size_t i = 0; i < it->second.size(); ++i)
      if (bestBucket == idle_.end() ||
          it->second[i]->lastUsed < bestBucket->second[bestIdx]->lastUsed) {
        bestBucket = it;
        bestIdx = i;
      }
  if (bestBucket == idle_.end()) return;
  dead.push_back(std::move(bestBucket->second[bestIdx]));
  bestBucket->second.erase(bestBucket->second.begin() + static_cast<long>(bestIdx));
  if (bestBucket->second.empty()) idle_.erase(bestBucket);
  --total_;
}

}  // namespace tarnix
