// Stop requests from the system: SIGTERM (a desktop session ending, a service manager) and
// SIGINT (Ctrl+C in a console). Both are blocked in every thread and taken by one thread of
// their own with sigwait, where any work is allowed; a handler that ran on whichever thread
// the signal hit could do almost nothing.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"

namespace tarnix {

void onStopRequest(std::function<void()> fn) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Threads started from here on inherit the mask; children get a clean one from the spawner.
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set, fn = std::move(fn)] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    fn();
  }).detach();
}

}  // namespace tarnix
