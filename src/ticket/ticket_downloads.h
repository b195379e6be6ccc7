// TicketDownloads owns the background work of ticket downloads: one lifecycle watcher per
// accepted ticket download and the background completion notices of exchanged tickets whose
// links could not be used. Each runs on a thread of its own under a child of one root token.
//
// Threads: every method may be called from any thread. mu_ guards threads_; no network work is
// done under it. Shutdown (also run by the destructor) stops the root token, which wakes every
// wait and aborts every request in flight, then joins every thread; later starts are refused.
// Finished threads are joined whenever a new one starts. Ownership: built once at start (main) and
// shared with the API server.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ticket/sleeper.h"
#include "ticket/ticket_lifecycle.h"
#include "util/cancel.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/thread_set.h"

namespace tarnix {

struct TicketDownloadsOptions {
  const Clock* clock = nullptr;  // nullptr: the system clock
  Sleeper* sleeper = nullptr;    // nullptr: real time
  std::function<bool(std::string_view)> linkAllowed;
  std::function<void(std::string_view)> log;  // empty: logMsg
};

class TicketDownloads {
 public:
  TicketDownloads(std::shared_ptr<TicketTaskControl> tasks, TicketDownloadsOptions opts);
  ~TicketDownloads();  // Shutdown()
  TicketDownloads(const TicketDownloads&) = delete;
  TicketDownloads& operator=(const TicketDownloads&) = delete;

  // Starts the lifecycle watcher of a ticket download; false after Shutdown.
  bool watch(const std::string& apiBase, const std::string& ticket, const std::string& taskID,
             const std::string& route);
  // Sends the completion notice in the background; false after Shutdown.
  bool notifyInBackground(const std::string& apiBase, const std::string& ticket);

  // Stops and joins every watcher and notice. Idempotent.
  void Shutdown() EXCLUDES(mu_);

  // Threads still running (watchers and notices), for health and tests.
  [[nodiscard]] size_t running() EXCLUDES(mu_);

 private:
  bool startWorker(std::function<void(const Ctx&)> fn) EXCLUDES(mu_);

  std::shared_ptr<TicketTaskControl> tasks_;
  const Clock& clock_;
  Sleeper& sleeper_;
  std::function<bool(std::string_view)> linkAllowed_;
  std::function<void(std::string_view)> log_;
  Ctx root_;

  Mutex mu_;
  ThreadSet threads_ GUARDED_BY(mu_);  // closed by Shutdown
};

}  // namespace tarnix
