/*
 * Serves in-memory files over HTTP or HTTPS and misbehaves on request, so that download code can
 * be tested against faults. set() stores a resource under host and path; handle() logs the
 * request, copies what it needs from the matching entry under mu_, and then works without the
 * lock. The body is sent after handle() returns, by a callback that applies the scripted rate,
 * hold, stall and close while it updates counters shared with the entry. Waits go through pause(),
 * which stop() interrupts before it breaks the open connections and joins the listening thread.
 */
#include "support/fault_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

namespace tarnix::testing {
namespace {

using namespace std::chrono_literals;

// Upper bound for one body write. Scripted offsets cut a write shorter, so that a fault falls on
// the exact byte asked for.
constexpr size_t kChunk = 64 * 1024;

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The certificate is
// given as both issuer and subject because it signs itself. X509_add_ext stores a copy, so the
// extension is freed here either way.
bool addExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The lateHeaders functions run here, after any head delay, so a date they make is relative to the
// moment of the answer and not to the request's arrival.
void setExtraHeaders(const FaultReply& reply, httplib::Response& res) {
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  for (const auto& [k, make] : reply.lateHeaders) res.set_header(k, make());
}

// Parses "bytes=a-b", "bytes=a-" and "bytes=-n" against a file of `size` bytes.
std::optional<std::pair<int64_t, int64_t>> parseRange(const std::string& h, int64_t size) {
  // Lists of ranges and empty files give nullopt, which handle() takes as no range: the whole file
  // goes out.
  if (h.rfind("bytes=", 0) != 0 || h.find(',') != std::string::npos || size <= 0)
    return std::nullopt;
  std::string spec = h.substr(6);
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // std::stoll throws on text that is not a number and on values too large for it; both end as
  // nullopt.
  try {
    if (a.empty()) {
      int64_t n = static_cast<int64_t>(std::stoll(b));
      if (n <= 0) return std::nullopt;
      // The last n bytes: for a size of 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is
      // clamped to 0 to 999.
      return std::make_pair(std::max<int64_t>(0, size - n), size - 1);
    }
    int64_t first = static_cast<int64_t>(std::stoll(a));
    // An end past the file is clamped: for a size of 1000, "bytes=900-2000" gives 900 to 999,
    // while "bytes=1000-" starts past the last byte and gives nullopt.
    int64_t last = b.empty() ? size - 1 : std::min<int64_t>(std::stoll(b), size - 1);
    if (first >= size || last < first) return std::nullopt;
    return std::make_pair(first, last);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

TestCert makeTestCert(const std::string& dir, const std::vector<std::string>& dnsNames,
                      const std::vector<std::string>& ips) {
  TestCert out{dir + "/cert.pem", dir + "/key.pem"};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day from now, which leaves room for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tarnix test"), -1, -1, 0);
  // Issuer equal to subject marks the certificate as self-signed; with CA:TRUE and keyCertSign
  // below, a client can load it as its own trust anchor.
  X509_set_issuer_name(x, name);
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  addExt(x, NID_basic_constraints, "critical,CA:TRUE");
  addExt(x, NID_key_usage, "critical,digitalSignature,keyCertSign");
  if (!san.empty()) addExt(x, NID_subject_alt_name, san);
  // Signing comes after the last change, because the signature covers the names, dates, key and
  // extensions set above.
  X509_sign(x, key, EVP_sha256());
  if (FILE* f = std::fopen(out.certFile.c_str(), "w")) {
    PEM_write_X509(f, x);
    std::fclose(f);
  }
  if (FILE* f = std::fopen(out.keyFile.c_str(), "w")) {
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

FaultServer::FaultServer() : FaultServer("127.0.0.1", 0) {}

FaultServer::FaultServer(const std::string& addr, int port, std::optional<TestCert> cert,
                         size_t threads)
    : addr_(addr), tls_(cert.has_value()) {
  if (cert)
    svr_ = std::make_unique<httplib::SSLServer>(cert->certFile.c_str(), cert->keyFile.c_str());
  else
    svr_ = std::make_unique<httplib::Server>();
  // httplib takes ownership of the pool. A connection occupies one pool thread for as long as it
  // is kept alive, so further connections wait once the threads are used up.
  svr_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr_->set_tcp_nodelay(true);
  // High enough that httplib does not close a connection for its number of requests, which would
  // disturb tests that count connections.
  svr_->set_keep_alive_max_count(100000);
  // Idle connections stay until the client closes them or the server stops, however slow the
  // client is to send its next request.
  svr_->set_keep_alive_timeout(3600);
  // httplib sends HEAD requests to GET handlers too, so handle() has to deal with both.
  svr_->Get(".*",
            [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  if (port == 0) {
    port_ = svr_->bind_to_any_port(addr);
  } else {
    // A failed bind leaves port_ at -1: ok() is then false, no thread starts, and stop() has
    // nothing to join.
    port_ = svr_->bind_to_port(addr, port) ? port : -1;
  }
  if (port_ > 0) {
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    // httplib's stop() does nothing until listening has begun.
    while (!svr_->is_running()) std::this_thread::sleep_for(1ms);
  }
}

FaultServer::~FaultServer() { stop(); }

void FaultServer::stop() {
  {
    // The flag changes under mu_ so that pause() cannot test it, miss the notification and then
    // sleep for its full time.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (svr_) svr_->stop();
  // The library ends a kept-alive connection only once its idle wait is over: end them now.
  if (port_ > 0) forAccepted(true);
  if (thread_.joinable()) thread_.join();
}

// Finds the connections by walking this process's open descriptors in /proc, since httplib offers
// no list of them. A test client in the same process is not matched: its socket has the server's
// port as the peer, not as the local end. If addr_ is not a numeric address, the port alone
// decides.
size_t FaultServer::forAccepted(bool shut) const {
  in6_addr want6{};
  in_addr want4{};
  const bool v6 = ::inet_pton(AF_INET6, addr_.c_str(), &want6) == 1;
  const bool v4 = !v6 && ::inet_pton(AF_INET, addr_.c_str(), &want4) == 1;
  // Accepted here: the local end is this server's address and port.
  auto ours = [&](const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(a);
      return ntohs(in.sin_port) == port_ &&
             (!v4 || std::memcmp(&in.sin_addr, &want4, sizeof want4) == 0) && !v6;
    }
    if (a.ss_family == AF_INET6) {
      const auto& in = reinterpret_cast<const sockaddr_in6&>(a);
      return ntohs(in.sin6_port) == port_ &&
             (!v6 || std::memcmp(&in.sin6_addr, &want6, sizeof want6) == 0) && !v4;
    }
    return false;
  };
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(e.path().filename().c_str());
    // A copy of our own: the socket stays the one looked at, whoever closes the number.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    // getpeername() fails on the listening socket, which shares the local address and port, so it
    // is neither counted nor shut down.
    if (::getsockname(own, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 && ours(local) &&
        ::getpeername(own, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) {
      ++n;
      // Acts on the connection itself and not just on this copy of the descriptor, so a thread
      // blocked reading the original wakes up.
      if (shut) ::shutdown(own, SHUT_RDWR);
    }
    ::close(own);
  }
  return n;
}

size_t FaultServer::openConnections() const { return port_ > 0 ? forAccepted(false) : 0; }

std::string FaultServer::url(const std::string& path, const std::string& host) const {
  std::string h = host.empty() ? addr_ : host;
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" becomes "[::1]".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return std::string(tls_ ? "https://" : "http://") + h + ":" + std::to_string(port_) + path;
}

void FaultServer::set(const std::string& path, FaultResource res) { set("", path, std::move(res)); }

void FaultServer::set(const std::string& host, const std::string& path, FaultResource res) {
  std::lock_guard lk(mu_);
  Entry& e = entries_[host + " " + path];
  // Must come before the next line: the bytes move into the shared string first, so the stored
  // resource does not keep a second copy. Answers already under way hold the previous string and
  // finish with it.
  e.data = std::make_shared<const std::string>(std::move(res.data));
  e.res = std::move(res);
  e.next = 0;
}

std::vector<FaultRequest> FaultServer::requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

size_t FaultServer::requestCount() const {
  std::lock_guard lk(mu_);
  return log_.size();
}

size_t FaultServer::connectionCount() const {
  std::lock_guard lk(mu_);
  std::set<std::string> remotes;
  for (const auto& r : log_) remotes.insert(r.remote);
  return remotes.size();
}

// The key is cut at its first space, so "localhost /f" and " /f" both yield "/f". The pointers
// refer into entries_ and must not be used after mu_ is released.
std::vector<const FaultServer::Entry*> FaultServer::entriesForLocked(
    const std::string& path) const {
  std::vector<const Entry*> out;
  for (const auto& [key, e] : entries_)
    if (key.substr(key.find(' ') + 1) == path) out.push_back(&e);
  return out;
}

int64_t FaultServer::bytesServed(const std::string& path) const {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (const Entry* e : entriesForLocked(path)) n += e->served->load();
  return n;
}

int FaultServer::peakInFlight(const std::string& path) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const Entry* e : entriesForLocked(path)) n = std::max(n, e->peak->load());
  return n;
}

int FaultServer::inFlight(const std::string& path) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const Entry* e : entriesForLocked(path)) n += e->inFlight->load();
  return n;
}

// The next answer to start lifts the peak from 0 to the number then in flight, including answers
// begun before the reset.
void FaultServer::resetPeak(const std::string& path) {
  std::lock_guard lk(mu_);
  for (const Entry* e : entriesForLocked(path)) e->peak->store(0);
}

// The wait gives up mu_, so other requests proceed meanwhile. If stopping_ is already set it
// returns false at once.
bool FaultServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

// Works in stages: log the request, pick a reply under the lock, run the hook and the delay,
// answer errors, then count the answer, set its headers and hand httplib a body callback. That
// callback outlives this call, so it captures copies and shared pointers, not references to
// locals.
void FaultServer::handle(const httplib::Request& req, httplib::Response& res) {
  // httplib would apply Range to the body by itself; the script decides instead. The request
  // object is not const inside httplib, only this view of it.
  const_cast<httplib::Request&>(req).ranges.clear();

  FaultRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.host = req.get_header_value("Host");
  rec.range = req.get_header_value("Range");
  for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
  rec.remote = req.remote_addr + ":" + std::to_string(req.remote_port);
  rec.at = std::chrono::steady_clock::now();
  // Reduces the Host header to the form used in entry keys: "localhost:8080" becomes "localhost"
  // and "[::1]:8080" becomes "::1".
  std::string hostOnly = rec.host;
  if (!hostOnly.empty() && hostOnly[0] == '[') {
    hostOnly = hostOnly.substr(1, hostOnly.find(']') - 1);
  } else if (auto c = hostOnly.rfind(':'); c != std::string::npos) {
    hostOnly = hostOnly.substr(0, c);
  }

  size_t logIdx = 0;
  {
    std::lock_guard lk(mu_);
    // The index stays valid after the lock is dropped because log_ only grows; record() uses it
    // later to fill in the status.
    logIdx = log_.size();
    log_.push_back(rec);  // on arrival, so that requests still waiting are seen too
  }

  FaultReply reply;
  std::shared_ptr<const std::string> data;
  std::shared_ptr<std::atomic<int64_t>> served;
  std::shared_ptr<std::atomic<int>> inFlight, peak;
  std::string etag, lastModified;
  int maxInFlight = 0;
  bool rangeUnderIfRange = true;
  bool found = false, expired = false;
  int expireStatus = 403;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(hostOnly + " " + req.path);
    // An entry for this host wins; the key with an empty host is the fallback for any other.
    if (it == entries_.end()) it = entries_.find(" " + req.path);
    if (it != entries_.end()) {
      found = true;
      Entry& e = it->second;
      // Compares the resolved start, so on a 1000-byte file "bytes=-200" matches a status set for
      // offset 800.
      if (auto r = parseRange(rec.range, static_cast<int64_t>(e.data->size()))) {
        if (auto f = e.res.statusAtOffset.find(r->first); f != e.res.statusAtOffset.end())
          reply = FaultReply().withStatus(f->second);
      }
      // A status still at 0 means no offset rule applied. With two replies, successive requests
      // use index 0, 1, 1.
      if (reply.status == 0 && !e.res.replies.empty()) {
        reply = e.res.replies[std::min(e.next, e.res.replies.size() - 1)];
        ++e.next;
      }
      data = e.data;
      served = e.served;
      inFlight = e.inFlight;
      peak = e.peak;
      etag = e.res.etag;
      lastModified = e.res.lastModified;
      maxInFlight = e.res.maxInFlight;
      rangeUnderIfRange = e.res.rangeUnderIfRange;
      // Judged once, before the body: an answer that starts below the limit is sent to its end
      // even if it passes the limit on the way. An expired request has still used up a scripted
      // reply.
      expired = e.res.expireAfterBytes >= 0 && served->load() >= e.res.expireAfterBytes;
      expireStatus = e.res.expireStatus;
    }
  }

  // Called without mu_, so the hook may call set() or requests(). A set() made here affects later
  // requests only, as this one has its copies.
  if (reply.beforeHead) reply.beforeHead(rec);
  if (reply.headerDelay.count() > 0) pause(reply.headerDelay);

  auto record = [&](int status) {
    std::lock_guard lk(mu_);
    log_[logIdx].status = status;
  };
  if (!found || expired) {
    res.status = found ? expireStatus : 404;
    res.set_content(found ? "expired" : "not found", "text/plain");
    record(res.status);
    return;
  }
  if (reply.status != 0 && reply.status != 200 && reply.status != 206) {
    res.status = reply.status;
    setExtraHeaders(reply, res);
    res.set_content(reply.body, "text/plain");
    record(res.status);
    return;
  }

  // Counted from here until the body is released; too many at once are refused.
  int now = inFlight->fetch_add(1) + 1;
  // Adding first and checking afterwards keeps simultaneous requests from slipping past together:
  // with a limit of 2, the third sees 3, takes its count back and gets 429.
  if (maxInFlight > 0 && now > maxInFlight) {
    inFlight->fetch_sub(1);
    res.status = 429;
    setExtraHeaders(reply, res);
    res.set_content("slow down", "text/plain");
    record(res.status);
    return;
  }
  // Raises the peak without a lock. A failed exchange reloads p, and the loop ends once the stored
  // peak is at least now.
  for (int p = peak->load(); now > p && !peak->compare_exchange_weak(p, now);) {
  }
  // Given back once: when the last byte is handed to the connection (before the client can
  // see it and send its next request), or when the answer is dropped.
  auto counted = std::make_shared<std::atomic<bool>>(true);
  // Called by the body writer and also by httplib when it discards the answer, which covers bodies
  // cut short. The copies share one flag, so only the first call subtracts.
  auto release = [inFlight, counted](bool) {
    if (counted->exchange(false)) inFlight->fetch_sub(1);
  };

  int64_t size = static_cast<int64_t>(data->size());
  int64_t first = 0, last = size - 1;
  int status = 200;
  std::optional<std::pair<int64_t, int64_t>> range;
  bool sameVersion = true;
  if (req.has_header("If-Range")) {
    std::string want = req.get_header_value("If-Range");
    // A value that starts with a quote is compared as an ETag, anything else as a Last-Modified
    // date, by exact text. A weak tag such as W/"a" therefore goes to the date comparison.
    sameVersion = want.rfind("\"", 0) == 0 ? (!etag.empty() && want == etag)
                                           : (!lastModified.empty() && want == lastModified);
  }
  const bool dropRange = req.has_header("If-Range") && !rangeUnderIfRange;
  if (!etag.empty()) res.set_header("ETag", etag);
  if (!lastModified.empty()) res.set_header("Last-Modified", lastModified);
  if (reply.honourRange && sameVersion && !dropRange && req.has_header("Range"))
    range = parseRange(req.get_header_value("Range"), size);
  if (range) {
    std::tie(first, last) = *range;
    status = 206;
  }
  // Replaces the status but not the bytes chosen: a scripted 200 for "bytes=100-199" still sends
  // those 100 bytes, and a scripted 206 without a range sends the whole file.
  if (reply.status != 0) status = reply.status;
  res.status = status;
  if (reply.advertiseRanges) res.set_header("Accept-Ranges", "bytes");
  if (reply.contentRange) {
    if (!reply.contentRange->empty()) res.set_header("Content-Range", *reply.contentRange);
  } else if (status == 206) {
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                        "/" + std::to_string(size));
  }
  setExtraHeaders(reply, res);
  record(status);

  // Both ends are inclusive, so 100 to 199 is 100 bytes. An empty file has last = -1 and gives 0.
  int64_t length = std::max<int64_t>(0, last - first + 1);
  // Writes body bytes [off, off+n) of this answer, with the scripted faults.
  auto write = [this, data, served, reply, first, length, release](size_t off,
                                                                   httplib::DataSink& sink) {
    int64_t pos = static_cast<int64_t>(off);
    while (pos < length) {
      // The equality is reliable because the cut below ends a write exactly there: with holdAfter
      // 100000 the writes are 65536 and 34464 bytes, then hold runs. Offsets count from the start
      // of this body, not of the file.
      if (pos == reply.holdAfter && reply.hold) reply.hold();
      int64_t n = std::min<int64_t>(kChunk, length - pos);
      if (pos < reply.holdAfter) n = std::min(n, reply.holdAfter - pos);
      // Sends about a twentieth of a second's worth at a time: at 1000000 bytes per second, 50000
      // bytes and then a 50 ms pause. The minimum of 1 keeps rates below 20 moving.
      if (reply.bytesPerSec > 0)
        n = std::min<int64_t>(n, std::max<int64_t>(1, reply.bytesPerSec / 20));
      int64_t limit = -1;
      // The nearer of the two faults applies, and a stall wins a tie. A fault at or past the
      // body's length has no effect, since the loop ends first.
      if (reply.closeAfter >= 0) limit = reply.closeAfter;
      if (reply.stallAfter >= 0 && (limit < 0 || reply.stallAfter < limit))
        limit = reply.stallAfter;
      if (limit >= 0 && pos >= limit) {
        // The hour merely stands for "until stop()", which ends the pause early; the connection is
        // dropped afterwards.
        if (reply.stallAfter >= 0 && pos >= reply.stallAfter) pause(std::chrono::hours(1));
        return false;  // drops the connection
      }
      if (limit >= 0) n = std::min(n, limit - pos);
      if (pos + n >= length) release(true);
      if (!sink.write(data->data() + first + pos, static_cast<size_t>(n))) return false;
      // Counted only after the write succeeds, so bytesServed() and the expiry check leave out a
      // piece the connection refused.
      served->fetch_add(n);
      pos += n;
      if (reply.bytesPerSec > 0 && !pause(std::chrono::milliseconds(1000 * n / reply.bytesPerSec)))
        return false;
    }
    return true;
  };
  // No body callback is registered for HEAD, so the count has to be given back here.
  if (req.method == "HEAD") {
    release(true);
    return;
  }
  if (reply.declareLength) {
    res.set_content_provider(
        static_cast<size_t>(length), "application/octet-stream",
        [write, length](size_t off, size_t, httplib::DataSink& sink) {
          (void)length;
          return write(off, sink);
        },
        release);
  } else {
    // Shared because httplib may copy the callback. One call of write() sends the entire body, and
    // the flag turns away any call after that.
    auto done = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "application/octet-stream",
        [write, done](size_t off, httplib::DataSink& sink) {
          // Returning false before sink.done() leaves out the closing chunk, so the client can
          // tell a body cut short from a complete one.
          if (*done || !write(off, sink)) return false;
          *done = true;
          sink.done();
          return true;
        },
        release);
  }
}

}  // namespace tarnix::testing
