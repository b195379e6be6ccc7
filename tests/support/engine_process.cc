#include "support/engine_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "engine/instance.h"
#include "test_paths.h"

extern char** environ;

namespace tarnix::testing {

EngineProcess::EngineProcess(EnvOverrides env, std::vector<std::string> args)
    : port_(freePort()), args_(std::move(args)) {
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    if (k.starts_with("TARN_")) continue;  // the test decides every setting
    env_[k] = kv.substr(eq + 1);
  }
  std::filesystem::create_directories(downloadRoot());
  env_["LOCALAPPDATA"] = dir_.path() + "/appdata";
  env_["HOME"] = dir_.path() + "/home";
  env_["XDG_CONFIG_HOME"] = dir_.path() + "/config";
  env_["TARN_DOWNLOAD_ROOT"] = downloadRoot();
  env_["TARN_PORT"] = std::to_string(port_);
  for (auto& [k, v] : env) {
    if (v)
      env_[k] = *v;
    else
      env_.erase(k);
  }
  if (auto it = env_.find("TARN_PORT"); it != env_.end()) {
    try {
      port_ = std::stoi(it->second);
    } catch (...) {
    }
  }
}

EnvOverrides onFolders(const TempDir& sandbox, EnvOverrides more) {
  std::filesystem::create_directories(sandbox.path() + "/dl");
  EnvOverrides env{{"LOCALAPPDATA", sandbox.path() + "/appdata"},
                   {"HOME", sandbox.path() + "/home"},
                   {"TARN_DOWNLOAD_ROOT", sandbox.path() + "/dl"}};
  for (auto& [k, v] : more) env[k] = std::move(v);
  return env;
}

EngineProcess::~EngineProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (ptyMaster_ >= 0) ::close(ptyMaster_);
  if (ptySlave_ >= 0) ::close(ptySlave_);
}

void EngineProcess::stderrToTerminal() {
  if (::openpty(&ptyMaster_, &ptySlave_, nullptr, nullptr, nullptr) != 0) {
    ptyMaster_ = ptySlave_ = -1;
    return;
  }
  ::fcntl(ptyMaster_, F_SETFD, FD_CLOEXEC);
  ::fcntl(ptySlave_, F_SETFD, FD_CLOEXEC);
}

std::string EngineProcess::terminalText() {
  char buf[4096];
  while (ptyMaster_ >= 0) {
    pollfd p{ptyMaster_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    ssize_t n = ::read(ptyMaster_, buf, sizeof buf);
    if (n <= 0) break;
    terminal_.append(buf, static_cast<size_t>(n));
  }
  return terminal_;
}

bool EngineProcess::runAs(unsigned uid, unsigned gid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  bool ok = ::chown(dir_.path().c_str(), uid, gid) == 0 && ::chmod(dir_.path().c_str(), 0755) == 0;
  for (auto it = fs::recursive_directory_iterator(dir_.path(), ec);
       ok && !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    ok = ::lchown(it->path().c_str(), uid, gid) == 0;
  if (!ok || ec) return false;
  runAs_ = std::make_pair(uid, gid);
  return true;
}

bool EngineProcess::start() {
  std::vector<std::string> envStore;
  for (auto& [k, v] : env_) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = TARNIX_BIN;
  std::vector<std::string> argStore = {bin};
  argStore.insert(argStore.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::string out = dir_.path() + "/stdout.txt", err = dir_.path() + "/stderr.txt";
  if (runAs_) {
    // posix_spawn cannot change the user: fork, and between fork and exec only calls that are
    // safe in the child of a threaded process.
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ptySlave_ >= 0 ? ptySlave_ : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0)
        ::_exit(127);
      auto [uid, gid] = *runAs_;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0)
        ::_exit(127);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    pid_ = pid;
    return true;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (ptySlave_ >= 0)
    posix_spawn_file_actions_adddup2(&fa, ptySlave_, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  pid_ = pid;
  return true;
}

bool EngineProcess::reaped() {
  int st = 0;
  if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_)
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_.has_value();
}

bool EngineProcess::waitHealthy(int timeoutMs) {
  bool ok = waitFor(
                [&] {
                  if (reaped()) return true;
                  auto rec = localHealthProbe(port_, std::chrono::milliseconds(200));
                  // Only this process counts: a test may hold another engine on the same port.
                  return rec && rec->value("pid", -1) == pid_;
                },
                std::chrono::milliseconds(timeoutMs)) &&
            !status_;
  if (!ok) {
    std::fprintf(stderr, "engine not healthy (status %d); its stderr:\n%s\n", status_.value_or(-1),
                 stderrText().substr(0, 8192).c_str());
  }
  return ok;
}

std::optional<int> EngineProcess::waitExit(int timeoutMs) {
  waitFor([&] { return reaped(); }, std::chrono::milliseconds(timeoutMs));
  return status_;
}

void EngineProcess::kill(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string EngineProcess::logText() const {
  return readFile(dir_.path() + "/appdata/TarnixComponent/component.log");
}
std::string EngineProcess::stdoutText() const { return readFile(dir_.path() + "/stdout.txt"); }
std::string EngineProcess::stderrText() const { return readFile(dir_.path() + "/stderr.txt"); }

std::string rawExchange(int port, const std::string& bytes, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

}  // namespace tarnix::testing
