// The answer to one request of the transport (transport.h), open until its body is read, it
// is closed, or it is dropped: the head at once, the body as it arrives. The exchange behind it
// (exchange.h) implements it.
//
// Threads: an HttpResponse belongs to the thread that reads it; only abort() may be called from
// another thread while it is open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/http_head.h"
#include "util/result.h"

namespace tarnix {

class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  ~HttpResponse();  // closes
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const;
  // The link that answered (after redirects).
  const std::string& url() const;
  // First value of the header, compared without case; empty when absent.
  std::string header(std::string_view name) const;
  const HeaderList& headers() const;
  // The declared body length (Content-Length); -1 when not declared or chunked.
  int64_t contentLength() const;

  // Reads up to n body bytes straight into buf; 0 at the end of the body. A read that gets no
  // byte for the idle limit fails with a time-out; a cancelled token fails it at once.
  [[nodiscard]] Result<size_t> read(char* buf, size_t n);
  // Takes body bytes in the order they come. The transport gathers them in `buf` and hands
  // each gathered block to `sink` on its own thread (so the caller's thread is not woken per
  // block): when `buf` is full, when its first byte has waited a little, or at the end of the
  // body. Returns once `limit` bytes went to the sink, the sink returned false, `every` passed,
  // or the body ended, with the bytes the sink took. Time-outs and cancellation as for read().
  struct Pumped {
    size_t bytes = 0;
    bool ended = false;  // the body is over (it may have been shorter than asked for)
  };
  using BodySink = std::function<bool(std::span<const char>)>;
  [[nodiscard]] Result<Pumped> pump(std::span<char> buf, size_t limit,
                                    std::chrono::milliseconds every, const BodySink& sink);
  // Reads and drops at most `limit` bytes, then closes. A body that ended within the limit
  // leaves its connection to the pool.
  void discard(size_t limit);
  // Ends the response; a body not read to its end closes its connection.
  void close();
  // Breaks the connection at once; the owner's next read fails. Any thread, while open.
  void abort();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix
