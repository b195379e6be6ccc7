// Stop requests from the console: Ctrl+C, Ctrl+Break, the console closing, log-off and
// shut-down. The handler runs on a thread the system starts for it, where any work is allowed.
#include <windows.h>

#include <atomic>
#include <functional>

#include "platform/platform.h"

namespace tarnix {
namespace {

std::function<void()>& stopFn() {
  static auto* fn = new std::function<void()>();
  return *fn;
}

BOOL WINAPI onConsoleEvent(DWORD) {
  static std::atomic<bool> fired{false};
  if (!fired.exchange(true)) stopFn()();
  return TRUE;
}

}  // namespace

void onStopRequest(std::function<void()> fn) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  stopFn() = std::move(fn);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace tarnix
