// The lifecycle watcher of one ticket download: from the start of its task until the task
// ends it renews the ticket's lease every 15 minutes, asks for a fresh storage link from 22
// minutes on (route "s3_direct" only) and hands it to relink, and tells the service when the
// task is done so that the service may delete its stored copy.
//
// Threads: watchTicketLifecycle runs on a thread of its own (owned by TicketDownloads) until
// the task ends or its token stops; every wait wakes at once when the token stops. Time comes
// from the injected Clock and waits go through the injected Sleeper.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "download/download_manager.h"
#include "download/download_task.h"
#include "ticket/sleeper.h"
#include "util/cancel.h"
#include "util/clock.h"

namespace tarnix {

inline constexpr auto kTicketTick = std::chrono::milliseconds(1500);
inline constexpr auto kKeepaliveEvery = std::chrono::minutes(15);
inline constexpr auto kRefreshFrom = std::chrono::minutes(22);
inline constexpr auto kFailedGiveUp = std::chrono::hours(2);

// What the watcher needs of the download manager: read a task, hand it a new link.
class TicketTaskControl {
 public:
  virtual ~TicketTaskControl() = default;
  // The task's snapshot, or nullopt when the manager no longer holds it.
  virtual std::optional<TaskSnapshot> Status(const std::string& id) = 0;
  // Offers the task a fresh link; the manager decides whether it applies.
  virtual void Relink(const std::string& id, const std::string& link, MessageSink sink) = 0;
};

// The download manager as the watcher sees it.
class ManagerTaskControl final : public TicketTaskControl {
 public:
  explicit ManagerTaskControl(std::shared_ptr<DownloadManager> mgr) : mgr_(std::move(mgr)) {}
  std::optional<TaskSnapshot> Status(const std::string& id) override { return mgr_->Status(id); }
  void Relink(const std::string& id, const std::string& link, MessageSink sink) override {
    (void)mgr_->Relink(id, link, std::move(sink));
  }

 private:
  std::shared_ptr<DownloadManager> mgr_;
};

enum class taskClass { kActive, kCompleted, kCancelled, kFailed };
// The watcher's reading of a task state text (any letter case).
[[nodiscard]] taskClass classifyTaskState(std::string_view state);

struct LifecycleDeps {
  TicketTaskControl& tasks;
  const Clock& clock;
  Sleeper& sleeper;
  // The URL allow-list a fresh link must pass before it reaches relink.
  std::function<bool(std::string_view)> linkAllowed;
  std::function<void(std::string_view)> log;  // empty: logMsg
};

// Watches the task `taskID` of the ticket until it ends (see the file comment) or ctx stops.
void watchTicketLifecycle(const LifecycleDeps& deps, const std::string& apiBase,
                          const std::string& ticket, const std::string& taskID,
                          const std::string& route, const Ctx& ctx);

}  // namespace tarnix
