#include "download/zone_identifier.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

// Only the origin of the link is kept: its user, path, query and fragment may carry secrets.
TEST(ZoneIdentifier, KeepsTheOriginOfWebLinksOnly) {
  struct Case {
    const char* link;
    const char* hostUrl;  // nullptr: no mark
  } cases[] = {
      {"https://Files.Example.COM/d/报告.pdf?sig=secret&uid=7#p", "https://files.example.com/"},
      {"HTTP://127.0.0.1:8080/a.bin", "http://127.0.0.1:8080/"},
      {"https://h.example:443/x", "https://h.example/"},
      {"http://h.example:80/x", "http://h.example/"},
      {"http://h.example:443/x", "http://h.example:443/"},
      {"https://user:password@h.example/x", "https://h.example/"},
      {"http://[::1]:9000/x", "http://[::1]:9000/"},
      {"ftp://h.example/x", nullptr},
      {"file:///C:/x.exe", nullptr},
      {"h.example/x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::string want =
        c.hostUrl ? std::string("[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=") + c.hostUrl + "\r\n" : "";
    EXPECT_EQ(zoneIdentifierText(c.link), want) << c.link;
  }
}

}  // namespace
}  // namespace tarnix
