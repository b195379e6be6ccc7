// Raw bytes of one client connection through the control API: the server's request framing,
// the library's request parsing, the frame rules (Host, origin, token, method, content type,
// body) and every route's body decoding and field checks, in a dry run that acts on nothing.
// Every reply must be complete and well-formed, never a server error, never a range; every
// refusal is the API's envelope, and a reply that closes the connection is the last one.
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_server.h"
#include "api/http_server.h"
#include "download/download_manager.h"
#include "fuzz_support.h"
#include "routing/boost_manager.h"
#include "util/strings.h"

using tarnix::fuzz::check;

namespace {

// The token and port the seeds use.
constexpr const char* kToken = "fuzz-token";
constexpr int kPort = 18766;

class MemoryIO final : public tarnix::ConnIO {
 public:
  explicit MemoryIO(std::string_view in) : in_(in) {}
  ssize_t read(char* buf, size_t n, bool) override {
    size_t k = std::min(n, in_.size());
    std::memcpy(buf, in_.data(), k);
    in_.remove_prefix(k);
    return static_cast<ssize_t>(k);
  }
  bool write(const char* p, size_t n) override {
    out.append(p, n);
    return true;
  }
  void remote(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 50000;
  }
  void local(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = kPort;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  std::string out;

 private:
  std::string_view in_;
};

// Route optimization as the engine has it, without its periodic refresh (switched off: the
// sandbox has no settings file).
tarnix::BoostOptions quietBoost() {
  tarnix::BoostOptions o;
  o.startRefresher = false;
  o.log = [](std::string_view) {};
  return o;
}

struct Engine {
  tarnix::HttpServer server;
  std::shared_ptr<tarnix::DownloadManager> mgr;
  std::shared_ptr<tarnix::BoostManager> boost;
  tarnix::apiServer api;
  std::vector<std::string> methods;  // of the requests answered, in order
  Engine()
      : mgr(tarnix::newDownloadManager()),
        boost(std::make_shared<tarnix::BoostManager>(quietBoost())),
        api(mgr, kToken, kPort, &server, nullptr, nullptr, true, boost) {
    mgr->Shutdown();  // admits nothing, whatever the dry run lets through
    api.install();
    // The server's own count: a refusal the library drafts for a head it cannot read is
    // replaced by the API's, and only that one is sent.
    server.setReplyLogger([this](const std::string& method) { methods.push_back(method); });
    server.setRefusalHandler(
        [this](const httplib::Request& req, httplib::Response& res) { api.sendRefusal(req, res); });
  }
};

// Checks every reply in `out`: status line, head, a Content-Length and a body of that length
// (none for HEAD); `methods` are those of the requests answered, in order.
void checkReplies(std::string_view out, const std::vector<std::string>& methods) {
  size_t replies = 0;
  while (!out.empty()) {
    check(out.starts_with("HTTP/1.1 "), "a reply starts with a status line");
    size_t end = out.find("\r\n\r\n");
    check(end != std::string_view::npos, "a reply head is complete");
    std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    if (status == 100) continue;
    bool bodiless = replies < methods.size() && methods[replies] == "HEAD";
    ++replies;
    check(status < 500 || status == 501, "no server error");
    int64_t length = -1;
    bool json = false, closes = false;
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      size_t eol = head.find("\r\n", at);
      std::string_view line = head.substr(at, eol - at);
      at = eol + 2;
      size_t colon = line.find(':');
      check(colon != std::string_view::npos, "reply fields have a name");
      std::string_view name = line.substr(0, colon);
      std::string_view value = tarnix::trimView(line.substr(colon + 1));
      for (unsigned char c : value) check(c >= 0x20 && c != 0x7f, "reply field without controls");
      check(!tarnix::equalsFold(name, "Content-Range"), "API replies are never ranges");
      if (tarnix::equalsFold(name, "Content-Length"))
        check(tarnix::parseInt64(value, &length) && length >= 0, "a declared length");
      if (tarnix::equalsFold(name, "Content-Type")) json = value.starts_with("application/json");
      if (tarnix::equalsFold(name, "Connection")) closes = tarnix::equalsFold(value, "close");
    }
    check(length >= 0, "every reply declares its length");
    if (bodiless) length = 0;
    check(out.size() >= static_cast<size_t>(length), "a reply is never cut short");
    std::string_view body = out.substr(0, static_cast<size_t>(length));
    out.remove_prefix(static_cast<size_t>(length));
    if (status >= 400 && !bodiless) check(json && !body.empty(), "a refusal is an envelope");
    if (json && !body.empty()) {
      auto j = nlohmann::json::parse(body, nullptr, false);
      check(j.is_object() && j.contains("ok") && j["ok"].is_boolean(), "the reply envelope");
      check(status < 400 || !j["ok"].get<bool>(), "a failure status says ok false");
    }
    check(!closes || out.empty(), "nothing follows a reply that closes the connection");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnix::fuzz::sandbox();
  static Engine* engine = new Engine();
  MemoryIO io(std::string_view(reinterpret_cast<const char*>(data), data ? size : 0));
  engine->methods.clear();
  engine->server.serveConnection(io);
  checkReplies(io.out, engine->methods);
  return 0;
}
