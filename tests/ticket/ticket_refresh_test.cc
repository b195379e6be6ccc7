// A fresh storage link from a keep-alive reaches the real download manager's relink: a paused
// ticket download on "s3_direct" is moved to the new link after 30 simulated minutes, finishes
// there, and the service is told.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "download/download_manager.h"
#include "support/fake_service.h"
#include "support/fault_server.h"
#include "support/test_util.h"
#include "ticket/service_api.h"
#include "ticket/ticket_downloads.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::FaultReply;
using testing::FaultResource;
using testing::FaultServer;
using testing::ScopedEnv;

// Moves the fake clock by each wait and lets a millisecond of real time pass, so the real
// download keeps pace with the simulated minutes.
class PacedSleeper final : public Sleeper {
 public:
  explicit PacedSleeper(FakeClock& c) : clock_(c) {}
  bool sleepFor(const Ctx& ctx, std::chrono::milliseconds d) override {
    clock_.advance(d);
    return ctx.sleepFor(1ms);
  }

 private:
  FakeClock& clock_;
};

TEST(TicketRefreshTest, FreshLinkFromTheKeepaliveReachesRelink) {
  ScopedEnv local("TARN_ALLOW_LOCAL_TEST", "1");
  const std::string data = testing::randomBytes(2 << 20, 8);
  FaultServer files;
  files.set("/old", FaultResource(data).then(FaultReply().rate(64 << 10)));
  files.set("/new", FaultResource(data));
  FakeClock clock;
  const SteadyTime start = clock.now();
  FakeService svc;
  svc.setStamp([&] { return std::chrono::duration<double>(clock.now() - start).count() / 60; });
  svc.handle(std::string(kKeepalivePath), [&](const testing::ServiceRequest& r) {
    bool refresh = nlohmann::json::parse(r.body)["refreshUrl"];
    nlohmann::json j = {{"ok", true}};
    if (refresh) j["primaryUrl"] = files.url("/new");
    return testing::ServiceReplyScript{200, j.dump()};
  });
  svc.script(std::string(kDownloadedPath), {{200, "{}"}});

  testing::TempDir dir;
  auto mgr = newDownloadManager();
  auto task = mgr->Start(files.url("/old"), dir.file("t.bin"), "", 0, {});
  ASSERT_TRUE(task.has_value());
  ASSERT_TRUE(mgr->Pause((*task)->ID()));

  std::mutex mu;
  std::vector<std::string> lines;
  PacedSleeper sleeper(clock);
  TicketDownloadsOptions o;
  o.clock = &clock;
  o.sleeper = &sleeper;
  o.linkAllowed = [&](std::string_view l) { return l == files.url("/new"); };
  o.log = [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  };
  TicketDownloads td(std::make_shared<ManagerTaskControl>(mgr), o);
  ASSERT_TRUE(td.watch(svc.base(), "T-r", (*task)->ID(), "s3_direct"));

  ASSERT_TRUE(testing::waitFor([&] { return svc.count(std::string(kDownloadedPath)) == 1; }, 60s));
  EXPECT_EQ(mgr->Status((*task)->ID())->state, "done");
  EXPECT_EQ(testing::sha256Hex(testing::readFile(dir.file("t.bin"))), testing::sha256Hex(data));
  auto kas = svc.requests(std::string(kKeepalivePath));
  ASSERT_GE(kas.size(), 2u);
  EXPECT_NEAR(kas[0].stamp, 15, 0.05);
  EXPECT_EQ(nlohmann::json::parse(kas[0].body)["refreshUrl"], false);
  EXPECT_NEAR(kas[1].stamp, 30, 0.05);
  EXPECT_EQ(nlohmann::json::parse(kas[1].body)["refreshUrl"], true);
  for (const auto& k : kas) EXPECT_EQ(k.header("User-Agent"), "");
  bool fetchedNew = false;
  for (const auto& r : files.requests()) fetchedNew |= r.path == "/new";
  EXPECT_TRUE(fetchedNew);
  // The task's later messages go to the refresh sink.
  EXPECT_TRUE(testing::waitFor([&] {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.rfind("[ticket-refresh] 下载 done", 0) == 0) return true;
    return false;
  }));
  td.Shutdown();
  mgr->Shutdown();
}

}  // namespace
}  // namespace tarnix
