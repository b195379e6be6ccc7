// Drives transfers of the transport on one curl multi handle. A multi handle holds a wake-up
// socket pair of its own, so a connection that had a multi handle to itself cost three
// descriptors; on a shared loop it costs its socket alone. The loop's connection cache keeps
// the connections its transfers leave open.
//
// Two kinds: a threaded loop has a thread of its own that drives several transfers (long
// bodies, where descriptors and wake-ups per byte count); an owner-driven loop has none, and
// the thread that waits for its one transfer drives it in drive() (short requests, where
// handing every step to another thread would cost two wake-ups each).
//
// Threads: every curl call on an attached easy handle runs on the thread that drives the loop
// (the loop thread, or the caller of drive() under driveMu_). Other threads attach, detach,
// unpause and cancel through the loop's methods; remove() waits until it is done, so afterwards
// the caller owns the easy handle again; a transfer that ends takes itself off the loop. A
// LoopTransfer's callbacks run on the driving thread. Socket liveness queries are thread-safe
// (sockMu_). Lifetime: the owner removes every transfer before destroying the loop;
// destruction stops the thread and closes the cached connections.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/mutex.h"

namespace tarnix {

// A socket as the loop knows it: the number alone may be reused after curl closes it.
struct loopSocket {
  curl_socket_t fd = CURL_SOCKET_BAD;
  uint64_t serial = 0;
};

// The loop's news of one attached transfer; called on the driving thread with no loop lock held.
class LoopTransfer {
 public:
  virtual ~LoopTransfer() = default;
  using Clk = std::chrono::steady_clock;
  // After every pass over the loop's transfers; returns when the loop must look again even
  // if nothing happens (Clk::time_point::max() for no such time; a past time when the owner
  // of an owner-driven loop has news).
  virtual Clk::time_point passEnded() = 0;
  // curl ended the transfer (its handle still on the loop, for its info). `kept` is its
  // connection when curl keeps it for reuse.
  virtual void ended(CURLcode code, loopSocket kept) = 0;
  // After ended(), or when curl refused to start it: the transfer is off the loop, so its
  // owner may use or free the handle once told; the loop touches neither afterwards.
  virtual void detached() = 0;
};

class TransferLoop {
 public:
  // Throws std::system_error when the thread cannot start, like std::thread.
  explicit TransferLoop(bool threaded = true);
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Starts `e` on the loop with `t` as its listener. Does not wait; when curl refuses it, `t`
  // hears ended() with CURLE_FAILED_INIT. On an owner-driven loop, add, remove and unpause
  // come from the owner between its drives.
  void add(CURL* e, LoopTransfer* t);
  // Takes `e` off the loop (curl closes a connection whose body is not done). No-op when absent.
  void remove(CURL* e);
  // Lets a transfer that its write callback paused go on. Does not wait.
  void unpause(CURL* e);
  // Removes `e` if `t` still runs on it. Does not wait.
  void cancel(CURL* e, LoopTransfer* t);
  // Breaks every cached connection no transfer is using.
  void closeIdle();

  bool ownerDriven() const { return !threaded_; }
  // Owner-driven loops: runs the attached transfers until one has news for its owner, a
  // command arrives, or `until`.
  void drive(LoopTransfer::Clk::time_point until);

  // Transfers handed out to this loop and not yet given back (for spreading the load).
  std::atomic<int> leased{0};

  // Driving thread only: whether a socket that curl opened for `e` has connected.
  bool connectedOnLoop(CURL* e);
  // Any thread: `s` is still open, with no data and no close pending.
  bool idleAndOpen(loopSocket s);

 private:
  struct Entry {
    TransferLoop* loop = nullptr;
    CURL* easy = nullptr;
    LoopTransfer* t = nullptr;
    std::vector<loopSocket> opened;  // the sockets curl opened for this transfer
  };

  void main();
  void runCommands() EXCLUDES(cmdMu_);
  // One round of curl's work and the transfers it ended; returns when to look again.
  LoopTransfer::Clk::time_point pass();
  void poll(LoopTransfer::Clk::time_point until);
  // Runs f where the loop is driven; call() waits for it.
  void post(std::function<void()> f) EXCLUDES(cmdMu_);
  void call(std::function<void()> f);
  // Owner-driven loops: runs f on the caller's thread, with no wake-up.
  void ownerRuns(std::function<void()> f);
  // A command of the owner: on an owner-driven loop it runs at once (the owner calls between
  // its drives); else it is posted, and `wait` waits for it.
  void fromOwner(std::function<void()> f, bool wait);
  void removeOnLoop(CURL* e);
  loopSocket knownLocked(curl_socket_t fd) const REQUIRES(sockMu_);
  static curl_socket_t openSocket(void* ud, curlsocktype, curl_sockaddr* a);
  static int closeSocket(void* ud, curl_socket_t fd);

  // A socket curl opened on this loop. curl closes most through closeSocket, but drops one
  // still connecting when its transfer ends without a word (7.88): its entry stays while the
  // number may already be another socket of the process. So a connection is touched only
  // once its transfer ended with it kept, and only while its addresses are still those.
  struct known {
    uint64_t serial = 0;
    std::string endpoints;  // local and peer address once kept; empty before
  };
  mutable Mutex sockMu_;
  std::map<curl_socket_t, known> sockets_ GUARDED_BY(sockMu_);
  uint64_t nextSerial_ GUARDED_BY(sockMu_) = 1;

  const bool threaded_;
  CURLM* multi_ = nullptr;
  Mutex driveMu_;  // owner-driven: held by the thread driving the loop
  // The driving thread only (under driveMu_ when owner-driven; the loop's own thread else).
  std::map<CURL*, std::unique_ptr<Entry>> entries_;

  Mutex cmdMu_;
  CondVar cmdCv_;
  std::vector<std::function<void()>> cmds_ GUARDED_BY(cmdMu_);
  bool stop_ GUARDED_BY(cmdMu_) = false;
  std::thread thread_;  // threaded loops; last: it uses everything above
};

}  // namespace tarnix
