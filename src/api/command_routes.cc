// POST routes: commands that change tasks, settings or the engine itself.
#include <thread>

#include "api/api_server.h"
#include "api/http_server.h"
#include "platform/platform.h"

namespace tarnix {

void apiServer::handlePost(const httplib::Request& req, httplib::Response& res,
                           const nlohmann::json& body) const {
  const std::string& path = req.path;
  if (path == "/autostart") {
    auto it = body.find("enabled");
    if (it == body.end() || !it->is_boolean()) {
      sendError(req, res, 400, "bad_params", "enabled 必须为布尔值");
      return;
    }
    AutostartRecord rec = setAutostart(it->get<bool>());
    sendJSON(req, res, rec.ok ? 200 : 500, rec.toJson(true));
    return;
  }
  if (path == "/shutdown") {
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
