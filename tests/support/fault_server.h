// An in-process HTTP(S) file server whose answers are scripted per resource, for tests of
// everything that downloads: range answers, status sequences (403/410, 429/503, ...), links
// that expire after N bytes, early closes, stalls, ignored ranges, unknown sizes, slow heads
// and per-connection rates. Built on cpp-httplib; the TLS variant uses a certificate made at
// test time (makeTestCert).
//
// Usage:
//   FaultServer srv;                                   // http://127.0.0.1:<ephemeral>
//   srv.set("/f", FaultResource(randomBytes(1 << 20, 7)));  // a range-capable file
//   srv.set("/x", FaultResource(d).then(FaultReply().withStatus(503)).then(FaultReply()));
//   ... srv.url("/f") ..., srv.requests() to see what arrived.
//
// Threads: set(), requests() and the handlers may run concurrently (one mutex). The server
// runs on its own threads from construction until stop() or destruction; stop() wakes stalls
// and delays, breaks the connections it accepted, then waits for the connection threads. An
// idle kept-alive connection stays open until its client closes it or the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tarnix::testing {

struct FaultRequest;

// How one request for a resource is answered.
struct FaultReply {
  // 0: the file (206 for a satisfiable single Range when ranges are honoured, else 200).
  // 200 or 206: the file with that status. Anything else: that status with `body`.
  int status = 0;
  bool honourRange = true;                  // false: ignore Range and send the whole file
  bool advertiseRanges = true;              // "Accept-Ranges: bytes" with the file
  bool declareLength = true;                // false: no Content-Length, chunked body (unknown size)
  std::optional<std::string> contentRange;  // replaces the Content-Range header; "" drops it
  std::string body;                         // body of a non-file status
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  // Extra headers whose value is made as the answer is sent (a date relative to that moment).
  std::vector<std::pair<std::string, std::function<std::string()>>> lateHeaders;
  std::chrono::milliseconds headerDelay{0};  // wait before the head is sent
  int64_t stallAfter = -1;                   // send this many body bytes, then nothing until stop()
  int64_t closeAfter = -1;                   // send this many body bytes, then drop the connection
  int64_t bytesPerSec = 0;  // pace the body (one response at a time per connection)
  int64_t holdAfter = -1;   // send this many body bytes, then run `hold`, then the rest
  std::function<void()> hold;
  // Runs on the handler thread before the head delay, with what arrived.
  std::function<void(const FaultRequest&)> beforeHead;

  FaultReply& onHead(std::function<void()> f) {
    return beforeHead = [f = std::move(f)](const FaultRequest&) { f(); }, *this;
  }
  FaultReply& onRequest(std::function<void(const FaultRequest&)> f) {
    return beforeHead = std::move(f), *this;
  }

  FaultReply& withStatus(int s) { return status = s, *this; }
  FaultReply& ignoreRange() { return honourRange = false, *this; }
  FaultReply& noAcceptRanges() { return advertiseRanges = false, *this; }
  FaultReply& unknownSize() { return declareLength = false, *this; }
  FaultReply& withContentRange(std::string v) { return contentRange = std::move(v), *this; }
  FaultReply& withBody(std::string b) { return body = std::move(b), *this; }
  FaultReply& withHeader(std::string k, std::string v) {
    return headers.emplace_back(std::move(k), std::move(v)), *this;
  }
  FaultReply& withLateHeader(std::string k, std::function<std::string()> v) {
    return lateHeaders.emplace_back(std::move(k), std::move(v)), *this;
  }
  FaultReply& delayHead(std::chrono::milliseconds d) { return headerDelay = d, *this; }
  FaultReply& stallAt(int64_t n) { return stallAfter = n, *this; }
  FaultReply& closeAt(int64_t n) { return closeAfter = n, *this; }
  FaultReply& rate(int64_t bps) { return bytesPerSec = bps, *this; }
  FaultReply& holdAt(int64_t n, std::function<void()> f) {
    return holdAfter = n, hold = std::move(f), *this;
  }
};

struct FaultResource {
  std::string data;                 // the file
  std::vector<FaultReply> replies;  // one per request in order, the last repeats; empty = {}
  int64_t expireAfterBytes = -1;    // once this many file bytes went out, answer expireStatus
  int expireStatus = 403;
  // Requests whose Range starts at one of these offsets get that status (checked before the
  // reply script, which they do not advance): one segment that always fails.
  std::map<int64_t, int> statusAtOffset;
  // Validators sent with the file (when not empty). A request whose If-Range names another
  // version gets the whole file with 200, as RFC 9110 has it.
  std::string etag;
  std::string lastModified;
  // false: a request that carries If-Range gets the whole file with 200 even when it names
  // this version (as some CDNs answer); a plain Range is still honoured.
  bool rangeUnderIfRange = true;
  // More file answers in flight at once than this are refused with 429 (0: no limit).
  int maxInFlight = 0;

  explicit FaultResource(std::string d = {}) : data(std::move(d)) {}
  FaultResource& failRangeAt(int64_t first, int status) {
    return statusAtOffset[first] = status, *this;
  }
  FaultResource& withETag(std::string e) { return etag = std::move(e), *this; }
  FaultResource& withLastModified(std::string t) { return lastModified = std::move(t), *this; }
  FaultResource& dropRangeUnderIfRange() { return rangeUnderIfRange = false, *this; }
  FaultResource& limitInFlight(int n) { return maxInFlight = n, *this; }
  FaultResource& then(FaultReply r) { return replies.push_back(std::move(r)), *this; }
  FaultResource& expireAfter(int64_t bytes, int status) {
    return expireAfterBytes = bytes, expireStatus = status, *this;
  }
};

// What arrived.
struct FaultRequest {
  std::string method;
  std::string path;
  std::string host;   // Host header
  std::string range;  // Range header, empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote;  // client address:port; one per connection
  int status = 0;      // what was answered; 0 while the answer is still delayed
  std::chrono::steady_clock::time_point at;  // arrival
};

// A self-signed certificate (usable as its own trust anchor) and its key, as PEM files in dir.
struct TestCert {
  std::string certFile;
  std::string keyFile;
};
TestCert makeTestCert(const std::string& dir, const std::vector<std::string>& dnsNames,
                      const std::vector<std::string>& ips);

class FaultServer {
 public:
  // Plain HTTP on 127.0.0.1 and an ephemeral port.
  FaultServer();
  // On a chosen address and port (port 0 = ephemeral), with TLS when cert is given. Check
  // ok(): binding a fixed port can fail. `threads` bounds the connections served at once (the
  // threads start up front; tests with many parallel connections ask for more).
  FaultServer(const std::string& addr, int port, std::optional<TestCert> cert = std::nullopt,
              size_t threads = 16);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // scheme://host:port + path, host defaulting to the bound address.
  std::string url(const std::string& path, const std::string& host = "") const;

  // Serves path (for any Host) or path on one Host name (without port; checked first).
  void set(const std::string& path, FaultResource res);
  void set(const std::string& host, const std::string& path, FaultResource res);

  std::vector<FaultRequest> requests() const;
  size_t requestCount() const;
  // Distinct client connections that sent a request.
  size_t connectionCount() const;
  // Connections accepted and not yet closed on this side (a client's close shows soon after).
  size_t openConnections() const;
  // File bytes sent for the path so far (all hosts).
  int64_t bytesServed(const std::string& path) const;
  // The most file answers of the path (all hosts) that were in flight at once since set() or
  // the last resetPeak().
  int peakInFlight(const std::string& path) const;
  void resetPeak(const std::string& path);
  // File answers of the path (all hosts) in flight now: not yet fully handed to a connection,
  // nor dropped.
  int inFlight(const std::string& path) const;

  void stop();

 private:
  struct Entry {
    FaultResource res;
    // The file, shared by the answers in flight: copied once per set(), not once per request
    // (large files with many parallel ranges would otherwise cost a copy each).
    std::shared_ptr<const std::string> data;
    size_t next = 0;
    std::shared_ptr<std::atomic<int64_t>> served = std::make_shared<std::atomic<int64_t>>(0);
    std::shared_ptr<std::atomic<int>> inFlight = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> peak = std::make_shared<std::atomic<int>>(0);
  };
  void handle(const httplib::Request& req, httplib::Response& res);
  // The entries that serve `path`, on any host. mu_ held.
  std::vector<const Entry*> entriesForLocked(const std::string& path) const;
  // Waits up to d; false when the server is stopping.
  bool pause(std::chrono::milliseconds d);
  // Shuts down every connection this server accepted that is still open, or only counts them.
  size_t forAccepted(bool shut) const;

  std::string addr_;
  bool tls_ = false;
  int port_ = 0;
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                 // guarded by mu_
  std::map<std::string, Entry> entries_;  // guarded by mu_; key host + " " + path
  std::vector<FaultRequest> log_;         // guarded by mu_
};

}  // namespace tarnix::testing
