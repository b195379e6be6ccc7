// Compact JSON text appended straight to a buffer, byte for byte as the JSON library's compact
// dump writes it (invalid UTF-8 replaced by U+FFFD): long lists, the task list of the API and
// the task journal, are written without building a document first. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnix::jsonText {

// A string value with its quotes.
void appendStr(std::string& out, std::string_view s);
// A floating-point value ("100.0", never an integer form).
void appendNum(std::string& out, double v);
void appendInt(std::string& out, int64_t v);
void appendBool(std::string& out, bool v);

}  // namespace tarnix::jsonText
