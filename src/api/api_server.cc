#include "api/api_server.h"

#include <cmath>

#include "api/event_hub.h"
#include "api/http_server.h"
#include "api/path_policy.h"
#include "download/download_manager.h"
#include "engine/allow_lists.h"
#include "extwatch/watch_manager.h"
#include "routing/boost_manager.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

// The first value of the field, whole: the library's own getter ends it at a NUL byte.
std::string headerValue(const httplib::Request& req, const char* name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? std::string() : it->second;
}

// Compares without an early exit so the time taken tells nothing about the token.
bool tokenMatches(const std::string& got, const std::string& want) {
  return constantTimeEqual(got, want);
}

// A request whose body will not be read must not leave it behind on a kept-alive connection.
void closeIfBodyUnread(const httplib::Request& req, httplib::Response& res) {
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
    res.set_header("Connection", "close");
}

// The fields the frame reads. Sent twice, they could be read one way here and another way
// elsewhere (the origin checked is not the origin echoed), so a request must send each once:
// the server refuses one that does not.
const std::vector<std::string> kFrameFields = {"Host", "Origin", "X-Tarn-Token", "Content-Type"};

bool repeatsFrameField(const httplib::Request& req) {
  for (const auto& name : kFrameFields)
    if (req.get_header_value_count(name) > 1) return true;
  return false;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

bool originAllowed(std::string_view raw) {
  std::string o = toLowerASCII(trimView(raw));
  if (o.empty() || o == "null" || hasControl(o)) return false;
  return isBuiltinSiteOrigin(o) || isExtraOrigin(o) || matchesExtensionOrigin(o) ||
         matchesLocalPageOrigin(o);
}

std::string numberText(const json& v) {
  // The JSON reader keeps integers exact; going through a double would cost digits past 2^53
  // and write large ones in exponent form.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  double d = v.get<double>();
  // A whole number that a double holds exactly is that integer, however it was written. Past
  // 2^53 the digits sent are no longer known, so such a number keeps the floating form.
  constexpr double kExactWhole = 9007199254740992.0;
  if (std::trunc(d) == d && std::fabs(d) <= kExactWhole)
    return std::to_string(static_cast<int64_t>(d));
  return shortestFloatText(d);
}

std::string strField(const json& body, const std::string& name) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  if (it->is_string()) return trimSpace(it->get<std::string>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number()) return numberText(*it);
  // An array or object is no usable value for any route: it reads as missing. It is never
  // written out as text, which would recurse once per nesting level of a hostile body.
  return {};
}

apiServer::apiServer(std::shared_ptr<DownloadManager> m, std::string tok, int p, HttpServer* s,
                     std::shared_ptr<TicketDownloads> t, std::shared_ptr<ExtWatchManager> w,
                     bool dry, std::shared_ptr<BoostManager> b)
    : mgr(std::move(m)),
      token(std::move(tok)),
      port(p),
      srv(s),
      tickets(std::move(t)),
      extWatch(w ? std::move(w) : newExtWatchManager(apiPathRules())),
      dryRun(dry),
      boost(std::move(b)),
      events(eventHub::make()) {}

bool apiServer::answeredDryRun(const httplib::Request& req, httplib::Response& res) const {
  if (!dryRun) return false;
  ordered_json r;
  r["ok"] = true;
  r["dryRun"] = true;
  sendJSON(req, res, 200, r);
  return true;
}

void apiServer::install() {
  // Requests whose framing is refused get the envelope too (the server closes the connection).
  if (mgr && !dryRun) mgr->addObserver(events);
  srv->setBodyCap(kMaxBodyBytes);
  srv->setSingleFields(kFrameFields);
  srv->setRefusalHandler(
      [this](const httplib::Request& req, httplib::Response& res) { sendRefusal(req, res); });
  auto& raw = srv->raw();
  raw.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return serveHTTP(req, res) ? httplib::Server::HandlerResponse::Handled
                               : httplib::Server::HandlerResponse::Unhandled;
  });
  raw.Post(R"([\s\S]*)",
           [this](const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) { servePost(req, res, reader); });
}

void apiServer::setCORS(const httplib::Request& req, httplib::Response& res) {
  std::string origin = trimSpace(headerValue(req, "Origin"));
  if (!origin.empty() && originAllowed(origin) && req.get_header_value_count("Origin") == 1) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  }
  res.set_header("Access-Control-Allow-Private-Network", "true");
  res.set_header("Access-Control-Allow-Headers", "Content-Type, X-Tarn-Token");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.set_header("Access-Control-Max-Age", "600");
}

void apiServer::sendRefusal(const httplib::Request& req, httplib::Response& res) const {
  if (repeatsFrameField(req)) return sendError(req, res, 400, "bad_request");
  // Without fields the head was never read in full (too long); there is nothing to hold to them.
  if (!req.headers.empty()) {
    if (!hostAllowed(req)) return sendError(req, res, 403, "forbidden_host");
    std::string origin = trimSpace(headerValue(req, "Origin"));
    if (!origin.empty() && !originAllowed(origin))
      return sendError(req, res, 403, "forbidden_origin");
  }
  const char* code = res.status == 431   ? "headers_too_large"
                     : res.status == 414 ? "uri_too_long"
                     : res.status == 501 ? "not_implemented"
                                         : "bad_request";
  sendError(req, res, res.status, code);
}

void apiServer::sendJSON(const httplib::Request& req, httplib::Response& res, int status,
                         const ordered_json& reply) {
  std::string body;
  try {
    // A name on disk need not be valid UTF-8; its bad bytes become U+FFFD instead of costing
    // the whole reply.
    body = reply.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    body.clear();  // the status still goes out, with no body
  }
  setCORS(req, res);
  res.status = status;
  res.set_content(body, "application/json; charset=utf-8");
}

void apiServer::sendError(const httplib::Request& req, httplib::Response& res, int status,
                          const std::string& code, const std::string& message) {
  ordered_json r;
  r["ok"] = false;
  r["error"] = code;
  if (!message.empty()) r["message"] = message;
  sendJSON(req, res, status, r);
}

bool apiServer::hostAllowed(const httplib::Request& req) const {
  if (!req.has_header("Host")) return false;
  std::string host = toLowerASCII(trimView(headerValue(req, "Host")));
  if (hasControl(host)) return false;
  std::string name = host, portText;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(0, close + 1);
    std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      portText = rest.substr(1);
      if (portText.empty()) return false;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    name = host.substr(0, colon);
    portText = host.substr(colon + 1);
    if (portText.empty()) return false;
  }
  if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") return false;
  if (portText.empty()) return true;
  int64_t p = 0;
  return parseInt64(portText, &p) && portText[0] != '+' && portText[0] != '-' && p == port;
}

bool apiServer::serveHTTP(const httplib::Request& req, httplib::Response& res) const {
  // A page that rebinds its own name to 127.0.0.1 still sends that name as Host.
  if (!hostAllowed(req)) {
    closeIfBodyUnread(req, res);
    sendError(req, res, 403, "forbidden_host");
    return true;
  }
  std::string origin = trimSpace(headerValue(req, "Origin"));
  if (!origin.empty() && !originAllowed(origin)) {
    closeIfBodyUnread(req, res);
    sendError(req, res, 403, "forbidden_origin");
    return true;
  }
  if (req.method == "OPTIONS") {
    closeIfBodyUnread(req, res);
    setCORS(req, res);
    res.status = 204;
    res.set_header("Content-Length", "0");
    return true;
  }
  bool statusPage = req.method == "GET" && (req.path == "/" || req.path == "/index.html");
  if (!token.empty() && !statusPage &&
      !tokenMatches(trimSpace(headerValue(req, "X-Tarn-Token")), token)) {
    closeIfBodyUnread(req, res);
    sendError(req, res, 401, "unauthorized");
    return true;
  }
  if (req.method == "GET") {
    handleGet(req, res);
    return true;
  }
  if (req.method == "POST") {
    std::string ct = headerValue(req, "Content-Type");
    std::string media = toLowerASCII(trimView(ct.substr(0, ct.find(';'))));
    if (media != "application/json") {
      closeIfBodyUnread(req, res);
      sendError(req, res, 415, "unsupported_media_type", "Content-Type 必须为 application/json");
      return true;
    }
    return false;  // the body is read by servePost
  }
  closeIfBodyUnread(req, res);
  sendError(req, res, 405, "method_not_allowed");
  return true;
}

void apiServer::servePost(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) const {
  std::string body;
  // A longer body was not read; one declared longer was not even waited for.
  bool tooLarge = HttpServer::callingBodyCut();
  auto keep = [&](const char* data, size_t len) {
    if (body.size() + len > kMaxBodyBytes) {
      tooLarge = true;
      return false;
    }
    body.append(data, len);
    return true;
  };
  bool read = tooLarge || reader(keep);
  if (tooLarge || (!read && !body.empty())) {
    res.set_header("Connection", "close");
    sendError(req, res, 400, "bad_json");
    return;
  }
  json record = json::object();
  if (!trimView(body).empty()) {
    record = json::parse(body, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
      sendError(req, res, 400, "bad_json");
      return;
    }
  }
  handlePost(req, res, record);
}

}  // namespace tarnix
