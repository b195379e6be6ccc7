// A look inside a DownloadTask for its tests: its figures and state, read and set directly,
// below the task's lifecycle methods (a state set here skips the move table). The caller holds
// the task's mu where the figure is guarded by it, as code inside the task would.
#pragma once

#include <map>

#include "download/download_task.h"

namespace tarnix {

struct DownloadTaskPeer {
  static taskState& state(DownloadTask& t) { return t.state; }
  static bool& paused(DownloadTask& t) { return t.paused; }
  static bool& expired(DownloadTask& t) { return t.expired; }
  static std::string& errMsg(DownloadTask& t) { return t.errMsg; }
  static uint64_t& runGen(DownloadTask& t) { return t.runGen; }
  static int& runsAlive(DownloadTask& t) { return t.runsAlive; }
  static int64_t& done(DownloadTask& t) { return t.done; }
  static int64_t& newBytes(DownloadTask& t) { return t.newBytes; }
  static int& retries(DownloadTask& t) { return t.retries; }
  static std::map<int, bool>& failedSegs(DownloadTask& t) { return t.failedSegs; }
  static std::map<int, int64_t>& segBytes(DownloadTask& t) { return t.segBytes; }
  static int& resumedSegs(DownloadTask& t) { return t.resumedSegs; }
  static int64_t& resumedBytes(DownloadTask& t) { return t.resumedBytes; }
  static SteadyTime& t0(DownloadTask& t) { return t.t0; }
  static double& elapsed(DownloadTask& t) { return t.elapsed; }
  static SpeedWindow& samples(DownloadTask& t) { return t.samples; }
  static Ctx& phaseCtx(DownloadTask& t) { return t.phaseCtx; }
  static taskRecord& record(DownloadTask& t) { return t.rec; }
};

}  // namespace tarnix
