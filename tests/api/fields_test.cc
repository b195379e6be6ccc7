#include <gtest/gtest.h>

#include "api/api_server.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

TEST(Fields, StrField) {
  json body = json::parse(R"({"t":"  a b  ","b":true,"f":false,"z":null,"a":[1],"o":{"x":1}})");
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"t", "a b"}, {"b", "true"}, {"f", "false"}, {"z", ""}, {"a", ""}, {"o", ""}, {"missing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strField(body, c.name), c.want) << c.name;
}

// A number sent where text is expected reads as the digits that were sent.
TEST(Fields, NumbersKeepTheirDigits) {
  struct Case {
    const char* number;  // as written in the body
    const char* want;
  } cases[] = {
      {"12", "12"},
      {"987654321", "987654321"},
      {"1000000", "1000000"},
      {"-5", "-5"},
      {"0", "0"},
      {"-0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"9007199254740993", "9007199254740993"},  // past 2^53: a double would end in ...992
      {"1.0", "1"},
      {"-3.000", "-3"},
      {"1e3", "1000"},
      {"1000000.0", "1000000"},
      {"9007199254740992.0", "9007199254740992"},
      {"0.1", "0.1"},
      {"0.5", "0.5"},
      {"-2.25", "-2.25"},
      {"123456.789", "123456.789"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"0.00001", "1e-05"},
      {"1e300", "1e+300"},
  };
  for (const auto& c : cases) {
    json body = json::parse(std::string(R"({"v":)") + c.number + "}");
    EXPECT_EQ(strField(body, "v"), c.want) << c.number;
  }
}

TEST(Fields, ConnsField) {
  struct Case {
    const char* body;
    int want;
  } cases[] = {
      {R"({"conns":100})", 64},   {R"({"conns":"8"})", 8},  {R"({"conns":" 12 "})", 12},
      {R"({"conns":8.9})", 8},    {R"({"conns":-3})", 0},   {R"({"conns":0})", 0},
      {R"({"conns":true})", 0},   {R"({"conns":"x"})", 0},  {R"({"conns":"8.5"})", 0},
      {R"({"conns":1e300})", 64}, {R"({"conns":[4]})", 0},  {R"({})", 0},
      {R"({"conns":"65"})", 64},  {R"({"conns":0.99})", 0}, {R"({"conns":null})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(connsField(json::parse(c.body)), c.want) << c.body;
}

}  // namespace
}  // namespace tarnix
