// Shared set-up of the download manager's component tests: a fault-scripted loopback server, a
// temporary download folder, a manager built on demand (after the test set its environment),
// a message sink that records lines, and helpers to wait for tasks and read the server's log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/download_manager.h"
#include "download/download_task_peer.h"
#include "download/host_throttle.h"
#include "download/segment_queue.h"
#include "support/fault_server.h"
#include "support/log_lines.h"
#include "support/test_util.h"

namespace tarnix {

using testing::FaultReply;
using testing::FaultRequest;
using testing::FaultResource;
using testing::FaultServer;
using testing::randomBytes;
using testing::readFile;
using testing::ScopedEnv;
using testing::sha256Hex;
using testing::TempDir;
using testing::waitFor;

// Runs `factor` times faster than the real clock, so rules about seconds play out in tenths.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor) : factor_(factor), base_(std::chrono::steady_clock::now()) {}
  SteadyTime now() const override {
    auto real = std::chrono::steady_clock::now() - base_;
    return base_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(real * factor_);
  }
  int64_t unixMillis() const override { return systemClock().unixMillis(); }

 private:
  double factor_;
  SteadyTime base_;
};

// Records the lines a task reports.
class LineLog : public testing::LogLines {
 public:
  // Lines starting with "下载 " (the end lines).
  std::vector<std::string> endLines() const { return starting("下载 "); }
};

// First offset of a "bytes=a-b" header; -1 when none.
inline int64_t rangeStart(const std::string& range) {
  if (range.rfind("bytes=", 0) != 0) return -1;
  return std::stoll(range.substr(6));
}

// Test names of parameterised cases: the case's `name`.
template <class C>
std::string caseName(const ::testing::TestParamInfo<C>& p) {
  return p.param.name;
}

inline bool endState(const std::string& s) {
  return s == "done" || s == "error" || s == "canceled";
}

class ManagerTest : public ::testing::Test {
 protected:
  // The process-wide memory of hosts that drop ranges under If-Range forgets this test's
  // server (a later test may get its port). A failed test shows what its tasks reported and
  // what the server was asked, when.
  void TearDown() override {
    hostIfRangeMemory::global().forget(serverHost());
    if (!HasFailure()) return;
    for (const auto& l : lines.all()) std::cerr << "  line: " << l << "\n";
    for (const auto& r : srv.requests())
      std::cerr << "  request at +"
                << std::chrono::duration_cast<std::chrono::milliseconds>(r.at - began_).count()
                << " ms: " << r.path << " [" << r.range << "] " << r.status << " from " << r.remote
                << "\n";
  }
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();

  // The test server as the per-host memories name it.
  std::string serverHost() const { return "127.0.0.1:" + std::to_string(srv.port()); }

  // Builds the manager; call after the test's own environment is set.
  DownloadManager& manager(const Clock& clock = systemClock()) {
    mgr_ = newDownloadManager(nullptr, {}, clock);
    return *mgr_;
  }
  DownloadManager& mgr() { return *mgr_; }

  std::shared_ptr<DownloadTask> start(const std::string& path, const std::string& name,
                                      int conns = 0) {
    auto r = mgr_->Start(srv.url(path), dir.file(name), "", conns, lines.sink());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().msg);
    return r ? *r : nullptr;
  }

  TaskSnapshot waitEnd(const std::shared_ptr<DownloadTask>& t,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    EXPECT_TRUE(waitFor([&] { return endState(t->Snapshot().state); }, limit))
        << "still " << t->Snapshot().state;
    return t->Snapshot();
  }
  // Waits until the task has no fetch open and no run thread of it touches the files.
  void waitQuiet(const std::shared_ptr<DownloadTask>& t) {
    EXPECT_TRUE(waitFor([&] { return t->activeConnCount() == 0; }));
  }

  std::vector<segment> segmentsOf(const std::shared_ptr<DownloadTask>& t) {
    std::lock_guard lk(t->mu);
    return cutSegments(t->recordLocked().total, t->recordLocked().segSize);
  }

  // Requests for `path` other than the one-byte size probes.
  std::vector<FaultRequest> fetches(const std::string& path) {
    std::vector<FaultRequest> out;
    bool probe = true;
    for (const auto& r : srv.requests()) {
      if (r.path != path) continue;
      if (probe && r.range == "bytes=0-0") {
        probe = false;
        continue;
      }
      out.push_back(r);
    }
    return out;
  }

  // A finished download's state file is gone by the time "done" shows.
  bool noStateFile(const std::string& name) {
    return !std::filesystem::exists(dir.file(name + ".tarnstate.json"));
  }

  void expectFile(const std::string& name, const std::string& data) {
    std::string got = readFile(dir.file(name));
    EXPECT_EQ(got.size(), data.size()) << name;
    EXPECT_EQ(sha256Hex(got), sha256Hex(data)) << name;
  }

  ScopedEnv local_{"TARN_ALLOW_LOCAL_TEST", "1"};
  // No idle limit a slow machine could reach: a test about it sets its own.
  ScopedEnv readTimeout_{"TARN_READ_TIMEOUT", "600"};
  ScopedEnv maxActive_{"TARN_MAX_ACTIVE", std::nullopt};
  ScopedEnv maxConns_{"TARN_MAX_CONNS", std::nullopt};
  ScopedEnv dlConns_{"TARN_DL_CONNS", std::nullopt};
  ScopedEnv segMB_{"TARN_DL_SEG_MB", std::nullopt};
  ScopedEnv hedge_{"TARN_HEDGE_AFTER", std::nullopt};
  ScopedEnv margin_{"TARN_DISK_MARGIN_MB", std::nullopt};
  TempDir dir;
  LineLog lines;
  FaultServer srv{"127.0.0.1", 0, std::nullopt, 64};
  std::shared_ptr<DownloadManager> mgr_;  // destroyed before the server
};

}  // namespace tarnix
