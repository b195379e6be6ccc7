// Answers of download servers: the head as the transport reads it line by line (status line,
// fields, the blank line; a new status line starts over, as after a redirect or a 100), then
// what the size probe and the segment fetch take from it: size, range support, expiry,
// declared length, Content-Range, the file's validator and Retry-After.
#include <cstdint>
#include <string>
#include <string_view>

#include "download/segment_fetch.h"
#include "fuzz_support.h"
#include "http/http_head.h"
#include "http/retry_after.h"
#include "routing/size_probe.h"

using tarnix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), data ? size : 0);
  tarnix::HeaderList headers;
  int status = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    tarnix::HeadLine h = tarnix::parseHeadLine(line);
    if (h.kind == tarnix::HeadLine::kStatus) {
      check(h.status == 0 || (h.status >= 100 && h.status <= 999), "three-digit status");
      status = h.status;
      headers.clear();
    } else if (h.kind == tarnix::HeadLine::kField) {
      headers.emplace_back(std::move(h.name), std::move(h.value));
    } else if (h.kind == tarnix::HeadLine::kEnd && status >= 200) {
      break;
    }
  }

  int64_t declared = tarnix::declaredLength(headers);
  check(declared >= -1, "declared length is -1 or a length");
  tarnix::SizeProbe p = tarnix::sizeFromAnswer(status, headers, declared);
  check(p.tot >= 0, "probed size is never negative");
  check(!p.exp || (p.tot == 0 && !p.sr), "an expired link tells no size");
  check(p.tot == 0 || status == 200 || status == 206, "sizes only from 200 and 206");

  if (auto cr = tarnix::parseContentRange(tarnix::headerValue(headers, "Content-Range"))) {
    check(cr->first >= 0 && cr->first <= cr->last, "a range runs forward");
    check(cr->total == -1 || cr->last < cr->total, "a range lies inside the file");
  }
  // Retry-After of a throttling answer, counted from a fixed moment.
  if (auto wait =
          tarnix::parseRetryAfter(tarnix::headerValue(headers, "Retry-After"), 1'800'000'000'000)) {
    check(wait->count() >= 0, "a wait is never negative");
  }
  return 0;
}
