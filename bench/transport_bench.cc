// One connection through the download transport reading a whole body, as fast as it goes.
// Needs a server: TARN_BENCH_URL names the link (bench/transport.sh starts nginx and compares
// with the curl command line). With TARN_BENCH_SHA256 set, an untimed first pass checks the
// bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "http/transport.h"
#include "routing/edge_pool.h"
#include "util/strings.h"

namespace tarnix {
namespace {

constexpr size_t kBuf = 128 * 1024;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Streams the body into buf, handing every block to `each`; the byte count, or -1.
template <class F>
int64_t fetch(DirectTransport& t, const std::string& url, std::vector<char>& buf, F each) {
  HttpRequest req;
  req.url = url;
  auto r = t.send(Ctx(), req);
  if (!r || (*r)->status() != 200) return -1;
  int64_t total = 0;
  for (;;) {
    auto n = (*r)->read(buf.data(), buf.size());
    if (!n) return -1;
    if (*n == 0) return total;
    each(buf.data(), *n);
    total += static_cast<int64_t>(*n);
  }
}

std::string sha256(DirectTransport& t, const std::string& url, std::vector<char>& buf) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  int64_t n = fetch(t, url, buf, [&](const char* p, size_t k) { EVP_DigestUpdate(md, p, k); });
  unsigned char out[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  if (n < 0) return "failed";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += strf("%02x", out[i]);
  return hex;
}

// Reads the body into a 128 KiB buffer of the caller's, as a segment or stream worker does.
void BM_TransportOneConnection(benchmark::State& state) {
  std::string url = env("TARN_BENCH_URL");
  if (url.empty()) {
    state.SkipWithError("set TARN_BENCH_URL (see bench/transport.sh)");
    return;
  }
  R2EdgePool noEdges;
  TransportOptions o;
  o.pool = &noEdges;
  o.log = [](std::string_view) {};
  auto t = newDirectTransport(nullptr, o);
  std::vector<char> buf(kBuf);
  if (std::string want = env("TARN_BENCH_SHA256"); !want.empty()) {
    std::string got = sha256(*t, url, buf);
    if (got != want) {
      state.SkipWithError(("SHA-256 mismatch: " + got).c_str());
      return;
    }
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    int64_t n = fetch(*t, url, buf, [](const char* p, size_t) { benchmark::DoNotOptimize(p); });
    if (n < 0) {
      state.SkipWithError("request failed");
      return;
    }
    bytes += n;
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_TransportOneConnection)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tarnix

BENCHMARK_MAIN();
