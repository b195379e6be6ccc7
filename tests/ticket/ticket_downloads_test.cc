// The owner of the ticket downloads' background work: watchers and notices end with their
// purpose, and Shutdown stops and joins whatever still runs, also in the middle of a request.
#include "ticket/ticket_downloads.h"

#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/test_util.h"
#include "ticket/service_api.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::waitFor;

class FixedTasks final : public TicketTaskControl {
 public:
  explicit FixedTasks(std::string state) : state_(std::move(state)) {}
  std::optional<TaskSnapshot> Status(const std::string& id) override {
    std::lock_guard lk(mu_);
    TaskSnapshot s;
    s.id = id;
    s.state = state_;
    return s;
  }
  void Relink(const std::string&, const std::string&, MessageSink) override {}
  void set(std::string s) {
    std::lock_guard lk(mu_);
    state_ = std::move(s);
  }

 private:
  std::mutex mu_;
  std::string state_;
};

TEST(TicketDownloadsTest, WatchersEndWithTheirTaskAndNoticesWithTheirAnswer) {
  FakeService svc;
  svc.script(std::string(kDownloadedPath), {{200, "{}"}});
  auto tasks = std::make_shared<FixedTasks>("running");
  TicketDownloads td(tasks, {});
  ASSERT_TRUE(td.watch(svc.base(), "T", "id-1", "s3_direct"));
  ASSERT_TRUE(td.notifyInBackground(svc.base(), "U"));
  EXPECT_TRUE(waitFor([&] { return svc.count(std::string(kDownloadedPath)) == 1; }));
  EXPECT_TRUE(waitFor([&] { return td.running() == 1; }));  // the notice is over
  tasks->set("canceled");
  EXPECT_TRUE(waitFor([&] { return td.running() == 0; }));
}

TEST(TicketDownloadsTest, ShutdownStopsWaitsAndRequestsInFlightAndJoins) {
  FakeService svc;
  // The notice hangs in its request; the watcher waits between ticks.
  svc.script(std::string(kDownloadedPath), {{200, "{}", 30s}});
  auto tasks = std::make_shared<FixedTasks>("running");
  TicketDownloads td(tasks, {});
  ASSERT_TRUE(td.watch(svc.base(), "T", "id-1", "s3_direct"));
  ASSERT_TRUE(td.watch(svc.base(), "T", "id-2", "cdn"));
  ASSERT_TRUE(td.notifyInBackground(svc.base(), "U"));
  ASSERT_TRUE(waitFor([&] { return svc.count(std::string(kDownloadedPath)) == 1; }));
  EXPECT_EQ(td.running(), 3u);
  td.Shutdown();  // returns only once every thread is joined
  EXPECT_EQ(td.running(), 0u);
  EXPECT_FALSE(td.watch(svc.base(), "T", "id-3", "cdn"));
  EXPECT_FALSE(td.notifyInBackground(svc.base(), "U"));
  // The aborted notice was not retried.
  EXPECT_EQ(svc.count(std::string(kDownloadedPath)), 1u);
}

}  // namespace
}  // namespace tarnix
