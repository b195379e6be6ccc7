// The native-messaging host's "ensure_running" on Windows (run under Wine): when the system
// refuses every candidate port (a range reserved for Hyper-V, WSL or Docker), the answer says
// so and how to find the reserved ranges. The refusal is arranged through
// TARN_TEST_BIND_REFUSED, which the bind step itself honours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <nlohmann/json.hpp>
#include <string>

#include "nativehost/native_host.h"
#include "util/sockets.h"

namespace tarnix {
namespace {

// One framed request through pipes; the framed reply's JSON, or null.
nlohmann::json exchange(const std::string& body, int port) {
  int in[2], out[2];
  EXPECT_EQ(_pipe(in, 1 << 16, _O_BINARY), 0);
  EXPECT_EQ(_pipe(out, 1 << 16, _O_BINARY), 0);
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string frame = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
  frame += body;
  EXPECT_EQ(_write(in[1], frame.data(), static_cast<unsigned>(frame.size())),
            static_cast<int>(frame.size()));
  _close(in[1]);
  EXPECT_EQ(runNativeHostOn(in[0], out[1], port, true), 0);
  _close(in[0]);
  _close(out[1]);
  std::string reply;
  char buf[4096];
  for (int got; (got = _read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, got);
  _close(out[0]);
  if (reply.size() < 4) return nullptr;
  return nlohmann::json::parse(reply.substr(4), nullptr, false);
}

// A port nobody uses now: bound by the system's choice and given back.
int freePort() {
  initSockets();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

TEST(EnsureRunningWin, ReservedPortsAnswerWithTheReasonAndTheCommand) {
  int port = freePort();
  SetEnvironmentVariableW(L"TARN_TEST_BIND_REFUSED", std::to_wstring(port).c_str());
  nlohmann::json r = exchange(R"({"action":"ensure_running"})", port);
  SetEnvironmentVariableW(L"TARN_TEST_BIND_REFUSED", nullptr);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "all_ports_busy");
  EXPECT_EQ(r["port"], port);
  EXPECT_EQ(r["reason"], "ports_reserved");
  std::string msg = r.value("message", "");
  EXPECT_NE(msg.find("netsh interface ipv4 show excludedportrange protocol=tcp"), std::string::npos)
      << msg;
  EXPECT_NE(msg.find(std::to_string(port)), std::string::npos) << msg;
}

}  // namespace
}  // namespace tarnix
