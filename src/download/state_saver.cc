#include "download/state_saver.h"

#include <algorithm>

#include "download/resume_state.h"
#include "engine/log.h"
#include "util/crash_point.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

// How often serve() looks at the window while work is due (real time).
constexpr std::chrono::milliseconds kPoll{50};

}  // namespace

stateSaver::stateSaver(DownloadTask& task, uint64_t gen, std::string statePath, std::string key,
                       std::string shortID, int64_t segSize, int64_t total, int64_t nsegs,
                       segQueue& queue, safePartFile* file, segProgress* progress,
                       fileValidator val)
    : task_(task),
      gen_(gen),
      statePath_(std::move(statePath)),
      key_(std::move(key)),
      shortID_(std::move(shortID)),
      segSize_(segSize),
      total_(total),
      nsegs_(nsegs),
      queue_(queue),
      file_(file),
      progress_(progress),
      val_(std::move(val)),
      // The first progress of a run is recorded at once; later saves come a window apart.
      last_(task.clock().now() - kSaveWindow) {}

void stateSaver::wake() {
  {
    MutexLock lk(wakeMu_);
    woken_ = true;
  }
  wakeCv_.notify_all();
}

void stateSaver::serve(const std::function<bool()>& stop) {
  for (;;) {
    {
      MutexLock lk(wakeMu_);
      wakeCv_.wait_for(lk, kPoll, [&]() REQUIRES(wakeMu_) { return woken_; });
      woken_ = false;
    }
    if (stop()) return;
    if (progress_ && progress_->takeChanged()) touch();
    if (!dirty_.load(std::memory_order_relaxed)) continue;
    bool due;
    {
      MutexLock lk(mu_);
      due = task_.clock().now() - last_ >= kSaveWindow;
    }
    if (due) save(true);
  }
}

void stateSaver::save(bool forced) {
  if (!forced) {
    touch();
    return;
  }
  saveNow();
}

void stateSaver::saveNow() {
  MutexLock lk(mu_);
  dirty_.store(false, std::memory_order_relaxed);
  // What is recorded is read before the flush, so every byte it counts is on the disk first.
  tarnState st{key_, shortID_, segSize_, total_, nsegs_, {}, {}, val_};
  SegSet done = queue_.doneSnapshot();
  st.Done.assign(done.begin(), done.end());
  if (progress_) {
    const int64_t unit = std::max(segSize_, kMinSegUnit);
    for (int idx = 0; idx < progress_->size(); ++idx) {
      int64_t bytes = progress_->bytesOf(idx);
      if (bytes <= 0 || done.contains(idx)) continue;
      if (bytes < std::min(unit, total_ - static_cast<int64_t>(idx) * unit))
        st.Partial[idx] = bytes;
    }
  }
  Status saved = ok();
  // A cancelled task's files are being removed, and a newer run's state is not ours to write.
  task_.withOwnFiles(gen_, false, [&] { saved = saveState(statePath_, st, file_); });
  if (!saved) {
    dirty_.store(true, std::memory_order_relaxed);  // the next window tries again
    logMsg("[dl] 保存续传状态失败: " + sysNativePath(statePath_) + ": " + saved.error().msg);
  } else {
    crashPoint("saved");
    if (!st.Partial.empty()) crashPoint("saved-partial");
  }
  last_ = task_.clock().now();
}

}  // namespace tarnix
