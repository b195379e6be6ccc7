// The mark Windows gives a file that came from the internet (the "Mark of the Web"): a
// "Zone.Identifier" stream beside its data, which SmartScreen, Office and the shell read
// before they open the file. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnix {

inline constexpr const char* kZoneStream = "Zone.Identifier";

// "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=<origin>/\r\n" for an http(s) link: the origin is the
// scheme and host in lower case and a port other than the scheme's own, never the user, path
// or query (a signed link carries its token there). Empty for anything else.
[[nodiscard]] std::string zoneIdentifierText(std::string_view link);

}  // namespace tarnix
