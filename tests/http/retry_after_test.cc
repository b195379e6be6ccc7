// Reading Retry-After, and telling versions of a file apart by their validators.
#include "http/retry_after.h"

#include <gtest/gtest.h>

#include "http/validator.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

TEST(RetryAfter, SecondsAndDates) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const int64_t now = 784111777LL * 1000;
  struct Case {
    const char* value;
    std::optional<std::chrono::milliseconds> want;
  };
  for (const Case& c : {
           Case{"2", 2000ms},
           Case{" 120 ", 120000ms},
           Case{"0", 0ms},
           Case{"Sun, 06 Nov 1994 08:49:40 GMT", 3000ms},    // IMF-fixdate
           Case{"Sunday, 06-Nov-94 08:49:47 GMT", 10000ms},  // RFC 850
           Case{"Sun Nov  6 08:49:38 1994", 1000ms},         // asctime
           Case{"Sun, 06 Nov 1994 08:00:00 GMT", 0ms},       // in the past
           Case{"99999999999999999999999", 365LL * 24 * 3600 * 1000ms},
           // A year curl reads, whose milliseconds no 64-bit count holds.
           Case{"Sun Nov 1 9:37T1485748574", 365LL * 24 * 3600 * 1000ms},
           Case{"", std::nullopt},
           Case{"-5", std::nullopt},
           Case{"1.5", std::nullopt},
           Case{"soon", std::nullopt},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseRetryAfter(c.value, now), c.want);
  }
}

TEST(Validator, StrongETagElseLastModified) {
  const std::string lm1 = "Tue, 01 Dec 2026 10:00:00 GMT", lm2 = "Wed, 02 Dec 2026 10:00:00 GMT";
  EXPECT_EQ(validatorOf(" \"a\" ", lm1), (fileValidator{"\"a\"", lm1}));
  EXPECT_EQ(validatorOf("W/\"a\"", lm1), (fileValidator{"", lm1}));
  struct Case {
    const char* name;
    fileValidator known, seen;
    bool differs;
    bool same;  // the version is shown for certain
  };
  for (const Case& c : {
           Case{"same etag", {"\"a\"", lm1}, {"\"a\"", lm2}, false, true},
           Case{"other etag", {"\"a\"", lm1}, {"\"b\"", lm1}, true, false},
           Case{"dates when no etags", {"", lm1}, {"", lm2}, true, false},
           Case{"same date, no etags", {"", lm1}, {"", lm1}, false, true},
           Case{"etag on one side only", {"\"a\"", lm1}, {"", lm1}, false, true},
           Case{"nothing seen", {"\"a\"", lm1}, {}, false, false},
           Case{"nothing known", {}, {"\"a\"", lm1}, false, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(versionDiffers(c.known, c.seen), c.differs);
    EXPECT_EQ(sameVersion(c.known, c.seen), c.same);
  }
}

}  // namespace
}  // namespace tarnix
