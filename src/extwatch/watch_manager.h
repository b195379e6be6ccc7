// The watches of downloads that other programs make, registered by web pages: identifiers,
// the expected size learned in the background from the link, stopping, the path of a finished
// download and the poll of every watch. Polls run on the calling (request) thread, only when
// the watch list is asked for; there is no poller of its own.
//
// Threads: every public method may be called from any thread. mu and a watch's mu are never
// held together: pruneLocked reads only the start time, fixed at registration; Stop, DestPath and
// PollAll release mu before they touch a watch, and no disk or network work happens under mu.
// mu guards seq_, watches_ and probes_.
// The size probes run on threads the manager owns; Shutdown (also run by the destructor) stops
// them through their token and joins them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "extwatch/path_rules.h"
#include "extwatch/watch_task.h"
#include "util/cancel.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/thread_set.h"

namespace tarnix {

struct ExtWatchDeps {
  const Clock* clock = nullptr;  // nullptr: the system clock
  PathRules rules;
  // The scan folders of a poll; empty: the download folders of rules and the platform.
  std::function<std::vector<std::string>()> scanDirs;
  // IDM's data folder; empty: the one APPDATA names.
  std::function<std::string()> idmDir;
  // The size of a link, 0 when unknown; empty: probeContentLength.
  std::function<int64_t(const Ctx&, const std::string&)> probe;
};

class ExtWatchManager {
 public:
  explicit ExtWatchManager(ExtWatchDeps deps);
  ~ExtWatchManager();  // Shutdown()
  ExtWatchManager(const ExtWatchManager&) = delete;
  ExtWatchManager& operator=(const ExtWatchManager&) = delete;

  // Registers a watch of fileName (cleaned against link); never fails. When the link is
  // allowed, a background probe sets the expected size unless a poll found one first.
  std::shared_ptr<extWatchTask> Start(const std::string& fileName, const std::string& link,
                                      const std::string& source) EXCLUDES(mu);
  // Removes the watch and marks it "stopped"; false when no such watch exists.
  bool Stop(const std::string& id) EXCLUDES(mu);
  // The finished file of the watch; empty when there is no such watch or it is not done.
  std::string DestPath(const std::string& id) EXCLUDES(mu);
  // Polls every watch once and returns their snapshots, each taken right after its poll. The
  // polls of one call share one view of the disk (scan folders, listings, file status).
  std::vector<extWatchSnapshot> PollAll() EXCLUDES(mu);
  // Stops and joins the size probes; later probes are not started. Idempotent.
  void Shutdown() EXCLUDES(mu);

  // Watches older than this are removed when the next watch starts.
  static constexpr std::chrono::seconds kMaxWatchAge{2700};
  // Longest kept source label, in bytes.
  static constexpr size_t kMaxSourceBytes = 32;

 private:
  void pruneLocked(SteadyTime now) REQUIRES(mu);
  void startProbeLocked(const std::shared_ptr<extWatchTask>& w, const std::string& link)
      REQUIRES(mu);

  const Clock& clock_;
  const PathRules rules_;
  const PollEnv pollEnv_;
  const std::function<int64_t(const Ctx&, const std::string&)> probe_;
  Ctx probeCtx_;  // parent of every probe's token

  Mutex mu;
  int64_t seq_ GUARDED_BY(mu) = 0;
  std::map<std::string, std::shared_ptr<extWatchTask>> watches_ GUARDED_BY(mu);
  ThreadSet probes_ GUARDED_BY(mu);  // closed by Shutdown
};

// The process's manager: system clock, the platform's download folders, APPDATA's IDM folder
// and the real size probe.
std::shared_ptr<ExtWatchManager> newExtWatchManager(PathRules rules);

// A file name split at the last "." after the last separator: the extension keeps its dot
// and is empty when there is none.
struct NameParts {
  std::string stem, ext;
};
NameParts splitFileName(const std::string& name);

}  // namespace tarnix
