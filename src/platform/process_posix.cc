// The program's own path and its detached second start.
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "engine/log.h"
#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "platform/spawn_posix.h"

extern char** environ;

namespace tarnix {

void prepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
#ifdef M_ARENA_MAX
  // A download runs dozens of worker threads; glibc would give each its own malloc arena and
  // keep its pages, megabytes of memory that buy no speed here.
  ::mallopt(M_ARENA_MAX, 4);
#endif
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string selfExePath() {
  if (char* resolved = ::realpath("/proc/self/exe", nullptr)) {
    std::string path(resolved);
    ::free(resolved);
    return path;
  }
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

// A process that has ended but is not yet reaped by its parent counts as ended.
bool processGone(int64_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');  // the state follows the parenthesised program name
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

bool waitProcessExit(int64_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace platform_detail {

int64_t spawnDetached(const std::string& program, int port) {
  std::vector<std::string> env = detachedChildEnv(environ, port);
  SpawnSpec spec;
  spec.argv = {program};
  spec.env = &env;
  spec.newSession = true;
  auto pid = spawnProgram(spec);
  if (!pid) {
    logMsg("[nm] 启动独立组件失败: " + pid.error().msg);
    return 0;
  }
  // The child outlives us in its own session; reaping only keeps a long-lived parent free of
  // a zombie should the child end first.
  reapInBackground(*pid);
  return *pid;
}

}  // namespace platform_detail
}  // namespace tarnix
