#include "ticket/ticket_downloads.h"

#include "ticket/service_api.h"

namespace tarnix {

TicketDownloads::TicketDownloads(std::shared_ptr<TicketTaskControl> tasks,
                                 TicketDownloadsOptions opts)
    : tasks_(std::move(tasks)),
      clock_(opts.clock ? *opts.clock : systemClock()),
      sleeper_(opts.sleeper ? *opts.sleeper : realSleeper()),
      linkAllowed_(std::move(opts.linkAllowed)),
      log_(std::move(opts.log)) {}

TicketDownloads::~TicketDownloads() { Shutdown(); }

bool TicketDownloads::watch(const std::string& apiBase, const std::string& ticket,
                            const std::string& taskID, const std::string& route) {
  return startWorker([this, apiBase, ticket, taskID, route](const Ctx& ctx) {
    LifecycleDeps deps{*tasks_, clock_, sleeper_, linkAllowed_, log_};
    watchTicketLifecycle(deps, apiBase, ticket, taskID, route, ctx);
  });
}

bool TicketDownloads::notifyInBackground(const std::string& apiBase, const std::string& ticket) {
  return startWorker([this, apiBase, ticket](const Ctx& ctx) {
    notifyRelayDownloaded(apiBase, ticket, ctx, sleeper_, log_);
  });
}

bool TicketDownloads::startWorker(std::function<void(const Ctx&)> fn) {
  MutexLock lk(mu_);
  Ctx ctx = root_.child();
  return threads_.start([fn = std::move(fn), ctx] { fn(ctx); });
}

size_t TicketDownloads::running() {
  MutexLock lk(mu_);
  threads_.reap();
  return threads_.size();
}

void TicketDownloads::Shutdown() {
  TrackedThreads all;
  {
    MutexLock lk(mu_);
    all = threads_.close();
  }
  root_.cancel();
  joinAll(all);
}

}  // namespace tarnix
