// Framing of one HTTP/1.1 request in front of the HTTP library: where the head ends, how long
// the body is (RFC 9112, section 6), and the body itself, chunked or not. The library then
// sees each request alone, with its body already in hand and exactly one Content-Length, so
// that no request waits for a body it does not have, a malformed length or coding is refused
// at once, and requests sent together in one write are answered one after the other. A CR
// in the head that does not end a line makes the request invalid (RFC 9112, section 2.2).
// Pure functions of their input; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix {

// Longest head (request line and fields) accepted; a longer one is refused with 431.
inline constexpr size_t kMaxRequestHead = 64 * 1024;

struct FramedRequest {
  // The request line and fields for the library, ending in an empty line: Content-Length,
  // Transfer-Encoding, Expect, Range and If-Range removed, one Content-Length added when the
  // body is not empty. API replies are never partial, so ranges are not passed on.
  std::string head;
  std::string body;  // decoded; at most the cap given
  // The body is longer than the cap: the rest was not read. When a Content-Length declared so,
  // the request is ready as soon as its head is, with no body at all.
  bool bodyCut = false;
  std::string method;  // as sent
};

struct FrameResult {
  enum Kind {
    kNeedMore,  // the request is not complete yet
    kReady,     // `request` is complete and used `consumed` bytes
    kRefused,   // answer `status` and close the connection
  } kind = kNeedMore;
  size_t consumed = 0;
  FramedRequest request;
  int status = 0;                // kRefused: 400, 431 or 501
  std::string method;            // kRefused: the request's method when its head was read
  bool expectsContinue = false;  // kNeedMore: the head asks for "100 Continue" before its body
  bool headComplete = false;     // the head has been read in full
  // kNeedMore: leading bytes the framer will not look at again (the body read so far is kept
  // decoded); the caller may drop them and then call discard() with their count.
  size_t settled = 0;
  // The fields as received, for the reply to a refused request (its CORS headers).
  std::vector<std::pair<std::string, std::string>> fields;
};

// Frames one request after another. Each call gets the bytes received since the request
// began, the same bytes again plus any new ones; the framer remembers how far it has read, so
// a request costs time in proportion to its size however it arrives. After a result other
// than kNeedMore, drop `consumed` bytes (all of them after kRefused) and call reset().
class RequestFramer {
 public:
  // Bodies are kept up to `bodyCap` bytes; the rest of a larger one is not read. A request
  // that sends one of `singleFields` (any letter case) more than once is refused with 400;
  // they must outlive the framer.
  explicit RequestFramer(size_t bodyCap, std::span<const std::string> singleFields = {})
      : cap_(bodyCap), single_(singleFields) {}

  [[nodiscard]] FrameResult next(std::string_view buf);
  // The refusal (400) of a request whose head was read but whose body never ended.
  [[nodiscard]] FrameResult abandoned() { return refuse(400); }
  void reset() { *this = RequestFramer(cap_, single_); }
  // The caller dropped the first n settled bytes of what it passes in.
  void discard(size_t n) { pos_ -= n; }

 private:
  enum class Stage { kHead, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer };

  FrameResult refuse(int status);
  FrameResult ready(size_t consumed);
  // Reads the complete head between headStart_ and headEnd_: fields, framing, refusals.
  bool parseHead(std::string_view buf, FrameResult* refused);
  FrameResult body(std::string_view buf);
  // True when the head bytes before `end` hold a CR not followed by LF. Scans each byte once;
  // a CR that is the last byte received waits for the next one.
  bool bareCR(std::string_view buf, size_t end);

  size_t cap_;
  std::span<const std::string> single_;
  Stage stage_ = Stage::kHead;
  size_t headStart_ = 0;  // after blank lines before the request line
  size_t lineStart_ = 0;  // the head line being looked at
  size_t headEnd_ = 0;    // first byte after the head's blank line
  size_t crScan_ = 0;     // head bytes before this hold no bare CR
  bool sawRequestLine_ = false;
  size_t pos_ = 0;           // body: the next byte to read
  uint64_t left_ = 0;        // declared length, or what remains of the current chunk
  size_t trailerBytes_ = 0;  // trailer fields read so far
  bool expectsContinue_ = false;
  FramedRequest req_;
  std::string lines_;  // the fields passed on, each ending in CRLF
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace tarnix
