// One request/response exchange of the transport on a checked-out slot: the curl callbacks
// that fill the head and hand the body over (on the slot's transfer loop), the owner's wait for
// them under the connect, TLS and idle limits, one connect attempt, and the reads of the owner.
// Threads: owned by one thread; abortNow() may be called from another (the token's hook), and
// the LoopTransfer callbacks run on the transfer loop. mu guards what the loop fills in.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/conn_pool.h"
#include "http/http_head.h"
#include "http/response.h"
#include "http/transfer_loop.h"
#include "util/cancel.h"
#include "util/mutex.h"
#include "util/result.h"

namespace tarnix {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
Slist makeSlist(const std::vector<std::string>& lines);

std::string bracketIfV6(std::string_view host);

inline constexpr std::chrono::milliseconds kTLSHandshake{8000};
inline constexpr std::chrono::milliseconds kHandOverAfter{20};

struct HttpResponse::Impl final : LoopTransfer {
  using Clk = std::chrono::steady_clock;
  enum class Outcome {
    kReady,
    kData,
    kPumped,  // a pump took its limit, its sink stopped it, or its time is up
    kFinished,
    kCanceled,
    kConnectTimeout,
    kTLSTimeout,
    kIdle
  };
  // How one connect attempt ended: the head is in, the dial failed (the next way may be
  // tried), or the request failed otherwise.
  enum class Try { kOK, kDialFailed, kFailed };

  std::shared_ptr<ConnPool> pool;
  Mutex slotMu;                // abort() against the owner giving the slot back
  std::unique_ptr<Slot> slot;  // guarded by slotMu for abort(); the owner reads it freely
  CURL* easy = nullptr;        // the slot's, for the loop's callbacks
  TransferLoop* loop = nullptr;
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
  bool added = false;  // the easy handle is on the loop

  // Filled in on the loop, under mu; the owner reads them under mu or once `headersDone`,
  // `finished` or a hand-over (below) told it so. The fields read that way without mu (the
  // head, the transfer's end) carry no GUARDED_BY: the flag, not the lock, hands them over.
  Mutex mu;
  CondVar cv;  // the owner waits on it
  // Response head, filled by the header callback; the owner's once `headersDone`.
  int status = 0;
  HeaderList headers;
  bool headersDone GUARDED_BY(mu) = false;
  bool gotBytes GUARDED_BY(mu) = false;
  int64_t declaredLength = -1;  // the owner's

  // Body delivery: while `want`, the loop copies into the owner's buffer and hands it over
  // (clears `want`) once it is full, kHandOverAfter after its first byte, or at the end of
  // the body; a block larger than the whole buffer is split and its rest spilled. Else curl
  // holds the block back (paused). Handing over full buffers saves the owner a wake-up per
  // network read.
  char* dst GUARDED_BY(mu) = nullptr;
  size_t dstCap GUARDED_BY(mu) = 0;
  size_t dstLen GUARDED_BY(mu) = 0;
  bool want GUARDED_BY(mu) = false;
  bool paused GUARDED_BY(mu) = false;
  Clk::time_point firstByteAt GUARDED_BY(mu){};  // of the bytes in the buffer not yet handed over
  std::string spill GUARDED_BY(mu);
  size_t spillOff GUARDED_BY(mu) = 0;
  // A pump: the loop hands full buffers to the sink instead of the owner, and refills.
  const HttpResponse::BodySink* sink GUARDED_BY(mu) = nullptr;
  size_t bufCap GUARDED_BY(mu) = 0;      // the owner's whole buffer
  size_t pumpLimit GUARDED_BY(mu) = 0;   // what the pump may take in all
  size_t pumped GUARDED_BY(mu) = 0;      // what the sink took
  bool pumpStop GUARDED_BY(mu) = false;  // the sink said stop
  // The loop is in the sink: the buffer is the sink's meanwhile.
  bool inSink GUARDED_BY(mu) = false;
  bool ownerWaitsSink GUARDED_BY(mu) = false;
  Clk::time_point lastActivity GUARDED_BY(mu){};
  // Owner-driven: something woke the owner during the loop's pass.
  bool news GUARDED_BY(mu) = false;

  // curl ended the transfer and the loop took it off itself.
  bool finished GUARDED_BY(mu) = false;
  // How the transfer ended; the owner's once `finished`.
  CURLcode result = CURLE_OK;
  long osErrno = 0;
  bool connectedAtEnd = false;     // a TCP connection had been made when curl ended it
  loopSocket kept GUARDED_BY(mu);  // the connection curl keeps for reuse
  bool eof = false;                // the owner's
  bool closed = false;             // the owner's
  std::optional<Error> failure;    // the owner's

  // Per attempt: the connect phases of a new connection. The loop reports them while
  // `connecting`; the owner's deadlines run from when it sees them.
  bool connecting GUARDED_BY(mu) = false;
  bool tcpSeen GUARDED_BY(mu) = false;
  bool tlsSeen GUARDED_BY(mu) = false;
  bool tcpUp = false;  // the owner's
  bool tlsUp = false;  // the owner's
  Clk::time_point connectDeadline GUARDED_BY(mu){};
  Clk::time_point tlsDeadline GUARDED_BY(mu){};

  ~Impl() { close(); }

  void abortNow() EXCLUDES(slotMu, mu);
  // With mu held: the owner must look (its cv is notified by the caller).
  void newsLocked() REQUIRES(mu) { news = loop->ownerDriven(); }
  Clk::time_point passEnded() override EXCLUDES(mu);
  void ended(CURLcode code, loopSocket keptConn) override EXCLUDES(mu);
  void detached() override EXCLUDES(mu);
  static size_t onHeader(char* b, size_t sz, size_t n, void* ud);
  static size_t onBody(char* p, size_t sz, size_t n, void* ud);

  std::string headerValue(std::string_view name) const {
    return tarnix::headerValue(headers, name);
  }
  void computeDeclaredLength() { declaredLength = tarnix::declaredLength(headers); }

  // Drives curl until the head is in (headers mode) or body bytes arrived (body mode), the
  // transfer ended, the token ended, or a limit passed.
  Outcome drive(bool forHeaders, Clk::time_point until = Clk::time_point::max()) EXCLUDES(mu);
  // Loop thread, at a hand-over during a pump: gives the buffer to the sink outside the lock
  // (mu is let go and taken again) and makes it ready for more. True when the owner must be
  // woken.
  bool sinkLocked() REQUIRES(mu);
  Result<HttpResponse::Pumped> pump(std::span<char> buf, size_t limit,
                                    std::chrono::milliseconds every,
                                    const HttpResponse::BodySink& s) EXCLUDES(mu);
  // One connect attempt: to `target` (empty = the host by name) within `limit`. `reuse` says
  // the slot's kept connection serves (its connect phases are over).
  std::pair<Try, Error> attempt(const std::string& target, long ipResolve,
                                std::chrono::milliseconds limit, bool reuse);

  void removeHandle();
  bool isFinished() EXCLUDES(mu);
  // Gives the slot back: to the pool when its connection may serve again.
  void releaseSlot(bool reusable) EXCLUDES(slotMu, mu);
  void close();

  Error curlFailure(CURLcode code) const;
  // Fails the exchange for an outcome other than data; the connection is dropped.
  Error failFor(Outcome o) EXCLUDES(mu);
  // With mu held: lends `buf` to the loop until the next hand-over. True when curl holds a
  // block back that must be let go.
  bool lendLocked(char* buf, size_t cap) REQUIRES(mu);
  Result<size_t> read(char* buf, size_t n) EXCLUDES(mu);
  // Takes up to n bytes of the spill; 0 when it is empty.
  size_t takeSpillLocked(char* buf, size_t n) REQUIRES(mu);
  // The end of a read that got no byte after driving with outcome `o`.
  Result<size_t> endOfBody(Outcome o);
};

}  // namespace tarnix
