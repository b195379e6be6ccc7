#include "http/dial_ladder.h"

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using Try = HttpResponse::Impl::Try;

constexpr auto kBaseConnect = 6000ms;
constexpr auto kEdgeConnect = 2500ms;
constexpr int kEdgeAttempts = 2;

// Dials up to kEdgeAttempts distinct edges that pick hands out, each within connect; failed
// hears of every edge whose dial failed. Empty when none could be dialed: the next way is tried.
std::optional<Status> dialEdges(HttpResponse::Impl& x, std::chrono::milliseconds connect,
                                const std::function<std::string()>& pick,
                                const std::function<void(const std::string&)>& failed) {
  std::set<std::string> tried;
  for (int i = 0; i < kEdgeAttempts; ++i) {
    std::string edge = pick();
    if (edge.empty() || !tried.insert(edge).second) break;
    auto [t, err] = x.attempt(edge, CURL_IPRESOLVE_V4, connect, false);
    if (t == Try::kOK) return ok();
    if (x.ctx.done()) return std::unexpected(x.ctx.err());  // not the edge's fault
    if (t == Try::kFailed) return std::unexpected(err);
    failed(edge);
  }
  return std::nullopt;
}

}  // namespace

Status dialLadder(HttpResponse::Impl& x, const dialWays& ways) {
  const Ctx& ctx = x.ctx;
  auto stop = [&](const Error& err) -> Status {
    return std::unexpected(ctx.done() ? ctx.err() : err);
  };

  // A kept connection serves again with the address it was dialed to.
  if (x.slot->hasLiveConnection()) {
    auto [t, err] = x.attempt(x.slot->connectTo, x.slot->ipResolve, kBaseConnect, true);
    if (t == Try::kOK) return ok();
    if (t == Try::kFailed || ctx.done()) return stop(err);
  }

  if (x.port == "443" && ways.pool && ways.pool->ActiveFor(x.host)) {
    auto r = dialEdges(
        x, kEdgeConnect, [&] { return ways.pool->Pick(x.host); },
        [&](const std::string& edge) {
          ways.pool->ReportFail(edge);
          (*ways.log)("[r2-edge] 边缘 IP 连接失败，切换下一路: " + edge);
        });
    if (r) return *r;
  }
  if (x.port == "443" && ways.boost && ways.boost->IsActive()) {
    auto r = dialEdges(
        x, kBaseConnect, [&] { return ways.boost->PickEdge(x.host); },
        [&](const std::string& edge) { ways.boost->ReportEdgeFail(edge); });
    if (r) return *r;
  }
  {
    auto [t, err] = x.attempt("", CURL_IPRESOLVE_V4, kBaseConnect, false);
    if (t == Try::kOK) return ok();
    if (t == Try::kFailed) return stop(err);
  }
  if (ctx.done()) return std::unexpected(ctx.err());
  auto [t, err] = x.attempt("", CURL_IPRESOLVE_WHATEVER, kBaseConnect, false);
  if (t == Try::kOK) return ok();
  return stop(err);
}

}  // namespace tarnix
