// Strict percent-decoding and query reading for names taken from links. Unlike the lenient
// percentDecode of util/url.h these report a malformed escape, so a caller can fall back to
// the text as it was. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnix {

// Decodes every "%XX"; "+" becomes a blank when plusAsSpace (query components) and stays
// otherwise (path segments). nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> unescapeStrict(std::string_view s, bool plusAsSpace);

// The first value of `key` in a raw query ("a=1&b=2", without "?"). Pairs are split on "&",
// key and value decoded as query components; a pair whose key or value does not decode is
// skipped. nullopt when no pair has the key.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view key);

}  // namespace tarnix
