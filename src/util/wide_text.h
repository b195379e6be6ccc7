// UTF-8 <-> UTF-16 for the Windows calls, which take and give wide text.
#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>

namespace tarnix {

// Invalid UTF-8 becomes U+FFFD; a NUL stays in the result (callers that need a C string
// check for it first).
std::wstring toWide(std::string_view utf8);
std::string fromWide(std::wstring_view wide);

}  // namespace tarnix

#endif
