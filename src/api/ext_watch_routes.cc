// The routes of the watch of other programs' downloads: register, stop, list; and where open
// and reveal may reach besides the download root.
#include "api/api_server.h"
#include "api/path_policy.h"
#include "api/watch_json.h"
#include "extwatch/download_folders.h"
#include "extwatch/watch_manager.h"

namespace tarnix {

bool apiServer::handleExtWatchGet(const httplib::Request& req, httplib::Response& res) const {
  if (req.path != "/ext/watches") return false;
  ordered_json r;
  r["ok"] = true;
  r["watches"] = ordered_json::array();
  for (const auto& snap : extWatch->PollAll()) r["watches"].push_back(watchJSON(snap));
  sendJSON(req, res, 200, r);
  return true;
}

bool apiServer::handleExtWatchPost(const httplib::Request& req, httplib::Response& res,
                                   const nlohmann::json& body) const {
  if (req.path == "/ext/watch") {
    std::string fileName = strField(body, "fileName");
    if (fileName.empty()) {
      sendError(req, res, 400, "missing_file");
      return true;
    }
    if (answeredDryRun(req, res)) return true;
    auto w = extWatch->Start(fileName, strField(body, "url"), strField(body, "source"));
    ordered_json r;
    r["ok"] = true;
    r["id"] = w->id;
    r["watch"] = watchJSON(w->Snapshot());
    sendJSON(req, res, 200, r);
    return true;
  }
  if (req.path == "/ext/watch/stop") {
    if (answeredDryRun(req, res)) return true;
    std::string id = strField(body, "id");
    ordered_json r;
    r["ok"] = !id.empty() && extWatch->Stop(id);
    sendJSON(req, res, 200, r);
    return true;
  }
  return false;
}

std::string apiServer::watchDestPath(const std::string& id) const { return extWatch->DestPath(id); }

bool apiServer::openAllowed(const std::string& path) const {
  if (withinRoot(downloadRoot(), path)) return true;
  for (const auto& root : extWatchAllowedRoots(apiPathRules(), FolderSources::platform()))
    if (withinRoot(root, path)) return true;
  return false;
}

}  // namespace tarnix
