// TaskSnapshot: the figures of one download task, all from one moment, as the API shows them
// (api/ writes their JSON). A plain value made by DownloadTask::Snapshot; copy freely, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tarnix {

// The progress record of a task, all values from one moment. The only way subsystems
// outside download/ read a task.
struct TaskSnapshot {
  std::string id;
  std::string state;
  bool paused = false;
  int64_t done = 0;
  int64_t total = 0;
  double pct = 0;      // 1 decimal
  double mbps = 0;     // current speed, MB/s, 2 decimals
  double avgMbps = 0;  // 2 decimals
  int64_t etaSec = 0;
  std::string dest;  // in the system's own form (sysNativePath)
  std::string file;  // last element of dest
  int conns = 0;
  int64_t activeConns = 0;
  double segMB = 0;    // 2 decimals
  double elapsed = 0;  // seconds, 1 decimal
  int retries = 0;
  int failedSegs = 0;
  std::string error;  // errMsg passed through sanitizeErrText
  bool supportsRange = false;
  int resumedSegs = 0;
  double resumedMB = 0;  // 1 decimal
  bool expired = false;
  std::string shortID;  // member "short"
  std::string mode;
  bool canRelink = false;
};

// n decimals, halves rounded away from zero.
[[nodiscard]] double roundTo(double v, int decimals);

}  // namespace tarnix
