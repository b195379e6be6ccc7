// DownloadManager::Relink: a new link for an existing task, continued under a new run generation
// that keeps every finished segment (the new run opens the state file with the force flag).

#include <chrono>
#include <thread>

#include "download/download_manager.h"
#include "download/sizing_policy.h"
#include "routing/size_probe.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr auto kOldFetchWait = 1200ms;
constexpr auto kOldFetchPoll = 30ms;

constexpr const char* kOtherVersion =
    "新直链对应的文件与原任务不是同一版本（ETag 不同），请重新下载";

}  // namespace

RelinkResult DownloadManager::Relink(const std::string& id, const std::string& rawLink,
                                     MessageSink sink) {
  if (!sink) sink = [](const std::string&) {};
  auto task = find(id);
  if (!task) return RelinkResult{false, "not_found", nullptr};
  int64_t total;
  fileValidator known;
  {
    MutexLock tl(task->mu);
    if (const char* why = task->relinkRefusalLocked()) return RelinkResult{false, why, nullptr};
    total = task->recordLocked().total;
    known = task->validatorLocked();
  }

  const std::string link = trimSpace(rawLink);
  BestURL best = probeBestURL(*client_, link, sink);
  if (best.exp) return RelinkResult{false, "新直链已失效，请重新换链", nullptr};
  if (total > 0 && best.tot > 0 && best.tot != total)
    return RelinkResult{false, "新直链文件大小与原任务不一致", nullptr};
  // A freshly signed link to the same object gives the same ETag; another one is another file
  // (or another version), whose bytes must not be joined to the ones kept.
  if (!known.etag.empty() && !best.val.etag.empty() && known.etag != best.val.etag)
    return RelinkResult{false, kOtherVersion, nullptr};
  const char* mode = (boost && boost->IsActive()) ? kModeBoost : kModeDirect;

  uint64_t gen;
  std::function<void()> oldPhase;
  uint64_t journaled;
  {
    MutexLock tl(task->mu);
    // The task may have moved on during the probe (finished, or relinked by someone else).
    if (const char* why = task->relinkRefusalLocked()) return RelinkResult{false, why, nullptr};
    oldPhase = task->relinkResetLocked();
    gen = task->runGenLocked();
    task->setLinkLocked(best.url, link, best.vip, mode);
    // The new link's answers are what the new run must see; a Last-Modified that moved means
    // the kept bytes are not resumed (the state's version no longer matches).
    if (!best.val.empty()) task->setValidatorLocked(best.val);
    if (best.tot > 0 && task->recordLocked().total <= 0) {
      int conns = pickConnsForURL(best.url, best.tot, 0);
      task->learnSizeLocked(best.tot, best.sr, conns, pickSegForURL(best.url, best.tot, conns));
    }
    journaled = journalLocked(*task);
  }
  if (oldPhase) oldPhase();
  releaseSlot(id);

  auto deadline = std::chrono::steady_clock::now() + kOldFetchWait;
  while (task->activeConnCount() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kOldFetchPoll);

  {
    MutexLock lk(mu);
    if (auto it = tasks.find(id); it != tasks.end()) it->second.sink = sink;
    scheduleRunLocked(task, gen, sink);  // refused only once the engine stops
  }
  awaitJournal(journaled);
  return RelinkResult{true, "", task};
}

}  // namespace tarnix
