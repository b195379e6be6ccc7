// The transport's pool of kept-alive connections: a slot is one curl handle and the connection it
// left open, keyed by scheme://host:port and dropped after 90 idle seconds. A slot runs its
// transfers on one transfer loop for life, since that loop's cache keeps its connection. Bulk
// slots (long bodies) share threaded loops: new ones go to the loop with the fewest
// transfers, and a new loop starts once every loop has kTransfersPerLoop. Other slots have an
// owner-driven loop of their own, so a short request costs no hand-over between threads; the
// two kinds are pooled apart.
// Threads: a checked-out slot is used by one thread. ConnPool is thread-safe.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/transfer_loop.h"
#include "util/mutex.h"

namespace tarnix {

inline constexpr std::chrono::seconds kIdleConnLife{90};
// Busier loops sleep and wake less per byte; eight still leave a 32-connection download four
// threads for TLS and copying.
inline constexpr int kTransfersPerLoop = 8;

struct Slot {
  using Clk = std::chrono::steady_clock;

  std::unique_ptr<TransferLoop> own;  // an owner-driven slot's loop
  TransferLoop* loop = nullptr;       // `own`, or a shared loop owned by the pool
  CURL* easy = nullptr;
  std::string key;        // scheme://host:port, and the kind
  std::string connectTo;  // address its connection was dialed to; empty = by name
  long ipResolve = CURL_IPRESOLVE_V4;
  Clk::time_point lastUsed{};
  loopSocket conn;      // the connection its last transfer left open
  bool leased = false;  // checked out: counted in its loop's load

  explicit Slot(TransferLoop* l);
  explicit Slot(std::unique_ptr<TransferLoop> l);
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // A live connection: still open, with neither data nor a close pending.
  bool hasLiveConnection() { return loop->idleAndOpen(conn); }
  void endLease();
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

  // An idle slot of `key` and the kind, or a new one; null when no transfer loop can run.
  std::unique_ptr<Slot> checkout(const std::string& key, bool bulk) EXCLUDES(mu_);
  // Keeps the slot when it holds a live connection and the limits allow.
  void checkin(std::unique_ptr<Slot> s) EXCLUDES(mu_);
  void closeAll() EXCLUDES(mu_);

 private:
  using Clk = Slot::Clk;
  void pruneLocked(Clk::time_point now, std::vector<std::unique_ptr<Slot>>& dead) REQUIRES(mu_);
  void evictOldestLocked(std::vector<std::unique_ptr<Slot>>& dead) REQUIRES(mu_);
  TransferLoop* pickLoopLocked() REQUIRES(mu_);
  // curl takes and gives back shareMu_ in two calls, which the analysis cannot pair.
  static void lockShare(CURL*, curl_lock_data, curl_lock_access,
                        void* ud) NO_THREAD_SAFETY_ANALYSIS;
  static void unlockShare(CURL*, curl_lock_data, void* ud) NO_THREAD_SAFETY_ANALYSIS;

  // First, so that it goes last: the slots' handles use it until they are cleaned up.
  CURLSH* share_ = nullptr;
  Mutex shareMu_;  // curl's own locking of the shared data
  Mutex mu_;
  // Before the slots: a slot's handle is off its loop before the loop goes. Only ever grows.
  std::vector<std::unique_ptr<TransferLoop>> loops_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::unique_ptr<Slot>>> idle_ GUARDED_BY(mu_);
  size_t total_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarnix
