#include <curl/curl.h>

#include <chrono>

#include "engine/settings.h"
#include "http/curl_sockets.h"
#include "routing/edge_filter.h"
#include "routing/tls_handshake.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 1200ms;
constexpr auto kHandshakeLimit = 1200ms;

// The handshake through libcurl over the system's TLS (Schannel): a connect-only transfer to
// the server name pinned to the edge's address.
class curlProber final : public tlsEdgeProber {
 public:
  explicit curlProber(std::string caFile) : caFile_(std::move(caFile)) {}

  std::optional<tlsProbeRes> probe(const Ctx& ctx, const std::string& edge,
                                   const std::string& serverName) override {
    if (!parseEdgeIPv4(edge) || ctx.done()) return std::nullopt;
    CURL* e = curl_easy_init();
    if (!e) return std::nullopt;
    curlSockets sockets;
    sockets.attach(e);
    std::string url = "https://" + serverName + "/";
    curl_slist* pin = curl_slist_append(nullptr, (serverName + ":443:" + edge).c_str());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, pin);
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    // The connect and the handshake each have their own limit; curl's connect time-out covers
    // both, so it is their sum and the connect alone is checked afterwards.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((kConnectLimit + kHandshakeLimit).count()));
    if (settings::insecureSSL()) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!caFile_.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
    }
    CURLcode rc;
    {
      // A stopped token breaks the socket so that a pending wait ends at once.
      CancelHook hook(ctx.token(), [&sockets] { sockets.breakAll(); });
      rc = curl_easy_perform(e);
    }
    curl_off_t connectUs = 0, handshakeUs = 0;
    curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectUs);
    curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &handshakeUs);
    curl_easy_cleanup(e);  // the socket closes here
    curl_slist_free_all(pin);
    if (rc != CURLE_OK || ctx.done() || handshakeUs <= 0) return std::nullopt;
    if (std::chrono::microseconds(connectUs) > kConnectLimit ||
        std::chrono::microseconds(handshakeUs - connectUs) > kHandshakeLimit)
      return std::nullopt;
    return tlsProbeRes{edge, std::chrono::microseconds(handshakeUs)};
  }

 private:
  std::string caFile_;
};

}  // namespace

std::unique_ptr<tlsEdgeProber> tlsEdgeProber::make(const std::string& caFile) {
  return std::make_unique<curlProber>(caFile);
}

}  // namespace tarnix
