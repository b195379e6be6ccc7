#include "engine/local_client.h"

#include <curl/curl.h>

#include <memory>

namespace tarnix {
namespace {

struct Sink {
  LocalReply* reply;
  size_t max;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = s->max - s->reply->body.size();
  if (len > room) {
    s->reply->body.append(data, room);
    s->reply->truncated = true;
    return 0;  // stops the transfer: what is kept is all the caller reads
  }
  s->reply->body.append(data, len);
  return len;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<LocalReply> localRequest(const LocalRequest& req) {
  std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
  if (!c) return fail("curl init failed");
  LocalReply reply;
  Sink sink{&reply, req.maxBody};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  if (!req.body.empty() || req.method == "POST") {
    // An empty Expect keeps curl from waiting for "100 Continue".
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
  }
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reply.truncated))
    return fail(curl_easy_strerror(rc), static_cast<int>(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace tarnix
