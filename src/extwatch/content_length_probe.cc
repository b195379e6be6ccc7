#include "extwatch/content_length_probe.h"

#include <curl/curl.h>

#include <chrono>

#include "http/curl_sockets.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeLimit = 6s;

// The head of the reply that ends the exchange (redirects are followed).
struct Head {
  const Ctx* ctx = nullptr;
  long status = 0;
  bool redirect = false;  // the current head points elsewhere and will be followed
  bool complete = false;  // a final head has been read in full
  std::string contentRange;
  int64_t contentLength = -1;

  static size_t onHeader(char* data, size_t size, size_t n, void* ud) {
    auto* h = static_cast<Head*>(ud);
    std::string_view line(data, size * n);
    std::string_view t = trimView(line);
    if (t.starts_with("HTTP/")) {
      const Ctx* ctx = h->ctx;
      *h = Head();
      h->ctx = ctx;
      auto sp = t.find(' ');
      int64_t code = 0;
      if (sp != std::string_view::npos && parseInt64(t.substr(sp + 1, 3), &code))
        h->status = static_cast<long>(code);
      return line.size();
    }
    if (t.empty()) {
      if (h->status >= 100 && h->status < 200) return line.size();
      if (h->redirect) return line.size();
      h->complete = true;
      return 0;  // the head is all we want: stop before the body
    }
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return line.size();
    std::string_view name = trimView(t.substr(0, colon)), value = trimView(t.substr(colon + 1));
    if (equalsFold(name, "Content-Range")) h->contentRange = std::string(value);
    if (equalsFold(name, "Content-Length")) {
      int64_t v = 0;
      if (parseInt64(value, &v) && v >= 0) h->contentLength = v;
    }
    if (equalsFold(name, "Transfer-Encoding") && value.find("chunked") != std::string_view::npos)
      h->contentLength = -2;  // chunked: the length is not declared, whatever else says so
    if (equalsFold(name, "Location") && h->status >= 300 && h->status < 400 && h->status != 304)
      h->redirect = true;
    return line.size();
  }

  static int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Head*>(ud)->ctx->done() ? 1 : 0;
  }
};

size_t dropBody(char*, size_t, size_t, void*) { return 0; }

}  // namespace

int64_t sizeFromReplyHead(std::string_view contentRange, int64_t contentLength) {
  if (contentRange.size() > 1 && contentRange.find('/', 1) != std::string_view::npos) {
    int64_t v = 0;
    if (parseInt64(trimView(contentRange.substr(contentRange.rfind('/') + 1)), &v) && v > 0)
      return v;
  }
  return contentLength > 1 ? contentLength : 0;
}

int64_t probeContentLength(const Ctx& parent, const std::string& link) {
  if (link.empty()) return 0;
  Ctx ctx = parent.withTimeout(kProbeLimit);
  CURL* e = curl_easy_init();
  if (!e) return 0;
  curlSockets sockets;
  Head head;
  head.ctx = &ctx;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Range: bytes=0-0");
  headers =
      curl_slist_append(headers, (std::string("User-Agent: ") + kWatchProbeUserAgent).c_str());
  headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(e, CURLOPT_URL, link.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kProbeLimit).count()));
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  sockets.attach(e);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Head::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &dropBody);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Head::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &head);
  {
    CancelHook hook(ctx.token(), [&sockets] { sockets.breakAll(); });
    (void)curl_easy_perform(e);
  }
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  // The head is complete only when the exchange got that far; anything before is a failure.
  // An error page's length is not the file's size.
  if (!head.complete || head.status < 200 || head.status > 299) return 0;
  return sizeFromReplyHead(head.contentRange, head.contentLength);
}

}  // namespace tarnix
