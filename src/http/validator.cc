#include "http/validator.h"

#include "util/strings.h"

namespace tarnix {

fileValidator validatorOf(std::string_view etag, std::string_view lastModified) {
  fileValidator v;
  etag = trimView(etag);
  if (!etag.empty() && !etag.starts_with("W/") && !etag.starts_with("w/")) v.etag = etag;
  v.lastModified = trimView(lastModified);
  return v;
}

fileValidator validatorOf(const HttpResponse& resp) {
  return validatorOf(resp.header("ETag"), resp.header("Last-Modified"));
}

bool versionDiffers(const fileValidator& known, const fileValidator& seen) {
  if (!known.etag.empty() && !seen.etag.empty()) return known.etag != seen.etag;
  if (!known.lastModified.empty() && !seen.lastModified.empty())
    return known.lastModified != seen.lastModified;
  return false;
}

bool sameVersion(const fileValidator& known, const fileValidator& seen) {
  if (!known.etag.empty() && !seen.etag.empty()) return known.etag == seen.etag;
  return !known.lastModified.empty() && known.lastModified == seen.lastModified;
}

}  // namespace tarnix
