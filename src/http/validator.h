// What tells one version of a file on the server from another: the strong ETag of an answer
// (an ETag marked weak says nothing about the bytes), else its Last-Modified as a weaker
// fallback. Parts of a download may be put together only when their answers agree on it.
// Plain values; thread-safe as any value.
#pragma once

#include <string>
#include <string_view>

#include "http/response.h"

namespace tarnix {

struct fileValidator {
  std::string etag;          // a strong ETag, quotes kept; empty when none
  std::string lastModified;  // the Last-Modified text, trimmed; empty when none

  [[nodiscard]] bool empty() const { return etag.empty() && lastModified.empty(); }
  bool operator==(const fileValidator&) const = default;
};

// The validator of an answer's ETag and Last-Modified header values. A weak ETag ("W/...")
// is dropped.
[[nodiscard]] fileValidator validatorOf(std::string_view etag, std::string_view lastModified);
[[nodiscard]] fileValidator validatorOf(const HttpResponse& resp);

// Whether two answers show different versions of the file: both have a strong ETag and they
// differ, or (neither ETag to compare) both have a Last-Modified and they differ. An answer
// without any validator never counts as a change.
[[nodiscard]] bool versionDiffers(const fileValidator& known, const fileValidator& seen);

// Whether an answer shows the known version for certain: both have a strong ETag and they
// agree, or (neither ETag to compare) both have a Last-Modified and they agree.
[[nodiscard]] bool sameVersion(const fileValidator& known, const fileValidator& seen);

}  // namespace tarnix
