#include "engine/instance.h"

#include <cerrno>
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

int findBindablePort(const std::vector<int>& ports, std::vector<int>* refused) {
  for (int port : ports) {
    int err = loopbackBindError(port);
    if (err == 0) return port;
    if (refused && isPortRefusal(err)) refused->push_back(port);
  }
  return 0;
}

bool isPortRefusal(int err) { return err == EACCES; }

std::string refusedPortsAdvice(const std::vector<int>& refused) {
  std::string list;
  for (int port : refused) list += (list.empty() ? "" : "、") + std::to_string(port);
  return "端口 " + list +
         " 被系统拒绝（访问被拒绝）：Windows 会把一些端口段保留给 Hyper-V、WSL 或 Docker。"
         "请运行 netsh interface ipv4 show excludedportrange protocol=tcp 查看被保留的端口段，"
         "再把环境变量 TARN_PORT 设为这些端口段之外的端口（1024-65535）后重新启动。";
}

}  // namespace tarnix
