#include "routing/size_probe.h"

#include <curl/curl.h>

#include <optional>
#include <vector>

#include "engine/endpoints.h"
#include "http/browser_headers.h"
#include "util/fan_out.h"
#include "util/strings.h"
#include "util/url.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr auto kSingleLimit = 15s;
constexpr auto kLastLimit = 12s;
constexpr auto kOtherLimit = 5s;
constexpr auto kGrace = 300ms;

bool isVIPHostName(std::string_view host) {
  std::string h = toLowerASCII(host);
  for (auto v : endpoints::kVIPHosts)
    if (h == v) return true;
  return false;
}

bool underPrimaryDomain(std::string_view host) {
  std::string h = toLowerASCII(host);
  std::string suffix = "." + std::string(endpoints::kServiceDomains[0]);
  return h.size() > suffix.size() && h.ends_with(suffix);
}

// The link with its host replaced, port and everything else kept; empty on failure.
std::string withHost(const std::string& link, std::string_view host) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  std::string h(host);
  if (curl_url_set(u, CURLUPART_URL, link.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_HOST, h.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

SizeProbe probeSizeCtx(const Ctx& ctx, DirectTransport& client, const std::string& link,
                       std::chrono::nanoseconds limit) {
  Ctx c = ctx.withTimeout(limit);
  struct CancelOnExit {
    Ctx& c;
    ~CancelOnExit() { c.cancel(); }
  } guard{c};

  HttpRequest req;
  req.url = link;
  req.headers = browserHeaders(Referer::kHomePage);
  req.setHeader("Accept", "*/*");
  req.setHeader("Range", "bytes=0-0");
  auto sent = client.send(c, std::move(req));
  if (!sent) return {};
  // The transport aborts the response when c ends; a small rest of the body is read so that
  // the connection may serve again.
  auto& resp = *sent;
  struct DiscardOnExit {
    HttpResponse& r;
    ~DiscardOnExit() { r.discard(64); }
  } drain{*resp};

  return sizeFromAnswer(resp->status(), resp->headers(), resp->contentLength());
}

SizeProbe sizeFromAnswer(int status, const HeaderList& headers, int64_t declared) {
  const fileValidator validator =
      validatorOf(headerValue(headers, "ETag"), headerValue(headers, "Last-Modified"));
  switch (status) {
    case 200: {
      bool sr = equalsFold(trimView(headerValue(headers, "Accept-Ranges")), "bytes");
      if (declared >= 1) return {declared, sr, false, validator};
      return {};
    }
    case 206: {
      std::string cr = headerValue(headers, "Content-Range");
      auto slash = cr.rfind('/');
      int64_t total = 0;
      if (slash != std::string::npos && parseInt64(trimView(cr.substr(slash + 1)), &total) &&
          total > 0)
        return {total, true, false, validator};
      // No usable total. A server that sent the whole file with 206 declares the file's
      // length; a declared length of 1 is only the requested byte, not the size.
      if (declared > 1) return {declared, true, false, validator};
      return {};
    }
    case 403:
    case 410:
      return {0, false, true, {}};
    default:
      return {};
  }
}

bool isVIPHost(std::string_view link) {
  auto u = parseURL(std::string(link));
  return u && isVIPHostName(u->host);
}

std::string makeVIPCandidate(std::string_view link, int idx) {
  if (idx < 0 || idx >= static_cast<int>(endpoints::kVIPHosts.size())) return {};
  std::string l(link);
  auto u = parseURL(l);
  if (!u || !underPrimaryDomain(u->host) || isVIPHostName(u->host)) return {};
  if (toLowerASCII(u->host) == endpoints::kVIPHosts[static_cast<size_t>(idx)]) return {};
  return withHost(l, endpoints::kVIPHosts[static_cast<size_t>(idx)]);
}

BestURL probeBestURL(DirectTransport& client, const std::string& link, const MessageSink& sink) {
  std::vector<std::string> cands;
  auto add = [&](std::string c) {
    if (c.empty()) return;
    for (const auto& x : cands)
      if (x == c) return;
    cands.push_back(std::move(c));
  };
  if (isVIPHost(link)) {
    add(link);
    auto u = parseURL(link);
    if (u && underPrimaryDomain(u->host))
      for (auto v : endpoints::kVIPHosts)
        if (toLowerASCII(u->host) != v) add(withHost(link, v));
  } else {
    for (int i = 0; i < 3; ++i) add(makeVIPCandidate(link, i));
    add(link);
  }

  if (cands.size() <= 1) {
    SizeProbe p = probeSizeCtx(Ctx(), client, link, kSingleLimit);
    return {link, p.tot, p.sr, isVIPHost(link), p.exp, p.val};
  }

  const size_t n = cands.size();
  Ctx all;
  // Every candidate at once; the results are looked at as they come.
  FanOut<probeRes> probers(n, n, Ctx(), [&](size_t i) -> std::optional<probeRes> {
    SizeProbe p = probeSizeCtx(all, client, cands[i], i == n - 1 ? kLastLimit : kOtherLimit);
    return probeRes{i, cands[i], p.tot, p.sr, p.exp, p.val};
  });
  // Before the join: late probers end at once, their results dropped with the fan-out.
  struct CancelOnExit {
    Ctx& all;
    ~CancelOnExit() { all.cancel(); }
  } cancelOnExit{all};

  size_t bestIdx = n;
  probeRes best;
  bool anyExp = false;
  std::optional<std::chrono::steady_clock::time_point> grace;
  auto chosen = [&] {
    return BestURL{best.url, best.tot, best.sr, isVIPHost(best.url), false, best.val};
  };

  // Every prober gives a result: none left means all n came.
  while (std::optional<probeRes> got = probers.next(grace)) {
    probeRes r = std::move(*got);
    anyExp = anyExp || r.exp;
    bool usable = r.tot > 0 && (r.sr || r.idx == n - 1);
    if (!usable) {
      if (sink && r.idx != n - 1) sink("[probe] 主通道暂不可用，切换备用通道");
      continue;
    }
    if (r.idx >= bestIdx) continue;
    bestIdx = r.idx;
    best = std::move(r);
    if (bestIdx == 0) return chosen();
    if (!grace) grace = std::chrono::steady_clock::now() + kGrace;
  }
  // All came, or the grace ran out after a usable one.
  if (bestIdx < n) return chosen();
  return {link, 0, false, isVIPHost(link), anyExp, {}};
}

}  // namespace tarnix
