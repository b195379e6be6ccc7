#include "support/api_calls.h"

#include <httplib.h>

#include "support/test_util.h"

namespace tarnix::testing {

namespace {

using json = nlohmann::json;

json replyOf(const httplib::Result& r, int* status) {
  if (status) *status = r ? r->status : 0;
  return r ? json::parse(r->body, nullptr, false) : json();
}

httplib::Client clientFor(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(60));
  return c;
}

}  // namespace

json apiGet(int port, const std::string& path, int* status) {
  return replyOf(clientFor(port).Get(path), status);
}

json apiPost(int port, const std::string& path, const json& body, int* status) {
  return apiPostText(port, path, body.dump(), status);
}

json apiPostText(int port, const std::string& path, const std::string& text, int* status) {
  return replyOf(clientFor(port).Post(path, text, "application/json"), status);
}

json followTask(int port, const std::string& id, std::chrono::milliseconds limit) {
  json task;
  waitFor(
      [&] {
        task = apiGet(port, "/download/status?id=" + id)["task"];
        return task.is_object() && (task["state"] == "done" || task["state"] == "error");
      },
      limit);
  return task;
}

}  // namespace tarnix::testing
