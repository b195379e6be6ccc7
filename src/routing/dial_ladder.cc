#include "routing/dial_ladder.h"

#include <set>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using Try = HttpResponse::Impl::Try;

constexpr auto kBaseConnect = 6000ms;
constexpr auto kEdgeConnect = 2500ms;
constexpr int kEdgeAttempts = 2;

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
    std::set<std::string> tried;
    for (int i = 0; i < kEdgeAttempts; ++i) {
      std::string edge = ways.pool->Pick(x.host);
      if (edge.empty() || !tried.insert(edge).second) break;
      auto [t, err] = x.attempt(edge, CURL_IPRESOLVE_V4, kEdgeConnect, false);
      if (t == Try::kOK) return ok();
      if (ctx.done()) return std::unexpected(ctx.err());  // not the edge's fault
      if (t == Try::kFailed) return std::unexpected(err);
      ways.pool->ReportFail(edge);
      (*ways.log)("[r2-edge] 边缘 IP 连接失败，切换下一路: " + edge);
    }
  }
  if (x.port == "443" && ways.boost && ways.boost->IsActive()) {
    std::set<std::string> tried;
    for (int i = 0; i < kEdgeAttempts; ++i) {
      std::string edge = ways.boost->PickEdge(x.host);
      if (edge.empty() || !tried.insert(edge).second) break;
      auto [t, err] = x.attempt(edge, CURL_IPRESOLVE_V4, kBaseConnect, false);
      if (t == Try::kOK) return ok();
      if (ctx.done()) return std::unexpected(ctx.err());
      if (t == Try::kFailed) return std::unexpected(err);
      ways.boost->ReportEdgeFail(edge);
    }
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
