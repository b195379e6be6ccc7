#include "extwatch/watch_task.h"

#include <algorithm>
#include <cmath>

#include "extwatch/disk_poll.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr double kMiB = 1048576.0;
constexpr auto kSampleEvery = 120ms;
constexpr auto kGrowthGone = 4s;         // no growth for longer: the speed is 0
constexpr auto kQuietToFinish = 3500ms;  // a file of unknown size is done after this quiet
constexpr double kMinSpanSec = 0.25;

double seconds(SteadyTime::duration d) { return std::chrono::duration<double>(d).count(); }

double roundTo(double v, double scale) { return std::round(v * scale) / scale; }

struct Candidate {
  std::string path;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool inProgress = false;
};

// Modified later wins; at the same time the larger one. A strict order, so the winner never
// depends on which of two files a folder lists first (the path settles a full tie).
bool newerOrLarger(const Candidate& c, const Candidate& best) {
  if (c.mtimeNs != best.mtimeNs) return c.mtimeNs > best.mtimeNs;
  if (c.size != best.size) return c.size > best.size;
  return c.path < best.path;
}

// A final file beats a growing one whatever their times and sizes.
bool replaces(const Candidate& c, const std::optional<Candidate>& best) {
  if (!best) return true;
  if (c.inProgress != best->inProgress) return !c.inProgress;
  return newerOrLarger(c, *best);
}

}  // namespace

extWatchSnapshot extWatchTask::Snapshot() const {
  MutexLock lk(mu);
  extWatchSnapshot s;
  s.id = id;
  s.file = fileName;
  s.state = state;
  s.done = done;
  s.total = total;
  if (total >= 1 && done >= 1)
    s.pct = std::min(
        100.0, std::round(1000.0 * static_cast<double>(done) / static_cast<double>(total)) / 10.0);
  else
    s.pct = state == "done" ? 100 : 0;
  s.mbps = roundTo(mbps, 100);
  s.avgMbps = roundTo(avgMbps, 100);
  s.elapsed = roundTo(elapsed, 10);
  if (state == "running" && done < total && mbps > 0.05)
    s.etaSec = std::llround(static_cast<double>(total - done) / kMiB / mbps);
  s.source = source;
  s.hasPath = !dest.empty();
  return s;
}

void extWatchTask::pollDisk(const PollEnv& env) {
  DiskView view(env.scanDirs);
  pollDisk(env, view);
}

void extWatchTask::pollDisk(const PollEnv& env, DiskView& view) {
  std::string target, stemCopy, extCopy;
  int64_t startedMs = 0;
  {
    MutexLock lk(mu);
    if (state == "done" || state == "stopped") return;
    target = toLowerASCII(fileName);
    stemCopy = stem;
    extCopy = ext;
    startedMs = startedAtMs;
  }

  // The disk work, without the lock.
  const SteadyTime now = env.clock->now();
  const int64_t cutoffNs = (startedMs - kWatchCutoffMs) * 1'000'000;
  std::optional<Candidate> best, unconfirmed;
  for (const auto& dir : view.scanDirs()) {
    const auto* entries = view.list(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.isDir) continue;
      std::string path = dir + "/" + e.name;
      if (isUnconfirmedBrowserFile(e.name)) {
        const auto& st = view.stat(path);
        if (!st || st->mtimeNs < cutoffNs) continue;
        Candidate c{path, st->size, st->mtimeNs, true};
        if (!unconfirmed || newerOrLarger(c, *unconfirmed)) unconfirmed = c;
        continue;
      }
      // Every name that belongs begins with the stem: most of a folder is passed over here.
      if (e.name.size() < stemCopy.size() ||
          !equalsFold(std::string_view(e.name).substr(0, stemCopy.size()), stemCopy))
        continue;
      TargetMatch m = matchTargetFile(e.name, target, stemCopy, extCopy);
      if (!m.belongs) continue;
      const auto& st = view.stat(path);
      if (!st || st->mtimeNs < cutoffNs) continue;
      Candidate c{path, st->size, st->mtimeNs, m.inProgress || hasSiblingTempMarker(path, view)};
      if (replaces(c, best)) best = c;
    }
  }
  if (!best && unconfirmed) best = unconfirmed;
  const int64_t idmBytes = scanIDMTempBytes(stemCopy, startedMs, env.idmDir(), view);
  const bool aria2 = best && best->inProgress && view.stat(best->path + ".aria2");
  const bool ndm = best && best->inProgress && view.stat(best->path + ".ndm");

  MutexLock lk(mu);
  if (state == "done" || state == "stopped") return;
  const int64_t candSize = best ? best->size : 0;
  int64_t progress = candSize;
  if (candSize < idmBytes) {
    source = "IDM";
    progress = idmBytes;
  } else if (best && best->inProgress) {
    if (aria2)
      source = "aria2c";
    else if (ndm)
      source = "NDM";
  }
  if (progress == 0 && !best) return;

  if (!firstSeenAt) {
    firstSeenAt = now;
    lastGrowAt = now;
  }
  if (done < progress) {
    done = progress;
    lastGrowAt = now;
  }

  if (win.empty() || now - win.back().ts >= kSampleEvery) win.push(now, done);

  if (win.size() >= 2 && now - lastGrowAt <= kGrowthGone) {
    double span = seconds(now - win.front().ts);
    if (span >= kMinSpanSec && done > win.front().bytes)
      mbps = static_cast<double>(done - win.front().bytes) / kMiB / span;
  } else if (now - lastGrowAt > kGrowthGone) {
    mbps = 0;
  }

  state = "running";

  if (best && !best->inProgress) {
    bool complete =
        total > 0 ? best->size >= total : best->size >= 1 && now - lastGrowAt >= kQuietToFinish;
    if (complete) {
      state = "done";
      dest = best->path;
      done = best->size;
      if (best->size > total) total = best->size;
      elapsed = std::max(0.1, seconds(now - *firstSeenAt));
      avgMbps = static_cast<double>(best->size) / kMiB / elapsed;
      mbps = 0;
    }
  }
}

}  // namespace tarnix
