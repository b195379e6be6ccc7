// The boost routes' replies to the letter, members in order: pages and the extension read them.
#include "api/boost_record.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

TEST(BoostRecord, StatusAndFailureRecords) {
  struct Case {
    boostStatus status;
    const char* want;
  } cases[] = {
      {{},
       R"({"ok":true,"enabled":false,"active":false,"mode":"direct","activeRoutes":0,)"
       R"("error":""})"},
      {{.enabled = true, .active = true, .activeRoutes = 4},
       R"({"ok":true,"enabled":true,"active":true,"mode":"boost","activeRoutes":4,"error":""})"},
      {{.enabled = true, .error = "x"},
       R"({"ok":true,"enabled":true,"active":false,"mode":"direct","activeRoutes":0,)"
       R"("error":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(boostStatusRecord(c.status).dump(), c.want);

  EXPECT_EQ(boostFailureRecord(Error{"连接加速服务失败：http_500"}).dump(),
            R"({"ok":false,"code":"NETWORK","message":"连接加速服务失败：http_500"})");
}

}  // namespace
}  // namespace tarnix
