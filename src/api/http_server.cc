#include "api/http_server.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "api/request_framing.h"
#include "util/sockets.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using Clk = std::chrono::steady_clock;

thread_local ConnIO* tCalling = nullptr;
thread_local bool tBodyCut = false;

// Marks the connection the thread answers for, and its request, as long as it lives.
class CallingConnection {
 public:
  CallingConnection(ConnIO& io, bool bodyCut) {
    tCalling = &io;
    tBodyCut = bodyCut;
  }
  ~CallingConnection() {
    tCalling = nullptr;
    tBodyCut = false;
  }
  CallingConnection(const CallingConnection&) = delete;
  CallingConnection& operator=(const CallingConnection&) = delete;
};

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

void addressOf(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int r = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
               : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// An accepted socket. Waits in short slices so that a server stop ends an idle wait soon.
class SocketIO final : public ConnIO {
 public:
  SocketIO(socket_t sock, const std::atomic<bool>& stopping, std::chrono::seconds readLimit,
           std::chrono::seconds idleLimit, std::chrono::seconds writeLimit)
      : sock_(sock),
        stopping_(stopping),
        readLimit_(readLimit),
        idleLimit_(idleLimit),
        writeLimit_(writeLimit) {}

  ssize_t read(char* buf, size_t n, bool idle) override {
    auto deadline = Clk::now() + (idle ? idleLimit_ : readLimit_);
    for (;;) {
      if (!waitFor(POLLIN, deadline, idle)) return -1;
      long got = recvSome(sock_, buf, n);
      if (got < 0 && lastSocketCallMayRetry()) continue;
      return got;
    }
  }

  bool write(const char* p, size_t n) override {
    auto deadline = Clk::now() + writeLimit_;
    while (n > 0) {
      if (!waitFor(POLLOUT, deadline, false)) return false;
      long put = sendSome(sock_, p, n);
      if (put < 0 && lastSocketCallMayRetry()) continue;
      if (put <= 0) return false;
      p += put;
      n -= static_cast<size_t>(put);
    }
    return true;
  }

  void remote(std::string& ip, int& port) const override { addressOf(sock_, true, ip, port); }
  void local(std::string& ip, int& port) const override { addressOf(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }
  void setWriteLimit(std::chrono::seconds limit) override { writeLimit_ = limit; }
  bool peerClosed() const override { return socketPeerClosed(sock_); }

 private:
  // True when the socket is ready for `events` before the deadline (or, when `stopEnds`,
  // before the server stops).
  bool waitFor(short events, Clk::time_point deadline, bool stopEnds) const {
    for (;;) {
      if (stopEnds && stopping_.load()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clk::now());
      if (left.count() <= 0) return false;
      int r = pollSocket(sock_, events, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (r < 0) return false;
      if (r > 0) return true;
    }
  }

  socket_t sock_;
  const std::atomic<bool>& stopping_;
  std::chrono::seconds readLimit_, idleLimit_, writeLimit_;
};

// One framed request as the library reads it; replies go straight to the connection once the
// library has read the head. Until then what it writes is its own refusal of the head, which
// is held back so that the connection can answer it in the API's words and close.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(std::string data, ConnIO& io) : data_(std::move(data)), io_(io) {}

  void headAccepted() { headAccepted_ = true; }
  bool wasHeadAccepted() const { return headAccepted_; }
  // The reply's head carries "Connection: close": no request may be answered after it.
  bool replyCloses() const { return replyCloses_; }
  // The status of the refusal held back; 400 when it cannot be read.
  int heldStatus() const {
    int status = 0;
    if (held_.starts_with("HTTP/1.1 ") && held_.size() >= 12)
      std::from_chars(held_.data() + 9, held_.data() + 12, status);
    return status >= 400 && status < 500 ? status : 400;
  }

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!headAccepted_) {
      held_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!replyHeadDone_) noteReplyHead(std::string_view(ptr, size));
    return io_.write(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { io_.remote(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { io_.local(ip, port); }
  socket_t socket() const override { return io_.socket(); }

 private:
  std::string data_;
  size_t pos_ = 0;
  ConnIO& io_;
  bool headAccepted_ = false;
  std::string held_;
  std::string replyHead_;  // the reply's head so far
  bool replyHeadDone_ = false;
  bool replyCloses_ = false;

  void noteReplyHead(std::string_view bytes) {
    replyHead_.append(bytes);
    size_t end = replyHead_.find("\r\n\r\n");
    if (end == std::string::npos && replyHead_.size() < kMaxRequestHead) return;
    replyHeadDone_ = true;
    std::string_view head = std::string_view(replyHead_).substr(0, end);
    for (size_t at = head.find("\r\n"); at != std::string_view::npos && at < head.size();) {
      size_t eol = std::min(head.find("\r\n", at + 2), head.size());
      std::string_view line = head.substr(at + 2, eol - at - 2);
      at = eol;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || !equalsFold(line.substr(0, colon), "Connection"))
        continue;
      for (const auto& token : splitOn(line.substr(colon + 1), ','))
        if (equalsFold(trimView(token), "close")) replyCloses_ = true;
    }
    replyHead_.clear();
    replyHead_.shrink_to_fit();
  }
};

const char* reasonOf(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

}  // namespace

class HttpServer::Server final : public httplib::Server {
 public:
  explicit Server(HttpServer& owner) : owner_(owner) {}

  bool processOne(RequestStream& strm, bool closeConnection, bool& closed) {
    // The library calls this only for a head it could read.
    return process_request(strm, closeConnection, closed,
                           [&strm](httplib::Request&) { strm.headAccepted(); });
  }
  std::chrono::seconds readLimit() const { return std::chrono::seconds(read_timeout_sec_); }
  std::chrono::seconds idleLimit() const { return std::chrono::seconds(keep_alive_timeout_sec_); }
  std::chrono::seconds writeLimit() const { return std::chrono::seconds(write_timeout_sec_); }
  size_t maxRequests() const { return keep_alive_max_count_; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    SocketIO io(sock, owner_.stopping_, readLimit(), idleLimit(), writeLimit());
    owner_.serveConnection(io);
    // A close with unread input would reset the connection, and the peer could lose the
    // reply still on its way; so stop sending, read what the peer still sends for a moment,
    // then close.
    shutdownSend(sock);
    auto until = Clk::now() + std::chrono::seconds(1);
    char sink[4096];
    for (size_t drained = 0; drained < (1u << 20) && Clk::now() < until;) {
      if (pollSocket(sock, POLLIN, 100) <= 0) continue;
      long n = recvSome(sock, sink, sizeof sink);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
    closeSocket(sock);
    return true;
  }

  HttpServer& owner_;
};

HttpServer::HttpServer()
    : srv_(std::make_unique<Server>(*this)), active_(std::make_shared<std::atomic<int>>(0)) {
  srv_->new_task_queue = [active = active_] { return new ThreadPerConnection(active); };
  srv_->set_read_timeout(std::chrono::seconds(15));
  // Pages poll over kept-alive connections; a new thread every few requests would be waste.
  srv_->set_keep_alive_max_count(10000);
  // The library's default SO_REUSEPORT would let a second process bind a port that an engine
  // already serves, and the kernel would then split connections between the two.
  // Accepted sockets inherit TCP_NODELAY: a reply's header and body writes must not wait for
  // the peer's delayed acknowledgement.
  srv_->set_socket_options([](socket_t sock) { setListenerOptions(sock); });
}

HttpServer::~HttpServer() = default;

ConnIO* HttpServer::callingConnection() { return tCalling; }

bool HttpServer::callingBodyCut() { return tBodyCut; }

httplib::Server& HttpServer::raw() { return *srv_; }

void HttpServer::setRefusalHandler(RefusalHandler h) { refusal_ = std::move(h); }

Status HttpServer::bind(int port) {
  if (!bindRefusalArranged(port) && srv_->bind_to_port("127.0.0.1", port)) return ok();
  // The library keeps no error number (and Winsock none in errno): the system is asked again
  // on a socket of our own (a refusal a test arranged included), so a refused port reads as
  // refused, not as taken.
  int err = loopbackBindError(port);
  if (err == 0) err = EADDRINUSE;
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

void HttpServer::serveConnection(ConnIO& io) {
  RequestFramer framer(bodyCap_, singleFields_);
  std::string buf;
  size_t start = 0;  // where the current request begins in buf
  size_t served = 0;
  bool sentContinue = false;
  char chunk[16 * 1024];

  auto refuse = [&](int status, const std::string& method,
                    std::vector<std::pair<std::string, std::string>> fields) {
    httplib::Request req;
    req.method = method;
    for (auto& [k, v] : fields) req.headers.emplace(std::move(k), std::move(v));
    httplib::Response res;
    res.status = status;
    if (refusal_) refusal_(req, res);
    std::string out = strf("HTTP/1.1 %d %s\r\n", res.status, reasonOf(res.status));
    for (const auto& [k, v] : res.headers) {
      if (equalsFold(k, "Content-Length") || equalsFold(k, "Connection")) continue;
      out += k + ": " + v + "\r\n";
    }
    out += strf("Content-Length: %zu\r\nConnection: close\r\n\r\n", res.body.size());
    if (method != "HEAD") out += res.body;  // a reply to HEAD never has a body
    if (io.write(out.data(), out.size()) && replyLogger_) replyLogger_(method);
  };

  for (;;) {
    FrameResult fr = framer.next(std::string_view(buf).substr(start));
    if (fr.kind == FrameResult::kNeedMore) {
      if (fr.expectsContinue && !sentContinue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!io.write(kContinue.data(), kContinue.size())) return;
        sentContinue = true;
      }
      // A long body is kept decoded by the framer; its raw bytes need not stay as well.
      if (fr.settled > 64 * 1024) {
        buf.erase(start, fr.settled);
        framer.discard(fr.settled);
      }
      bool idle = buf.size() == start;
      if (idle && stopping_.load()) return;
      ssize_t n = io.read(chunk, sizeof chunk, idle);
      if (n <= 0) {
        // The peer ended its side within a request whose head it had sent: that request
        // can never be complete.
        if (n == 0 && fr.headComplete) {
          FrameResult r = framer.abandoned();
          refuse(r.status, r.method, std::move(r.fields));
        }
        return;
      }
      if (start > 0 && start == buf.size()) {
        buf.clear();
        start = 0;
      }
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (fr.kind == FrameResult::kRefused) {
      refuse(fr.status, fr.method, std::move(fr.fields));
      return;
    }
    ++served;
    bool closeAfter = served >= srv_->maxRequests() || fr.request.bodyCut || stopping_.load();
    bool closed = false;
    RequestStream strm(std::move(fr.request.head) + fr.request.body, io);
    bool ok;
    {
      CallingConnection calling(io, fr.request.bodyCut);
      ok = srv_->processOne(strm, closeAfter, closed);
    }
    // A head the library refused ends the connection like one the framing refused: what
    // follows it cannot be trusted to start where the refused request ended.
    if (!strm.wasHeadAccepted()) {
      refuse(strm.heldStatus(), fr.request.method, std::move(fr.fields));
      return;
    }
    if (replyLogger_) replyLogger_(fr.request.method);
    // A reply that says the connection closes is the last (RFC 9112, section 9.6).
    if (!ok || closed || closeAfter || strm.replyCloses()) return;
    start += fr.consumed;
    // Requests sent together stay in buf; drop the ones answered once they are the larger part.
    if (start > buf.size() / 2) {
      buf.erase(0, start);
      start = 0;
    }
    framer.reset();
    sentContinue = false;
  }
}

}  // namespace tarnix
