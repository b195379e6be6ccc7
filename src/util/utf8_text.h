// UTF-8 walking and case-insensitive comparison for file names and share identifiers.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnix {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character that starts at s[i] and advances i past it. A byte that does not start
// a well-formed sequence (overlong, surrogate, beyond U+10FFFF, truncated) reads as U+FFFD and
// advances by one byte.
char32_t nextRune(std::string_view s, size_t& i);

// Appends the UTF-8 form of r (U+FFFD for surrogates and values beyond U+10FFFF).
void appendRune(std::string& out, char32_t r);

// Equal under Unicode simple case folding ("Ab" == "aB", "K" == KELVIN SIGN); invalid bytes
// compare as U+FFFD.
bool equalFoldUnicode(std::string_view a, std::string_view b);

// The text with every character replaced by its simple case folding (invalid bytes by U+FFFD):
// two texts fold alike exactly when equalFoldUnicode holds for them.
std::string foldUnicode(std::string_view s);

}  // namespace tarnix
