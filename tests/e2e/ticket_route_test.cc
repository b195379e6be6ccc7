// POST /download/ticket end to end: the program against a fake service (exchange, keep-alive,
// task-downloaded) and a fault-scripted file server, all on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/api_calls.h"
#include "support/engine_process.h"
#include "support/fake_service.h"
#include "support/fault_server.h"
#include "support/shared_engine.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::apiGet;
using testing::apiPost;
using testing::EngineProcess;
using testing::FakeService;
using testing::FaultReply;
using testing::FaultResource;
using testing::FaultServer;
using testing::followTask;
using testing::randomBytes;
using testing::ServiceReplyScript;
using testing::sha256Hex;
using testing::waitFor;

// Posts tickets to a real engine and watches both its sides: the answers and task states it gives,
// and the calls that reach a scripted service. The path under test goes from the exchange, which
// turns a ticket into links, through the choice of a link to the download, and then to the notice
// that the service gets on kDone. Replies and files have to be scripted before the request that
// uses them. Notices arrive on their own time, so tests poll for them, and two tests sleep before
// they count none.
const std::string kEx = "/api/client/ticket/exchange";
const std::string kDone = "/api/user/task-downloaded";

// GoogleTest builds a new fixture object for each test, so svc and files start with no replies and
// no requests counted, and a test can expect exact counts although engine_ comes from the base
// class.
class TicketRoute : public testing::SharedEngineTest<TicketRoute> {
 public:
  // The service and the file server are on loopback, which the engine refuses as a base without
  // this setting; TicketRouteSettings checks that with "0".
  static testing::EnvOverrides engineEnv() { return {{"TARN_ALLOW_LOCAL_TEST", "1"}}; }

 protected:
  json ticket(const json& body, int* st, const EngineProcess* e = nullptr) {
    return apiPost((e ? e : engine_)->port(), "/download/ticket", body, st);
  }
  json request(const std::string& t = "T-1") {
    return json{{"ticket", t}, {"apiBase", svc.base() + "/"}};
  }
  // Such an engine takes ticket `t` and is killed once it has `bytes` of the file (at once
  // after its answer for 0). The task's id; empty when something failed.
  std::string takeThenKill(const testing::EnvOverrides& env, const std::string& t, int64_t bytes) {
    EngineProcess first(env);
    if (!first.start() || !first.waitHealthy()) return {};
    int st = 0;
    json r = ticket(request(t), &st, &first);
    EXPECT_EQ(st, 200) << r;
    if (st != 200) return {};
    std::string id = r["id"];
    if (bytes > 0) {
      EXPECT_TRUE(waitFor([&] {
        json s = apiGet(first.port(), "/download/status?id=" + id)["task"];
        return s.is_object() && s["done"].get<int64_t>() >= bytes;
      }));
    }
    // SIGKILL cannot be caught: whatever a later engine finds on the same folders was written
    // before this moment, not by a save on stopping. The wait below keeps two engines from working
    // on those folders at once.
    first.kill(SIGKILL);
    EXPECT_TRUE(first.waitExit(5000).has_value());
    return id;
  }
  // The exchange answers with these links (and members).
  void exchangeGives(json members) {
    members["ok"] = true;
    svc.script(kEx, {{200, members.dump()}});
  }

  FakeService svc;
  FaultServer files;
  const std::string data = randomBytes(3 << 20, 21);
};

TEST_F(TicketRoute, RefusalsBeforeTheExchangeReachNoService) {
  struct Case {
    json body;
    int status;
    const char* error;
    const char* message;
  };
  // A base of only spaces counts as missing. The path a/../../b goes one down and two up, which
  // lands outside the folder it starts from.
  const Case cases[] = {
      {json{{"apiBase", svc.base()}}, 400, "bad_params", "缺少 ticket 或 apiBase"},
      {json{{"ticket", "T"}, {"apiBase", "   "}}, 400, "bad_params", "缺少 ticket 或 apiBase"},
      {json{{"ticket", "T"}, {"apiBase", "https://evil.example"}}, 403, "forbidden_api_base",
       "不受信任的票据签发源"},
      {json{{"ticket", "T"}, {"apiBase", "https://127.0.0.1:1"}}, 403, "forbidden_api_base",
       "不受信任的票据签发源"},
      {json{{"ticket", "T"}, {"apiBase", svc.base()}, {"subdir", "a/../../b"}}, 400, "bad_subdir",
       "子目录不合法"},
  };
  for (const Case& c : cases) {
    int st = 0;
    json r = ticket(c.body, &st);
    EXPECT_EQ(st, c.status) << c.body;
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], c.error) << c.body;
    EXPECT_EQ(r["message"], c.message) << c.body;
  }
  // Two of the five bodies carry the address of the running service, so a call made ahead of the
  // refusal would be counted here.
  EXPECT_EQ(svc.count(""), 0u);
}

TEST_F(TicketRoute, ServiceRefusalsAndFailedExchangesAreRelayedWithoutANotice) {
  struct Case {
    ServiceReplyScript reply;
    int status;
    std::string error, message;
  };
  // A refusal's code and message are passed on; its HTTP status is kept when it is an error, as
  // with 410, while a refusal sent with 200 becomes 400. A missing message becomes empty. A body
  // that is not JSON counts as a failed exchange and gives 502.
  const Case cases[] = {
      {{200, R"({"ok":false,"code":"ticket_used","message":"票据已使用"})"},
       400,
       "ticket_used",
       "票据已使用"},
      {{410, R"({"ok":false,"code":"ticket_expired","message":"票据已过期"})"},
       410,
       "ticket_expired",
       "票据已过期"},
      {{200, R"({"code":"x"})"}, 400, "x", ""},
      {{200, "<html>not json</html>", 0ms, "text/html"},
       502,
       "exchange_failed",
       "票据换链失败：bad exchange response (HTTP 200)"},
  };
  for (const Case& c : cases) {
    svc.script(kEx, {c.reply});
    int st = 0;
    json r = ticket(request(), &st);
    EXPECT_EQ(st, c.status) << c.reply.body;
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["message"], c.message);
  }
  // No service at all.
  int st = 0;
  json r = ticket(
      json{{"ticket", "T"}, {"apiBase", "http://127.0.0.1:" + std::to_string(testing::freePort())}},
      &st);
  EXPECT_EQ(st, 502);
  EXPECT_EQ(r["error"], "exchange_failed");
  EXPECT_EQ(r["message"].get<std::string>().rfind("票据换链失败：", 0), 0u);
  std::this_thread::sleep_for(300ms);  // a notice, were one sent, would be on its way
  EXPECT_EQ(svc.count(kDone), 0u);
}

// A ticket posted as a JSON number reaches the service as the digits that were sent.
TEST_F(TicketRoute, ANumberPostedAsTheTicketReachesTheServiceAsItsDigits) {
  // One scripted refusal answers all five requests and keeps any of them from starting a download.
  svc.script(kEx, {{200, R"({"ok":false,"code":"ticket_used","message":"m"})"}});
  struct Case {
    const char* number;
    const char* sent;
  } cases[] = {
      {"987654321", "987654321"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.0", "1"},
      {"0.1", "0.1"},
  };
  for (const Case& c : cases) {
    json body = request();
    // Parsing keeps the number's own type: 18446744073709551615 is the largest unsigned 64-bit
    // value and would be rounded if it passed through a double, while 1.0 is a double and is
    // expected as 1.
    body["ticket"] = json::parse(c.number);
    int st = 0;
    json r = ticket(body, &st);
    EXPECT_EQ(r["error"], "ticket_used") << c.number;
  }
  auto ex = svc.requests(kEx);
  ASSERT_EQ(ex.size(), std::size(cases));
  for (size_t i = 0; i < ex.size(); ++i)
    EXPECT_EQ(json::parse(ex[i].body), json({{"ticket", cases[i].sent}})) << cases[i].number;
}

TEST_F(TicketRoute, UnusableLinksAreRefusedAndTheServiceToldOnce) {
  // A host off the allow-list, no link at all, and a scheme other than HTTP: each leaves nothing
  // to download.
  for (json links : {json{{"primaryUrl", "https://evil.example/f"}}, json::object(),
                     json{{"cdnUrl", "ftp://127.0.0.1/f"}}}) {
    // A service of its own per round, so that the count of one below cannot include an earlier
    // round's notice.
    FakeService one;
    links["ok"] = true;
    one.script(kEx, {{200, links.dump()}});
    one.script(kDone, {{200, "{}"}});
    int st = 0;
    json r = ticket(json{{"ticket", "T-u"}, {"apiBase", one.base()}}, &st);
    EXPECT_EQ(st, 403) << links;
    EXPECT_EQ(r["error"], "forbidden_url");
    EXPECT_EQ(r["message"], "票据返回的下载地址不在白名单内");
    ASSERT_TRUE(waitFor([&] { return one.count(kDone) == 1; })) << links;
    EXPECT_EQ(json::parse(one.requests(kDone)[0].body), json({{"ticket", "T-u"}}));
  }
}

TEST_F(TicketRoute, ALinkOutsideTheAllowListIsNeverFetchedEvenForTheRace) {
  FaultServer outside("127.0.0.2", 0);  // a loopback host the allow-list does not name
  ASSERT_TRUE(outside.ok());
  outside.set("/f", FaultResource(data));
  files.set("/cdn.bin", FaultResource(data));
  // Two usable links would be raced and answered as cdn_direct, as the next test shows; here the
  // plain cdn tells that no race took place.
  exchangeGives({{"primaryUrl", outside.url("/f")}, {"cdnUrl", files.url("/cdn.bin")}});
  int st = 0;
  json r = ticket(request(), &st);
  ASSERT_EQ(st, 200) << r;
  EXPECT_EQ(r["route"], "cdn");  // no race: the other link counts as absent
  EXPECT_EQ(followTask(engine_->port(), r["id"])["state"], "done");
  EXPECT_EQ(outside.requestCount(), 0u);
}

TEST_F(TicketRoute, RaceWinnerIsDownloadedUnderTheServicesNameAndTheServiceToldWhenDone) {
  // Two seconds of delay before this link's answer leave the race to the other one, though this
  // one is the primary.
  files.set("/s3", FaultResource(data).then(FaultReply().delayHead(2000ms)));
  files.set("/cdn", FaultResource(data));
  exchangeGives({{"primaryUrl", files.url("/s3")},
                 {"cdnUrl", files.url("/cdn")},
                 {"saveName", "service-name.bin"},
                 {"sha256", sha256Hex(data)}});
  svc.script(kDone, {{500, ""}, {200, "{}"}});
  json body = request("T-ok");
  body["fileName"] = "request-name.bin";
  // Loses to the digest: the service gives sha256, so the short name becomes "sha_" and its first
  // 32 hex digits.
  body["short"] = "ignored";
  int st = 0;
  json r = ticket(body, &st);
  ASSERT_EQ(st, 200) << r;
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["route"], "cdn_direct");
  const std::string id = r["id"];
  EXPECT_EQ(r["task"]["id"], id);
  EXPECT_EQ(r["task"]["file"], "service-name.bin");
  EXPECT_EQ(r["task"]["short"], "sha_" + sha256Hex(data).substr(0, 32));

  json task = followTask(engine_->port(), id);
  EXPECT_EQ(task["state"], "done") << task;
  EXPECT_EQ(sha256Hex(testing::readFile(engine_->downloadRoot() + "/service-name.bin")),
            sha256Hex(data));
  // The notice: a failed first attempt, then confirmed.
  ASSERT_TRUE(waitFor([&] { return svc.count(kDone) == 2; }));
  for (const auto& n : svc.requests(kDone)) {
    EXPECT_EQ(json::parse(n.body), json({{"ticket", "T-ok"}}));
    EXPECT_EQ(n.header("X-KO-Engine"), "kovalo-dl-go/2.5.0");
    EXPECT_EQ(n.header("Content-Type"), "application/json");
  }
  auto ex = svc.requests(kEx);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].header("X-KO-Engine"), "kovalo-dl-go/2.5.0");
  EXPECT_NE(ex[0].header("User-Agent").find("Chrome/131.0.0.0"), std::string::npos);
  EXPECT_TRUE(waitFor([&] {
    return engine_->logText().find("[ticket] task-downloaded confirmed (HTTP 200, attempt 2)") !=
           std::string::npos;
  }));
  std::string log = engine_->logText();
  EXPECT_NE(log.find("[ticket] task " + id + " done -> firing zero-delay R2 delete"),
            std::string::npos);
  EXPECT_NE(log.find("[ticket] dual-route winner: cdn_direct"), std::string::npos);
}

// Killed while a ticket download runs, the engine starts again on the same folders: the task
// comes back from the journal with its ticket, finishes, is checked against the digest, and
// the service hears that it was downloaded.
TEST_F(TicketRoute, RestoredTicketDownloadStillNotifiesTheService) {
  const std::string big = randomBytes(8 << 20, 23);
  // The pacing keeps the 8 MiB file unfinished when the first engine is killed at 2 MiB; without
  // it the download could be over, and nothing would be left to restore.
  files.set("/s3", FaultResource(big).then(FaultReply().rate(2 << 20)));
  exchangeGives(
      {{"primaryUrl", files.url("/s3")}, {"saveName", "restored.bin"}, {"sha256", sha256Hex(big)}});
  svc.script(kDone, {{200, "{}"}});
  testing::TempDir sandbox;
  // Both engines get this same environment, and with it the folders that hold the journal, the
  // part file and the log.
  const testing::EnvOverrides env = testing::onFolders(sandbox, {{"TARN_ALLOW_LOCAL_TEST", "1"}});
  const std::string id = takeThenKill(env, "T-restart", 2 << 20);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(svc.count(kDone), 0u);
  EngineProcess second(env);
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.waitHealthy());
  json task = followTask(second.port(), id);
  EXPECT_EQ(task["state"], "done") << task;
  EXPECT_GT(task["resumedMB"].get<double>(), 0);
  EXPECT_EQ(sha256Hex(testing::readFile(sandbox.path() + "/dl/restored.bin")), sha256Hex(big));
  ASSERT_TRUE(waitFor([&] { return svc.count(kDone) == 1; }));
  EXPECT_EQ(json::parse(svc.requests(kDone)[0].body), json({{"ticket", "T-restart"}}));
  EXPECT_EQ(svc.count(kEx), 1u);  // the ticket is not exchanged again
  const std::string logPath = sandbox.path() + "/appdata/TarnixComponent/component.log";
  EXPECT_TRUE(waitFor([&] {
    return testing::readFile(logPath).find("SHA-256 校验通过 restored.bin") != std::string::npos;
  })) << testing::readFile(logPath);
}

// Killed the moment the ticket download was answered, the engine started again still has the
// task with its ticket: it finishes it and the service hears of it, without a second exchange.
TEST_F(TicketRoute, AnsweredTicketDownloadSurvivesAKill) {
  // Paced so that the kill right after the answer falls into the download of the 3 MiB. How much
  // was saved by then is open, so unlike the test above nothing is expected of resumedMB.
  files.set("/s3", FaultResource(data).then(FaultReply().rate(1 << 20)));
  exchangeGives({{"primaryUrl", files.url("/s3")}, {"saveName", "killed.bin"}});
  svc.script(kDone, {{200, "{}"}});
  testing::TempDir sandbox;
  const testing::EnvOverrides env = testing::onFolders(sandbox, {{"TARN_ALLOW_LOCAL_TEST", "1"}});
  const std::string id = takeThenKill(env, "T-killed", 0);
  ASSERT_FALSE(id.empty());
  EngineProcess second(env);
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.waitHealthy());
  json task = followTask(second.port(), id);
  EXPECT_EQ(task["state"], "done") << task;
  EXPECT_EQ(sha256Hex(testing::readFile(sandbox.path() + "/dl/killed.bin")), sha256Hex(data));
  ASSERT_TRUE(waitFor([&] { return svc.count(kDone) == 1; }));
  EXPECT_EQ(json::parse(svc.requests(kDone)[0].body), json({{"ticket", "T-killed"}}));
  EXPECT_EQ(svc.count(kEx), 1u);
}

TEST_F(TicketRoute, DigestMismatchEndsInErrorKeepsThePartFileAndSendsNoNotice) {
  files.set("/f", FaultResource(data));
  // A well-formed digest of other bytes, so the transfer itself succeeds and only the check at the
  // end fails.
  const std::string wrong = sha256Hex("something else");
  exchangeGives({{"primaryUrl", files.url("/f")}, {"saveName", "bad.bin"}, {"sha256", wrong}});
  svc.script(kDone, {{200, "{}"}});
  int st = 0;
  json r = ticket(request("T-bad"), &st);
  ASSERT_EQ(st, 200) << r;
  EXPECT_EQ(r["route"], "s3_direct");
  json task = followTask(engine_->port(), r["id"]);
  EXPECT_EQ(task["state"], "error");
  EXPECT_NE(task["error"].get<std::string>().find("完整性校验失败"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(engine_->downloadRoot() + "/bad.bin"));
  // All bytes are there under the .part name: the digest is checked before the file gets its final
  // name.
  EXPECT_EQ(sha256Hex(testing::readFile(engine_->downloadRoot() + "/bad.bin.part")),
            sha256Hex(data));
  std::string log = engine_->logText();
  EXPECT_NE(log.find("expected " + wrong), std::string::npos);
  EXPECT_NE(log.find("actual " + sha256Hex(data)), std::string::npos);
  // The watcher sees the failed task at its next ticks and stays silent.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(svc.count(kDone), 0u);
}

TEST_F(TicketRoute, ShortIdentifierAndNameFromTheRequestWhenTheServiceGivesNone) {
  struct Case {
    std::string sha;  // the request's "sha256"
    std::string want;
  };
  const std::string full = sha256Hex(data);
  // From a digest of 64 digits the first 32 are used, one of 20 is used whole, and one of 8 is too
  // short, so the request's own "short" stands, as it does with an empty one.
  const Case cases[] = {
      {full, "sha_" + full.substr(0, 32)},
      {full.substr(0, 8), "mine"},
      {full.substr(0, 20), "sha_" + full.substr(0, 20)},
      {"", "mine"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new name each round: the file is named after the link, and a repeated one would meet the
    // file saved before.
    std::string path = "/named-" + std::to_string(++n) + ".bin";
    files.set(path, FaultResource(data));
    exchangeGives({{"primaryUrl", files.url(path)}});
    json body = request();
    body["sha256"] = c.sha;
    body["short"] = "mine";
    int st = 0;
    json r = ticket(body, &st);
    ASSERT_EQ(st, 200) << r;
    EXPECT_EQ(r["task"]["short"], c.want) << c.sha;
    EXPECT_EQ(r["task"]["file"], path.substr(1));  // from the link
    EXPECT_EQ(followTask(engine_->port(), r["id"])["state"], "done");
  }
}

TEST(TicketRouteSettings, LoopbackBaseNeedsLocalTestAndDiskFullTellsTheService) {
  FakeService svc;
  FaultServer files;
  files.set("/big", FaultResource(randomBytes(1 << 20, 2)));
  svc.script(kEx, {{200, json{{"ok", true}, {"primaryUrl", files.url("/big")}}.dump()}});
  svc.script(kDone, {{200, "{}"}});
  {
    // With the setting at 0 the base is refused before the exchange, which leaves the ticket
    // unspent, as the count of 0 shows.
    EngineProcess strict(testing::EnvOverrides{{"TARN_ALLOW_LOCAL_TEST", "0"}});
    ASSERT_TRUE(strict.start());
    ASSERT_TRUE(strict.waitHealthy());
    int st = 0;
    json r =
        apiPost(strict.port(), "/download/ticket", {{"ticket", "T"}, {"apiBase", svc.base()}}, &st);
    EXPECT_EQ(st, 403);
    EXPECT_EQ(r["error"], "forbidden_api_base");
    EXPECT_EQ(svc.count(kEx), 0u);
  }
  // A margin of 1000000000 MB, about a petabyte, exceeds the free space of ordinary disks, so the
  // engine answers 507 without the test having to fill one.
  EngineProcess full(
      testing::EnvOverrides{{"TARN_ALLOW_LOCAL_TEST", "1"}, {"TARN_DISK_MARGIN_MB", "1000000000"}});
  ASSERT_TRUE(full.start());
  ASSERT_TRUE(full.waitHealthy());
  int st = 0;
  json r = apiPost(full.port(), "/download/ticket", {{"ticket", "T-full"}, {"apiBase", svc.base()}},
                   &st);
  EXPECT_EQ(st, 507);
  EXPECT_EQ(r["error"], "disk_full");
  EXPECT_EQ(r["message"].get<std::string>().rfind("磁盘剩余空间不足", 0), 0u);
  // The ticket was exchanged by then, so the service is told although nothing was downloaded.
  EXPECT_TRUE(waitFor([&] { return svc.count(kDone) == 1; }));
}

TEST(TicketRouteShutdown, EngineStopsWithAWatcherAndANoticeUnderWay) {
  FakeService svc;
  FaultServer files;
  // 8 MiB at this pace is far from done when the stop comes, so the task and its watcher are still
  // active.
  files.set("/slow", FaultResource(randomBytes(8 << 20, 4)).then(FaultReply().rate(256 << 10)));
  // Used in order: the first ticket starts the slow download, the second gives a refused link and
  // so sets off a notice.
  svc.script(kEx, {{200, json{{"ok", true}, {"primaryUrl", files.url("/slow")}}.dump()},
                   {200, json{{"ok", true}, {"primaryUrl", "https://evil.example/x"}}.dump()}});
  svc.script(kDone, {{200, "{}", 30s}});  // the notice hangs
  EngineProcess e(testing::EnvOverrides{{"TARN_ALLOW_LOCAL_TEST", "1"}});
  ASSERT_TRUE(e.start());
  ASSERT_TRUE(e.waitHealthy());
  int st = 0;
  json r =
      apiPost(e.port(), "/download/ticket", {{"ticket", "T-run"}, {"apiBase", svc.base()}}, &st);
  ASSERT_EQ(st, 200) << r;
  r = apiPost(e.port(), "/download/ticket", {{"ticket", "T-unused"}, {"apiBase", svc.base()}}, &st);
  ASSERT_EQ(st, 403) << r;
  ASSERT_TRUE(waitFor([&] { return svc.count(kDone) == 1; }));
  apiPost(e.port(), "/shutdown", json::object(), &st);
  // The notice would take 30 seconds to be answered, so an exit within 10 shows that the engine
  // abandons it. An engine still running gives an empty optional, which does not equal 0.
  EXPECT_EQ(e.waitExit(10000), std::optional<int>(0));
}

}  // namespace
}  // namespace tarnix
