// Starting helper programs without a shell: posix_spawnp with an argument vector, so a path
// with blanks or quotes stays one argument. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/result.h"

namespace tarnix::platform_detail {

struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0] is the program, looked up on PATH when it has no '/'
  const std::vector<std::string>* env = nullptr;  // nullptr: this process's environment
  bool newSession = false;
};

// Starts the program with its standard streams on /dev/null, no other descriptor of this
// process, an empty signal mask and default signal actions. A failure to start (the program
// missing or not executable included) is the error "<argv[0]>: <system text>".
[[nodiscard]] Result<pid_t> spawnProgram(const SpawnSpec& spec);

// Waits for pid to end; its exit status, or 128 + the signal number that ended it.
[[nodiscard]] Result<int> waitExit(pid_t pid);

// Collects pid's exit on a background thread, so that a child nobody waits for leaves no
// zombie behind while this process runs on.
void reapInBackground(pid_t pid);

}  // namespace tarnix::platform_detail
