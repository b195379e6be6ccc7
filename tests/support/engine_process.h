// Runs the real engine program in a sandbox for end-to-end tests: its own LOCALAPPDATA, HOME,
// download root and config folders under a temporary directory, a free TARN_PORT, and the
// standard streams captured to files. The process is killed (by its id) on destruction.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace tarnix::testing {

// Settings for the program: a value of nullopt removes the entry.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

class EngineProcess {
 public:
  // env entries override or extend the sandbox defaults; a value of nullopt removes one.
  explicit EngineProcess(EnvOverrides env = {}, std::vector<std::string> args = {});
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Before start(): standard error goes to a pseudo-terminal instead of a file.
  void stderrToTerminal();
  // Before start(): the program runs as user `uid` and group `gid` (no other groups), and the
  // sandbox becomes theirs. Needs root; false when the sandbox cannot be handed over.
  bool runAs(unsigned uid, unsigned gid);
  // Starts the program; false when it could not be spawned.
  bool start();
  // Waits until this process answers GET /health on port(); false on timeout or early exit.
  bool waitHealthy(int timeoutMs = 10000);
  // Waits for the process to end; its exit status, or nullopt on timeout.
  std::optional<int> waitExit(int timeoutMs = 10000);
  void kill(int sig);

  int pid() const { return pid_; }
  int port() const { return port_; }
  const TempDir& sandbox() const { return dir_; }
  std::string downloadRoot() const { return dir_.path() + "/Downloads"; }
  std::string logText() const;
  std::string stdoutText() const;
  std::string stderrText() const;
  // What reached the terminal of stderrToTerminal() so far.
  std::string terminalText();
  // The environment the program runs with (after overrides).
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  // Collects the exit status once the process has ended; true when it has.
  bool reaped();

  TempDir dir_;
  int port_ = 0;
  int pid_ = -1;
  std::optional<int> status_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> args_;
  int ptyMaster_ = -1, ptySlave_ = -1;
  std::optional<std::pair<unsigned, unsigned>> runAs_;  // uid, gid
  std::string terminal_;
};

// Settings that keep an engine's data, home and download root (made here) in the folders of
// `sandbox`, so that an engine started later on the same sandbox finds what the first left;
// `more` adds settings or overrides these.
EnvOverrides onFolders(const TempDir& sandbox, EnvOverrides more = {});

// Sends bytes on a fresh loopback connection and returns whatever comes back before the peer
// closes or timeoutMs passes. The sending side stays open: a half-closed request is dropped.
std::string rawExchange(int port, const std::string& bytes, int timeoutMs = 2000);

}  // namespace tarnix::testing
