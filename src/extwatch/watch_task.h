// One watch of a download that another program makes: what the page registered (file name,
// source label), what the polls found on disk (bytes, speed window, completion) and the
// snapshot of its figures the API shows.
// Thread-safe: every field that changes is guarded by mu (those set at registration no longer
// change once the watch is shared). A poll holds mu only to read its inputs and to apply its
// results, never during the disk work, and re-tests the state after taking it again.
// Owned by ExtWatchManager through shared_ptr; callers may keep a watch after it is removed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "extwatch/disk_view.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/speed_window.h"

namespace tarnix {

// The twelve-member progress record of a watch.
struct extWatchSnapshot {
  std::string id, file, state;
  int64_t done = 0, total = 0;
  double pct = 0, mbps = 0, avgMbps = 0, elapsed = 0;
  int64_t etaSec = 0;
  std::string source;
  bool hasPath = false;
};

// What a poll needs from outside: the clock, the scan folders and IDM's data folder.
struct PollEnv {
  const Clock* clock = nullptr;
  std::function<std::vector<std::string>()> scanDirs;
  std::function<std::string()> idmDir;
};

// The span a watch's speed is measured over.
inline constexpr std::chrono::milliseconds kWatchWindow{3500};

class extWatchTask {
 public:
  extWatchTask() = default;
  extWatchTask(const extWatchTask&) = delete;
  extWatchTask& operator=(const extWatchTask&) = delete;

  // One look at the disk; never fails. Does nothing once the watch is "done" or "stopped".
  void pollDisk(const PollEnv& env) EXCLUDES(mu);
  // The same through a view that the polls of one pass share (its scanDirs are used, not
  // env's).
  void pollDisk(const PollEnv& env, DiskView& view) EXCLUDES(mu);
  [[nodiscard]] extWatchSnapshot Snapshot() const EXCLUDES(mu);

  mutable Mutex mu;
  // Set at registration, before the watch is shared.
  std::string id;
  std::string fileName;  // cleaned, own letter case
  std::string stem;      // lower-case
  std::string ext;       // lower-case, with its dot; empty when none
  SteadyTime startedAt{};
  int64_t startedAtMs = 0;  // the same moment as Unix ms, compared with file times
  // Changed by polls, the size probe and Stop, under mu.
  std::string source GUARDED_BY(mu);  // the downloader: the page's label, or what a poll found
  std::optional<SteadyTime> firstSeenAt GUARDED_BY(mu);
  SteadyTime lastGrowAt GUARDED_BY(mu){};
  int64_t total GUARDED_BY(mu) = 0;
  int64_t done GUARDED_BY(mu) = 0;
  std::string state GUARDED_BY(mu) = "waiting";
  std::string dest GUARDED_BY(mu);
  double mbps GUARDED_BY(mu) = 0;
  double avgMbps GUARDED_BY(mu) = 0;
  double elapsed GUARDED_BY(mu) = 0;
  SpeedWindow win GUARDED_BY(mu){kWatchWindow};  // of done
};

// Files modified this long before the watch began are not its download.
inline constexpr int64_t kWatchCutoffMs = 8'000;

}  // namespace tarnix
