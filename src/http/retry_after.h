// The wait a throttling server asks for in Retry-After: whole seconds ("120") or an HTTP date
// ("Wed, 21 Oct 2026 07:28:00 GMT"), as the time from now. Thread-safe (pure).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnix {

// The wait the header value asks for, counted from `nowUnixMillis`; nullopt when the value is
// neither form. A date in the past asks for no wait (0).
[[nodiscard]] std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                                       int64_t nowUnixMillis);

}  // namespace tarnix
