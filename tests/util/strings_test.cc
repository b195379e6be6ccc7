#include "util/strings.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

TEST(ShortestFloatText, PlainBetweenExponentLimits) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {12, "12"},   {1000000, "1e+06"},  {123456, "123456"}, {1234567, "1.234567e+06"},
      {0.5, "0.5"}, {0.0001, "0.0001"},  {0.00001, "1e-05"}, {-3.25, "-3.25"},
      {0, "0"},     {1.5e-7, "1.5e-07"}, {1e21, "1e+21"},    {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortestFloatText(c.v), c.want) << c.v;
}

TEST(ParseInt64, AcceptsSignedDigitsOnly) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"42", true, 42},
      {"+7", true, 7},
      {"-5", true, -5},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"12a", false, 0},
      {" 1", false, 0},
      {"1.0", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(parseInt64(c.in, &v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace tarnix
