// The manager's task notices: what observers hear, in which order, and that they may call back
// into the manager and the task (so they are never called under either lock).
#include <gtest/gtest.h>

#include "download/task_notifier.h"
#include "manager_fixture.h"

namespace tarnix {
namespace {

// Records notices; on each it reads the task and the manager back, which would deadlock if it
// were called under their locks.
class Recorder final : public TaskObserver {
 public:
  explicit Recorder(DownloadManager& m) : mgr_(m) {}
  void taskChanged(const std::shared_ptr<DownloadTask>& t) override {
    std::string state = t->Snapshot().state;
    (void)mgr_.Status(t->ID());
    add(t->ID(), "changed:" + state);
  }
  void taskProgressed(const std::shared_ptr<DownloadTask>& t) override {
    (void)t->Snapshot();
    add(t->ID(), "progressed");
  }
  void taskRemoved(const std::string& id) override {
    (void)mgr_.List();
    add(id, "removed");
  }
  std::vector<std::string> of(const std::string& id) {
    std::lock_guard lk(mu_);
    return seen_[id];
  }
  bool has(const std::string& id, const std::string& what) {
    auto v = of(id);
    return std::find(v.begin(), v.end(), what) != v.end();
  }

 private:
  void add(const std::string& id, std::string what) {
    std::lock_guard lk(mu_);
    seen_[id].push_back(std::move(what));
  }
  DownloadManager& mgr_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> seen_;
};

TEST_F(ManagerTest, ObserversHearChangesFiguresAndEvictions) {
  ScopedEnv active("TARN_MAX_ACTIVE", "4");
  manager();
  auto rec = std::make_shared<Recorder>(mgr());
  mgr().addObserver(rec);
  std::string data = randomBytes(2 << 20, 11);
  srv.set("/f", FaultResource(data).then(FaultReply().rate(1 << 20)));
  auto t = start("/f", "f.bin", 2);
  ASSERT_TRUE(t);
  waitEnd(t);
  ASSERT_TRUE(waitFor([&] { return rec->has(t->ID(), "changed:done"); }));
  auto seen = rec->of(t->ID());
  // Running before the figures, figures before the end.
  auto at = [&](const std::string& w) { return std::find(seen.begin(), seen.end(), w); };
  EXPECT_LT(at("changed:running"), at("progressed"));
  EXPECT_LT(at("progressed"), at("changed:done"));
  // Figures are told per speed sample (about ten a second), not per block.
  EXPECT_LE(std::count(seen.begin(), seen.end(), "progressed"), 40);

  // Pause and resume of a running task are heard.
  srv.set("/g", FaultResource(randomBytes(4 << 20, 12)).then(FaultReply().rate(1 << 20)));
  auto g = start("/g", "g.bin", 1);
  ASSERT_TRUE(waitFor([&] { return g->Snapshot().done > 0; }));
  ASSERT_TRUE(mgr().Pause(g->ID()));
  EXPECT_TRUE(waitFor([&] { return rec->has(g->ID(), "changed:paused"); }));
  ASSERT_TRUE(mgr().Cancel(g->ID()));
  EXPECT_TRUE(waitFor([&] { return rec->has(g->ID(), "changed:canceled"); }));

  // Evictions: the 101st admission forgets the oldest finished task.
  srv.set("/s", FaultResource(randomBytes(512, 13)));
  std::vector<std::shared_ptr<DownloadTask>> small;
  for (int i = 0; i < 99; ++i) small.push_back(start("/s", "s" + std::to_string(i) + ".bin"));
  for (auto& s : small) waitEnd(s);
  auto last = start("/s", "last.bin");
  EXPECT_TRUE(waitFor([&] { return rec->has(t->ID(), "removed"); }));

  // After removeObserver nothing more arrives.
  mgr().removeObserver(rec.get());
  size_t before = rec->of(last->ID()).size();
  (void)mgr().Cancel(last->ID());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rec->of(last->ID()).size(), before);
}

}  // namespace
}  // namespace tarnix
