#include "engine/instance.h"

#include <thread>

#include "engine/local_client.h"
#include "engine/settings.h"
#include "util/sockets.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

void addToken(LocalRequest& req) {
  std::string token = settings::token();
  if (!token.empty()) req.headers.emplace_back("X-Tarn-Token", token);
}

bool isTrue(const json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_boolean() && it->get<bool>();
}

bool isText(const json& rec, const char* key, const char* want) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() && it->get<std::string>() == want;
}

}  // namespace

std::optional<json> localHealthProbe(int port, std::chrono::milliseconds timeout) {
  LocalRequest req;
  req.url = strf("http://127.0.0.1:%d/health", port);
  req.timeout = timeout;
  req.maxBody = 1 << 20;
  addToken(req);
  auto reply = localRequest(req);
  if (!reply || reply->truncated) return std::nullopt;
  json rec = json::parse(reply->body, nullptr, false);
  if (rec.is_discarded() || !rec.is_object() || !isTrue(rec, "ok")) return std::nullopt;
  return rec;
}

bool isEngineRecord(const json& rec) {
  if (!rec.is_object() || !isTrue(rec, "ok")) return false;
  return isText(rec, "app", "kovalo-dl-go") || isText(rec, "engine", "go") ||
         isTrue(rec, "standaloneUI");
}

std::string recordVersion(const json& rec) {
  auto it = rec.find("version");
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void requestGracefulShutdown(int port) {
  LocalRequest req;
  req.method = "POST";
  req.url = strf("http://127.0.0.1:%d/shutdown", port);
  req.body = "{}";
  req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = std::chrono::milliseconds(800);
  req.maxBody = 4096;
  addToken(req);
  (void)localRequest(req);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1800);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!localHealthProbe(port, std::chrono::milliseconds(200))) return;
  }
}

int findBindablePort(const std::vector<int>& ports) {
  for (int port : ports) {
    sockHandle fd = openSocket(AF_INET, SOCK_STREAM, 0);
    if (fd == kBadSocket) continue;
    setListenerOptions(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    closeSocket(fd);
    if (ok) return port;
  }
  return 0;
}

}  // namespace tarnix
