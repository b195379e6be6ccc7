#include "routing/exchange.h"

#include <algorithm>
#include <cstring>

#include "routing/net_errors.h"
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
  aborted = true;
  std::lock_guard lk(slotMu);
  if (slot) {
    slot->breakSockets();
    curl_multi_wakeup(slot->multi);
  }
}

size_t HttpResponse::Impl::onHeader(char* b, size_t sz, size_t n, void* ud) {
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

size_t HttpResponse::Impl::onBody(char* p, size_t sz, size_t n, void* ud) {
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

HttpResponse::Impl::Outcome HttpResponse::Impl::drive(bool forHeaders) {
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

std::pair<HttpResponse::Impl::Try, Error> HttpResponse::Impl::attempt(
    const std::string& target, long ipResolve, std::chrono::milliseconds limit, bool reuse) {
  CURL* e = slot->easy;
  tcpUp = tlsUp = reuse;
  status = 0;
  headers.clear();
  headersDone = gotBytes = finished = paused = false;
  spill.clear();
  result = CURLE_OK;
  connectTo.reset();
  if (!target.empty())
    connectTo =
        makeSlist({bracketIfV6(host) + ":" + port + ":" + bracketIfV6(target) + ":" + port});
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(e, CURLOPT_IPRESOLVE, ipResolve);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((limit + kTLSHandshake + 1s).count()));
  connectDeadline = Clk::now() + limit;
  lastActivity = Clk::now();
  if (curl_multi_add_handle(slot->multi, e) != CURLM_OK)
    return {Try::kFailed, Error{"cannot start request", 0}};
  added = true;
  Outcome o = drive(true);
  if (o == Outcome::kReady) {
    slot->connectTo = target;
    slot->ipResolve = ipResolve;
    return {Try::kOK, {}};
  }
  curl_off_t connectTime = 0;
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectTime);
  bool dialFailed = o == Outcome::kConnectTimeout ||
                    (o == Outcome::kFinished && !tcpUp && connectTime == 0 &&
                     (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_CONNECT ||
                      result == CURLE_OPERATION_TIMEDOUT));
  Error err = failFor(o);
  removeHandle();
  return {dialFailed ? Try::kDialFailed : Try::kFailed, err};
}

void HttpResponse::Impl::removeHandle() {
  if (added) {
    curl_multi_remove_handle(slot->multi, slot->easy);
    added = false;
  }
}

void HttpResponse::Impl::releaseSlot(bool reusable) {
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
    long osErr = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_OS_ERRNO, &osErr);
    if (osErr) detail = toLowerASCII(std::strerror(static_cast<int>(osErr)));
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
    case Outcome::kIdle:
      return netError(headersDone ? netErr::readTimeout : netErr::headerTimeout, hostPort, "",
                      CURLE_OPERATION_TIMEDOUT);
    default:
      return curlFailure(result);
  }
}

size_t HttpResponse::Impl::takeSpill(char* buf, size_t n) {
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

Result<size_t> HttpResponse::Impl::read(char* buf, size_t n) {
  if (closed) return fail("http: read on closed response body");
  if (n == 0) return size_t{0};
  if (size_t k = takeSpill(buf, n)) return k;
  if (failure) return std::unexpected(*failure);
  if (eof) return size_t{0};
  Outcome o = Outcome::kFinished;
  if (!finished) {
    lastActivity = Clk::now();
    dst = buf;
    dstCap = n;
    dstLen = 0;
    if (paused) {
      paused = false;
      curl_easy_pause(slot->easy, CURLPAUSE_CONT);  // hands the held block over at once
    }
    o = dstLen > 0 ? Outcome::kData : drive(false);
    dst = nullptr;
    if (dstLen > 0) return dstLen;
  }
  return endOfBody(o);
}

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

}  // namespace tarnix
