#include "ticket/ticket_lifecycle.h"

#include "engine/log.h"
#include "ticket/route_race.h"
#include "ticket/service_api.h"
#include "util/strings.h"

namespace tarnix {

taskClass classifyTaskState(std::string_view state) {
  std::string s = toLowerASCII(state);
  if (s == "done" || s == "complete" || s == "completed" || s == "finished")
    return taskClass::kCompleted;
  if (s == "canceled" || s == "cancelled") return taskClass::kCancelled;
  if (s == "error" || s == "failed") return taskClass::kFailed;
  return taskClass::kActive;
}

void watchTicketLifecycle(const LifecycleDeps& deps, const std::string& apiBase,
                          const std::string& ticket, const std::string& taskID,
                          const std::string& route, const Ctx& ctx) {
  auto log = [&](std::string_view line) {
    if (deps.log)
      deps.log(line);
    else
      logMsg(line);
  };
  const SteadyTime start = deps.clock.now();
  SteadyTime lastKeepalive = start;
  SteadyTime next = start + kTicketTick;
  for (;;) {
    SteadyTime now = deps.clock.now();
    if (next > now) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      if (!deps.sleeper.sleepFor(ctx, wait)) return;
    } else if (ctx.done()) {
      return;
    }

    std::optional<TaskSnapshot> snap = deps.tasks.Status(taskID);
    if (!snap) return;
    now = deps.clock.now();
    switch (classifyTaskState(snap->state)) {
      case taskClass::kCompleted:
        log(strf("[ticket] task %s done -> firing zero-delay R2 delete", taskID.c_str()));
        notifyRelayDownloaded(apiBase, ticket, ctx, deps.sleeper, deps.log);
        return;
      case taskClass::kCancelled:
        return;  // the lease lapses at the service
      case taskClass::kFailed:
        if (now - start > kFailedGiveUp) return;
        break;  // no keep-alive while failed; a resumed or relinked task is watched on
      case taskClass::kActive:
        if (now - lastKeepalive >= kKeepaliveEvery) {
          bool refresh = route == kRouteS3Direct && now - start >= kRefreshFrom;
          auto link = sendRelayKeepalive(apiBase, ticket, refresh, ctx);
          if (!link) break;  // tried again at the next tick
          lastKeepalive = deps.clock.now();
          if (refresh && !link->empty() && deps.linkAllowed && deps.linkAllowed(*link)) {
            // The manager keeps the sink for the task's later messages: it owns what it uses.
            auto sink = [logFn = deps.log](const std::string& line) {
              std::string l = "[ticket-refresh] " + line;
              if (logFn)
                logFn(l);
              else
                logMsg(l);
            };
            deps.tasks.Relink(taskID, *link, sink);
          }
        }
        break;
    }

    SteadyTime after = deps.clock.now();
    next += kTicketTick;
    if (next <= after) next = after;  // a late tick runs once at once, never more
  }
}

}  // namespace tarnix
