// GET routes: health, autostart, the read-only views and the event stream.

#include <string_view>

#include "api/api_server.h"
#include "api/boost_record.h"
#include "api/event_hub.h"
#include "api/health.h"
#include "api/http_server.h"
#include "api/task_json.h"
#include "download/download_manager.h"
#include "engine/endpoints.h"
#include "engine/settings.h"
#include "platform/platform.h"
#include "routing/boost_manager.h"
#include "util/sockets.h"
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
    // Written straight from the snapshots, one at a time: a folder download lists ten
    // thousand of them.
    std::vector<std::shared_ptr<DownloadTask>> list = mgr->listTasks();
    std::string body;
    body.reserve(64 + list.size() * 512);
    body += "{\"ok\":true,\"tasks\":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) body += ',';
      appendTaskJSON(body, list[i]->Snapshot());
    }
    body += "]}";
    setCORS(req, res);
    res.status = 200;
    // What set_content does, without copying megabytes: it only takes a const reference.
    res.body = std::move(body);
    res.set_header("Content-Type", "application/json; charset=utf-8");
    return;
  }
  if (path == "/events") {
    handleEvents(req, res);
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
    r["task"] = taskJSON(*snap);
    sendJSON(req, res, 200, r);
    return;
  }
  if (handleExtWatchGet(req, res)) return;
  if (path == "/boost/status" && boost) {
    sendJSON(req, res, 200, boostStatusRecord(boost->Status()));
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

void apiServer::handleEvents(const httplib::Request& req, httplib::Response& res) const {
  if (answeredDryRun(req, res)) return;
  // Registered before the first snapshot is taken, so no change in between is lost.
  std::shared_ptr<eventStream> stream = events->open();
  if (!stream) {
    sendError(req, res, 503, "too_many_streams", "实时进度连接过多，请关闭其他页面后重试");
    return;
  }
  std::string first;
  for (const TaskSnapshot& s : mgr->List()) first += taskEventText(s);
  stream->prime(std::move(first));
  // Changes wait in the stream while the reader is slow; one that takes nothing for this
  // long is gone.
  ConnIO* conn = HttpServer::callingConnection();
  if (conn) {
    conn->setWriteLimit(std::chrono::seconds(30));
    // A small kernel buffer: what a reader leaves unread piles up here (latest figures only),
    // not in megabytes of socket memory, and a stop in reading soon shows as a stalled write.
    if (socket_t sock = conn->socket(); sock != INVALID_SOCKET) setSendBuffer(sock, 16 * 1024);
  }
  setCORS(req, res);
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  // Short slices: the server's stop, and a reader that went away while nothing was written,
  // are noticed between them and free the stream's place.
  auto pump = [stream, conn](size_t, httplib::DataSink& sink) {
    std::string out = stream->next(std::chrono::milliseconds(500));
    if (out.empty()) return !(conn && conn->peerClosed());
    return sink.write(out.data(), out.size());
  };
  // Exactly this type: the library would compress any other text type for a client that
  // accepts gzip, and hold events back in the compressor.
  res.set_chunked_content_provider("text/event-stream", pump);
}

}  // namespace tarnix
