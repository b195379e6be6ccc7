// A stand-in for the service's own API on loopback, for tests of ticket downloads: the
// exchange, keep-alive and task-downloaded endpoints (any path, in fact) answer from a script
// per path (status, body, delay; the last reply repeats) or from a handler, and every request
// is recorded with its headers, body and, when a stamp function is set, the test's own time.
// Threads: the server runs on its own threads; every method is thread-safe (one mutex).
// Delayed replies wake when the server stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tarnix::testing {

struct ServiceReplyScript {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::string contentType = "application/json";
};

struct ServiceRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double stamp = 0;  // the stamp function's value when the request arrived

  std::string header(const std::string& name) const;  // first value, any letter case; or ""
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:<port>
  std::string base() const;

  // Replies for `path` in order; the last repeats. An unscripted path answers 404.
  void script(const std::string& path, std::vector<ServiceReplyScript> replies);
  // A handler decides the reply (it runs on a server thread, without the mutex held).
  void handle(const std::string& path, std::function<ServiceReplyScript(const ServiceRequest&)> fn);
  // Stamps each recorded request (for example with a fake clock's minutes).
  void setStamp(std::function<double()> fn);

  std::vector<ServiceRequest> requests(const std::string& path = "") const;
  size_t count(const std::string& path) const;

  void stop();

 private:
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::map<std::string, std::pair<std::vector<ServiceReplyScript>, size_t>> scripts_;  // mu_
  std::map<std::string, std::function<ServiceReplyScript(const ServiceRequest&)>> handlers_;
  std::function<double()> stamp_;    // guarded by mu_
  std::vector<ServiceRequest> log_;  // guarded by mu_
};

}  // namespace tarnix::testing
