// Helpers shared by the tests: temporary folders, scoped environment changes, polling waits,
// free ports and digests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::testing {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls pred every few milliseconds until it holds or the timeout passes.
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A loopback port that was free a moment ago.
int freePort();

// The local ends ("ADDR:PORT" as /proc/net/tcp writes them) of IPv4 connections to ip:port
// that wait for the handshake (SYN_SENT): dials that hang on a listener whose queue is full.
std::vector<std::string> pendingConnects(const std::string& ip, int port);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
std::string sha256Hex(const std::string& data);
// Deterministic pseudo-random bytes.
std::string randomBytes(size_t n, uint32_t seed);

}  // namespace tarnix::testing
