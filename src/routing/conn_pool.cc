#include "routing/conn_pool.h"

#include "util/sockets.h"

namespace tarnix {
namespace {

constexpr size_t kMaxIdle = 160;
constexpr size_t kMaxIdlePerHost = 80;

}  // namespace

Slot::Slot() {
  multi = curl_multi_init();
  easy = curl_easy_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

Slot::~Slot() {
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);  // closes the cached connection; needs fds alive
}

bool Slot::hasLiveConnection() {
  return sockets.withFds([](const std::vector<curl_socket_t>& fds) {
    if (fds.size() != 1) return false;
    return socketIdleAndOpen(fds[0]);
  });
}

bool Slot::anySocketConnected() {
  return sockets.withFds([](const std::vector<curl_socket_t>& fds) {
    for (auto fd : fds) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) return true;
    }
    return false;
  });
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
  if (share_) curl_share_cleanup(share_);
}

void ConnPool::lockShare(CURL*, curl_lock_data, curl_lock_access, void* ud) {
  static_cast<ConnPool*>(ud)->shareMu_.lock();
}

void ConnPool::unlockShare(CURL*, curl_lock_data, void* ud) {
  static_cast<ConnPool*>(ud)->shareMu_.unlock();
}

std::unique_ptr<Slot> ConnPool::checkout(const std::string& key) {
  std::vector<std::unique_ptr<Slot>> dead;
  std::unique_ptr<Slot> got;
  {
    std::lock_guard lk(mu_);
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
    got = std::make_unique<Slot>();
    got->key = key;
  }
  return got;
}

void ConnPool::checkin(std::unique_ptr<Slot> s) {
  std::vector<std::unique_ptr<Slot>> dead;
  if (!s->hasLiveConnection()) return;
  s->lastUsed = Clk::now();
  {
    std::lock_guard lk(mu_);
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
  {
    std::lock_guard lk(mu_);
    all.swap(idle_);
    total_ = 0;
  }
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
