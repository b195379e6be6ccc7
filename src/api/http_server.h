// The loopback HTTP server under the control API: cpp-httplib with one thread per
// connection and a 15 s limit on reading a request. Bind, then serve on the same listener.
// serve() runs on the caller's thread until shutdown() is called from any other thread.
//
// The connection itself is ours, not the library's: each connection keeps one receive buffer,
// frames every request in it (request_framing.h) and hands the library one complete request at
// a time. So requests sent together are answered in order, a request without a length has an
// empty body, a malformed length or coding is refused at once, and the connection is closed
// only after its last reply has left. A refused head, whether the framing or the library
// refused it, is the last request read from its connection.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace tarnix {

// Where a connection's bytes come from and its replies go: a socket, or memory for the fuzz
// target. Used by one thread.
class ConnIO {
 public:
  virtual ~ConnIO() = default;
  // Up to n bytes; 0 at the end of the input; -1 on failure, timeout or server stop. `idle`:
  // waiting for the next request rather than within one.
  virtual ssize_t read(char* buf, size_t n, bool idle) = 0;
  // All n bytes, or false.
  virtual bool write(const char* p, size_t n) = 0;
  virtual void remote(std::string& ip, int& port) const = 0;
  virtual void local(std::string& ip, int& port) const = 0;
  virtual socket_t socket() const = 0;
  // How long one write may wait for the peer to take bytes before it fails.
  virtual void setWriteLimit(std::chrono::seconds) {}
  // The peer has closed its side (a reply that stays open learns it without writing).
  virtual bool peerClosed() const { return false; }
};

class HttpServer {
 public:
  // Receives a request whose head was refused, with res.status set (400, 414, 431 or 501);
  // fills the reply, and may choose another 4xx status. The request carries the method and
  // fields read (path and body are empty).
  using RefusalHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The underlying server, for installing handlers before serve().
  httplib::Server& raw();
  // Installs the refusal handler before serve(); without one a refusal has an empty body.
  void setRefusalHandler(RefusalHandler h);
  // Body bytes a request may bring; the rest of a longer body is not read, the library sees
  // the first `cap` bytes (none when a Content-Length declared more), callingBodyCut() is true
  // while it answers, and the connection closes after the reply. Set before serve().
  void setBodyCap(size_t cap) { bodyCap_ = cap; }
  // Told the method of every request answered on a connection, once its reply is written
  // (refusals included, a refusal the library drafted but never sent not). Set before serve().
  void setReplyLogger(std::function<void(const std::string& method)> f) {
    replyLogger_ = std::move(f);
  }
  // Fields a request may send only once; a request that repeats one is refused with 400.
  // Set before serve().
  void setSingleFields(std::vector<std::string> names) { singleFields_ = std::move(names); }

  // Opens the listener on 127.0.0.1:port. The error reads like
  // "listen tcp 127.0.0.1:18766: bind: address already in use"; its number is the errno value
  // (EACCES when the system refuses the port itself, see loopbackBindError).
  [[nodiscard]] Status bind(int port);
  // Serves until shutdown(); false when serving failed for another reason.
  bool serve();
  // Stops accepting and ends serve(); requests in flight get up to `grace` to finish.
  void shutdown(std::chrono::milliseconds grace);

  // Serves one connection until it ends: every request on it in turn. Called for each accepted
  // socket; also usable on any ConnIO (the fuzz target feeds memory through it).
  void serveConnection(ConnIO& io);

  int activeConnections() const { return active_->load(); }

  // The connection whose request the calling thread is answering (inside a handler or a
  // content provider); null elsewhere. A long-lived reply uses it to set its own write limit.
  static ConnIO* callingConnection();
  // Whether the request the calling thread answers brought or declared more body than the cap.
  static bool callingBodyCut();

  class Server;

 private:
  std::unique_ptr<Server> srv_;
  std::shared_ptr<std::atomic<int>> active_;
  std::atomic<bool> stopping_{false};
  RefusalHandler refusal_;
  std::function<void(const std::string&)> replyLogger_;
  size_t bodyCap_ = 16 * 1024 * 1024;
  std::vector<std::string> singleFields_;
};

}  // namespace tarnix
