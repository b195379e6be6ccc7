#include "http/transport.h"

#include <curl/curl.h>

#include "engine/log.h"
#include "engine/settings.h"
#include "http/conn_pool.h"
#include "http/dial_ladder.h"
#include "http/exchange.h"
#include "util/strings.h"
#include "util/url.h"

namespace tarnix {
namespace {

constexpr long kBufferSize = 128 * 1024;
constexpr int kMaxRedirects = 10;

void curlGlobalInit() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace

void HttpRequest::setHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return equalsFold(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

DirectTransport::DirectTransport(BoostEdgeSource* boost, TransportOptions opts)
    : boost_(boost),
      pool_(opts.pool),
      log_(std::move(opts.log)),
      caFile_(std::move(opts.caFile)),
      resolve_(std::move(opts.resolve)),
      idle_(std::chrono::seconds(settings::readTimeoutSec())),
      verify_(!settings::insecureSSL()),
      conns_(std::make_shared<ConnPool>()) {
  curlGlobalInit();
  if (!log_) log_ = [](std::string_view s) { logMsg(s); };
}

DirectTransport::~DirectTransport() = default;

void DirectTransport::closeIdleConnections() { conns_->closeAll(); }

std::shared_ptr<DirectTransport> newDirectTransport(BoostEdgeSource* boost, TransportOptions opts) {
  return std::make_shared<DirectTransport>(boost, std::move(opts));
}

Result<std::unique_ptr<HttpResponse>> DirectTransport::send(const Ctx& ctx, HttpRequest req) {
  for (int hop = 0;; ++hop) {
    auto r = roundTrip(ctx, req);
    if (!r || !req.followRedirects) return r;
    int st = (*r)->status();
    bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    std::string loc = (*r)->header("Location");
    if (!redirect || loc.empty()) return r;
    if (hop >= kMaxRedirects) return fail("stopped after 10 redirects");
    // Resolve the target against the current link with curl's URL parser.
    CURLU* u = curl_url();
    std::string next;
    if (u && curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, loc.c_str(), 0) == CURLUE_OK) {
      char* s = nullptr;
      if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
        next = s;
        curl_free(s);
      }
    }
    if (u) curl_url_cleanup(u);
    if (next.empty()) return r;  // an unusable Location: the caller sees the redirect itself
    (*r)->discard(4096);
    req.url = next;
    if (st == 303 && req.method != "HEAD") req.method = "GET";
  }
}

Result<std::unique_ptr<HttpResponse>> DirectTransport::roundTrip(const Ctx& ctx,
                                                                 const HttpRequest& req) {
  auto u = parseURL(req.url);
  if (!u || u->host.empty()) return fail("invalid link");
  if (u->scheme != "http" && u->scheme != "https")
    return fail(strf("unsupported protocol scheme \"%s\"", u->scheme.c_str()));
  if (ctx.done()) return std::unexpected(ctx.err());
  std::string port = u->port.empty() ? (u->scheme == "https" ? "443" : "80") : u->port;
  std::string host = u->host;
  std::string key = u->scheme + "://" + toLowerASCII(host) + ":" + port;

  auto x = std::make_unique<HttpResponse::Impl>();
  x->pool = conns_;
  x->slot = conns_->checkout(key, req.bulk);
  if (!x->slot) return fail("cannot start request");
  x->easy = x->slot->easy;
  x->loop = x->slot->loop;
  x->ctx = ctx;
  x->idle = idle_;
  x->url = req.url;
  x->host = host;
  x->port = port;
  x->hostPort = bracketIfV6(host) + ":" + port;
  x->https = u->scheme == "https";

  CURL* e = x->slot->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, conns_->share());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify_ ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify_ ? 2L : 0L);
  if (!caFile_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnLife.count()));
  // A cancelled look-up must not wait for the resolver thread.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, x.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, x.get());
  x->resolveList = makeSlist(resolve_);
  curl_easy_setopt(e, CURLOPT_RESOLVE, x->resolveList.get());
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  std::vector<std::string> lines;
  bool hasAccept = false;
  for (const auto& [k, v] : req.headers) {
    hasAccept = hasAccept || equalsFold(k, "Accept");
    lines.push_back(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!hasAccept) lines.push_back("Accept:");  // curl would add "Accept: */*"
  x->reqHeaders = makeSlist(lines);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x->reqHeaders.get());

  HttpResponse::Impl* raw = x.get();
  x->hook.emplace(ctx.token(), [raw] { raw->abortNow(); });

  auto dialed = dialLadder(*x, dialWays{pool_, boost_, &log_});
  if (!dialed) {
    x->closed = true;
    x->releaseSlot(false);
    return std::unexpected(std::move(dialed).error());
  }
  x->computeDeclaredLength();
  return std::make_unique<HttpResponse>(std::move(x));
}

}  // namespace tarnix
