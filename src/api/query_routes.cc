// GET routes: health, autostart and the read-only views.
#include <string_view>

#include "api/api_server.h"
#include "api/health.h"
#include "download/download_manager.h"
#include "engine/endpoints.h"
#include "engine/settings.h"
#include "platform/platform.h"
#include "routing/boost_manager.h"
#include "util/strings.h"

namespace tarnix {
namespace resources {
extern const std::string_view status_page;
}

namespace {

// The embedded page with the offline UI address filled in; built once.
const std::string& statusPage() {
  static const std::string* page = [] {
    auto* p = new std::string(resources::status_page);
    const std::string mark = "{{OFFLINE_UI_PAGE}}";
    for (size_t at = p->find(mark); at != std::string::npos; at = p->find(mark, at))
      p->replace(at, mark.size(), endpoints::kOfflineUIPage);
    return p;
  }();
  return *page;
}

}  // namespace

void apiServer::handleGet(const httplib::Request& req, httplib::Response& res) const {
  const std::string& path = req.path;
  if (path == "/" || path == "/index.html") {
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    // Any page could otherwise frame this one and steer a user's clicks on its buttons.
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(statusPage(), "text/html; charset=utf-8");
    return;
  }
  if (path == "/health") {
    sendJSON(req, res, 200, healthRecord({port, mgr->MaxActive(), boost.get()}));
    return;
  }
  if (path == "/downloads") {
    // Written straight from the snapshots: a folder download lists ten thousand of them.
    std::vector<TaskSnapshot> list = mgr->List();
    std::string body;
    body.reserve(64 + list.size() * 640);
    body += "{\"ok\":true,\"tasks\":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) body += ',';
      list[i].appendJSON(body);
    }
    body += "]}";
    setCORS(req, res);
    res.status = 200;
    res.set_content(std::move(body), "application/json; charset=utf-8");
    return;
  }
  if (path == "/download/status") {
    std::string id = trimSpace(req.get_param_value("id"));
    auto snap = id.empty() ? std::nullopt : mgr->Status(id);
    if (!snap) {
      sendError(req, res, 404, "not_found");
      return;
    }
    ordered_json r;
    r["ok"] = true;
    r["task"] = snap->toJSON();
    sendJSON(req, res, 200, r);
    return;
  }
  if (handleExtWatchGet(req, res)) return;
  if (path == "/boost/status" && boost) {
    sendJSON(req, res, 200, boost->Status());
    return;
  }
  if (path == "/autostart") {
    ordered_json r;
    r["ok"] = true;
    ordered_json rec = getAutostart().toJson(false);
    for (auto& [k, v] : rec.items()) r[k] = v;
    sendJSON(req, res, 200, r);
    return;
  }
  sendError(req, res, 404, "not_found");
}

}  // namespace tarnix
