#include "routing/tls_probe.h"

#include <algorithm>
#include <vector>

#include "engine/settings.h"
#include "routing/tls_handshake.h"
#include "util/fan_out.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbingBudget = 1500ms;
constexpr size_t kProbeMax = 36;
constexpr int kChosen = 4;
constexpr int kChosenUnprobed = 2;

}  // namespace

TLSProbeOutcome probeEdgesByTLS(const Ctx& parent, const EdgeList& edges,
                                const std::string& serverName, const std::string& caFile) {
  if (!envRaw("TARN_TEST_BOOST_EDGES").empty())
    return {selectDistinctTop(edges, kChosenUnprobed), edges};

  TLSProbeOutcome out;
  std::unique_ptr<tlsEdgeProber> prober = tlsEdgeProber::make(caFile);
  if (!prober) return out;
  Ctx ctx = parent.withTimeout(kProbingBudget);
  // Every edge at once: the probes share one budget.
  const size_t n = std::min(edges.size(), kProbeMax);
  std::vector<tlsProbeRes> results = FanOut<tlsProbeRes>(n, n, Ctx(), [&](size_t i) {
                                       return prober->probe(ctx, edges[i], serverName);
                                     }).all();
  ctx.cancel();

  std::stable_sort(results.begin(), results.end(),
                   [](const tlsProbeRes& a, const tlsProbeRes& b) { return a.rtt < b.rtt; });
  for (auto& r : results) out.ranked.push_back(std::move(r.ip));
  out.chosen = selectDistinctTop(out.ranked, kChosen);
  return out;
}

}  // namespace tarnix
