// The control API's one handler: the frame rules every request passes (each frame field
// sent once, loopback Host, origin, preflight, token, method, content type, body bound, JSON
// body), the reply envelope and CORS headers, and the dispatch to the GET and POST routes.
// Built once at start and read-only afterwards: request threads call it concurrently and it
// keeps no mutable state of its own; routes rely on the locks of the managers they call.
#pragma once

#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace tarnix {

class HttpServer;
class DownloadManager;
struct StartFailure;
class TicketDownloads;
class ExtWatchManager;
class BoostManager;
class eventHub;

using ordered_json = nlohmann::ordered_json;

class apiServer {
 public:
  // `tickets` runs the background work of ticket downloads; without it /download/ticket is
  // not served. Without a watch manager, one is made over the API's own path rules.
  // `dryRun`: routes check everything but act on nothing (no download, file, shell action,
  // setting, watch or shutdown); they answer {"ok":true,"dryRun":true} where they would act.
  // For the fuzz target. Without a route-optimization manager the boost routes answer
  // not_found and the health record reports it off.
  apiServer(std::shared_ptr<DownloadManager> mgr, std::string token, int port, HttpServer* srv,
            std::shared_ptr<TicketDownloads> tickets = nullptr,
            std::shared_ptr<ExtWatchManager> extWatch = nullptr, bool dryRun = false,
            std::shared_ptr<BoostManager> boost = nullptr);
  apiServer(const apiServer&) = delete;
  apiServer& operator=(const apiServer&) = delete;

  // Installs the handler on srv's underlying server, and the event hub as an observer of the
  // manager.
  void install();

  const std::shared_ptr<DownloadManager> mgr;  // all download tasks
  const std::string token;                     // TARN_TOKEN at start, trimmed; empty = none
  const int port;                              // the bound loopback port
  HttpServer* const srv;  // the server serving this handler (used by /shutdown)
  const std::shared_ptr<TicketDownloads> tickets;   // may be null
  const std::shared_ptr<ExtWatchManager> extWatch;  // watches of other programs' downloads
  const bool dryRun;
  const std::shared_ptr<BoostManager> boost;  // route optimization; may be null
  const std::shared_ptr<eventHub> events;     // the open GET /events streams

  // Frame rules up to the body; true when the request was answered here.
  bool serveHTTP(const httplib::Request& req, httplib::Response& res) const;
  // POST body reading and dispatch, after serveHTTP let the request through.
  void servePost(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) const;

  void handleGet(const httplib::Request& req, httplib::Response& res) const;
  void handlePost(const httplib::Request& req, httplib::Response& res,
                  const nlohmann::json& body) const;

  static void sendJSON(const httplib::Request& req, httplib::Response& res, int status,
                       const ordered_json& reply);
  static void setCORS(const httplib::Request& req, httplib::Response& res);
  // The reply to a request whose head the server refused (res.status set): the rule on
  // repeated frame fields and the Host and origin rules first, as for every request, then the
  // framing's own error.
  void sendRefusal(const httplib::Request& req, httplib::Response& res) const;
  // {"ok":false,"error":code} plus "message" when not empty.
  static void sendError(const httplib::Request& req, httplib::Response& res, int status,
                        const std::string& code, const std::string& message = {});

 private:
  bool hostAllowed(const httplib::Request& req) const;
  // In a dry run, answers in place of the route's action; true when it did.
  bool answeredDryRun(const httplib::Request& req, httplib::Response& res) const;
  // GET /events: a text/event-stream of task changes.
  void handleEvents(const httplib::Request& req, httplib::Response& res) const;
  void handleDownload(const httplib::Request& req, httplib::Response& res,
                      const nlohmann::json& body) const;
  // The reply to an admission the manager refused: a full disk or a folder that cannot be
  // written (507 with the user's message), anything else 500.
  static void sendStartFailure(const httplib::Request& req, httplib::Response& res,
                               const StartFailure& why);
  void handleRelink(const httplib::Request& req, httplib::Response& res,
                    const nlohmann::json& body) const;
  void handleDownloadTicket(const httplib::Request& req, httplib::Response& res,
                            const nlohmann::json& body) const;
  void handleOpen(const httplib::Request& req, httplib::Response& res, const nlohmann::json& body,
                  bool reveal) const;
  // The watch routes; false when the path is none of theirs.
  bool handleExtWatchGet(const httplib::Request& req, httplib::Response& res) const;
  bool handleExtWatchPost(const httplib::Request& req, httplib::Response& res,
                          const nlohmann::json& body) const;
  // The finished file of a watch, for open and reveal; empty when there is none.
  std::string watchDestPath(const std::string& id) const;
  // Open and reveal may reach path: it lies in the download root or a download-folder root.
  bool openAllowed(const std::string& path) const;
};

// The origin rule: trimmed and lower-cased, a built-in or extra origin, an extension origin or
// a local page; never empty or "null", never with a control character (a NUL would cut the
// echoed header short).
bool originAllowed(std::string_view origin);

// A body member as trimmed text: texts trimmed, numbers as numberText gives them, booleans
// "true"/"false"; missing, null, arrays and objects give empty text.
std::string strField(const nlohmann::json& body, const std::string& name);

// A JSON number as text: an integer with all its digits ("987654321",
// "18446744073709551615"); a whole number written with a fraction as that integer ("1.0"
// gives "1") while a double holds it exactly; any other number in the fewest digits that read
// back to the same value ("0.1", "1e-05").
std::string numberText(const nlohmann::json& v);

// The requested connection count of a download: a JSON number truncated toward zero, a text
// trimmed and read as a base-10 integer, anything else 0; above 64 gives 64, 0 or less 0
// (automatic).
int connsField(const nlohmann::json& body);

// Largest accepted POST body.
inline constexpr size_t kMaxBodyBytes = 2 * 1024 * 1024;

}  // namespace tarnix
