// The read-only allow-lists and patterns the security rules rest on. initAllowLists() runs once
// at start, before anything reads them; afterwards any thread may read them without a lock.
#pragma once

#include <string>
#include <string_view>

namespace tarnix {

// Fills the extra origins from TARN_EXTRA_ORIGINS (comma-separated, trimmed, lower-cased).
void initAllowLists();

// Origins are compared exactly; callers pass them trimmed and lower-cased.
bool isBuiltinSiteOrigin(std::string_view origin);
bool isExtraOrigin(std::string_view origin);
// "chrome-extension://ID" or "moz-extension://ID" with no "/" in ID, any letter case.
bool matchesExtensionOrigin(std::string_view origin);
// "http://127.0.0.1" or "http://localhost", optionally ":" and 1-5 digits, any letter case.
bool matchesLocalPageOrigin(std::string_view origin);

// A host (without port) of the service domains, of the object store's endpoint domain, or
// exactly the storage custom domain.
bool downloadHostAllowed(std::string_view host);

// One ASCII letter and a colon at the very start.
bool hasDriveLetter(std::string_view s);
std::string replaceDriveLetter(std::string_view s, std::string_view repl);

// Extension with its leading dot, lower case.
bool isBlockedExt(std::string_view ext);

// Every http(s) link, up to white space, a quote, "<" or ">", replaced by repl.
std::string redactLinks(std::string_view text, std::string_view repl);
// Every word of letters, digits and hyphens followed by "." and a service domain.
std::string redactServiceHosts(std::string_view text, std::string_view repl);

}  // namespace tarnix
