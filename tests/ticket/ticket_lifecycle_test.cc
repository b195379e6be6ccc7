// The lifecycle watcher on a driven clock: ticks, keep-alive cadence and refresh rule, the
// fresh link reaching relink, the completion notice and its attempts, and the ends of the
// watcher; keep-alives and notices go to a fake service on loopback.
#include "ticket/ticket_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "ticket/service_api.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::ServiceReplyScript;

const std::string kKA(kKeepalivePath);
const std::string kDone(kDownloadedPath);

// Every wait returns at once, the fake clock moved on by the time waited.
class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock& c) : clock_(c) {}
  bool sleepFor(const Ctx& ctx, std::chrono::milliseconds d) override {
    {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
    }
    clock_.advance(d);
    return !ctx.done();
  }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  FakeClock& clock_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// A task whose state is a function of the simulated minutes since the watcher began.
class ScriptedTasks final : public TicketTaskControl {
 public:
  ScriptedTasks(FakeClock& c, std::function<std::optional<std::string>(double)> stateAt)
      : clock_(c), start_(c.now()), stateAt_(std::move(stateAt)) {}
  double minutes() const {
    return std::chrono::duration<double>(clock_.now() - start_).count() / 60.0;
  }
  std::optional<TaskSnapshot> Status(const std::string& id) override {
    auto st = stateAt_(minutes());
    if (!st) return std::nullopt;
    TaskSnapshot s;
    s.id = id;
    s.state = *st;
    return s;
  }
  void Relink(const std::string& id, const std::string& link, MessageSink sink) override {
    std::lock_guard lk(mu_);
    relinks.push_back({id, link, minutes()});
    if (sink) sink("relinked");
  }
  struct call {
    std::string id, link;
    double minute;
  };
  std::mutex mu_;
  std::vector<call> relinks;

 private:
  FakeClock& clock_;
  SteadyTime start_;
  std::function<std::optional<std::string>(double)> stateAt_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() : sleeper(clock) {
    svc.setStamp([this] { return minutesSinceStart(); });
  }
  double minutesSinceStart() const {
    return std::chrono::duration<double>(clock.now() - start).count() / 60.0;
  }
  void run(ScriptedTasks& tasks, const std::string& route, Ctx ctx = Ctx()) {
    LifecycleDeps deps{tasks, clock, sleeper,
                       [this](std::string_view l) { return l.find("allowed") != l.npos; },
                       [this](std::string_view l) {
                         std::lock_guard lk(mu);
                         logs.emplace_back(l);
                       }};
    watchTicketLifecycle(deps, svc.base() + "/", "T-1", "task-1", route, ctx);
  }
  std::vector<std::string> logLines() {
    std::lock_guard lk(mu);
    return logs;
  }
  static ServiceReplyScript okReply(const std::string& primary = "") {
    nlohmann::json j = {{"ok", true}};
    if (!primary.empty()) j["primaryUrl"] = primary;
    return {200, j.dump()};
  }

  FakeClock clock;
  SteadyTime start = clock.now();
  FakeSleeper sleeper;
  FakeService svc;
  std::mutex mu;
  std::vector<std::string> logs;
};

std::optional<std::string> runningUntil(double m, double endAt, const char* end) {
  return m < endAt ? std::optional<std::string>("running") : std::optional<std::string>(end);
}

TEST_F(LifecycleTest, TaskDoneAfterFiveMinutesSendsOneNoticeAndNoKeepalive) {
  svc.script(kDone, {{200, "{}"}});
  ScriptedTasks tasks(clock, [](double m) { return runningUntil(m, 5, "done"); });
  run(tasks, "s3_direct");
  EXPECT_EQ(svc.count(kKA), 0u);
  auto notes = svc.requests(kDone);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(notes[0].body), nlohmann::json({{"ticket", "T-1"}}));
  EXPECT_EQ(notes[0].header("Content-Type"), "application/json");
  EXPECT_EQ(notes[0].header("X-KO-Engine"), "kovalo-dl-go/2.5.0");
  EXPECT_NEAR(notes[0].stamp, 5.0, 0.05);
  auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[ticket] task task-1 done -> firing zero-delay R2 delete"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[ticket] task-downloaded confirmed (HTTP 200, attempt 1)"),
            lines.end());
  // The ticks are 1.5 s apart.
  for (auto w : sleeper.waits()) EXPECT_EQ(w, 1500ms);
}

TEST_F(LifecycleTest, KeepalivesEveryFifteenMinutesAndFreshLinksOnlyOnStorageRoute) {
  struct Case {
    const char* route;
    bool refreshLater;
  };
  for (Case c : {Case{"s3_direct", true}, Case{"cdn_direct", false}, Case{"r2-edge", false},
                 Case{"cdn", false}}) {
    SCOPED_TRACE(c.route);
    FakeService fresh;  // a new service per case keeps the records apart
    fresh.setStamp([this] { return minutesSinceStart(); });
    start = clock.now();
    fresh.script(kKA, {okReply("http://127.0.0.1/allowed-fresh")});
    fresh.script(kDone, {{200, "{}"}});
    ScriptedTasks tasks(clock, [](double m) { return runningUntil(m, 50, "canceled"); });
    LifecycleDeps deps{
        tasks, clock, sleeper, [](std::string_view l) { return l.find("allowed") != l.npos; }, {}};
    watchTicketLifecycle(deps, fresh.base(), "T-1", "task-1", c.route, Ctx());

    auto kas = fresh.requests(kKA);
    ASSERT_EQ(kas.size(), 3u);
    const double expectAt[] = {15, 30, 45};
    for (size_t i = 0; i < kas.size(); ++i) {
      EXPECT_NEAR(kas[i].stamp, expectAt[i], 0.05);
      auto body = nlohmann::json::parse(kas[i].body);
      EXPECT_EQ(body["ticket"], "T-1");
      EXPECT_EQ(body["refreshUrl"], i > 0 && c.refreshLater);
      EXPECT_EQ(kas[i].header("X-KO-Engine"), "kovalo-dl-go/2.5.0");
      EXPECT_EQ(kas[i].header("Content-Type"), "application/json");
    }
    // The fresh link of a refresh goes to relink; a cancelled task gets no notice.
    std::lock_guard lk(tasks.mu_);
    EXPECT_EQ(tasks.relinks.size(), c.refreshLater ? 2u : 0u);
    for (const auto& r : tasks.relinks) EXPECT_EQ(r.link, "http://127.0.0.1/allowed-fresh");
    EXPECT_EQ(fresh.count(kDone), 0u);
  }
}

TEST_F(LifecycleTest, FreshLinkOutsideTheAllowListOrEmptyIsDropped) {
  svc.script(kKA, {okReply(), okReply("http://evil.example/x"), okReply("")});
  ScriptedTasks tasks(clock, [](double m) { return runningUntil(m, 50, "canceled"); });
  run(tasks, "s3_direct");
  EXPECT_EQ(svc.count(kKA), 3u);
  std::lock_guard lk(tasks.mu_);
  EXPECT_TRUE(tasks.relinks.empty());
}

TEST_F(LifecycleTest, FailedKeepalivesAreRetriedEveryTickThenTheCadenceResumes) {
  // The service answers 503 (or "ok" false) for a minute from the first keep-alive on.
  svc.handle(kKA, [this](const testing::ServiceRequest&) {
    double m = minutesSinceStart();
    if (m < 16) return ServiceReplyScript{503, ""};
    return okReply();
  });
  ScriptedTasks tasks(clock, [](double m) { return runningUntil(m, 32, "canceled"); });
  run(tasks, "cdn_direct");
  auto kas = svc.requests(kKA);
  ASSERT_GE(kas.size(), 40u);
  size_t failing = 0;
  for (const auto& r : kas) failing += r.stamp < 16;
  EXPECT_NEAR(static_cast<double>(failing), 40.0, 1.0);  // one per 1.5 s tick
  // The first success comes at 16 minutes; the next one 15 minutes later.
  EXPECT_NEAR(kas[failing].stamp, 16.0, 0.05);
  ASSERT_EQ(kas.size(), failing + 2);
  EXPECT_NEAR(kas[failing + 1].stamp, 31.0, 0.05);
}

TEST_F(LifecycleTest, EndsWithoutNoticeWhenCancelledRemovedOrFailedTooLong) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(double)> state;
    double endsAt;  // minutes
  };
  std::vector<Case> cases = {
      {"cancelled", [](double m) { return runningUntil(m, 3, "cancelled"); }, 3},
      {"removed",
       [](double m) { return m < 3 ? std::optional<std::string>("queued") : std::nullopt; }, 3},
      {"failed two hours", [](double m) { return runningUntil(m, 1, "error"); }, 120.0 + 1.5 / 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start = clock.now();
    ScriptedTasks tasks(clock, c.state);
    run(tasks, "s3_direct");
    EXPECT_NEAR(minutesSinceStart(), c.endsAt, 0.03);
    EXPECT_EQ(svc.count(kKA), 0u);
    EXPECT_EQ(svc.count(kDone), 0u);
  }
}

TEST_F(LifecycleTest, NoKeepaliveWhileFailedAndWatchedOnAfterResume) {
  svc.script(kKA, {okReply()});
  svc.script(kDone, {{200, "{}"}});
  // Fails at 10 minutes, resumed at 40, done at 70.
  ScriptedTasks tasks(clock, [](double m) {
    if (m < 10) return std::string("running");
    if (m < 40) return std::string("failed");
    if (m < 70) return std::string("Running");
    return std::string("Completed");
  });
  run(tasks, "s3_direct");
  auto kas = svc.requests(kKA);
  // The last keep-alive is still the start: the first one goes out as soon as it is active.
  ASSERT_EQ(kas.size(), 2u);
  EXPECT_NEAR(kas[0].stamp, 40.0, 0.05);
  EXPECT_NEAR(kas[1].stamp, 55.0, 0.05);
  EXPECT_EQ(svc.count(kDone), 1u);
}

TEST_F(LifecycleTest, StopsAtOnceWhenItsTokenStops) {
  ScriptedTasks tasks(clock, [](double) { return std::string("running"); });
  Ctx ctx;
  std::thread stopper([&] {
    while (sleeper.waits().size() < 10) std::this_thread::yield();
    ctx.cancel();
  });
  run(tasks, "s3_direct", ctx);
  stopper.join();
  EXPECT_GE(sleeper.waits().size(), 10u);
}

TEST(TaskClassTest, StatesAsTheWatcherReadsThem) {
  struct Case {
    const char* state;
    taskClass want;
  };
  for (Case c : {Case{"done", taskClass::kCompleted}, Case{"COMPLETE", taskClass::kCompleted},
                 Case{"completed", taskClass::kCompleted}, Case{"finished", taskClass::kCompleted},
                 Case{"canceled", taskClass::kCancelled}, Case{"Cancelled", taskClass::kCancelled},
                 Case{"error", taskClass::kFailed}, Case{"failed", taskClass::kFailed},
                 Case{"paused", taskClass::kActive}, Case{"queued", taskClass::kActive},
                 Case{"", taskClass::kActive}}) {
    EXPECT_EQ(classifyTaskState(c.state), c.want) << c.state;
  }
}

class NoticeTest : public ::testing::Test {
 protected:
  NoticeTest() : sleeper(clock) {}
  FakeClock clock;
  FakeSleeper sleeper;
  FakeService svc;
  std::vector<std::string> lines;
  bool notify() {
    return notifyRelayDownloaded(svc.base() + "//", "T-9", Ctx(), sleeper,
                                 [this](std::string_view l) { lines.emplace_back(l); });
  }
};

TEST_F(NoticeTest, RetriesTwiceWithGrowingWaitsAndLogsTheConfirmingAttempt) {
  svc.script(kDone, {{500, ""}, {500, ""}, {200, ""}});
  EXPECT_TRUE(notify());
  EXPECT_EQ(svc.count(kDone), 3u);
  EXPECT_EQ(sleeper.waits(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
  EXPECT_EQ(lines,
            std::vector<std::string>{"[ticket] task-downloaded confirmed (HTTP 200, attempt 3)"});
}

TEST_F(NoticeTest, GoneTicketsConfirmAtOnceAndThreeFailuresGiveUpSilently) {
  for (int status : {404, 410}) {
    FakeService one;
    one.script(kDone, {{status, ""}});
    lines.clear();
    EXPECT_TRUE(notifyRelayDownloaded(one.base(), "T", Ctx(), sleeper,
                                      [this](std::string_view l) { lines.emplace_back(l); }));
    EXPECT_EQ(one.count(kDone), 1u);
    EXPECT_EQ(lines, std::vector<std::string>{
                         strf("[ticket] task-downloaded confirmed (HTTP %d, attempt 1)", status)});
  }
  svc.script(kDone, {{502, ""}});
  lines.clear();
  EXPECT_FALSE(notify());
  EXPECT_EQ(svc.count(kDone), 3u);
  EXPECT_TRUE(lines.empty());
}

TEST(KeepaliveTest, OkDecidesNotTheStatus) {
  FakeService svc;
  struct Case {
    ServiceReplyScript reply;
    bool ok;
    std::string link;
  };
  std::vector<Case> cases = {
      {{200, R"({"ok":true,"primaryUrl":"https://files.kovalo.com/a"})"},
       true,
       "https://files.kovalo.com/a"},
      {{500, R"({"ok":true})"}, true, ""},
      {{200, R"({"ok":false,"primaryUrl":"x"})"}, false, ""},
      {{200, "not json"}, false, ""},
      {{200, ""}, false, ""},
  };
  for (const auto& c : cases) {
    svc.script(kKA, {c.reply});
    auto r = sendRelayKeepalive(svc.base(), "T", true);
    EXPECT_EQ(r.has_value(), c.ok) << c.reply.body;
    if (r) {
      EXPECT_EQ(*r, c.link);
    } else {
      EXPECT_EQ(r.error().msg, strf("keepalive HTTP %d", c.reply.status));
    }
  }
}

}  // namespace
}  // namespace tarnix
