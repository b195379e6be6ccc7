// POST routes: commands that change tasks, settings or the engine itself.

#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>

#include "api/api_server.h"
#include "api/boost_record.h"
#include "api/http_server.h"
#include "api/path_policy.h"
#include "api/task_json.h"
#include "download/download_manager.h"
#include "engine/allow_lists.h"
#include "engine/log.h"
#include "platform/platform.h"
#include "routing/boost_manager.h"
#include "util/fs_path.h"
#include "util/strings.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

MessageSink logSink(const char* prefix) {
  return [prefix](const std::string& line) { logMsg(prefix + line); };
}

}  // namespace

int connsField(const json& body) {
  auto it = body.find("conns");
  if (it == body.end()) return 0;
  double n = 0;
  if (it->is_number()) {
    n = std::trunc(it->get<double>());
  } else if (it->is_string()) {
    int64_t v = 0;
    if (parseInt64(trimView(it->get<std::string>()), &v)) n = static_cast<double>(v);
  }
  if (!(n > 0)) return 0;
  return n > 64 ? 64 : static_cast<int>(n);
}

namespace {

ordered_json taskReply(const std::shared_ptr<DownloadTask>& task) {
  ordered_json r;
  r["ok"] = true;
  r["id"] = task->ID();
  r["task"] = taskJSON(task->Snapshot());
  return r;
}

// The file extension from the last "." after the last separator, lower-cased.
std::string extensionOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return toLowerASCII(path.substr(dot));
}

}  // namespace

void apiServer::handleDownload(const httplib::Request& req, httplib::Response& res,
                               const json& body) const {
  std::string url = strField(body, "url");
  if (url.empty()) {
    sendError(req, res, 400, "missing_url");
    return;
  }
  if (!urlAllowed(url)) {
    sendError(req, res, 403, "forbidden_url", "仅支持受信任的官方下载通道");
    return;
  }
  auto subdir = cleanSubdir(strField(body, "subdir"));
  if (!subdir) {
    sendError(req, res, 400, "bad_subdir", "子目录不允许包含 .. 或越级路径");
    return;
  }
  std::string name = cleanFileName(strField(body, "fileName"), url);
  std::string dest = destFor(downloadRoot(), *subdir, name);
  if (dest.empty()) {
    sendError(req, res, 400, "bad_dest", "下载路径必须位于下载目录内");
    return;
  }
  if (answeredDryRun(req, res)) return;
  auto task = mgr->Start(url, dest, strField(body, "short"), connsField(body), logSink("[dl] "));
  if (!task) {
    sendStartFailure(req, res, task.error());
    return;
  }
  sendJSON(req, res, 200, taskReply(*task));
}

void apiServer::sendStartFailure(const httplib::Request& req, httplib::Response& res,
                                 const StartFailure& why) {
  if (why.disk)
    sendError(req, res, 507, "disk_full", why.disk->msg);
  else if (why.folder)
    sendError(req, res, 507, "dest_not_writable", why.folder->msg);
  else
    sendError(req, res, 500, "internal", why.msg);
}

void apiServer::handleRelink(const httplib::Request& req, httplib::Response& res,
                             const json& body) const {
  std::string id = strField(body, "id"), url = strField(body, "url");
  if (id.empty() || url.empty()) {
    sendError(req, res, 400, "bad_params", "缺少任务 ID 或直链");
    return;
  }
  if (!urlAllowed(url)) {
    sendError(req, res, 403, "forbidden_url", "仅支持受信任的官方下载通道");
    return;
  }
  RelinkResult r = mgr->Relink(id, url, logSink("[relink] "));
  if (r.ok && r.task) {
    sendJSON(req, res, 200, taskReply(r.task));
    return;
  }
  if (r.reason == "not_found") {
    sendError(req, res, 404, "not_found", "任务不存在（可能已结束或被清理）");
    return;
  }
  std::string reason = r.reason.empty() ? "续链失败" : r.reason;
  sendError(req, res, 400, reason, reason);
}

void apiServer::handleOpen(const httplib::Request& req, httplib::Response& res, const json& body,
                           bool reveal) const {
  std::string path;
  if (std::string id = strField(body, "id"); !id.empty()) {
    if (auto snap = mgr->Status(id))
      path = snap->dest;
    else
      path = watchDestPath(id);
  }
  if (path.empty()) path = strField(body, "path");
  if (path.empty()) {
    sendError(req, res, 404, "no_path", "找不到该任务的文件路径");
    return;
  }
  std::string abs = absPath(path);
  if (abs.empty()) {
    sendError(req, res, 400, "bad_path");
    return;
  }
  if (std::string resolved = resolvedPath(abs); !resolved.empty()) abs = resolved;
  if (!openAllowed(abs)) {
    sendError(req, res, 403, "forbidden", "只允许打开下载目录内的文件");
    return;
  }
  sysStatus st;
  if (!sysStat(abs, &st) || st.isDir) {
    sendError(req, res, 404, "not_found", "文件已不存在（可能被移动或删除）");
    return;
  }
  // A program or script is only ever shown in its folder, never started through the API.
  if (answeredDryRun(req, res)) return;
  bool doReveal = reveal || isBlockedExt(extensionOf(abs)) || opensAsProgram(abs);
  // From here on the path leaves the engine: in the system's own form.
  const std::string shown = sysNativePath(abs);
  if (auto st2 = openOrRevealFile(shown, doReveal); !st2) {
    sendError(req, res, 500, "exec_failed", st2.error().msg);
    return;
  }
  ordered_json r;
  r["ok"] = true;
  r["path"] = shown;
  r["revealed"] = doReveal;
  sendJSON(req, res, 200, r);
}

void apiServer::handlePost(const httplib::Request& req, httplib::Response& res,
                           const json& body) const {
  const std::string& path = req.path;
  if (path == "/download") return handleDownload(req, res, body);
  if (path == "/download/relink") return handleRelink(req, res, body);
  if (path == "/download/ticket" && tickets) return handleDownloadTicket(req, res, body);
  if (path == "/download/pause" || path == "/download/resume" || path == "/download/cancel") {
    std::string id = strField(body, "id");
    bool ok = false;
    if (!id.empty()) {
      if (path == "/download/pause") ok = mgr->Pause(id);
      if (path == "/download/resume") ok = mgr->Resume(id);
      if (path == "/download/cancel") ok = mgr->Cancel(id);
    }
    ordered_json r;
    r["ok"] = ok;
    if (path == "/download/pause") r["paused"] = true;
    if (path == "/download/resume") r["paused"] = false;
    sendJSON(req, res, 200, r);
    return;
  }
  if (path == "/open" || path == "/download/open") return handleOpen(req, res, body, false);
  if (path == "/reveal" || path == "/download/reveal") return handleOpen(req, res, body, true);
  if (path == "/open-dir") {
    if (answeredDryRun(req, res)) return;
    std::string root = downloadRoot();
    std::error_code ec;
    std::filesystem::create_directories(fsPath(root), ec);
    const std::string shown = sysNativePath(root);
    if (auto st = openOrRevealFile(shown, false); !st) {
      sendError(req, res, 500, "exec_failed", st.error().msg);
      return;
    }
    ordered_json r;
    r["ok"] = true;
    r["path"] = shown;
    sendJSON(req, res, 200, r);
    return;
  }
  // The "enabled" switch of the body; nullopt, answered with a 400, when it is no boolean.
  auto enabledField = [&]() -> std::optional<bool> {
    auto it = body.find("enabled");
    if (it == body.end() || !it->is_boolean()) {
      sendError(req, res, 400, "bad_params", "enabled 必须为布尔值");
      return std::nullopt;
    }
    return it->get<bool>();
  };
  if (path == "/autostart") {
    std::optional<bool> on = enabledField();
    if (!on || answeredDryRun(req, res)) return;
    AutostartRecord rec = setAutostart(*on);
    sendJSON(req, res, rec.ok ? 200 : 500, rec.toJson(true));
    return;
  }
  if (path == "/boost/config" && boost) {
    std::optional<bool> on = enabledField();
    if (!on || answeredDryRun(req, res)) return;
    auto rec = boost->Configure(*on);
    if (rec)
      sendJSON(req, res, 200, boostStatusRecord(*rec));
    else
      sendJSON(req, res, 400, boostFailureRecord(rec.error()));
    return;
  }
  if (handleExtWatchPost(req, res, body)) return;
  if (path == "/shutdown") {
    if (answeredDryRun(req, res)) return;
    ordered_json r;
    r["ok"] = true;
    r["stopping"] = true;
    r["port"] = port;
    sendJSON(req, res, 200, r);
    // Let the reply leave before the server closes.
    std::thread([s = srv] {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      s->shutdown(std::chrono::milliseconds(1500));
    }).detach();
    return;
  }
  sendError(req, res, 404, "not_found");
}

}  // namespace tarnix
