#include <gtest/gtest.h>

#include "api/api_server.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

TEST(Fields, StrField) {
  json body = json::parse(
      R"({"t":"  a b  ","n":12,"big":1000000,"f":0.5,"tiny":0.00001,"b":true,"z":null,"neg":-3})");
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"t", "a b"},  {"n", "12"}, {"big", "1e+06"}, {"f", "0.5"},  {"tiny", "1e-05"},
      {"b", "true"}, {"z", ""},   {"missing", ""},  {"neg", "-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(strField(body, c.name), c.want) << c.name;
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
