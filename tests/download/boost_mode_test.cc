// Route optimization as admission and relink see it: a task's mode, and the background
// throughput probing that only large downloads start.
#include <atomic>
#include <mutex>

#include "manager_fixture.h"

namespace tarnix {
namespace {

// Route optimization that is on or off as told, picks nothing and records what it was asked.
class RecordingBoost final : public BoostEdgeSource {
 public:
  // Atomic because a test flips it between starts while the manager built on this object is still
  // alive.
  std::atomic<bool> active{true};
  bool IsActive() const override { return active.load(); }
  std::string PickEdge(std::string_view) override { return {}; }
  void ReportEdgeFail(std::string_view) override {}
  void StartProbeForURL(const std::string& link) override {
    std::lock_guard lk(mu_);
    probed_.push_back(link);
  }
  // Returns a copy made under the lock, so a caller can compare the list while another thread may
  // still append to it.
  std::vector<std::string> probed() {
    std::lock_guard lk(mu_);
    return probed_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> probed_;
};

using BoostModeTest = ManagerTest;

TEST_F(BoostModeTest, LargeDownloadsStartAThroughputProbingOfTheirLink) {
  // The smallest size that starts probing: the 8 MiB file is probed, the one a single byte shorter
  // is not, though both run in boost mode.
  constexpr int64_t kProbeFrom = 8 * 1024 * 1024;
  srv.set("/big.bin", FaultResource(randomBytes(kProbeFrom, 1)));
  srv.set("/small.bin", FaultResource(randomBytes(kProbeFrom - 1, 2)));
  RecordingBoost boost;
  mgr_ = newDownloadManager(&boost);

  auto big = start("/big.bin", "big.bin");
  auto small = start("/small.bin", "small.bin");
  ASSERT_TRUE(big && small);
  EXPECT_EQ(big->Snapshot().mode, "boost");
  EXPECT_EQ(small->Snapshot().mode, "boost");
  EXPECT_EQ(boost.probed(), std::vector<std::string>{srv.url("/big.bin")});

  // The same large link now starts as direct, and the list keeps its one entry, so size alone does
  // not trigger a probe.
  boost.active = false;
  auto direct = start("/big.bin", "big-again.bin");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->Snapshot().mode, "direct");
  EXPECT_EQ(boost.probed().size(), 1u);
  for (const auto& t : {big, small, direct}) EXPECT_EQ(waitEnd(t).state, "done");
}

TEST_F(BoostModeTest, RelinkTakesTheModeOfItsMomentAndProbesNothing) {
  const std::string data = randomBytes(16 * 1024 * 1024, 3);
  srv.set("/old.bin", FaultResource(data).expireAfter(1024 * 1024, 403));
  srv.set("/new.bin", FaultResource(data));
  RecordingBoost boost;
  // Off during admission, because this 16 MiB file is large enough to be probed at start. The
  // empty list at the end then speaks for the relink alone, which happens with optimization on.
  boost.active = false;
  mgr_ = newDownloadManager(&boost);
  auto t = start("/old.bin", "f.bin");
  ASSERT_TRUE(t);
  ASSERT_EQ(waitEnd(t).state, "error");
  ASSERT_EQ(t->Snapshot().mode, "direct");

  boost.active = true;
  RelinkResult r = mgr().Relink(t->ID(), srv.url("/new.bin"), lines.sink());
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(t->Snapshot().mode, "boost");
  EXPECT_EQ(waitEnd(t).state, "done");
  EXPECT_TRUE(boost.probed().empty());
}

}  // namespace
}  // namespace tarnix
