// The API frame over real HTTP against the running program.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/engine_process.h"
#include "support/shared_engine.h"

namespace tarnix {
namespace {

using json = nlohmann::json;
using testing::EngineProcess;

// Checks the rules a request meets before its route does its work: origin, host, method, path,
// content type, body size and shape, repeated fields and token. Many cases post to a route that
// does not exist, so a 404 proves that the request passed the rules and reached the route table.
// Ordinary requests go through an HTTP client, while cases that need exact or repeated header
// lines send raw text. The FrameTest cases use the engine held by their base class; the last two
// tests start their own, since one needs a token set and the other stops the program.
class FrameTest : public testing::SharedEngineTest<FrameTest> {
 public:
  // The partner origin accepted in OriginRule is the one named here, so the two must change
  // together.
  static testing::EnvOverrides engineEnv() {
    return {{"TARN_EXTRA_ORIGINS", "https://partner.example"}};
  }

 protected:
  httplib::Client client() {
    httplib::Client c("127.0.0.1", engine_->port());
    c.set_read_timeout(std::chrono::seconds(30));  // sanitizer builds are slow
    c.set_write_timeout(std::chrono::seconds(30));
    return c;
  }
  // The result must hold a reply, as it is dereferenced unchecked. Text that is not JSON gives a
  // discarded value instead of a parse exception.
  static json body(const httplib::Result& r) { return json::parse(r->body, nullptr, false); }
};

TEST_F(FrameTest, OriginRule) {
  // The whole origin is compared, without regard to case: a trailing slash is refused, and so is a
  // foreign host that merely begins with 127.0.0.1. Localhost passes with a port other than the
  // engine's own.
  struct Case {
    const char* origin;
    int status;
  } cases[] = {
      {"https://evil.example", 403},      {"null", 403},
      {"https://www.kovalo.com/", 403},   {"http://127.0.0.1.evil.example", 403},
      {"HTTPS://WWW.KOVALO.COM", 200},    {"https://partner.example", 200},
      {"chrome-extension://abcdef", 200}, {"http://localhost:5173", 200},
  };
  auto c = client();
  for (const auto& cs : cases) {
    auto r = c.Get("/health", {{"Origin", cs.origin}});
    ASSERT_TRUE(r) << cs.origin;
    EXPECT_EQ(r->status, cs.status) << cs.origin;
    if (cs.status == 403) {
      EXPECT_EQ(body(r)["error"], "forbidden_origin");
      // Without this header a browser keeps the reply from the calling page, so a refusal must not
      // carry it.
      EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
    } else {
      // Echoed exactly as sent, not lower-cased.
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), cs.origin);
      EXPECT_EQ(r->get_header_value("Vary"), "Origin");
    }
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Private-Network"), "true");
  }
  // A request without an Origin, as programs other than browsers send it, is let through and gets
  // no origin echoed.
  auto none = c.Get("/health");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_FALSE(none->has_header("Access-Control-Allow-Origin"));
}

TEST_F(FrameTest, Preflight) {
  auto c = client();
  auto ok = c.Options("/download", {{"Origin", "https://pan.kovalo.com"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  EXPECT_EQ(ok->body, "");
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "https://pan.kovalo.com");
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Private-Network"), "true");
  // A browser asks leave for both of these: the token is a custom field, and a JSON content type
  // is not among the simple ones. Dropping either would block the page's calls.
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Headers"), "Content-Type, X-Tarn-Token");
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  // In seconds, so a browser may reuse the answer for ten minutes.
  EXPECT_EQ(ok->get_header_value("Access-Control-Max-Age"), "600");
  auto bad = c.Options("/download", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  EXPECT_FALSE(bad->has_header("Access-Control-Allow-Origin"));
}

TEST_F(FrameTest, MethodsAndPaths) {
  auto c = client();
  for (const char* m : {"PUT", "DELETE", "PATCH"}) {
    httplib::Request req;
    req.method = m;
    // The path exists for GET, so the 405 is owed to the method alone.
    req.path = "/health";
    auto r = c.send(req);
    ASSERT_TRUE(r) << m;
    EXPECT_EQ(r->status, 405) << m;
    EXPECT_EQ(body(r)["error"], "method_not_allowed") << m;
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Private-Network"), "true");
  }
  auto head = c.Head("/health");
  ASSERT_TRUE(head);
  // Only the status is checked, because a reply to HEAD carries no body.
  EXPECT_EQ(head->status, 405);
  // Paths match exactly: another case or a trailing slash is a different path.
  for (const char* p : {"/HEALTH", "/health/", "/nope"}) {
    auto r = c.Get(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << p;
    EXPECT_EQ(body(r)["error"], "not_found") << p;
  }
}

TEST_F(FrameTest, ContentTypeRule) {
  auto c = client();
  // The media type before the semicolon decides, in any letter case. JSON named only as a
  // parameter does not count, nor does a longer type that begins with application/json.
  struct Case {
    const char* type;
    int status;
  } cases[] = {
      {"Application/JSON; charset=UTF-8", 404},  // accepted: reaches the route table
      {"application/json", 404},
      {"text/plain; application/json", 415},
      {"text/plain", 415},
      {"application/jsonp", 415},
  };
  for (const auto& cs : cases) {
    auto r = c.Post("/no-such-route", "{}", cs.type);
    ASSERT_TRUE(r) << cs.type;
    EXPECT_EQ(r->status, cs.status) << cs.type;
    if (cs.status == 415) {
      EXPECT_EQ(body(r)["error"], "unsupported_media_type");
      EXPECT_EQ(body(r)["message"], "Content-Type 必须为 application/json");
    }
  }
}

TEST_F(FrameTest, BodyRules) {
  auto c = client();
  const size_t limit = 2 * 1024 * 1024;
  std::string prefix = R"({"pad":")", suffix = R"("})";
  // The wrapper takes 8 + 2 bytes, so 2097142 letters bring the body to exactly 2097152 bytes, the
  // largest size accepted.
  std::string exact = prefix + std::string(limit - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(exact.size(), limit);
  auto r = c.Post("/no-such-route", exact, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);  // decoded and routed
  // One byte more is refused with the same bad_json error as broken text, although this body is
  // valid JSON.
  std::string over = prefix + std::string(limit + 1 - prefix.size() - suffix.size(), 'x') + suffix;
  auto r2 = client().Post("/no-such-route", over, "application/json");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 400);
  EXPECT_EQ(body(r2)["error"], "bad_json");

  // Valid JSON that is not an object is refused just like the cut-off "{".
  for (const char* bad : {"null", "[]", "42", "{", "\"x\""}) {
    auto b = client().Post("/autostart", bad, "application/json");
    ASSERT_TRUE(b) << bad;
    EXPECT_EQ(b->status, 400) << bad;
    EXPECT_EQ(body(b)["error"], "bad_json") << bad;
  }
  // An empty or blank body is an empty record: the route itself answers.
  for (const char* empty : {"", "  \n "}) {
    auto e = client().Post("/autostart", empty, "application/json");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 400);
    // The status is 400 here as well, so only the error code shows that the body got past the
    // frame and the route missed its `enabled` field.
    EXPECT_EQ(body(e)["error"], "bad_params");
    EXPECT_EQ(body(e)["message"], "enabled 必须为布尔值");
  }
}

TEST_F(FrameTest, HostHeaderMustNameLoopbackAndOurPort) {
  std::string port = std::to_string(engine_->port());
  // The port may be left out, but if a colon is present the engine's own port must follow:
  // "localhost" passes, while "localhost:" and port 1 do not. A foreign name that resolves to
  // loopback is refused too, because the name itself is judged and not the address it leads to.
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"LOCALHOST:" + port, 200},
      {"localhost", 200},
      {"[::1]:" + port, 200},
      {"evil.example:" + port, 403},
      {"127.0.0.1:1", 403},
      {"127.0.0.1.nip.io:" + port, 403},
      {"localhost:", 403},
  };
  for (const auto& cs : cases) {
    // Sent as raw text so that the Host line arrives exactly as written in the table.
    std::string reply =
        testing::rawExchange(engine_->port(), "GET /health HTTP/1.1\r\nHost: " + cs.host +
                                                  "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(cs.status))) << cs.host << "\n"
                                                                            << reply;
    if (cs.status == 403) {
      EXPECT_NE(reply.find("forbidden_host"), std::string::npos);
    }
  }
  // HTTP/1.0 allows a request without a Host field, so this one is well formed and still refused.
  std::string noHost = testing::rawExchange(engine_->port(), "GET /health HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(noHost.starts_with("HTTP/1.1 403")) << noHost;
}

// Each field the frame reads is sent once or the request is refused, before any other rule:
// two values could be checked one way and used another (the origin checked is not the one
// echoed). The same request with one of each passes.
TEST_F(FrameTest, FrameFieldsSentTwiceAreRefused) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(engine_->port()) + "\r\n";
  const std::string origin = "Origin: chrome-extension://abcdef\r\n";
  const std::string type = "Content-Type: application/json\r\n";
  const std::string end = "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  // The first row is the control: its 404 shows that the fields are fine singly. A foreign host or
  // a null origin alone would give 403, so the 400 in those rows shows that the count is checked
  // first. Field names match in any letter case, and equal values do not excuse a repeat.
  struct Case {
    const char* what;
    std::string fields;
    int status;
  } cases[] = {
      {"one of each", host + origin + "X-Tarn-Token: t\r\n" + type, 404},
      {"two Host", host + "Host: 127.0.0.1\r\n" + type, 400},
      {"two Host, the first foreign", "Host: evil.example\r\n" + host + type, 400},
      {"two Origin, the first empty", host + "Origin: \r\n" + origin + type, 400},
      {"two Origin, both allowed", host + origin + origin + type, 400},
      {"two Origin, the first refused", host + "Origin: null\r\n" + origin + type, 400},
      {"two X-Tarn-Token", host + "X-Tarn-Token: a\r\nx-tarn-token: a\r\n" + type, 400},
      {"two Content-Type", host + type + "Content-Type: text/plain\r\n", 400},
  };
  for (const auto& c : cases) {
    std::string reply =
        testing::rawExchange(engine_->port(), "POST /no-such-route HTTP/1.1\r\n" + c.fields + end);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.what << "\n"
                                                                           << reply;
    if (c.status == 400) {
      EXPECT_NE(reply.find(R"({"ok":false,"error":"bad_request"})"), std::string::npos) << c.what;
      // No origin is echoed even when both of the sent ones are allowed.
      EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), std::string::npos) << c.what;
    }
  }
  // A preflight and a GET fall under the same rule.
  for (const char* method : {"OPTIONS", "GET"}) {
    // The empty Origin counts as an occurrence; it must not be taken for an absent field.
    std::string reply = testing::rawExchange(
        engine_->port(), std::string(method) + " /health HTTP/1.1\r\n" + host + "Origin: \r\n" +
                             origin + "Connection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << method << "\n" << reply;
  }
}

TEST_F(FrameTest, HealthRecord) {
  auto r = client().Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // The ordered type keeps the keys as they were sent, so the comparison below fixes their order
  // as well as their names. Plain json would sort them.
  nlohmann::ordered_json h = nlohmann::ordered_json::parse(r->body);
  std::vector<std::string> keys;
  for (auto& [k, v] : h.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "app", "version", "mode", "engine", "port", "pid",
                                            "dlConns", "maxConns", "platform", "autostart",
                                            "standaloneUI", "boostEnabled", "boostActive",
                                            "boostMode", "features", "r2Edge", "maxActive"}));
  EXPECT_EQ(h["version"], "2.5.0");
  EXPECT_EQ(h["app"], "kovalo-dl-go");
  EXPECT_EQ(h["port"], engine_->port());
  EXPECT_EQ(h["pid"], engine_->pid());
  EXPECT_EQ(h["platform"], "linux");
  // The count together with the first and last entries catches a feature added, dropped or moved
  // at either end.
  EXPECT_EQ(h["features"].size(), 23u);
  EXPECT_EQ(h["features"][0], "keepalive");
  EXPECT_EQ(h["features"][22], "r2_preferred_ips");
  // Compared as text, which also fixes the key order and that `ips` is null and not an empty list.
  EXPECT_EQ(h["r2Edge"].dump(), R"({"active":false,"host":"","routes":0,"ips":null})");
  EXPECT_EQ(h["boostMode"], "direct");
  EXPECT_EQ(h["maxActive"], 2);
}

// The setting is read back through its own route and through the health record. The test leaves it
// off, and the refused last request comes after that.
TEST_F(FrameTest, AutostartRoundTrip) {
  auto c = client();
  auto on = c.Post("/autostart", R"({"enabled":true})", "application/json");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, 200) << on->body;
  EXPECT_EQ(body(on)["enabled"], true);
  EXPECT_EQ(body(c.Get("/autostart"))["enabled"], true);
  EXPECT_EQ(body(c.Get("/health"))["autostart"], true);
  auto off = c.Post("/autostart", R"({"enabled":false})", "application/json");
  ASSERT_TRUE(off);
  EXPECT_EQ(body(off)["ok"], true);
  EXPECT_EQ(body(c.Get("/autostart"))["enabled"], false);
  // The text "true" is not turned into a boolean.
  auto text = c.Post("/autostart", R"({"enabled":"true"})", "application/json");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 400);
  EXPECT_EQ(body(text)["error"], "bad_params");
}

TEST(Frame, TokenRequiredExceptForTheStatusPage) {
  // The blanks are deliberate: the requests below send the bare token, so it must be trimmed when
  // read from the environment.
  EngineProcess engine(testing::EnvOverrides{{"TARN_TOKEN", "  tok-123 "}});
  ASSERT_TRUE(engine.start());
  // This readiness check carries the token, since /health answers 401 without it.
  ASSERT_TRUE(testing::waitFor([&] {
    return testing::rawExchange(engine.port(),
                                "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "X-Tarn-Token: tok-123\r\nConnection: close\r\n\r\n")
        .starts_with("HTTP/1.1 200");
  }));
  httplib::Client c("127.0.0.1", engine.port());
  auto noTok = c.Get("/health");
  ASSERT_TRUE(noTok);
  EXPECT_EQ(noTok->status, 401);
  EXPECT_EQ(json::parse(noTok->body)["error"], "unauthorized");
  auto wrong = c.Get("/health", {{"X-Tarn-Token", "tok-124"}});
  EXPECT_EQ(wrong->status, 401);
  auto caseDiffers = c.Get("/health", {{"X-Tarn-Token", "TOK-123"}});
  EXPECT_EQ(caseDiffers->status, 401);
  // Blanks around the sent value are ignored, whereas a different last digit or letter case is
  // refused above.
  auto blanks = c.Get("/health", {{"X-Tarn-Token", "  tok-123  "}});
  EXPECT_EQ(blanks->status, 200);
  auto post = c.Post("/autostart", R"({"enabled":false})", "application/json");
  EXPECT_EQ(post->status, 401);
  // The page itself needs no token; these paths then reach the route table.
  for (const char* page : {"/", "/index.html", "/index.html?x=1"})
    EXPECT_NE(c.Get(page)->status, 401) << page;
  // The exemption holds for GET alone; a POST to the same path needs the token.
  EXPECT_EQ(c.Post("/", "{}", "application/json")->status, 401);
  // Preflights need no token either.
  EXPECT_EQ(c.Options("/health")->status, 204);
}

TEST(Frame, ShutdownAnswersThenStops) {
  EngineProcess engine;
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.waitHealthy());
  httplib::Client c("127.0.0.1", engine.port());
  // An empty body is enough, and the full reply must arrive before the program goes away.
  auto r = c.Post("/shutdown", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body), json::parse(R"({"ok":true,"stopping":true,"port":)" +
                                              std::to_string(engine.port()) + "}"));
  // Exit code 0 within five seconds means an orderly end and not a crash or a kill.
  EXPECT_EQ(engine.waitExit(5000), 0);
  // Passes only if no request gets an answer during the whole 200 ms, so a listener that lingers
  // or comes back fails the test.
  EXPECT_FALSE(testing::waitFor([&] { return c.Get("/health") != nullptr; },
                                std::chrono::milliseconds(200)));
  // Read after the exit, so this covers the entire run: starting, serving and stopping must print
  // nothing.
  EXPECT_EQ(engine.stdoutText(), "");
  EXPECT_EQ(engine.stderrText(), "");
}

}  // namespace
}  // namespace tarnix
