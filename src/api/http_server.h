// The loopback HTTP server under the control API: cpp-httplib with one thread per
// connection and a 15 s limit on reading a request. Bind, then serve on the same listener.
// serve() runs on the caller's thread until shutdown() is called from any other thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "util/result.h"

namespace tarnix {

class HttpServer {
 public:
  HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The underlying server, for installing handlers before serve().
  httplib::Server& raw() { return *srv_; }

  // Opens the listener on 127.0.0.1:port. The error reads like
  // "listen tcp 127.0.0.1:18766: bind: address already in use".
  [[nodiscard]] Status bind(int port);
  // Serves until shutdown(); false when serving failed for another reason.
  bool serve();
  // Stops accepting and ends serve(); requests in flight get up to `grace` to finish.
  void shutdown(std::chrono::milliseconds grace);

  int activeConnections() const { return active_->load(); }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::shared_ptr<std::atomic<int>> active_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tarnix
