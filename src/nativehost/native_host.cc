#include "nativehost/native_host.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/identity.h"
#include "engine/instance.h"
#include "engine/log.h"
#include "platform/platform.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

bool readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const char* buf, size_t n) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = ::write(fd, buf + put, n - put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    put += static_cast<size_t>(w);
  }
  return true;
}

// The reply for an engine that answers on port: found (started false, pid 0) or started here.
ordered_json runningReply(bool started, const std::string& version, int port, int64_t pid) {
  ordered_json r;
  r["ok"] = true;
  r["running"] = true;
  r["started"] = started;
  r["version"] = version;
  r["port"] = port;
  r["pid"] = pid;
  r["engine"] = kEngineKind;
  r["standaloneUI"] = true;
  return r;
}

ordered_json ensureRunning(const NativeRequest& req, int configuredPort, bool portExplicit) {
  int port = req.port.value_or(configuredPort);
  bool requested = req.hasPort && port != kDefaultPort;

  std::vector<int> candidates;
  if ((portExplicit || requested) && port >= 1024 && port <= 65535)
    candidates = {port};
  else
    candidates.assign(std::begin(kDefaultPorts), std::end(kDefaultPorts));

  for (int p : candidates) {
    auto rec = localHealthProbe(p, std::chrono::milliseconds(500));
    if (!rec || !isEngineRecord(*rec)) continue;
    std::string version = recordVersion(*rec);
    if (version == kEngineVersion) return runningReply(false, version, p, 0);
    logMsg(strf("[nm] 检测到旧版 Go 组件 v%s (:%d)，正在优雅升级至 v%s", version.c_str(), p,
                kEngineVersion));
    requestGracefulShutdown(p);
  }

  std::vector<int> refused;
  int chosen = findBindablePort(candidates, &refused);
  if (chosen == 0) {
    ordered_json r;
    r["ok"] = false;
    r["running"] = false;
    r["started"] = false;
    r["error"] = "all_ports_busy";
    r["port"] = port;
    r["pid"] = 0;
    // Not taken by another program: the system keeps them. The page can tell the person why.
    if (!refused.empty()) {
      r["reason"] = "ports_reserved";
      std::string advice = refusedPortsAdvice(refused);
      logMsg("[nm] " + advice);
      r["message"] = std::move(advice);
    }
    return r;
  }
  int64_t pid = spawnDetachedSelf(chosen);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    auto rec = localHealthProbe(chosen, std::chrono::milliseconds(250));
    if (rec && isEngineRecord(*rec)) return runningReply(true, recordVersion(*rec), chosen, pid);
  }
  ordered_json r;
  r["ok"] = false;
  r["running"] = false;
  r["started"] = false;
  r["error"] = "start_timeout";
  r["port"] = chosen;
  r["pid"] = pid;
  return r;
}

}  // namespace

NativeRequest nmDecodeRequest(const json& body) {
  NativeRequest r;
  if (!body.is_object()) return r;
  if (auto it = body.find("action"); it != body.end() && it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (!text.empty()) r.action = text;
  }
  if (auto it = body.find("port"); it != body.end()) {
    r.hasPort = true;
    if (it->is_number()) {
      double p = it->get<double>();
      if (std::floor(p) == p && p >= 1024 && p <= 65535) r.port = static_cast<int>(p);
    }
  }
  if (auto it = body.find("enabled"); it != body.end() && it->is_boolean())
    r.enabled = it->get<bool>();
  return r;
}

NativeMessage nmReadMessage(int fd) {
  unsigned char len[4];
  if (!readFull(fd, reinterpret_cast<char*>(len), 4)) return {};
  uint32_t n = static_cast<uint32_t>(len[0]) | static_cast<uint32_t>(len[1]) << 8 |
               static_cast<uint32_t>(len[2]) << 16 | static_cast<uint32_t>(len[3]) << 24;
  if (n == 0 || n > kNativeMaxMessage) return {};
  std::string body(n, '\0');
  if (!readFull(fd, body.data(), n)) return {};
  json msg = json::parse(body, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return {NativeMessage::kMalformed, {}};
  return {NativeMessage::kOk, std::move(msg)};
}

bool nmSend(int fd, const ordered_json& msg) {
  std::string body;
  try {
    body = msg.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    return false;
  }
  uint32_t n = static_cast<uint32_t>(body.size());
  unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                          static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  return writeFull(fd, reinterpret_cast<const char*>(len), 4) && writeFull(fd, body.data(), n);
}

int runNativeHostOn(int in, int out, int port, bool portExplicit) {
  NativeMessage msg = nmReadMessage(in);
  if (msg.kind == NativeMessage::kEnded) return 0;
  if (msg.kind == NativeMessage::kMalformed) {
    nmSend(out, ordered_json{{"ok", false}, {"error", "bad_json"}});
    return 0;
  }
  NativeRequest req = nmDecodeRequest(msg.body);
  const std::string& action = req.action;

  ordered_json reply;
  if (action == "ping") {
    reply["ok"] = true;
    reply["app"] = kEngineAppId;
    reply["engine"] = kEngineKind;
    reply["version"] = kEngineVersion;
    reply["host"] = true;
    reply["platform"] = kPlatformName;
  } else if (action == "ensure_running") {
    reply = ensureRunning(req, port, portExplicit);
  } else if (action == "autostart_get") {
    reply["ok"] = true;
    ordered_json rec = getAutostart().toJson(false);
    for (auto& [k, v] : rec.items()) reply[k] = v;
  } else if (action == "autostart_set") {
    reply = setAutostart(req.enabled).toJson(true);
  } else {
    reply["ok"] = false;
    reply["error"] = "bad_action";
  }
  nmSend(out, reply);
  return 0;
}

int runNativeHost(int port, bool portExplicit) {
  return runNativeHostOn(STDIN_FILENO, STDOUT_FILENO, port, portExplicit);
}

}  // namespace tarnix
