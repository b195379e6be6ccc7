// Reading the head of an HTTP/1.1 answer as the transport receives it, line by line: the
// status line, header fields and the blank line that ends the head; and the body length an
// answer declares. Pure functions of their input; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HeadLine {
  enum Kind {
    kStatus,  // "HTTP/<version> <3 digits>[ reason]": a new answer begins
    kField,   // "name: value", both trimmed
    kEnd,     // blank: the head of this answer is complete
    kOther,   // anything else; ignored
  } kind = kOther;
  int status = 0;  // kStatus only: 100..999
  std::string name, value;
};

// One line, with or without its line break. A status line without three digits as its code
// gives status 0.
[[nodiscard]] HeadLine parseHeadLine(std::string_view line);

// First value of the field, compared without case; empty when absent.
[[nodiscard]] std::string headerValue(const HeaderList& headers, std::string_view name);

// The body length a head declares: Content-Length as a non-negative decimal; -1 when absent,
// malformed, or the body is chunked.
[[nodiscard]] int64_t declaredLength(const HeaderList& headers);

}  // namespace tarnix
