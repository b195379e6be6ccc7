#include "http/service_client.h"

#include <curl/curl.h>

#include "http/curl_sockets.h"
#include "util/strings.h"

namespace tarnix {

struct ServiceClient::Impl {
  CURL* easy = nullptr;
  curlSockets sockets;

  // Per request.
  std::string* body = nullptr;
  size_t maxBody = 0;
  bool cut = false;
  const Ctx* ctx = nullptr;

  static size_t onBody(char* p, size_t sz, size_t n, void* ud) {
    auto* s = static_cast<Impl*>(ud);
    size_t len = sz * n;
    size_t room = s->maxBody - s->body->size();
    if (len > room) {
      s->body->append(p, room);
      s->cut = true;
      return 0;  // stops the transfer: nothing past the bound is read
    }
    s->body->append(p, len);
    return len;
  }
  // A backstop for the hook: a stopped token also ends the transfer at curl's next check.
  static int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* s = static_cast<Impl*>(ud);
    return s->ctx && s->ctx->done() ? 1 : 0;
  }
};

namespace {

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

ServiceClient::ServiceClient(ServiceClientOptions opts)
    : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  impl_->easy = curl_easy_init();
}

ServiceClient::~ServiceClient() {
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
}

ServiceReply ServiceClient::send(const Ctx& ctx, const std::string& method, const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body, size_t maxBody) {
  ServiceReply out;
  CURL* e = impl_->easy;
  if (!e) {
    out.error = Error{"curl_easy_init failed"};
    return out;
  }
  if (ctx.done()) {
    out.error = ctx.err();
    return out;
  }
  curl_easy_reset(e);
  std::unique_ptr<curl_slist, SlistFree> hdrs;
  {
    curl_slist* l = nullptr;
    for (const auto& [k, v] : headers) l = curl_slist_append(l, (k + ": " + v).c_str());
    // curl would otherwise add its own Accept and, on POST, an Expect: 100-continue.
    l = curl_slist_append(l, "Accept:");
    l = curl_slist_append(l, "Expect:");
    hdrs.reset(l);
  }
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opts_.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectLimit.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.totalLimit.count()));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!opts_.envProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (!opts_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts_.caFile.c_str());
  if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  impl_->sockets.attach(e);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl_.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, impl_.get());
  impl_->body = &out.body;
  impl_->maxBody = maxBody;
  impl_->cut = false;
  impl_->ctx = &ctx;

  CURLcode rc;
  {
    CancelHook hook(ctx.token(), [this] { impl_->sockets.breakAll(); });
    rc = curl_easy_perform(e);
  }
  impl_->body = nullptr;
  impl_->ctx = nullptr;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  out.cut = impl_->cut;
  if (rc == CURLE_WRITE_ERROR && out.cut) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (ctx.done())
      out.error = ctx.err();
    else
      out.error = Error{strf("%s %s: %s", method.c_str(), url.c_str(), curl_easy_strerror(rc)),
                        static_cast<int>(rc)};
  }
  return out;
}

}  // namespace tarnix
