// The transport's pool of kept-alive connections: one curl handle per connection, each with a
// multi handle of its own so that its connection cache is its own too (a slot holds at most
// one live connection), keyed by scheme://host:port and dropped after 90 idle seconds.
// Threads: a checked-out slot is used by one thread; only its socket list is touched by other
// threads (the cancellation hook). ConnPool is thread-safe.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "routing/curl_sockets.h"

namespace tarnix {

inline constexpr std::chrono::seconds kIdleConnLife{90};

struct Slot {
  using Clk = std::chrono::steady_clock;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;        // scheme://host:port
  std::string connectTo;  // address its connection was dialed to; empty = by name
  long ipResolve = CURL_IPRESOLVE_V4;
  Clk::time_point lastUsed{};
  curlSockets sockets;  // the sockets curl has open for this slot

  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // A live connection: an open socket that has neither data nor a close pending.
  bool hasLiveConnection();
  bool anySocketConnected();
  void breakSockets() { sockets.breakAll(); }
};

// Idle slots by key, most recently used last. Thread-safe: mu_ guards the map; slots are
// destroyed (which may close connections) outside it.
class ConnPool {
 public:
  ConnPool();
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // Name look-ups and TLS sessions shared by every handle of the pool, so that new
  // connections to a host neither look it up again nor start their TLS session from nothing.
  CURLSH* share() const { return share_; }

  // An idle slot of `key`, or a new one.
  std::unique_ptr<Slot> checkout(const std::string& key);
  // Keeps the slot when it holds a live connection and the limits allow.
  void checkin(std::unique_ptr<Slot> s);
  void closeAll();

 private:
  using Clk = Slot::Clk;
  void pruneLocked(Clk::time_point now, std::vector<std::unique_ptr<Slot>>& dead);
  void evictOldestLocked(std::vector<std::unique_ptr<Slot>>& dead);
  static void lockShare(CURL*, curl_lock_data, curl_lock_access, void* ud);
  static void unlockShare(CURL*, curl_lock_data, void* ud);

  // First, so that it goes last: the slots' handles use it until they are cleaned up.
  CURLSH* share_ = nullptr;
  std::mutex shareMu_;  // curl's own locking of the shared data
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Slot>>> idle_;  // guarded by mu_
  size_t total_ = 0;                                                // guarded by mu_
};

}  // namespace tarnix
