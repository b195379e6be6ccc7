// The download routes over real HTTP against the program, with files served by a local
// fault-scripted server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/api_calls.h"
#include "support/engine_process.h"
#include "support/fault_server.h"
#include "support/shared_engine.h"

namespace tarnix {
namespace {

using json = nlohmann::json;
using testing::EngineProcess;
using testing::FaultResource;
using testing::FaultServer;

// Tests on this fixture send requests to one engine through the static helpers and check the
// parsed JSON replies. A download test serves bytes from its own FaultServer, posts the link,
// follows the task by the id in the reply and then compares the file on disk with the bytes
// served. Tasks stay in the shared engine between tests, so a test may rely on the order of tasks
// it started but not on their total number.
class DownloadRoutes : public testing::SharedEngineTest<DownloadRoutes> {
 public:
  // The links under test point at loopback servers, so the setting has to be in the engine's
  // environment.
  static testing::EnvOverrides engineEnv() { return {{"TARN_ALLOW_LOCAL_TEST", "1"}}; }

 protected:
  // The shared engine's API.
  static json post(const std::string& path, const std::string& body, int* status = nullptr) {
    return testing::apiPostText(engine_->port(), path, body, status);
  }
  static json get(const std::string& path, int* status = nullptr) {
    return testing::apiGet(engine_->port(), path, status);
  }
  static json follow(const std::string& id) { return testing::followTask(engine_->port(), id); }
};

TEST_F(DownloadRoutes, Refusals) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* error;
    const char* message;  // nullptr: no message member
  } cases[] = {
      {"/download", "{}", 400, "missing_url", nullptr},
      {"/download", R"({"url":"  "})", 400, "missing_url", nullptr},
      {"/download", R"({"url":"ftp://dl.kovalo.com/a"})", 403, "forbidden_url",
       "仅支持受信任的官方下载通道"},
      {"/download", R"({"url":"https://evilkovalo.com/a"})", 403, "forbidden_url",
       "仅支持受信任的官方下载通道"},
      {"/download", R"({"url":"http://127.0.0.1:1/a","subdir":"a/../b"})", 400, "bad_subdir",
       "子目录不允许包含 .. 或越级路径"},
      {"/download/relink", R"({"url":"http://127.0.0.1:1/a"})", 400, "bad_params",
       "缺少任务 ID 或直链"},
      {"/download/relink", R"({"id":"1_1"})", 400, "bad_params", "缺少任务 ID 或直链"},
      {"/download/relink", R"({"id":"1_1","url":"https://example.org/a"})", 403, "forbidden_url",
       "仅支持受信任的官方下载通道"},
      {"/download/relink", R"({"id":"nope","url":"http://127.0.0.1:1/a"})", 404, "not_found",
       "任务不存在（可能已结束或被清理）"},
  };
  for (const auto& c : cases) {
    // Reset for each row: 0 matches no expected status, so a value left over from the row before
    // cannot pass.
    int status = 0;
    json r = post(c.path, c.body, &status);
    EXPECT_EQ(status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r["ok"], false) << c.body;
    EXPECT_EQ(r["error"], c.error) << c.body;
    // A null message is a check too: the member must be absent, not just empty.
    if (c.message)
      EXPECT_EQ(r["message"], c.message) << c.body;
    else
      EXPECT_FALSE(r.contains("message")) << c.body;
  }
}

// Actions on an unknown task answer 200 with ok false, while the status route answers 404.
TEST_F(DownloadRoutes, UnknownTasks) {
  int status = 0;
  // The paused member tells which action was asked for, true for pause and false for resume, even
  // though no task changed. Whole bodies are compared, so an extra member fails as well.
  EXPECT_EQ(post("/download/pause", R"({"id":"nope"})", &status),
            json::parse(R"({"ok":false,"paused":true})"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(post("/download/resume", R"({"id":"nope"})"),
            json::parse(R"({"ok":false,"paused":false})"));
  EXPECT_EQ(post("/download/cancel", R"({"id":""})"), json::parse(R"({"ok":false})"));
  // A missing id, an empty one, two encoded spaces and an unknown id must be indistinguishable to
  // the caller.
  for (const char* q : {"/download/status", "/download/status?id=", "/download/status?id=%20%20",
                        "/download/status?id=nope"}) {
    json r = get(q, &status);
    EXPECT_EQ(status, 404) << q;
    EXPECT_EQ(r, json::parse(R"({"ok":false,"error":"not_found"})")) << q;
  }
}

TEST_F(DownloadRoutes, DownloadsPlacedInRootAndByteExact) {
  FaultServer files;
  // The extra 17 bytes keep the size off any round boundary, so a lost or padded tail would change
  // the hash.
  std::string movie = testing::randomBytes(3 * 1024 * 1024 + 17, 1);
  std::string doc = testing::randomBytes(200 * 1024, 2);
  files.set("/share/movie.mkv", FaultResource(movie));
  files.set("/share/doc", FaultResource(doc));

  json list = get("/downloads");
  ASSERT_TRUE(list["tasks"].is_array());

  // No name and no folder: the name comes from the link, the file lands in the root. A
  // requested count is ignored for loopback links, which count as object-store links.
  json r = post("/download", json{{"url", files.url("/share/movie.mkv")}, {"conns", 100}}.dump());
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["task"]["conns"], 8);
  json done = follow(r["id"]);
  ASSERT_EQ(done["state"], "done") << done.dump();
  // Canonical, because dest is compared as text and a symlink in the sandbox path would make equal
  // places look different.
  std::string root = std::filesystem::canonical(engine_->downloadRoot()).string();
  EXPECT_EQ(done["dest"], root + "/movie.mkv");
  // Comparing hashes keeps a failure message short; comparing the contents would print megabytes
  // of binary.
  EXPECT_EQ(testing::sha256Hex(testing::readFile(root + "/movie.mkv")), testing::sha256Hex(movie));

  // A folder and a name of the caller's, cleaned.
  json r2 = post("/download", json{{"url", files.url("/share/doc")},
                                   {"subdir", " C:\\a\\b "},
                                   {"fileName", "../report?.pdf"},
                                   {"short", "s-1"}}
                                  .dump());
  ASSERT_EQ(r2["ok"], true) << r2.dump();
  EXPECT_EQ(r2["task"]["short"], "s-1");
  json done2 = follow(r2["id"]);
  ASSERT_EQ(done2["state"], "done") << done2.dump();
  // The drive and outer spaces are gone and the backslashes separate folders, giving a/b. In the
  // name, the leading ../ is dropped and the question mark becomes an underscore.
  EXPECT_EQ(done2["dest"], root + "/a/b/report_.pdf");
  EXPECT_EQ(testing::sha256Hex(testing::readFile(root + "/a/b/report_.pdf")),
            testing::sha256Hex(doc));

  // Newest first.
  json tasks = get("/downloads")["tasks"];
  // At least two, since other tests may have left tasks in the same engine.
  ASSERT_GE(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["id"], r2["id"]);
  EXPECT_EQ(tasks[1]["id"], r["id"]);
  EXPECT_NE(engine_->logText().find("[dl] "), std::string::npos);
}

// Numbers sent for the text members of a download read as the digits that were sent: its
// folder, its name and its short identifier.
TEST_F(DownloadRoutes, NumbersSentForTextMembersKeepTheirDigits) {
  FaultServer files;
  std::string data = testing::randomBytes(64 * 1024, 3);
  files.set("/n", FaultResource(data));
  // The body is written as raw text so the numbers arrive exactly as typed. 18446744073709551615
  // is the largest unsigned 64-bit value: it overflows a signed integer, and a double would round
  // it to 18446744073709551616, naming another folder. The value -5.0 is whole and reads as -5.
  json r = post("/download", R"({"url":")" + files.url("/n") +
                                 R"(","subdir":18446744073709551615,"fileName":987654321,)"
                                 R"("short":-5.0})");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["task"]["short"], "-5");
  json done = follow(r["id"]);
  ASSERT_EQ(done["state"], "done") << done.dump();
  std::string root = std::filesystem::canonical(engine_->downloadRoot()).string();
  EXPECT_EQ(done["dest"], root + "/18446744073709551615/987654321");
  EXPECT_EQ(testing::sha256Hex(testing::readFile(root + "/18446744073709551615/987654321")),
            testing::sha256Hex(data));
}

// A download root whose name is not valid UTF-8 (a legacy folder name on Linux) costs no reply:
// the bad bytes are written as U+FFFD, and the task list and status stay readable.
TEST(DownloadRootNames, InvalidUTF8IsReplacedNotDropped) {
  FaultServer files;
  files.set("/f.bin", FaultResource(testing::randomBytes(64 * 1024, 5)));
  testing::TempDir dir;
  std::string root = dir.path() + "/dl-\xff\xfe";
  // This test needs an engine of its own because the root is given through the environment at
  // start. The engine is declared after the folder and the file server, so it is destroyed before
  // them.
  EngineProcess engine(
      testing::EnvOverrides{{"TARN_ALLOW_LOCAL_TEST", "1"}, {"TARN_DOWNLOAD_ROOT", root}});
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.waitHealthy());
  httplib::Client c("127.0.0.1", engine.port());
  auto r = c.Post("/download", json{{"url", files.url("/f.bin")}}.dump(), "application/json");
  ASSERT_TRUE(r);
  json started = json::parse(r->body, nullptr, false);
  ASSERT_EQ(started["ok"], true) << r->status << " " << r->body;
  // Each bad byte becomes one U+FFFD, so the two bytes ff fe give two replacement characters.
  const std::string shown = dir.path() + "/dl-\uFFFD\uFFFD/f.bin";
  EXPECT_EQ(started["task"]["dest"], json::parse("\"" + shown + "\"")) << r->body;
  for (const std::string& path :
       {std::string("/downloads"), "/download/status?id=" + started["id"].get<std::string>()}) {
    auto g = c.Get(path);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 200);
    // Parsing without exceptions turns malformed JSON into a discarded value, so the next check
    // can report the path and body.
    json body = json::parse(g->body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << path << ": " << g->body;
    EXPECT_EQ(body["ok"], true) << path;
  }
}

}  // namespace
}  // namespace tarnix
