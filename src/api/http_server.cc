#include "api/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "util/strings.h"

namespace tarnix {
namespace {

// Every accepted connection gets a thread of its own, as a browser may hold several open.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<std::atomic<int>> active)
      : active_(std::move(active)) {}
  void enqueue(std::function<void()> fn) override {
    active_->fetch_add(1);
    std::thread([fn = std::move(fn), active = active_] {
      fn();
      active->fetch_sub(1);
    }).detach();
  }
  void shutdown() override {}

 private:
  std::shared_ptr<std::atomic<int>> active_;
};

}  // namespace

HttpServer::HttpServer()
    : srv_(std::make_unique<httplib::Server>()), active_(std::make_shared<std::atomic<int>>(0)) {
  srv_->new_task_queue = [active = active_] { return new ThreadPerConnection(active); };
  srv_->set_read_timeout(std::chrono::seconds(15));
  // Pages poll over kept-alive connections; a new thread every few requests would be waste.
  srv_->set_keep_alive_max_count(10000);
  // The library's default SO_REUSEPORT would let a second process bind a port that an engine
  // already serves, and the kernel would then split connections between the two.
  srv_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted sockets inherit this: a reply's header and body writes must not wait for
    // the peer's delayed acknowledgement.
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
}

Status HttpServer::bind(int port) {
  errno = 0;
  if (srv_->bind_to_port("127.0.0.1", port)) return ok();
  int err = errno ? errno : EADDRINUSE;
  return fail(
      strf("listen tcp 127.0.0.1:%d: bind: %s", port, toLowerASCII(std::strerror(err)).c_str()),
      err);
}

bool HttpServer::serve() {
  bool ok = srv_->listen_after_bind();
  return ok || stopping_.load();
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  stopping_ = true;
  srv_->stop();
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (active_->load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace tarnix
