// GET routes: health, autostart and the read-only views.
#include "api/api_server.h"
#include "api/health.h"
#include "engine/settings.h"
#include "platform/platform.h"

namespace tarnix {

void apiServer::handleGet(const httplib::Request& req, httplib::Response& res) const {
  const std::string& path = req.path;
  if (path == "/health") {
    sendJSON(req, res, 200, healthRecord({port, settings::maxActive()}));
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
