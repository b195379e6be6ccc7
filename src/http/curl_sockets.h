// The sockets libcurl has open for one easy handle, recorded through its open and close hooks
// so that another thread can break the handle's request at once (shutdown() wakes curl in
// mid-read) and so that the owner can look at the connection it keeps.
// Thread-safe: mu_ guards fds_; the hooks run on the thread that drives the handle.
// Lifetime: must outlive every socket of the handle (the handle's cleanup closes them).
#pragma once

#include <curl/curl.h>

#include <vector>

#include "util/mutex.h"

namespace tarnix {

class curlSockets {
 public:
  curlSockets() = default;
  curlSockets(const curlSockets&) = delete;
  curlSockets& operator=(const curlSockets&) = delete;

  // Installs the hooks on `e` (again after a curl_easy_reset).
  void attach(CURL* e);
  // shutdown() on every open socket. Any thread.
  void breakAll() EXCLUDES(mu_);
  // Calls f with the open sockets, under the lock.
  template <class F>
  auto withFds(F f) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return f(static_cast<const std::vector<curl_socket_t>&>(fds_));
  }

 private:
  static curl_socket_t openSocket(void* ud, curlsocktype, curl_sockaddr* a);
  static int closeSocket(void* ud, curl_socket_t fd);

  Mutex mu_;
  std::vector<curl_socket_t> fds_ GUARDED_BY(mu_);
};

}  // namespace tarnix
