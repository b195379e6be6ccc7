#include "http/retry_after.h"

#include <curl/curl.h>

#include <algorithm>
#include <string>

#include "util/strings.h"

namespace tarnix {
namespace {

// More than any server means; keeps the arithmetic far from overflow.
constexpr int64_t kMaxSeconds = 365LL * 24 * 3600;

}  // namespace

std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         int64_t nowUnixMillis) {
  value = trimView(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t secs = 0;
    for (char c : value) {
      secs = secs * 10 + (c - '0');
      if (secs > kMaxSeconds) {
        secs = kMaxSeconds;
        break;
      }
    }
    return std::chrono::seconds(secs);
  }
  // An HTTP date names a weekday first; curl's date reader takes all three forms of RFC 9110.
  if (!((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z')))
    return std::nullopt;
  std::string text(value);
  time_t at = curl_getdate(text.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  // A date far in the future (curl reads years past 9999) would overflow in milliseconds.
  int64_t atSecs = std::min<int64_t>(at, nowUnixMillis / 1000 + kMaxSeconds + 1);
  int64_t diff = atSecs * 1000 - nowUnixMillis;
  diff = std::clamp<int64_t>(diff, 0, kMaxSeconds * 1000);
  return std::chrono::milliseconds(diff);
}

}  // namespace tarnix
