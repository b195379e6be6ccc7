// Random bytes and malformed HTTP never crash the engine nor change its state.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "support/engine_process.h"

namespace tarnix {
namespace {

TEST(Fuzz, MalformedInputLeavesEngineServing) {
  testing::EngineProcess engine;
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.waitHealthy());
  std::string host = "Host: 127.0.0.1:" + std::to_string(engine.port()) + "\r\n";
  std::vector<std::string> seeds = {
      "GET /health HTTP/1.1\r\n" + host + "\r\n",
      "POST /autostart HTTP/1.1\r\n" + host +
          "Content-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"enabled\":\"x\"}",
      "POST /download HTTP/1.1\r\n" + host +
          "Content-Type: application/json\r\nTransfer-Encoding: "
          "chunked\r\n\r\n5\r\n{\"a\":\r\n0\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\n" + host + "Origin: null\r\n\r\n",
      "GET /../../etc/passwd HTTP/1.1\r\n" + host + "\r\n",
      "BREW /pot HTCPCP/1.0\r\n\r\n",
  };
  // Several senders at once, each bounded in count and time.
  std::atomic<int> sent{0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> senders;
  for (uint32_t t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      std::mt19937 rng(12345 + t);
      for (int i = 0; i < 100 && std::chrono::steady_clock::now() < deadline; ++i) {
        std::string msg = seeds[rng() % seeds.size()];
        switch (rng() % 4) {
          case 0:  // flip bytes
            for (int k = 0; k < 4; ++k) msg[rng() % msg.size()] = static_cast<char>(rng());
            break;
          case 1:  // cut short
            msg.resize(rng() % msg.size());
            break;
          case 2:  // pure noise
            msg = testing::randomBytes(rng() % 2048, static_cast<uint32_t>(rng()));
            break;
          default:  // absurd header values
            msg.insert(msg.find("\r\n") + 2, "Content-Length: 99999999999999999999\r\n");
        }
        testing::rawExchange(engine.port(), msg, 100);
        ++sent;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_GT(sent.load(), 20);  // sanitizer builds send far fewer in the time
  httplib::Client c("127.0.0.1", engine.port());
  auto r = c.Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The autostart entry is the one state these requests aim at; none of them may switch it on.
  EXPECT_FALSE(nlohmann::json::parse(r->body)["autostart"].get<bool>());
  EXPECT_EQ(engine.stdoutText(), "");
}

// A field holding a deeply nested array or object (about 1 MB of brackets) is a field of the
// wrong type: refused as a missing one, never walked or written out level by level, which
// would overflow the request thread's stack and end the whole engine.
TEST(Fuzz, DeeplyNestedFieldsAreRefusedAsMissing) {
  testing::EngineProcess engine;
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.waitHealthy());
  const size_t depth = 500000;
  std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  std::string objects;
  for (size_t i = 0; i < depth / 5; ++i) objects += "{\"a\":";
  objects += "1" + std::string(depth / 5, '}');
  struct Case {
    const char* route;
    const char* field;
    int status;
    const char* error;  // nullptr: answered {"ok":false} without an error code
  } cases[] = {
      {"/download", "url", 400, "missing_url"},
      {"/download/relink", "id", 400, "bad_params"},
      {"/download/pause", "id", 200, nullptr},
      {"/open", "path", 404, "no_path"},
  };
  httplib::Client c("127.0.0.1", engine.port());
  c.set_read_timeout(std::chrono::seconds(30));
  for (const auto& k : cases) {
    for (const std::string* nested : {&arrays, &objects}) {
      std::string body = std::string("{\"") + k.field + "\":" + *nested;
      if (std::string(k.route) == "/download/relink") body += ",\"url\":\"http://x/\"";
      body += "}";
      auto r = c.Post(k.route, body, "application/json");
      ASSERT_TRUE(r) << k.route << ": no answer (engine gone?)";
      EXPECT_EQ(r->status, k.status) << k.route;
      auto reply = nlohmann::json::parse(r->body, nullptr, false);
      EXPECT_EQ(reply["ok"], false) << k.route;
      if (k.error) {
        EXPECT_EQ(reply["error"], k.error) << k.route;
      }
    }
  }
  auto h = c.Get("/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

}  // namespace
}  // namespace tarnix
