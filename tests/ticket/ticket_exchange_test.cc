// The API-base trust rule, the decoding of exchange replies and the exchange request against a
// fake service: its URL, headers and body, and each kind of reply.
#include "ticket/ticket_exchange.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/allow_lists.h"
#include "support/fake_service.h"
#include "support/test_util.h"
#include "ticket/service_api.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::ScopedEnv;

const std::string kEx(kExchangePath);

TEST(ApiBaseAllowedTest, OriginKeyAndLoopbackRule) {
  struct Case {
    const char* base;
    const char* localTest;  // TARN_ALLOW_LOCAL_TEST; nullptr unset
    bool want;
  };
  const Case cases[] = {
      {"https://pan.kovalo.com", nullptr, true},
      {"  https://pan.kovalo.com/api/v2/  ", nullptr, true},  // path ignored
      {"HTTPS://PAN.Kovalo.COM", nullptr, true},
      {"https://pan.kovalo.com:443", nullptr, false},  // the port is part of the key
      {"http://pan.kovalo.com", nullptr, false},
      {"https://evil.pan.kovalo.com", nullptr, false},
      {"https://pan.kovalo.com.evil.example", nullptr, false},
      {"not a url", nullptr, false},
      {"", nullptr, false},
      {"https://extra.example.org", nullptr, true},  // TARN_EXTRA_ORIGINS below
      {"http://127.0.0.1:8080", nullptr, false},
      {"http://127.0.0.1:8080", "1", true},
      {"http://localhost", "1", true},
      {"http://LOCALHOST:65535/x", "1", true},
      {"http://127.0.0.1:123456", "1", false},
      {"https://127.0.0.1:8080", "1", false},
      {"http://127.0.0.2:8080", "1", false},
      {"http://[::1]:8080", "1", false},
      {"http://127.0.0.1:8080", " 1 ", false},
      {"http://127.0.0.1:8080", "true", false},
  };
  ScopedEnv extra("TARN_EXTRA_ORIGINS", " https://Extra.example.org ");
  initAllowLists();
  for (const Case& c : cases) {
    ScopedEnv env("TARN_ALLOW_LOCAL_TEST",
                  c.localTest ? std::optional<std::string>(c.localTest) : std::nullopt);
    EXPECT_EQ(apiBaseAllowed(c.base), c.want)
        << c.base << " local=" << (c.localTest ? c.localTest : "-");
  }
}

TEST(DecodeExchangeTest, MembersTypesAndRefusals) {
  auto full = decodeExchangeResp(R"({"ok":true,"code":"","message":"m","taskId":42,
    "r2ObjectId":"obj","saveName":"a.bin","expectedSize":1024,"sha256":"ab","primaryUrl":"p",
    "cdnUrl":"c","cdnHost":"h","preferredIps":["1.1.1.1","8.8.8.8"],"expiresAt":"e",
    "leaseUntil":"l","extra":{"x":[1,2]}})");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->OK);
  EXPECT_EQ(full->TaskID, 42);
  EXPECT_EQ(full->SaveName, "a.bin");
  EXPECT_EQ(full->ExpectedSize, 1024);
  EXPECT_EQ(full->PrimaryURL, "p");
  EXPECT_EQ(full->CDNURL, "c");
  EXPECT_EQ(full->CDNHost, "h");
  EXPECT_EQ(full->PreferredIPs, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(full->LeaseUntil, "l");

  auto empty = decodeExchangeResp("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->OK);
  auto nulls = decodeExchangeResp(R"({"ok":null,"saveName":null,"preferredIps":null})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->SaveName.empty());

  for (const char* bad :
       {"", "null", "[]", "42", "\"ok\"", "{", R"({"ok":"true"})", R"({"ok":true,"taskId":1.5})",
        R"({"ok":true,"taskId":"7"})", R"({"taskId":18446744073709551615})",
        R"({"preferredIps":"1.1.1.1"})", R"({"preferredIps":[1]})", R"({"saveName":5})"}) {
    EXPECT_FALSE(decodeExchangeResp(bad)) << bad;
  }
}

class ExchangeTest : public ::testing::Test {
 protected:
  FakeService svc;
};

TEST_F(ExchangeTest, PostsTheTicketWithTheEngineHeadersToTheTrimmedBase) {
  svc.script("/prefix" + kEx, {{200, R"({"ok":true,"primaryUrl":"https://files.kovalo.com/f"})"}});
  auto r = exchangeDownloadTicket("  " + svc.base() + "/prefix///  ", "tk \"1\"");
  ASSERT_FALSE(r.error) << r.error->msg;
  ASSERT_TRUE(r.resp);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.resp->OK);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/prefix" + kEx);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), nlohmann::json({{"ticket", "tk \"1\""}}));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("X-KO-Engine"), "kovalo-dl-go/2.5.0");
  EXPECT_EQ(reqs[0].header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/131.0.0.0 Safari/537.36");
}

TEST_F(ExchangeTest, RepliesAndTheirOutcome) {
  struct Case {
    const char* name;
    testing::ServiceReplyScript reply;
    bool record;
    std::string error;  // expected error text when no record
  };
  const std::string big = R"({"ok":true,"message":")" + std::string(300 * 1024, 'x') + "\"}";
  std::vector<Case> cases = {
      {"refusal keeps status",
       {401, R"({"ok":false,"code":"ticket_expired","message":"过期"})"},
       true,
       ""},
      {"empty body", {200, ""}, false, "bad exchange response (HTTP 200)"},
      {"html",
       {502, "<html>bad gateway</html>", 0ms, "text/html"},
       false,
       "bad exchange response (HTTP 502)"},
      {"cut at 256 KiB", {200, big}, false, "bad exchange response (HTTP 200)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.script(kEx, {c.reply});
    auto r = exchangeDownloadTicket(svc.base(), "t");
    EXPECT_EQ(r.status, c.reply.status);
    EXPECT_EQ(r.resp.has_value(), c.record);
    if (c.record) {
      EXPECT_FALSE(r.resp->OK);
      EXPECT_EQ(r.resp->Code, "ticket_expired");
      EXPECT_EQ(r.resp->Message, "过期");
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->msg, c.error);
    }
  }
}

TEST_F(ExchangeTest, NoServiceGivesTransportErrorAndStatusZero) {
  int port = testing::freePort();
  auto r = exchangeDownloadTicket("http://127.0.0.1:" + std::to_string(port), "t");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.resp);
  ASSERT_TRUE(r.error);
}

TEST_F(ExchangeTest, UsesTheEnvironmentsProxy) {
  // The "proxy" is a second fake service: a request through a proxy names the whole link.
  FakeService proxy;
  const std::string target = "http://127.0.0.1:9" + kEx;
  proxy.script(target, {{200, R"({"ok":true})"}});
  ScopedEnv p("http_proxy", proxy.base());
  ScopedEnv np("no_proxy", std::nullopt);
  ScopedEnv np2("NO_PROXY", std::nullopt);
  auto r = exchangeDownloadTicket("http://127.0.0.1:9/", "t");
  ASSERT_TRUE(r.resp) << r.status << " " << (r.error ? r.error->msg : "");
  EXPECT_TRUE(r.resp->OK);
  EXPECT_EQ(proxy.count(target), 1u);
}

// The service's 15 s limit: a reply held back for 17 s is never waited for.
TEST_F(ExchangeTest, GivesUpAfterFifteenSeconds) {
  svc.script(kEx, {{200, R"({"ok":true})", 17s}});
  auto r = exchangeDownloadTicket(svc.base(), "t");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.resp);
  ASSERT_TRUE(r.error);
}

}  // namespace
}  // namespace tarnix
