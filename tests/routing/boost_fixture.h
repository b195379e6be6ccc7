// A sandbox for route-optimization tests: the settings file in a temporary folder, a fake
// edges service as the only API base, local test edges allowed, a fake clock and a log capture.
// Environment changes are made before any manager starts and undone after it has stopped
// (declare the manager after the sandbox).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "routing/boost_manager.h"
#include "support/fake_service.h"
#include "support/log_lines.h"
#include "support/test_util.h"
#include "util/clock.h"

namespace tarnix::testing {

struct BoostSandbox {
  TempDir dir;
  FakeService service;
  ScopedEnv config{"TARN_CONFIG_DIR", dir.path()};
  ScopedEnv bases{"TARN_API_BASES", service.base()};
  ScopedEnv local{"TARN_ALLOW_LOCAL_TEST", "1"};
  ScopedEnv fixed{"TARN_TEST_BOOST_EDGES", std::nullopt};
  ScopedEnv insecure{"TARN_INSECURE_SSL", std::nullopt};
  FakeClock clock;
  LogLines log;

  BoostOptions options(const std::string& caFile = "") {
    BoostOptions o;
    o.clock = &clock;
    o.log = log.sink();
    o.caFile = caFile;
    o.clockCheck = std::chrono::milliseconds(20);
    return o;
  }
  // The service answers every edges request with these edges.
  void serveEdges(const std::vector<std::string>& edges) {
    service.script("/api/boost/edges",
                   {{200, nlohmann::json{{"ok", true}, {"edges", edges}}.dump()}});
  }
  size_t edgeRequests() const { return service.count("/api/boost/edges"); }
  std::string filePath() const { return dir.file("boost.json"); }
  nlohmann::json file() const {
    return nlohmann::json::parse(readFile(filePath()), nullptr, false);
  }
};

// Accepts connections (the kernel completes them) and never says a word: a TLS handshake
// with it never ends.
class SilentListener {
 public:
  explicit SilentListener(const char* addr, int port = 443) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace tarnix::testing
