// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix {

// Removes ASCII white space (blank, \t, \n, \v, \f, \r) at both ends.
std::string_view trimView(std::string_view s);
std::string trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
bool equalsFold(std::string_view a, std::string_view b);

// printf-style formatting into a std::string (the C99 formats, %zu and %lld included, on
// every platform).
#ifdef __MINGW32__
#define TARNIX_PRINTF_FORMAT gnu_printf
#else
#define TARNIX_PRINTF_FORMAT printf
#endif
std::string strf(const char* fmt, ...) __attribute__((format(TARNIX_PRINTF_FORMAT, 1, 2)));

std::vector<std::string> splitOn(std::string_view s, char sep);

// The text after the last "/" or "\\" (the whole text when there is none).
std::string lastPathElement(std::string_view path);
// The folder that holds `path` (paths use "/"): "/" for a name in the root, "." for a bare name.
std::string folderOf(const std::string& path);

// The shortest text that reads back as the same double, in exponent form ("1e+06",
// "1.5e-05") when the decimal exponent is below -4 or at least 6, else plain ("12", "0.5").
std::string shortestFloatText(double v);

// Parses an optional sign followed by base-10 digits only; nullopt-like false on anything else
// or on overflow of 64 bits.
bool parseInt64(std::string_view s, int64_t* out);

}  // namespace tarnix
