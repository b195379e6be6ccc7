#include "download/host_throttle.h"

#include <algorithm>

#include "engine/log.h"
#include "util/strings.h"
#include "util/url.h"

namespace tarnix {
namespace {

// How often a waiting fetch looks at its token (a pause or cancel ends the wait).
constexpr std::chrono::milliseconds kWaitPoll{50};

}  // namespace

std::string hostKeyOf(const std::string& link) {
  auto u = parseURL(link);
  if (!u) return toLowerASCII(link);
  return toLowerASCII(u->host) + (u->port.empty() ? "" : ":" + u->port);
}

hostThrottleMemory& hostThrottleMemory::global() {
  static hostThrottleMemory m;
  return m;
}

std::optional<int> hostThrottleMemory::boundFor(const std::string& host) {
  MutexLock lk(mu_);
  auto it = bounds_.find(host);
  if (it == bounds_.end()) return std::nullopt;
  return it->second;
}

void hostThrottleMemory::remember(const std::string& host, int bound) {
  MutexLock lk(mu_);
  bounds_[host] = bound;
}

void hostThrottleMemory::forget(const std::string& host) {
  MutexLock lk(mu_);
  bounds_.erase(host);
}

hostIfRangeMemory& hostIfRangeMemory::global() {
  static hostIfRangeMemory m;
  return m;
}

bool hostIfRangeMemory::dropsRange(const std::string& host) {
  MutexLock lk(mu_);
  return hosts_.contains(host);
}

void hostIfRangeMemory::remember(const std::string& host) {
  bool first;
  {
    MutexLock lk(mu_);
    first = hosts_.insert(host).second;
  }
  if (first)
    logMsg(strf("[dl] 主机 %s 对带 If-Range 的范围请求返回整个文件，此后不再发送 If-Range",
                host.c_str()));
}

void hostIfRangeMemory::forget(const std::string& host) {
  MutexLock lk(mu_);
  hosts_.erase(host);
}

connLimiter::connLimiter(std::string host, int conns, const Clock& clock,
                         hostThrottleMemory& memory)
    : host_(std::move(host)),
      max_(std::max(conns, 1)),
      clock_(clock),
      memory_(memory),
      bound_(max_),
      calmSince_(clock.now()) {
  if (auto b = memory_.boundFor(host_); b && *b < max_) {
    bound_ = std::max(*b, 1);
    logMsg(strf("[dl] 主机 %s 此前限流，连接数从 %d 起", host_.c_str(), bound_));
  }
}

bool connLimiter::acquire(const Ctx& ctx) {
  MutexLock lk(mu_);
  while (inUse_ >= bound_) {
    if (ctx.done()) return false;
    cv_.wait_for(lk, kWaitPoll);
  }
  if (ctx.done()) return false;
  ++inUse_;
  return true;
}

void connLimiter::release() {
  {
    MutexLock lk(mu_);
    --inUse_;
  }
  cv_.notify_one();
}

uint64_t connLimiter::epoch() {
  MutexLock lk(mu_);
  return epoch_;
}

int connLimiter::bound() {
  MutexLock lk(mu_);
  return bound_;
}

void connLimiter::setBoundLocked(int b, const char* why) {
  logMsg(strf("[dl] 主机 %s %s，连接数 %d -> %d", host_.c_str(), why, bound_, b));
  bound_ = b;
  calmSince_ = clock_.now();
  recent_.clear();
  if (b < max_)
    memory_.remember(host_, b);
  else
    memory_.forget(host_);
}

void connLimiter::throttled(uint64_t sentAt) {
  MutexLock lk(mu_);
  SteadyTime now = clock_.now();
  calmSince_ = now;
  if (sentAt != epoch_) return;  // sent before the last lowering: already answered for
  recent_.push_back(now);
  while (!recent_.empty() && now - recent_.front() > kThrottleWindow) recent_.pop_front();
  if (static_cast<int>(recent_.size()) < kThrottleBurst || bound_ <= 1) return;
  ++epoch_;
  setBoundLocked(std::max(bound_ / 2, 1), "持续限流");
}

void connLimiter::good() {
  bool raised = false;
  {
    MutexLock lk(mu_);
    if (bound_ >= max_ || clock_.now() - calmSince_ < kRaiseAfter) return;
    setBoundLocked(bound_ + 1, "恢复正常");
    raised = true;
  }
  if (raised) cv_.notify_one();
}

}  // namespace tarnix
