#include "engine/allow_lists.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace tarnix {
namespace {

TEST(AllowLists, ExtraOriginsAreTrimmedLowerCasedAndExact) {
  testing::ScopedEnv env("TARN_EXTRA_ORIGINS",
                         " HTTPS://Partner.Example ,, https://b.example:8443 ,");
  initAllowLists();
  EXPECT_TRUE(isExtraOrigin("https://partner.example"));
  EXPECT_TRUE(isExtraOrigin("https://b.example:8443"));
  EXPECT_FALSE(isExtraOrigin("https://partner.example/"));
  EXPECT_FALSE(isExtraOrigin("http://partner.example"));
  EXPECT_FALSE(isExtraOrigin("https://b.example"));
  EXPECT_FALSE(isExtraOrigin(""));
  testing::ScopedEnv none("TARN_EXTRA_ORIGINS", std::nullopt);
  initAllowLists();
  EXPECT_FALSE(isExtraOrigin("https://partner.example"));
}

TEST(AllowLists, OriginPatterns) {
  struct Case {
    const char* origin;
    bool extension, local;
  } cases[] = {
      {"chrome-extension://abcdefghijklmnop", true, false},
      {"moz-extension://1234-abcd", true, false},
      {"CHROME-EXTENSION://ABC", true, false},
      {"chrome-extension://abc/", false, false},
      {"chrome-extension://", false, false},
      {"chrome-extension:/abc", false, false},
      {"http://127.0.0.1", false, true},
      {"http://localhost:18766", false, true},
      {"HTTP://LOCALHOST:1", false, true},
      {"http://127.0.0.1:99999", false, true},
      {"http://127.0.0.1:123456", false, false},
      {"http://127.0.0.1:", false, false},
      {"https://127.0.0.1", false, false},
      {"http://127.0.0.2", false, false},
      {"http://[::1]", false, false},
      {"http://localhost.evil.com", false, false},
      {"http://localhost:80/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesExtensionOrigin(c.origin), c.extension) << c.origin;
    EXPECT_EQ(matchesLocalPageOrigin(c.origin), c.local) << c.origin;
  }
}

TEST(AllowLists, DownloadHostRule) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"kovalo.com", true},
      {"dl.kovalo.com", true},
      {"A.B.KOVALO.CN", true},
      {"evilkovalo.com", false},
      {"kovalo.com.evil.net", false},
      {"bucket.r2.cloudflarestorage.com", true},
      {"r2.cloudflarestorage.com", true},
      {"xr2.cloudflarestorage.com", false},
      {"files.kovalo.com", true},  // also below the service domain
      {"127.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(downloadHostAllowed(c.host), c.ok) << c.host;
}

TEST(AllowLists, BlockedExtensionsAndDriveLetter) {
  EXPECT_TRUE(isBlockedExt(".exe"));
  EXPECT_TRUE(isBlockedExt(".scpt"));
  EXPECT_TRUE(isBlockedExt(".command"));
  EXPECT_FALSE(isBlockedExt(".EXE"));  // callers lower-case first
  EXPECT_FALSE(isBlockedExt(".pdf"));
  EXPECT_FALSE(isBlockedExt("exe"));
  EXPECT_TRUE(hasDriveLetter("C:\\Users"));
  EXPECT_TRUE(hasDriveLetter("z:"));
  EXPECT_FALSE(hasDriveLetter("1:"));
  EXPECT_FALSE(hasDriveLetter("/C:"));
  EXPECT_EQ(replaceDriveLetter("C:\\x", ""), "\\x");
}

TEST(AllowLists, Redaction) {
  EXPECT_EQ(redactLinks("get HTTPS://a.b/c?d=1 failed: \"http://x\" <https://y>", "<url>"),
            "get <url> failed: \"<url>\" <<url>>");
  EXPECT_EQ(redactLinks("http:// alone", "<url>"), "http:// alone");
  EXPECT_EQ(redactServiceHosts("dial vip-n2.kovalo.com:443 and A.KOVALO.CN, not evilkovalo.com",
                               "<host>"),
            "dial <host>:443 and <host>, not evilkovalo.com");
}

}  // namespace
}  // namespace tarnix
