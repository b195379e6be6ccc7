// The status page as served: one self-contained document that no other page may frame.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "support/engine_process.h"

namespace tarnix {
namespace {

// Fetches the page from a real engine under three paths, without the token the engine was started
// with, and checks each reply's status, headers and body. The wait before that ends on any reply,
// whatever its status. A POST to the same root path without the token must get 401, so the page's
// openness does not extend to it.
TEST(StatusPage, ServedSelfContainedAndUnframeable) {
  testing::EngineProcess engine(testing::EnvOverrides{{"TARN_TOKEN", "secret"}});
  ASSERT_TRUE(engine.start());
  httplib::Client c("127.0.0.1", engine.port());
  ASSERT_TRUE(testing::waitFor([&] { return c.Get("/") != nullptr; }));
  for (const char* path : {"/", "/index.html", "/index.html?from=ext"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
    EXPECT_NE(r->body.find("Kovalo 专用引擎"), std::string::npos);
    // Nothing is loaded from elsewhere: the only outside address is the offline UI link.
    EXPECT_FALSE(std::regex_search(r->body, std::regex(R"(src=|<link|@import|url\()"))) << path;
    // A letter has to follow the slashes, so numeric loopback addresses do not count and a named
    // host does.
    std::regex outside(R"(https?://[a-z])");
    auto n = std::distance(std::sregex_iterator(r->body.begin(), r->body.end(), outside),
                           std::sregex_iterator());
    EXPECT_EQ(n, 1) << path;
    EXPECT_NE(r->body.find(R"(href="https://dl.kovalo.com")"), std::string::npos);
  }
  EXPECT_EQ(c.Post("/", "{}", "application/json")->status, 401);
}

}  // namespace
}  // namespace tarnix
