#include "routing/size_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "http/edge_sources.h"
#include "http/error_text.h"
#include "support/fault_server.h"
#include "support/no_edges.h"
#include "support/reply_gate.h"
#include "support/test_util.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::FaultReply;
using testing::FaultResource;
using testing::FaultServer;
using testing::NoEdges;
using testing::ReplyGate;

const char* kHosts[] = {"vip-n2.kovalo.com", "vip-node.kovalo.com", "vip.kovalo.com",
                        "dl.kovalo.com"};

// A transport whose service host names all lead to the local server.
std::shared_ptr<DirectTransport> localTransport(int port) {
  static NoEdges none;
  TransportOptions o;
  o.pool = &none;
  o.log = [](std::string_view) {};
  for (const char* h : kHosts)
    o.resolve.push_back(std::string(h) + ":" + std::to_string(port) + ":127.0.0.1");
  return newDirectTransport(nullptr, o);
}

TEST(SizeProbe, ReadsSizeRangeSupportAndExpiry) {
  FaultServer srv;
  std::string data(5000, 'd');
  struct Case {
    const char* name;
    FaultReply reply;
    struct {
      int64_t tot;
      bool sr, exp;
    } want;
  } cases[] = {
      {"206 with total", FaultReply(), {5000, true, false}},
      {"200 with ranges", FaultReply().ignoreRange(), {5000, true, false}},
      {"200 without ranges", FaultReply().ignoreRange().noAcceptRanges(), {5000, false, false}},
      {"200 ranges in odd case",
       FaultReply().ignoreRange().noAcceptRanges().withHeader("Accept-Ranges", " Bytes "),
       {5000, true, false}},
      {"200 unknown size", FaultReply().ignoreRange().unknownSize(), {0, false, false}},
      {"206 whole file, no total",
       FaultReply().ignoreRange().withStatus(206).withContentRange(""),
       {5000, true, false}},
      {"206 asterisk total, one byte",
       FaultReply().withContentRange("bytes 0-0/*"),
       {0, false, false}},
      {"206 no slash, one byte", FaultReply().withContentRange("bytes 0-0"), {0, false, false}},
      {"206 unknown size", FaultReply().withContentRange("").unknownSize(), {0, false, false}},
      {"403", FaultReply().withStatus(403), {0, false, true}},
      {"410", FaultReply().withStatus(410), {0, false, true}},
      {"404", FaultReply().withStatus(404), {0, false, false}},
      {"503", FaultReply().withStatus(503), {0, false, false}},
  };
  auto t = localTransport(srv.port());
  for (const auto& c : cases) {
    srv.set("/f", FaultResource(data).then(c.reply));
    SizeProbe p = probeSizeCtx(Ctx(), *t, srv.url("/f"), 5s);
    EXPECT_EQ(p.tot, c.want.tot) << c.name;
    EXPECT_EQ(p.sr, c.want.sr) << c.name;
    EXPECT_EQ(p.exp, c.want.exp) << c.name;
  }
  // The first probe as the server saw it (a stray connection to a reused port may come first).
  auto reqs = srv.requests();
  auto probe = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.path == "/f"; });
  ASSERT_NE(probe, reqs.end());
  std::map<std::string, std::string> h;
  for (const auto& [k, v] : probe->headers) h[k] = v;
  EXPECT_EQ(h["Range"], "bytes=0-0");
  EXPECT_EQ(h["Accept"], "*/*");
  EXPECT_EQ(h["Referer"], "https://www.kovalo.com/");
  EXPECT_EQ(h["User-Agent"].rfind("Mozilla/5.0 (Windows NT 10.0; Win64; x64)", 0), 0u);

  // A dead link, and a limit that ends before the head arrives.
  EXPECT_EQ(
      probeSizeCtx(Ctx(), *t, "http://127.0.0.1:" + std::to_string(testing::freePort()), 5s).tot,
      0);
  ReplyGate never;  // the head comes only after the test
  srv.set("/slow", FaultResource(data).then(FaultReply().onHead(never.hook())));
  EXPECT_EQ(probeSizeCtx(Ctx(), *t, srv.url("/slow"), 200ms).tot, 0);
}

TEST(SizeProbe, VIPCandidates) {
  struct Case {
    const char* link;
    int idx;
    const char* want;
  } cases[] = {
      {"https://dl.kovalo.com/a/b?x=1", 0, "https://vip-n2.kovalo.com/a/b?x=1"},
      {"https://dl.kovalo.com/a/b?x=1", 2, "https://vip.kovalo.com/a/b?x=1"},
      {"https://DL.Kovalo.com:8443/f", 1, "https://vip-node.kovalo.com:8443/f"},
      {"https://dl.kovalo.com/f", 3, ""},
      {"https://dl.kovalo.com/f", -1, ""},
      {"https://vip.kovalo.com/f", 0, ""},  // already on a VIP host
      {"https://kovalo.com/f", 0, ""},      // the domain itself is not under it
      {"https://dl.kovalo.cn/f", 0, ""},    // only the primary domain has VIP hosts
      {"https://example.com/f", 0, ""},
      {"not a link", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(makeVIPCandidate(c.link, c.idx), c.want) << c.link;
  EXPECT_TRUE(isVIPHost("https://VIP-N2.kovalo.com:444/x"));
  EXPECT_FALSE(isVIPHost("https://vip-n3.kovalo.com/x"));
  EXPECT_FALSE(isVIPHost("::"));
}

// Scripts each of the four candidates of a service link (three VIP hosts, then the link).
struct Race {
  FaultServer srv;
  std::shared_ptr<DirectTransport> t = localTransport(srv.port());
  std::mutex mu;
  std::vector<std::string> messages;

  void script(const std::vector<FaultReply>& perHost) {
    for (size_t i = 0; i < perHost.size(); ++i)
      srv.set(kHosts[i], "/f", FaultResource(std::string(1000, 'x')).then(perHost[i]));
  }
  std::string link(size_t i) { return srv.url("/f", kHosts[i]); }
  BestURL run(const std::string& from) {
    return probeBestURL(*t, from, [this](std::string_view m) {
      std::lock_guard lk(mu);
      messages.emplace_back(m);
    });
  }
};

FaultReply usable(std::chrono::milliseconds after = 0ms) { return FaultReply().delayHead(after); }
FaultReply failing(std::chrono::milliseconds after = 0ms) {
  return FaultReply().withStatus(404).delayHead(after);
}

TEST(ProbeBestURL, FirstCandidateWinsAtOnce) {
  Race r;
  // The others' answers wait until the race is over; the first answers once every
  // candidate's request is in.
  ReplyGate others;
  FaultReply held = usable().onHead(others.hook());
  r.script({usable().onHead(others.after(3)), held, held, held});
  BestURL b = r.run(r.link(3));
  EXPECT_EQ(b.url, r.link(0));
  EXPECT_EQ(b.tot, 1000);
  EXPECT_TRUE(b.sr);
  EXPECT_TRUE(b.vip);
  EXPECT_FALSE(b.exp);
  // Every candidate was asked, with its own host and the link's explicit port.
  std::set<std::string> hosts;
  for (const auto& q : r.srv.requests()) hosts.insert(q.host);
  EXPECT_EQ(hosts.size(), 4u);
  EXPECT_TRUE(hosts.count("vip-n2.kovalo.com:" + std::to_string(r.srv.port())));
}

TEST(ProbeBestURL, LaterCandidateWinsAfterTheGrace) {
  Race r;
  // The earlier candidates (and the link) answer only after the race: the grace runs out.
  ReplyGate late;
  r.script({failing().onHead(late.hook()), failing().onHead(late.hook()), usable(),
            usable().onHead(late.hook())});
  BestURL b = r.run(r.link(3));
  EXPECT_EQ(b.url, r.link(2));
  EXPECT_TRUE(b.vip);
}

TEST(ProbeBestURL, EarlierCandidateWithinTheGraceBeatsALaterOne) {
  Race r;
  // The second candidate answers only once the first one's request is in, and the first
  // answers a little after the second is about to: well inside the grace even on a loaded
  // machine, wherever each request was held up on its way.
  auto first = std::make_shared<std::promise<void>>();
  auto second = std::make_shared<std::promise<void>>();
  auto firstTold = std::make_shared<std::atomic<bool>>(false);
  auto secondTold = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> firstArrived = first->get_future().share();
  std::shared_future<void> secondAnswering = second->get_future().share();
  r.script({usable(50ms).onHead([first, firstTold, secondAnswering] {
              if (!firstTold->exchange(true)) first->set_value();
              secondAnswering.wait_for(10s);
            }),
            usable().onHead([firstArrived, second, secondTold] {
              firstArrived.wait_for(10s);
              if (!secondTold->exchange(true)) second->set_value();
            }),
            usable(30s), usable(30s)});
  BestURL b = r.run(r.link(3));
  EXPECT_EQ(b.url, r.link(0));
}

TEST(ProbeBestURL, NoRangesOnlyCountsForTheInputLink) {
  Race r;
  FaultReply plain = FaultReply().ignoreRange().noAcceptRanges();
  // The link itself answers once every VIP answer has been judged, so none comes after the
  // grace has ended the race.
  r.script({plain, plain, plain, FaultReply(plain).onHead([&r] {
              testing::waitFor(
                  [&] {
                    std::lock_guard lk(r.mu);
                    return r.messages.size() == 3;
                  },
                  60s);
            })});
  BestURL b = r.run(r.link(3));
  EXPECT_EQ(b.url, r.link(3));
  EXPECT_EQ(b.tot, 1000);
  EXPECT_FALSE(b.sr);
  EXPECT_FALSE(b.vip);
  EXPECT_EQ(r.messages, std::vector<std::string>(3, "[probe] 主通道暂不可用，切换备用通道"));
}

TEST(ProbeBestURL, AllExpiredGivesTheInputLinkExpired) {
  Race r;
  FaultReply gone = FaultReply().withStatus(403);
  r.script({gone, gone, gone, gone});
  BestURL b = r.run(r.link(3));
  EXPECT_EQ(b.url, r.link(3));
  EXPECT_EQ(b.tot, 0);
  EXPECT_TRUE(b.exp);
}

TEST(ProbeBestURL, LinkOnAVIPHostTriesItselfFirstThenTheOthers) {
  Race r;
  // Only one usable candidate, so the winner does not depend on which answer arrives first; it
  // answers once the other two requests are in, so every candidate is asked before the race
  // ends.
  ReplyGate others;
  others.open();  // counts the requests and lets them through
  r.script({usable().onHead(others.after(2)), failing().onHead(others.hook()),
            failing().onHead(others.hook()), failing()});
  BestURL b = r.run(r.link(2));  // vip.kovalo.com: candidates vip, vip-n2, vip-node
  EXPECT_EQ(b.url, r.link(0));
  std::set<std::string> hosts;
  for (const auto& q : r.srv.requests()) hosts.insert(q.host.substr(0, q.host.find(':')));
  EXPECT_EQ(hosts, (std::set<std::string>{kHosts[0], kHosts[1], kHosts[2]}));
}

TEST(ProbeBestURL, OtherLinksAreProbedOnceAndReturnedUnchanged) {
  FaultServer srv;
  srv.set("/f",
          FaultResource(std::string(777, 'x')).then(FaultReply().ignoreRange().noAcceptRanges()));
  auto t = localTransport(srv.port());
  BestURL b = probeBestURL(*t, srv.url("/f"));
  EXPECT_EQ(b.url, srv.url("/f"));
  EXPECT_EQ(b.tot, 777);
  EXPECT_FALSE(b.sr);
  EXPECT_FALSE(b.vip);
  EXPECT_EQ(srv.requestCount(), 1u);

  srv.set("/gone", FaultResource("x").then(FaultReply().withStatus(410)));
  EXPECT_TRUE(probeBestURL(*t, srv.url("/gone")).exp);
}

TEST(ErrorText, SanitiserTable) {
  std::string longText(300, 'a');
  // 139 ASCII bytes and then a three-byte character across the cut.
  std::string acrossCut = std::string(139, 'b') + "中文";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"dial tcp: lookup x: no such host", "高速通道连接解析失败，请检查网络或点击续链重试"},
      {"Context DEADLINE Exceeded", "网络连接超时，请点击续链或重试"},
      {"read tcp 1.2.3.4:443: i/o timeout", "网络连接超时，请点击续链或重试"},
      {"read: connection reset by peer", "下载连接中断，可点击续链继续传输"},
      {"write: broken pipe", "下载连接中断，可点击续链继续传输"},
      {"unexpected EOF", "下载连接中断，可点击续链继续传输"},
      {"context canceled", "下载已中断"},
      {"  ", ""},
      {"", ""},
      {"bad https://x.example/a?b=c from pan.kovalo.com", "bad [链接已隐藏] from [高速通道]"},
      {longText, std::string(140, 'a')},
      {acrossCut, std::string(139, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeErrText(c.in), c.want) << c.in;
  EXPECT_EQ(sanitizeErr(std::nullopt), "");
  EXPECT_EQ(sanitizeErr(Error{"context canceled", 0}), "下载已中断");
}

}  // namespace
}  // namespace tarnix
