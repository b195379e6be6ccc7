/*
 * Runs an httplib server on a loopback port and answers GET and POST requests for tests. Under
 * mu_, a request is logged and its path matched to a handler or, failing that, to a reply script;
 * the handler call and the delay follow without holding up other requests. stop() sets the flag
 * that delayed replies wait on, then joins the listening thread.
 */
#include "support/fake_service.h"

#include <httplib.h>

#include <algorithm>

namespace tarnix::testing {

using namespace std::chrono_literals;

std::string ServiceRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because this form of std::equal would read past the end of a
    // shorter name.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        }))
      return v;
  }
  return {};
}

FakeService::FakeService() : svr_(std::make_unique<httplib::Server>()) {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    ServiceRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    ServiceReplyScript reply{404, R"({"ok":false})"};
    std::function<ServiceReplyScript(const ServiceRequest&)> fn;
    {
      std::lock_guard lk(mu_);
      // Runs with mu_ held, so a stamp function must not call back into this object: the mutex is
      // not recursive.
      if (stamp_) r.stamp = stamp_();
      log_.push_back(r);
      if (auto h = handlers_.find(req.path); h != handlers_.end()) {
        fn = h->second;
      } else if (auto it = scripts_.find(req.path); it != scripts_.end()) {
        auto& [replies, next] = it->second;
        if (!replies.empty()) {
          // With two replies, successive requests take index 0, 1, 1, 1: next keeps counting and
          // min() holds it at the last one.
          reply = replies[std::min(next, replies.size() - 1)];
          ++next;
        }
      }
    }
    if (fn) reply = fn(r);
    if (reply.delay > 0ms) {
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, reply.delay, [&] { return stopping_; })) return;
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType);
  };
  // Any target, also the absolute links a proxy receives.
  svr_->Post(R"(.*)", serve);
  svr_->Get(R"(.*)", serve);
  port_ = svr_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  while (!svr_->is_running()) std::this_thread::sleep_for(1ms);
}

FakeService::~FakeService() { stop(); }

std::string FakeService::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::script(const std::string& path, std::vector<ServiceReplyScript> replies) {
  std::lock_guard lk(mu_);
  scripts_[path] = {std::move(replies), 0};
}

void FakeService::handle(const std::string& path,
                         std::function<ServiceReplyScript(const ServiceRequest&)> fn) {
  std::lock_guard lk(mu_);
  handlers_[path] = std::move(fn);
}

void FakeService::setStamp(std::function<double()> fn) {
  std::lock_guard lk(mu_);
  stamp_ = std::move(fn);
}

std::vector<ServiceRequest> FakeService::requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<ServiceRequest> out;
  for (const auto& r : log_)
    if (path.empty() || r.path == path) out.push_back(r);
  return out;
}

size_t FakeService::count(const std::string& path) const { return requests(path).size(); }

void FakeService::stop() {
  {
    std::lock_guard lk(mu_);
    // A second call, such as the destructor's after an explicit stop(), ends here.
    if (stopping_) return;
    stopping_ = true;
  }
  // Done outside the lock: woken replies must take mu_ again before they can finish and let the
  // join return.
  cv_.notify_all();
  svr_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarnix::testing
