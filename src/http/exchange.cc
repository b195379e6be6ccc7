#include "http/exchange.h"

#include <algorithm>
#include <cstring>

#include "http/net_errors.h"
#include "util/clock.h"
#include "util/strings.h"

namespace tarnix {

using namespace std::chrono_literals;

Slist makeSlist(const std::vector<std::string>& lines) {
  curl_slist* l = nullptr;
  for (const auto& s : lines) {
    curl_slist* n = curl_slist_append(l, s.c_str());
    if (!n) break;
    l = n;
  }
  return Slist(l);
}

std::string bracketIfV6(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

void HttpResponse::Impl::abortNow() {
  // Set first: the cancel wakes an owner that drives its loop, which must then see it.
  aborted = true;
  {
    MutexLock lk(slotMu);
    if (slot) slot->loop->cancel(slot->easy, this);
  }
  {
    MutexLock lk(mu);
    cv.notify_all();
  }
}

HttpResponse::Impl::Clk::time_point HttpResponse::Impl::passEnded() {
  bool wake = false;
  auto next = Clk::time_point::max();
  {
    MutexLock lk(mu);
    if (connecting) {
      bool tcp = tcpSeen, tls = tlsSeen;
      if (!tcpSeen) tcpSeen = loop->connectedOnLoop(easy);
      if (tcpSeen && !tlsSeen && https) {
        curl_off_t app = 0;
        curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &app);
        tlsSeen = app > 0;
      }
      wake = tcp != tcpSeen || tls != tlsSeen;
    }
    if (want && dstLen > 0) {
      auto due = firstByteAt + kHandOverAfter;
      if (Clk::now() < due) {
        next = due;
      } else if (sink) {
        wake = sinkLocked() || wake;
      } else {
        want = false;
        wake = true;
      }
    }
    if (wake) newsLocked();
    if (news) {
      news = false;
      next = Clk::time_point::min();
    }
  }
  if (wake) cv.notify_one();
  return next;
}

bool HttpResponse::Impl::sinkLocked() {
  inSink = true;
  std::span<const char> block(dst, dstLen);
  const auto* s = sink;
  mu.unlock();
  bool ok = (*s)(block);
  mu.lock();
  inSink = false;
  pumped += dstLen;
  dstLen = 0;
  if (!ok) pumpStop = true;
  if (!ok || pumped >= pumpLimit) {
    want = false;
    return true;
  }
  dstCap = std::min(bufCap, pumpLimit - pumped);
  return ownerWaitsSink;
}

void HttpResponse::Impl::ended(CURLcode code, loopSocket keptConn) {
  curl_off_t connectTime = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
  long os = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os);
  MutexLock lk(mu);
  result = code;
  osErrno = os;
  connectedAtEnd = connectTime > 0;
  kept = keptConn;
}

void HttpResponse::Impl::detached() {
  // Notified under the lock: once the owner sees `finished` it may free this exchange.
  MutexLock lk(mu);
  finished = true;
  cv.notify_one();
}

size_t HttpResponse::Impl::onHeader(char* b, size_t sz, size_t n, void* ud) {
  auto* x = static_cast<Impl*>(ud);
  size_t len = sz * n;
  MutexLock lk(x->mu);
  x->lastActivity = Clk::now();
  x->gotBytes = true;
  if (x->headersDone) return len;  // trailers: the owner reads the head unlocked by now
  HeadLine h = parseHeadLine(std::string_view(b, len));
  switch (h.kind) {
    case HeadLine::kStatus:
      x->headers.clear();
      x->status = h.status;
      break;
    case HeadLine::kEnd:
      if (x->status >= 200) {
        x->headersDone = true;
        x->newsLocked();
        lk.unlock();
        x->cv.notify_one();
      }
      break;
    case HeadLine::kField:
      x->headers.emplace_back(std::move(h.name), std::move(h.value));
      break;
    case HeadLine::kOther:
      break;
  }
  return len;
}

size_t HttpResponse::Impl::onBody(char* p, size_t sz, size_t n, void* ud) {
  auto* x = static_cast<Impl*>(ud);
  size_t len = sz * n;
  bool wake = false;
  size_t ret = len;
  {
    MutexLock lk(x->mu);
    auto now = Clk::now();
    x->lastActivity = now;
    if (x->want && x->sink) {
      // A pump takes the whole block, handing each full buffer to its sink; what is left when
      // the pump stops waits in the spill for the next read.
      for (size_t off = 0; off < len;) {
        if (!x->want) {
          x->spill.append(p + off, len - off);
          break;
        }
        size_t k = std::min(len - off, x->dstCap - x->dstLen);
        if (x->dstLen == 0) x->firstByteAt = now;
        std::memcpy(x->dst + x->dstLen, p + off, k);
        x->dstLen += k;
        off += k;
        if (x->dstLen == x->dstCap) wake = x->sinkLocked() || wake;
      }
    } else {
      // A block that does not fit waits inside curl (which then stops reading the socket) for
      // the next read; only a block larger than the whole request is split, its rest spilled.
      size_t room = x->dstCap - x->dstLen;
      if (!x->want || (len > room && x->dstLen > 0)) {
        wake = x->want;
        x->want = false;
        x->paused = true;
        ret = CURL_WRITEFUNC_PAUSE;
      } else {
        size_t k = std::min(len, room);
        if (x->dstLen == 0) x->firstByteAt = now;
        std::memcpy(x->dst + x->dstLen, p, k);
        x->dstLen += k;
        if (k < len) x->spill.append(p + k, len - k);
        if (x->dstLen == x->dstCap) {
          x->want = false;
          wake = true;
        }
      }
    }
    if (wake) x->newsLocked();
  }
  // Outside the lock, so that the owner does not wake into it. The owner cannot free the
  // exchange meanwhile: taking it off the loop waits for this callback.
  if (wake) x->cv.notify_one();
  return ret;
}

HttpResponse::Impl::Outcome HttpResponse::Impl::drive(bool forHeaders, Clk::time_point until) {
  MutexLock lk(mu);
  for (;;) {
    if (forHeaders && headersDone) return Outcome::kReady;
    if (!forHeaders && sink && !want) return Outcome::kPumped;
    if (!forHeaders && !want && dstLen > 0) return Outcome::kData;
    // Before `finished`: an abort breaks the transfer, which curl reports as its own failure.
    if (aborted.load() || ctx.done()) return Outcome::kCanceled;
    if (finished) return Outcome::kFinished;

    auto now = Clk::now();
    Clk::time_point wake = now + 1s;  // also notices a token's deadline
    if (forHeaders && !tcpUp) {
      if (tcpSeen) {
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
      if (!https || tlsSeen || gotBytes) {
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
    if (now >= until) return Outcome::kPumped;
    wake = std::min(wake, until);
    if (loop->ownerDriven()) {
      lk.unlock();
      loop->drive(wake);
      lk.lock();
    } else {
      cv.wait_until(lk, wake);
    }
  }
}

std::pair<HttpResponse::Impl::Try, Error> HttpResponse::Impl::attempt(
    const std::string& target, long ipResolve, std::chrono::milliseconds limit, bool reuse) {
  CURL* e = slot->easy;
  tcpUp = tlsUp = reuse;
  {
    MutexLock lk(mu);
    connecting = !reuse;
    tcpSeen = tlsSeen = false;
    status = 0;
    headers.clear();
    headersDone = gotBytes = finished = paused = want = false;
    spill.clear();
    spillOff = 0;
    result = CURLE_OK;
    kept = {};
    connectDeadline = Clk::now() + limit;
    lastActivity = Clk::now();
  }
  connectTo.reset();
  if (!target.empty())
    connectTo =
        makeSlist({bracketIfV6(host) + ":" + port + ":" + bracketIfV6(target) + ":" + port});
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(e, CURLOPT_IPRESOLVE, ipResolve);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((limit + kTLSHandshake + 1s).count()));
  slot->loop->add(e, this);
  added = true;
  Outcome o = drive(true);
  if (o == Outcome::kReady) {
    MutexLock lk(mu);
    connecting = false;
    slot->connectTo = target;
    slot->ipResolve = ipResolve;
    return {Try::kOK, {}};
  }
  removeHandle();
  bool dialFailed = o == Outcome::kConnectTimeout ||
                    (o == Outcome::kFinished && !tcpUp && !connectedAtEnd &&
                     (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_CONNECT ||
                      result == CURLE_OPERATION_TIMEDOUT));
  Error err = failFor(o);
  return {dialFailed ? Try::kDialFailed : Try::kFailed, err};
}

void HttpResponse::Impl::removeHandle() {
  if (added && !isFinished()) loop->remove(easy);
  added = false;
}

bool HttpResponse::Impl::isFinished() {
  MutexLock lk(mu);
  return finished;
}

void HttpResponse::Impl::releaseSlot(bool reusable) {
  hook.reset();
  if (!slot) return;
  std::unique_ptr<Slot> s;
  {
    // First out of abortNow's reach: a cancel it posts now would land after the removal.
    MutexLock lk(slotMu);
    s = std::move(slot);
  }
  removeHandle();
  if (!reusable) return;
  {
    MutexLock lk(mu);
    s->conn = kept;
  }
  pool->checkin(std::move(s));
}

void HttpResponse::Impl::close() {
  if (closed) return;
  closed = true;
  // A body not read to its end cannot be reused: removing the handle mid-transfer makes curl
  // close the connection.
  releaseSlot(eof);
}

Error HttpResponse::Impl::curlFailure(CURLcode code) const {
  netErr kind = netErrOf(code);
  std::string detail;
  if (kind == netErr::refused || kind == netErr::reset || kind == netErr::brokenPipe) {
    if (osErrno) detail = toLowerASCII(std::strerror(static_cast<int>(osErrno)));
  } else if (kind == netErr::other) {
    detail = curl_easy_strerror(code);
  }
  return netError(kind, hostPort, detail, static_cast<int>(code));
}

Error HttpResponse::Impl::failFor(Outcome o) {
  switch (o) {
    case Outcome::kCanceled:
      return ctx.done() ? ctx.err() : netError(netErr::canceled, hostPort, "", 0);
    case Outcome::kConnectTimeout:
      return netError(netErr::dialTimeout, hostPort, "", CURLE_OPERATION_TIMEDOUT);
    case Outcome::kTLSTimeout:
      return netError(netErr::tlsTimeout, hostPort, "", CURLE_OPERATION_TIMEDOUT);
    case Outcome::kIdle: {
      bool head;
      {
        MutexLock lk(mu);
        head = headersDone;
      }
      return netError(head ? netErr::readTimeout : netErr::headerTimeout, hostPort, "",
                      CURLE_OPERATION_TIMEDOUT);
    }
    default:
      return curlFailure(result);
  }
}

size_t HttpResponse::Impl::takeSpillLocked(char* buf, size_t n) {
  if (spillOff >= spill.size()) return 0;
  size_t k = std::min(n, spill.size() - spillOff);
  std::memcpy(buf, spill.data() + spillOff, k);
  spillOff += k;
  if (spillOff == spill.size()) {
    spill.clear();
    spillOff = 0;
  }
  return k;
}

Result<size_t> HttpResponse::Impl::endOfBody(Outcome o) {
  if (o != Outcome::kFinished) {
    failure = failFor(o);
    releaseSlot(false);
    return std::unexpected(*failure);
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

bool HttpResponse::Impl::lendLocked(char* buf, size_t cap) {
  lastActivity = Clk::now();
  dst = buf;
  dstCap = cap;
  dstLen = 0;
  want = true;
  return std::exchange(paused, false);
}

Result<size_t> HttpResponse::Impl::read(char* buf, size_t n) {
  if (closed) return fail("http: read on closed response body");
  if (n == 0) return size_t{0};
  bool unpause = false, waiting = false;
  {
    MutexLock lk(mu);
    if (size_t k = takeSpillLocked(buf, n)) return k;
    if (failure) return std::unexpected(*failure);
    if (eof) return size_t{0};
    if (!finished) {
      unpause = lendLocked(buf, n);
      waiting = true;
    }
  }
  Outcome o = Outcome::kFinished;
  if (waiting) {
    if (unpause) loop->unpause(easy);  // hands the held block over at once
    o = drive(false);
    MutexLock lk(mu);
    want = false;
    dst = nullptr;
    if (dstLen > 0) return dstLen;
  }
  return endOfBody(o);
}

Result<HttpResponse::Pumped> HttpResponse::Impl::pump(std::span<char> buf, size_t limit,
                                                      std::chrono::milliseconds every,
                                                      const HttpResponse::BodySink& s) {
  if (closed) return fail("http: read on closed response body");
  if (limit == 0 || buf.empty()) return HttpResponse::Pumped{};
  bool unpause = false, waiting = false;
  size_t fromSpill = 0;
  {
    MutexLock lk(mu);
    fromSpill = takeSpillLocked(buf.data(), std::min(buf.size(), limit));
    if (!fromSpill && !failure && !eof && !finished) {
      unpause = lendLocked(buf.data(), std::min(buf.size(), limit));
      bufCap = buf.size();
      sink = &s;
      pumpLimit = limit;
      pumped = 0;
      pumpStop = false;
      waiting = true;
    }
  }
  if (fromSpill) {
    (void)s(std::span<const char>(buf.data(), fromSpill));
    return HttpResponse::Pumped{fromSpill, false};
  }
  if (failure) return std::unexpected(*failure);
  if (eof) return HttpResponse::Pumped{0, true};
  Outcome o = Outcome::kFinished;
  size_t took = 0;
  if (waiting) {
    if (unpause) loop->unpause(easy);
    o = drive(false, Clk::now() + every);
    size_t left = 0;
    bool stop = false;
    {
      MutexLock lk(mu);
      want = false;
      ownerWaitsSink = true;
      cv.wait(lk, [&]() REQUIRES(mu) { return !inSink; });
      ownerWaitsSink = false;
      sink = nullptr;
      dst = nullptr;
      took = pumped;
      stop = pumpStop;
      left = dstLen;
      dstLen = 0;
    }
    // Bytes gathered but not yet handed over: the loop no longer touches the buffer.
    if (left > 0 && !stop) {
      (void)s(std::span<const char>(buf.data(), left));
      took += left;
    }
    if (o == Outcome::kPumped) return HttpResponse::Pumped{took, false};
  }
  auto end = endOfBody(o);
  if (!end) return std::unexpected(end.error());
  return HttpResponse::Pumped{took, true};
}

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;
int HttpResponse::status() const { return impl_->status; }
const std::string& HttpResponse::url() const { return impl_->url; }
std::string HttpResponse::header(std::string_view name) const { return impl_->headerValue(name); }
const HeaderList& HttpResponse::headers() const { return impl_->headers; }
int64_t HttpResponse::contentLength() const { return impl_->declaredLength; }
Result<size_t> HttpResponse::read(char* buf, size_t n) { return impl_->read(buf, n); }
Result<HttpResponse::Pumped> HttpResponse::pump(std::span<char> buf, size_t limit,
                                                std::chrono::milliseconds every,
                                                const BodySink& sink) {
  return impl_->pump(buf, limit, every, sink);
}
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
  bool endedClean = false;
  {
    MutexLock lk(impl_->mu);
    endedClean = impl_->finished && impl_->result == CURLE_OK && impl_->spill.empty();
  }
  if (!impl_->eof && endedClean) (void)impl_->read(buf, sizeof buf);
  impl_->close();
}

}  // namespace tarnix
