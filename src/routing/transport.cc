#include "routing/transport.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "engine/log.h"
#include "engine/settings.h"
#include "routing/curl_sockets.h"
#include "routing/edge_pool.h"
#include "util/sockets.h"
#include "util/strings.h"
#include "util/url.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

constexpr auto kBaseConnect = 6000ms;
constexpr auto kEdgeConnect = 2500ms;
constexpr auto kTLSHandshake = 8000ms;
constexpr auto kIdleConnLife = 90s;
constexpr size_t kMaxIdle = 160;
constexpr size_t kMaxIdlePerHost = 80;
constexpr long kBufferSize = 128 * 1024;
constexpr int kMaxRedirects = 10;
constexpr int kEdgeAttempts = 2;

void curlGlobalInit() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

std::string bracketIfV6(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist makeSlist(const std::vector<std::string>& lines) {
  curl_slist* l = nullptr;
  for (const auto& s : lines) {
    curl_slist* n = curl_slist_append(l, s.c_str());
    if (!n) break;
    l = n;
  }
  return Slist(l);
}

}  // namespace

void HttpRequest::setHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return equalsFold(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

// One pooled curl handle with a multi handle of its own, so that its connection cache is its
// own too: a slot holds at most one live connection. A checked-out slot is used by one thread;
// only its socket list is touched by other threads (the cancellation hook).
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;        // scheme://host:port
  std::string connectTo;  // address its connection was dialed to; empty = by name
  long ipResolve = CURL_IPRESOLVE_V4;
  Clk::time_point lastUsed{};
  curlSockets sockets;  // the sockets curl has open for this slot

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);  // closes the cached connection; needs fds alive
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // A live connection: an open socket that has neither data nor a close pending.
  bool hasLiveConnection() {
    return sockets.withFds([](const std::vector<curl_socket_t>& fds) {
      if (fds.size() != 1) return false;
      return socketIdleAndOpen(fds[0]);
    });
  }
  bool anySocketConnected() {
    return sockets.withFds([](const std::vector<curl_socket_t>& fds) {
      for (auto fd : fds) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) return true;
      }
      return false;
    });
  }
  void breakSockets() { sockets.breakAll(); }
};

// Idle slots by key, most recently used last. Thread-safe: mu guards the map; slots are
// destroyed (which may close connections) outside it.
class ConnPool {
 public:
  std::unique_ptr<Slot> checkout(const std::string& key) {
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

  // Keeps the slot when it holds a live connection and the limits allow.
  void checkin(std::unique_ptr<Slot> s) {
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

  void closeAll() {
    std::map<std::string, std::vector<std::unique_ptr<Slot>>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(idle_);
      total_ = 0;
    }
  }

 private:
  void pruneLocked(Clk::time_point now, std::vector<std::unique_ptr<Slot>>& dead) {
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
  void evictOldestLocked(std::vector<std::unique_ptr<Slot>>& dead) {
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

  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Slot>>> idle_;  // guarded by mu_
  size_t total_ = 0;                                                // guarded by mu_
};

// One request/response exchange on a checked-out slot.
struct HttpResponse::Impl {
  enum class Outcome { kReady, kData, kFinished, kCanceled, kConnectTimeout, kTLSTimeout, kIdle };

  std::shared_ptr<ConnPool> pool;
  std::mutex slotMu;           // abort() against the owner giving the slot back
  std::unique_ptr<Slot> slot;  // guarded by slotMu for abort(); the owner reads it freely
  Ctx ctx;
  std::chrono::milliseconds idle;
  std::string url;
  std::string hostPort;  // for error texts
  bool https = false;
  Slist reqHeaders;
  Slist connectTo;
  Slist resolveList;
  std::optional<CancelHook> hook;
  std::atomic<bool> aborted{false};
  bool added = false;  // the easy handle is in the multi handle

  // Response head, filled by the header callback.
  int status = 0;
  HeaderList headers;
  bool headersDone = false;
  bool gotBytes = false;
  int64_t declaredLength = -1;

  // Body delivery: the caller's buffer while a read runs, else the spill.
  char* dst = nullptr;
  bool paused = false;  // curl holds a block back until the next read
  size_t dstCap = 0;
  size_t dstLen = 0;
  std::string spill;
  size_t spillOff = 0;
  Clk::time_point lastActivity{};

  bool finished = false;
  CURLcode result = CURLE_OK;
  bool eof = false;
  bool closed = false;
  std::optional<Error> failure;

  // Per attempt: the connect phases of a new connection.
  bool tcpUp = false;
  bool tlsUp = false;
  Clk::time_point connectDeadline{};
  Clk::time_point tlsDeadline{};

  ~Impl() { close(); }

  void abortNow() {
    aborted = true;
    std::lock_guard lk(slotMu);
    if (slot) {
      slot->breakSockets();
      curl_multi_wakeup(slot->multi);
    }
  }

  static size_t onHeader(char* b, size_t sz, size_t n, void* ud) {
    auto* x = static_cast<Impl*>(ud);
    size_t len = sz * n;
    std::string_view line(b, len);
    x->lastActivity = Clk::now();
    x->gotBytes = true;
    HeadLine h = parseHeadLine(line);
    switch (h.kind) {
      case HeadLine::kStatus:
        x->headers.clear();
        x->headersDone = false;
        x->status = h.status;
        break;
      case HeadLine::kEnd:
        if (x->status >= 200) x->headersDone = true;
        break;
      case HeadLine::kField:
        x->headers.emplace_back(std::move(h.name), std::move(h.value));
        break;
      case HeadLine::kOther:
        break;
    }
    return len;
  }

  static size_t onBody(char* p, size_t sz, size_t n, void* ud) {
    auto* x = static_cast<Impl*>(ud);
    size_t len = sz * n;
    x->lastActivity = Clk::now();
    // A block that does not fit waits inside curl (which then stops reading the socket) for
    // the next read; only a block larger than the whole request is split, its rest spilled.
    size_t room = x->dstCap - x->dstLen;
    if (!x->dst || (len > room && x->dstLen > 0)) {
      x->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t k = std::min(len, room);
    std::memcpy(x->dst + x->dstLen, p, k);
    x->dstLen += k;
    if (k < len) x->spill.append(p + k, len - k);
    return len;
  }

  std::string headerValue(std::string_view name) const {
    return tarnix::headerValue(headers, name);
  }

  void computeDeclaredLength() { declaredLength = tarnix::declaredLength(headers); }

  // Drives curl until the head is in (headers mode) or body bytes arrived (body mode), the
  // transfer ended, the token ended, or a limit passed.
  Outcome drive(bool forHeaders) {
    for (;;) {
      int running = 0;
      curl_multi_perform(slot->multi, &running);
      int q = 0;
      while (CURLMsg* m = curl_multi_info_read(slot->multi, &q)) {
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          result = m->data.result;
        }
      }
      if (forHeaders && headersDone) return Outcome::kReady;
      if (!forHeaders && dstLen > 0) return Outcome::kData;
      // Before `finished`: an abort breaks the socket, which curl reports as its own failure.
      if (aborted.load() || ctx.done()) return Outcome::kCanceled;
      if (finished) return Outcome::kFinished;

      auto now = Clk::now();
      Clk::time_point wake = now + 1s;
      if (forHeaders && !tcpUp) {
        if (slot->anySocketConnected()) {
          tcpUp = true;
          tlsDeadline = now + kTLSHandshake;
          lastActivity = now;
        } else if (now >= connectDeadline) {
          return Outcome::kConnectTimeout;
        } else {
          wake = std::min(wake, connectDeadline);
        }
      }
      if (forHeaders && tcpUp && !tlsUp) {
        curl_off_t app = 0;
        curl_easy_getinfo(slot->easy, CURLINFO_APPCONNECT_TIME_T, &app);
        if (!https || app > 0 || gotBytes) {
          tlsUp = true;
          lastActivity = now;
        } else if (now >= tlsDeadline) {
          return Outcome::kTLSTimeout;
        } else {
          wake = std::min(wake, tlsDeadline);
        }
      }
      if (!forHeaders || tlsUp) {
        auto idleAt = lastActivity + idle;
        if (now >= idleAt) return Outcome::kIdle;
        wake = std::min(wake, idleAt);
      }
      auto waitMs = std::chrono::ceil<Millis>(wake - now).count();
      curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(std::max<int64_t>(waitMs, 0)),
                      nullptr);
    }
  }

  void removeHandle() {
    if (added) {
      curl_multi_remove_handle(slot->multi, slot->easy);
      added = false;
    }
  }

  // Gives the slot back: to the pool when its connection may serve again.
  void releaseSlot(bool reusable) {
    hook.reset();
    if (!slot) return;
    removeHandle();
    std::unique_ptr<Slot> s;
    {
      std::lock_guard lk(slotMu);
      s = std::move(slot);
    }
    if (reusable) pool->checkin(std::move(s));
  }

  void close() {
    if (closed) return;
    closed = true;
    // A body not read to its end cannot be reused: removing the handle mid-transfer makes curl
    // close the connection.
    releaseSlot(eof);
  }

  Error curlFailure(CURLcode code) const {
    long osErr = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_OS_ERRNO, &osErr);
    std::string os = osErr ? toLowerASCII(std::strerror(static_cast<int>(osErr))) : "";
    int sys = static_cast<int>(code);
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return Error{strf("dial tcp: lookup %s: no such host", hostPort.c_str()), sys};
      case CURLE_COULDNT_CONNECT:
        return Error{strf("dial tcp %s: connect: %s", hostPort.c_str(),
                          os.empty() ? "connection refused" : os.c_str()),
                     sys};
      case CURLE_OPERATION_TIMEDOUT:
        return Error{strf("dial tcp %s: i/o timeout", hostPort.c_str()), sys};
      case CURLE_GOT_NOTHING:
        return Error{strf("read tcp %s: EOF", hostPort.c_str()), sys};
      case CURLE_PARTIAL_FILE:
        return Error{strf("read tcp %s: unexpected EOF", hostPort.c_str()), sys};
      case CURLE_RECV_ERROR:
        return Error{strf("read tcp %s: %s", hostPort.c_str(),
                          os.empty() ? "connection reset by peer" : os.c_str()),
                     sys};
      case CURLE_SEND_ERROR:
        return Error{
            strf("write tcp %s: %s", hostPort.c_str(), os.empty() ? "broken pipe" : os.c_str()),
            sys};
      default:
        break;
    }
    return Error{strf("%s: %s", hostPort.c_str(), curl_easy_strerror(code)), sys};
  }

  // Fails the exchange for an outcome other than data; the connection is dropped.
  Error failFor(Outcome o) {
    Error e;
    switch (o) {
      case Outcome::kCanceled:
        e = ctx.done() ? ctx.err() : Error{"net/http: request canceled", 0};
        break;
      case Outcome::kConnectTimeout:
        e = Error{strf("dial tcp %s: i/o timeout", hostPort.c_str()), CURLE_OPERATION_TIMEDOUT};
        break;
      case Outcome::kTLSTimeout:
        e = Error{"net/http: TLS handshake timeout", CURLE_OPERATION_TIMEDOUT};
        break;
      case Outcome::kIdle:
        e = Error{headersDone ? strf("read tcp %s: i/o timeout", hostPort.c_str())
                              : std::string("net/http: timeout awaiting response headers"),
                  CURLE_OPERATION_TIMEDOUT};
        break;
      default:
        e = curlFailure(result);
        break;
    }
    return e;
  }

  Result<size_t> read(char* buf, size_t n) {
    if (closed) return fail("http: read on closed response body");
    if (n == 0) return size_t{0};
    if (spillOff < spill.size()) {
      size_t k = std::min(n, spill.size() - spillOff);
      std::memcpy(buf, spill.data() + spillOff, k);
      spillOff += k;
      if (spillOff == spill.size()) {
        spill.clear();
        spillOff = 0;
      }
      return k;
    }
    if (failure) return std::unexpected(*failure);
    if (eof) return size_t{0};
    if (!finished) {
      lastActivity = Clk::now();
      dst = buf;
      dstCap = n;
      dstLen = 0;
      if (paused) {
        paused = false;
        curl_easy_pause(slot->easy, CURLPAUSE_CONT);  // hands the held block over at once
      }
      Outcome o = dstLen > 0 ? Outcome::kData : drive(false);
      dst = nullptr;
      if (dstLen > 0) return dstLen;
      if (o != Outcome::kFinished) {
        failure = failFor(o);
        releaseSlot(false);
        return std::unexpected(*failure);
      }
    }
    if (result == CURLE_OK) {
      eof = true;
      releaseSlot(true);
      return size_t{0};
    }
    failure = failFor(Outcome::kFinished);
    releaseSlot(false);
    return std::unexpected(*failure);
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;
int HttpResponse::status() const { return impl_->status; }
const std::string& HttpResponse::url() const { return impl_->url; }
std::string HttpResponse::header(std::string_view name) const { return impl_->headerValue(name); }
const HeaderList& HttpResponse::headers() const { return impl_->headers; }
int64_t HttpResponse::contentLength() const { return impl_->declaredLength; }
Result<size_t> HttpResponse::read(char* buf, size_t n) { return impl_->read(buf, n); }
void HttpResponse::close() { impl_->close(); }
void HttpResponse::abort() { impl_->abortNow(); }

void HttpResponse::discard(size_t limit) {
  char buf[4096];
  size_t got = 0;
  while (got < limit) {
    auto r = impl_->read(buf, std::min(sizeof buf, limit - got));
    if (!r || *r == 0) break;
    got += *r;
  }
  // A body that ended exactly at the limit still goes back to the pool.
  if (!impl_->eof && impl_->finished && impl_->result == CURLE_OK &&
      impl_->spillOff >= impl_->spill.size())
    (void)impl_->read(buf, sizeof buf);
  impl_->close();
}

DirectTransport::DirectTransport(BoostEdgeSource* boost, TransportOptions opts)
    : boost_(boost),
      pool_(opts.pool ? opts.pool : &r2EdgePool()),
      log_(std::move(opts.log)),
      caFile_(std::move(opts.caFile)),
      resolve_(std::move(opts.resolve)),
      idle_(std::chrono::seconds(settings::readTimeoutSec())),
      verify_(!settings::insecureSSL()),
      conns_(std::make_shared<ConnPool>()) {
  curlGlobalInit();
  if (!log_) log_ = [](std::string_view s) { logMsg(s); };
}

DirectTransport::~DirectTransport() = default;

void DirectTransport::closeIdleConnections() { conns_->closeAll(); }

std::shared_ptr<DirectTransport> newDirectTransport(BoostEdgeSource* boost, TransportOptions opts) {
  return std::make_shared<DirectTransport>(boost, std::move(opts));
}

Result<std::unique_ptr<HttpResponse>> DirectTransport::send(const Ctx& ctx, HttpRequest req) {
  for (int hop = 0;; ++hop) {
    auto r = roundTrip(ctx, req);
    if (!r || !req.followRedirects) return r;
    int st = (*r)->status();
    bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    std::string loc = (*r)->header("Location");
    if (!redirect || loc.empty()) return r;
    if (hop >= kMaxRedirects) return fail("stopped after 10 redirects");
    // Resolve the target against the current link with curl's URL parser.
    CURLU* u = curl_url();
    std::string next;
    if (u && curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, loc.c_str(), 0) == CURLUE_OK) {
      char* s = nullptr;
      if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
        next = s;
        curl_free(s);
      }
    }
    if (u) curl_url_cleanup(u);
    if (next.empty()) return r;  // an unusable Location: the caller sees the redirect itself
    (*r)->discard(4096);
    req.url = next;
    if (st == 303 && req.method != "HEAD") req.method = "GET";
  }
}

Result<std::unique_ptr<HttpResponse>> DirectTransport::roundTrip(const Ctx& ctx,
                                                                 const HttpRequest& req) {
  using Outcome = HttpResponse::Impl::Outcome;
  auto u = parseURL(req.url);
  if (!u || u->host.empty()) return fail("invalid link");
  if (u->scheme != "http" && u->scheme != "https")
    return fail(strf("unsupported protocol scheme \"%s\"", u->scheme.c_str()));
  if (ctx.done()) return std::unexpected(ctx.err());
  std::string port = u->port.empty() ? (u->scheme == "https" ? "443" : "80") : u->port;
  std::string host = u->host;
  std::string key = u->scheme + "://" + toLowerASCII(host) + ":" + port;

  auto x = std::make_unique<HttpResponse::Impl>();
  x->pool = conns_;
  x->slot = conns_->checkout(key);
  x->ctx = ctx;
  x->idle = idle_;
  x->url = req.url;
  x->hostPort = bracketIfV6(host) + ":" + port;
  x->https = u->scheme == "https";

  CURL* e = x->slot->easy;
  Slot* slot = x->slot.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify_ ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify_ ? 2L : 0L);
  if (!caFile_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnLife.count()));
  // A cancelled look-up must not wait for the resolver thread.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  slot->sockets.attach(e);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, x.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, x.get());
  x->resolveList = makeSlist(resolve_);
  curl_easy_setopt(e, CURLOPT_RESOLVE, x->resolveList.get());
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  std::vector<std::string> lines;
  bool hasAccept = false;
  for (const auto& [k, v] : req.headers) {
    hasAccept = hasAccept || equalsFold(k, "Accept");
    lines.push_back(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!hasAccept) lines.push_back("Accept:");  // curl would add "Accept: */*"
  x->reqHeaders = makeSlist(lines);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x->reqHeaders.get());

  HttpResponse::Impl* raw = x.get();
  x->hook.emplace(ctx.token(), [raw] { raw->abortNow(); });

  // One connect attempt: to `target` (empty = the host by name) within `limit`.
  enum class Try { kOK, kDialFailed, kFailed };
  auto attempt = [&](const std::string& target, long ipResolve,
                     std::chrono::milliseconds limit) -> std::pair<Try, Error> {
    x->status = 0;
    x->headers.clear();
    x->headersDone = x->gotBytes = x->finished = x->paused = false;
    x->spill.clear();
    x->result = CURLE_OK;
    x->connectTo.reset();
    if (!target.empty())
      x->connectTo =
          makeSlist({bracketIfV6(host) + ":" + port + ":" + bracketIfV6(target) + ":" + port});
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, x->connectTo.get());
    curl_easy_setopt(e, CURLOPT_IPRESOLVE, ipResolve);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((limit + kTLSHandshake + 1s).count()));
    x->connectDeadline = Clk::now() + limit;
    x->lastActivity = Clk::now();
    if (curl_multi_add_handle(slot->multi, e) != CURLM_OK)
      return {Try::kFailed, Error{"cannot start request", 0}};
    x->added = true;
    Outcome o = x->drive(true);
    if (o == Outcome::kReady) {
      slot->connectTo = target;
      slot->ipResolve = ipResolve;
      return {Try::kOK, {}};
    }
    curl_off_t connectTime = 0;
    curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectTime);
    bool dialFailed =
        o == Outcome::kConnectTimeout ||
        (o == Outcome::kFinished && !x->tcpUp && connectTime == 0 &&
         (x->result == CURLE_COULDNT_RESOLVE_HOST || x->result == CURLE_COULDNT_CONNECT ||
          x->result == CURLE_OPERATION_TIMEDOUT));
    Error err = x->failFor(o);
    x->removeHandle();
    return {dialFailed ? Try::kDialFailed : Try::kFailed, err};
  };

  auto finish = [&]() -> Result<std::unique_ptr<HttpResponse>> {
    x->computeDeclaredLength();
    return std::make_unique<HttpResponse>(std::move(x));
  };
  auto giveUp = [&](Error err) -> Result<std::unique_ptr<HttpResponse>> {
    x->closed = true;
    x->releaseSlot(false);
    return std::unexpected(std::move(err));
  };

  // A kept connection serves again with the address it was dialed to.
  if (slot->hasLiveConnection()) {
    x->tcpUp = x->tlsUp = true;
    auto [t, err] = attempt(slot->connectTo, slot->ipResolve, kBaseConnect);
    if (t == Try::kOK) return finish();
    if (t == Try::kFailed || ctx.done()) return giveUp(ctx.done() ? ctx.err() : err);
  }

  auto fresh = [&](const std::string& target, long ipResolve, std::chrono::milliseconds limit) {
    x->tcpUp = x->tlsUp = false;
    return attempt(target, ipResolve, limit);
  };

  if (port == "443" && pool_ && pool_->ActiveFor(host)) {
    std::set<std::string> tried;
    for (int i = 0; i < kEdgeAttempts; ++i) {
      std::string edge = pool_->Pick(host);
      if (edge.empty() || !tried.insert(edge).second) break;
      auto [t, err] = fresh(edge, CURL_IPRESOLVE_V4, kEdgeConnect);
      if (t == Try::kOK) return finish();
      if (ctx.done()) return giveUp(ctx.err());  // not the edge's fault
      if (t == Try::kFailed) return giveUp(err);
      pool_->ReportFail(edge);
      log_("[r2-edge] 边缘 IP 连接失败，切换下一路: " + edge);
    }
  }
  if (port == "443" && boost_ && boost_->IsActive()) {
    std::set<std::string> tried;
    for (int i = 0; i < kEdgeAttempts; ++i) {
      std::string edge = boost_->PickEdge(host);
      if (edge.empty() || !tried.insert(edge).second) break;
      auto [t, err] = fresh(edge, CURL_IPRESOLVE_V4, kBaseConnect);
      if (t == Try::kOK) return finish();
      if (ctx.done()) return giveUp(ctx.err());
      if (t == Try::kFailed) return giveUp(err);
      boost_->ReportEdgeFail(edge);
    }
  }
  {
    auto [t, err] = fresh("", CURL_IPRESOLVE_V4, kBaseConnect);
    if (t == Try::kOK) return finish();
    if (t == Try::kFailed) return giveUp(ctx.done() ? ctx.err() : err);
  }
  if (ctx.done()) return giveUp(ctx.err());
  auto [t, err] = fresh("", CURL_IPRESOLVE_WHATEVER, kBaseConnect);
  if (t == Try::kOK) return finish();
  return giveUp(ctx.done() ? ctx.err() : err);
}

}  // namespace tarnix
