// One request/response exchange of the transport on a checked-out slot: the curl callbacks
// that fill the head and hand the body over, the loop that drives the slot's multi handle
// under the connect, TLS and idle limits, one connect attempt, and the reads of the owner.
// Threads: owned by one thread; only abortNow() may be called from another (the token's hook).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "routing/conn_pool.h"
#include "routing/http_head.h"
#include "routing/transport.h"
#include "util/cancel.h"
#include "util/result.h"

namespace tarnix {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
Slist makeSlist(const std::vector<std::string>& lines);

std::string bracketIfV6(std::string_view host);

inline constexpr std::chrono::milliseconds kTLSHandshake{8000};

struct HttpResponse::Impl {
  using Clk = std::chrono::steady_clock;
  enum class Outcome { kReady, kData, kFinished, kCanceled, kConnectTimeout, kTLSTimeout, kIdle };
  // How one connect attempt ended: the head is in, the dial failed (the next way may be
  // tried), or the request failed otherwise.
  enum class Try { kOK, kDialFailed, kFailed };

  std::shared_ptr<ConnPool> pool;
  std::mutex slotMu;           // abort() against the owner giving the slot back
  std::unique_ptr<Slot> slot;  // guarded by slotMu for abort(); the owner reads it freely
  Ctx ctx;
  std::chrono::milliseconds idle;
  std::string url;
  std::string host;      // as the link names it
  std::string port;      // the link's port, or the scheme's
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

  void abortNow();
  static size_t onHeader(char* b, size_t sz, size_t n, void* ud);
  static size_t onBody(char* p, size_t sz, size_t n, void* ud);

  std::string headerValue(std::string_view name) const {
    return tarnix::headerValue(headers, name);
  }
  void computeDeclaredLength() { declaredLength = tarnix::declaredLength(headers); }

  // Drives curl until the head is in (headers mode) or body bytes arrived (body mode), the
  // transfer ended, the token ended, or a limit passed.
  Outcome drive(bool forHeaders);
  // One connect attempt: to `target` (empty = the host by name) within `limit`. `reuse` says
  // the slot's kept connection serves (its connect phases are over).
  std::pair<Try, Error> attempt(const std::string& target, long ipResolve,
                                std::chrono::milliseconds limit, bool reuse);

  void removeHandle();
  // Gives the slot back: to the pool when its connection may serve again.
  void releaseSlot(bool reusable);
  void close();

  Error curlFailure(CURLcode code) const;
  // Fails the exchange for an outcome other than data; the connection is dropped.
  Error failFor(Outcome o);
  Result<size_t> read(char* buf, size_t n);
  // Takes up to n bytes of the spill; 0 when it is empty.
  size_t takeSpill(char* buf, size_t n);
  // The end of a read that got no byte after driving with outcome `o`.
  Result<size_t> endOfBody(Outcome o);
};

}  // namespace tarnix
