#include "platform/spawn_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace tarnix::platform_detail {
namespace {

std::vector<char*> cArgs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn answers an error number instead of setting errno.
Error spawnError(const std::string& program, int rc) { return Error::fromErrno(program, rc); }

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int prepare(bool newSession) {
    // What this process blocks or ignores (SIGPIPE, say) is its own business, not the child's.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int rc = posix_spawnattr_setflags(&attr_, flags)) return rc;
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    if (int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0))
      return rc;
    if (int rc = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0))
      return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, 1, 2)) return rc;
    // Descriptors without close-on-exec (a listening socket, a log file) must not live on in
    // a browser or a second engine: they would keep our port bound after we exit.
    return posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Result<pid_t> spawnProgram(const SpawnSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return std::unexpected(spawnError("", ENOENT));
  const std::string& program = spec.argv[0];
  SpawnSetup setup;
  if (int rc = setup.prepare(spec.newSession)) return std::unexpected(spawnError(program, rc));

  std::vector<char*> argv = cArgs(spec.argv);
  std::vector<char*> envp;
  char** env = environ;
  if (spec.env) {
    envp = cArgs(*spec.env);
    env = envp.data();
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), env);
  if (rc != 0) return std::unexpected(spawnError(program, rc));
  return pid;
}

Result<int> waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error::fromErrno("waitpid", errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

void reapInBackground(pid_t pid) {
  try {
    std::thread([pid] { (void)waitExit(pid); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until we exit; it still runs normally.
  }
}

}  // namespace tarnix::platform_detail
