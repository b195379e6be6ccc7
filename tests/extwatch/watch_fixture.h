// A watch manager over a sandbox: two scan folders and an IDM data folder in a temporary
// folder, a driven clock, and a size probe scripted by the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "extwatch/test_rules.h"
#include "extwatch/watch_manager.h"
#include "support/test_util.h"

namespace tarnix::testing {

inline constexpr int64_t kMiB = 1 << 20;

class WatchFixture : public ::testing::Test {
 protected:
  WatchFixture() {
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(dir2);
    ExtWatchDeps d;
    d.clock = &clock;
    d.rules = testRules(dir);
    d.scanDirs = [this] { return std::vector<std::string>{dir, dir2}; };
    d.idmDir = [this] { return idm; };
    d.probe = [this](const Ctx& ctx, const std::string& link) { return probe(ctx, link); };
    mgr = std::make_unique<ExtWatchManager>(std::move(d));
  }

  // Makes path exactly `size` bytes (sparse) and modified at the driven clock's wall time
  // plus offsetMs.
  void file(const std::string& path, int64_t size, int64_t offsetMs = 0) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    int64_t ms = clock.unixMillis() + offsetMs;
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
    ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }

  // The snapshot of one watch from a PollAll.
  extWatchSnapshot poll(const std::string& id) {
    for (auto& s : mgr->PollAll())
      if (s.id == id) return s;
    ADD_FAILURE() << "watch " << id << " not listed";
    return {};
  }

  void setTotal(const std::shared_ptr<extWatchTask>& w, int64_t total) {
    std::lock_guard lk(w->mu);
    w->total = total;
  }

  virtual int64_t probe(const Ctx&, const std::string&) { return 0; }

  TempDir tmp;
  std::string dir = tmp.path() + "/Downloads", dir2 = tmp.path() + "/Desktop";
  std::string idm = tmp.path() + "/IDM/DwnlData";
  FakeClock clock;
  std::unique_ptr<ExtWatchManager> mgr;
};

}  // namespace tarnix::testing
