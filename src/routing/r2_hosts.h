// Recognition of object-storage hosts and links (the hosts the edge pool can serve).
// Pure functions; TARN_ALLOW_LOCAL_TEST is read on every call.
#pragma once

#include <string>
#include <string_view>

namespace tarnix {

// "127.0.0.1", "localhost" or "::1" after trimming and lower-casing.
bool isLocalTestHost(std::string_view host);
// The storage custom domain, the endpoint domain or a name under it; local test hosts too
// when TARN_ALLOW_LOCAL_TEST is on.
bool isR2EdgeHostname(std::string_view host);
// An http(s) link (any letter case) whose host is an object-storage host.
bool isR2Host(std::string_view link);
// Lower-cased host without port of the trimmed link; empty when it does not parse.
std::string r2EdgeHostOf(std::string_view link);

}  // namespace tarnix
