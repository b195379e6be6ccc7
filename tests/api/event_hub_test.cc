// The event hub's timing rules on a clock the test moves: figures folded and held to one per
// 250 ms per task, changes and removals at once, the keep-alive comment after 15 quiet seconds,
// and the limit of 32 streams.
#include <gtest/gtest.h>

#include "api/event_hub.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<DownloadTask> task(const Clock& clock, const std::string& name) {
  NewTaskArgs a;
  a.rec.url = "http://127.0.0.1/" + name;
  a.rec.dest = "/tmp/" + name;
  a.rec.total = 1000;
  return newDownloadTask(a, clock);
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(EventHub, FiguresFoldAndWaitTheirTurnChangesAndRemovalsDoNot) {
  FakeClock clock;
  auto hub = eventHub::make(clock);
  auto s = hub->open();
  ASSERT_TRUE(s);
  auto a = task(clock, "a.bin");
  auto b = task(clock, "b.bin");

  // Many figures of one task before the writer looks: one event.
  for (int i = 0; i < 20; ++i) hub->taskProgressed(a);
  std::string out = s->next(10ms);
  EXPECT_EQ(count(out, "event: task"), 1) << out;
  EXPECT_NE(out.find("\"id\":\"" + a->ID() + "\""), std::string::npos);

  // New figures within 250 ms of the last wait; a change of another task does not.
  hub->taskProgressed(a);
  hub->taskChanged(b);
  out = s->next(10ms);
  EXPECT_EQ(count(out, "event: task"), 1) << out;
  EXPECT_NE(out.find(b->ID()), std::string::npos);
  EXPECT_EQ(s->next(10ms), "");
  clock.advance(250ms);
  out = s->next(10ms);
  EXPECT_NE(out.find(a->ID()), std::string::npos) << out;

  // A change is sent at once even right after figures; a removal replaces what was pending.
  hub->taskChanged(a);
  EXPECT_NE(s->next(10ms).find(a->ID()), std::string::npos);
  hub->taskProgressed(b);
  hub->taskRemoved(b->ID());
  hub->taskProgressed(b);  // a late notice of a forgotten task is not sent after its removal
  clock.advance(1s);
  out = s->next(10ms);
  EXPECT_EQ(out, "event: removed\ndata: {\"id\":\"" + b->ID() + "\"}\n\n");
  EXPECT_EQ(s->next(10ms), "");
}

TEST(EventHub, KeepAliveAfterFifteenQuietSeconds) {
  FakeClock clock;
  auto hub = eventHub::make(clock);
  auto s = hub->open();
  s->prime("event: task\ndata: {}\n\n");
  EXPECT_EQ(s->next(10ms), "event: task\ndata: {}\n\n");
  clock.advance(14s);
  EXPECT_EQ(s->next(10ms), "");
  clock.advance(1s);
  EXPECT_EQ(s->next(10ms), ": keep-alive\n\n");
  EXPECT_EQ(s->next(10ms), "");
}

TEST(EventHub, ThirtyTwoStreamsAtOnce) {
  auto hub = eventHub::make();
  std::vector<std::shared_ptr<eventStream>> open;
  for (size_t i = 0; i < eventHub::kMaxStreams; ++i) {
    open.push_back(hub->open());
    ASSERT_TRUE(open.back());
  }
  EXPECT_FALSE(hub->open());
  open.pop_back();  // a stream that ends gives its place back
  EXPECT_TRUE(hub->open());
}

}  // namespace
}  // namespace tarnix
