// Stop requests from the system: SIGTERM (a desktop session ending, a service manager) and
// SIGINT (Ctrl+C in a console). The handler only writes a byte to a pipe; a thread of its own
// reads it and runs the caller's function, where any work is allowed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/platform.h"

namespace tarnix {
namespace {

int gWakeFd = -1;

void onSignal(int) {
  int saved = errno;
  char b = 1;
  if (gWakeFd >= 0) (void)!::write(gWakeFd, &b, 1);
  errno = saved;
}

}  // namespace

void onStopRequest(std::function<void()> fn) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  gWakeFd = fds[1];
  std::thread([readFd = fds[0], fn = std::move(fn)] {
    char b;
    ssize_t n;
    do {
      n = ::read(readFd, &b, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) fn();
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace tarnix
