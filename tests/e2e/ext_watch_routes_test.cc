// The watch routes over real HTTP against the program: a browser profile and the desktop's
// download folder in the sandbox, a local server answering the size probe, and recording
// stand-ins for the desktop's programs so that nothing is really opened.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/engine_process.h"
#include "support/fault_server.h"
#include "support/recording_tools.h"

namespace tarnix {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Drives the watch and open routes with files planted in a sandbox. SetUp writes the browser
// preferences, the desktop folder setting and the folders they name before it starts the program,
// and puts the recording tools first on PATH. The first test takes one watch from waiting through
// running to done by changing files on disk, then opens, reveals and stops it by id. The second
// sends rejected input, then paths inside and outside the allowed folders. What was launched is
// read back from the tools' log, never from the desktop itself.
class ExtWatchRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_unique<testing::EngineProcess>(testing::EnvOverrides{
        {"PATH", tools.dir() + ":/usr/bin:/bin"}, {"TARN_ALLOW_LOCAL_TEST", "1"}, {"APPDATA", ""}});
    // Replies are compared with whole path strings, so a symlink in the temporary path is resolved
    // here; otherwise one file could have two spellings.
    sandbox = fs::canonical(engine->sandbox().path()).string();
    browserDir = sandbox + "/browser-dl";
    fs::create_directories(browserDir);
    fs::create_directories(sandbox + "/config/google-chrome/Default");
    testing::writeFile(sandbox + "/config/google-chrome/Default/Preferences",
                       json{{"download", {{"default_directory", browserDir}}}}.dump());
    testing::writeFile(sandbox + "/config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    fs::create_directories(sandbox + "/home/Fetched");
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(engine->waitHealthy());
  }
  // A request without a reply gives status 0 and a null record, so the caller's status check fails
  // instead of a null result being dereferenced.
  json post(const std::string& path, const json& body, int* status) {
    httplib::Client c("127.0.0.1", engine->port());
    auto r = c.Post(path, body.dump(), "application/json");
    *status = r ? r->status : 0;
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  json watches() {
    httplib::Client c("127.0.0.1", engine->port());
    auto r = c.Get("/ext/watches");
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
  }
  // Gives a null record when the id is not listed or the request failed. Callers may still index
  // it: a missing key reads as null, equals no expected state, and a waitFor simply tries again.
  json watch(const std::string& id) {
    json all = watches();
    for (const auto& w : all["watches"])
      if (w["id"] == id) return w;
    return json();
  }
  std::string calls(const char* tool) { return tools.calls(tool); }

  // Declared before the engine, so the tools' folder exists when SetUp puts it on PATH and is
  // removed only after the engine object is gone.
  testing::RecordingTools tools{{"xdg-open", "gdbus"}};
  std::string sandbox, browserDir;
  std::unique_ptr<testing::EngineProcess> engine;
};

TEST_F(ExtWatchRoutes, WatchABrowserDownloadToTheEndAndOpenIt) {
  EXPECT_EQ(watches(), json({{"ok", true}, {"watches", json::array()}}));

  testing::FaultServer srv;
  const std::string data(300000, 'r');
  srv.set("/report.pdf", testing::FaultResource(data));
  int status = 0;
  json started =
      post("/ext/watch",
           {{"fileName", "report.pdf"}, {"url", srv.url("/report.pdf")}, {"source", " Chrome "}},
           &status);
  ASSERT_EQ(status, 200);
  std::string id = started["id"];
  EXPECT_EQ(id.rfind("ew_", 0), 0u);
  // The blanks around " Chrome " are gone from the source, and the total is 0 because no size is
  // known yet. Objects compare without regard to key order.
  EXPECT_EQ(started["watch"],
            json::parse(R"({"id":")" + id +
                        R"(","file":"report.pdf","state":"waiting","done":0,"total":0,)"
                        R"("pct":0.0,"mbps":0.0,"avgMbps":0.0,"elapsed":0.0,"etaSec":0,)"
                        R"("source":"Chrome","hasPath":false})"));

  testing::writeFile(browserDir + "/report.pdf.crdownload", data.substr(0, 100000));
  json w;
  // The partial file holds just 100000 bytes, so a total of 300000 can only come from the local
  // server behind the url.
  EXPECT_TRUE(testing::waitFor([&] {
    w = watch(id);
    return w["state"] == "running" && w["total"] == 300000;
  })) << watches().dump();
  EXPECT_EQ(w["done"], 100000);
  // 100000 of 300000 bytes is 33.33 percent, given with one decimal place.
  EXPECT_EQ(w["pct"], 33.3);

  fs::rename(browserDir + "/report.pdf.crdownload", browserDir + "/report.pdf");
  testing::writeFile(browserDir + "/report.pdf", data);
  // There is no waiting here: the first list request after the file is complete must already say
  // done.
  w = watch(id);
  EXPECT_EQ(w["state"], "done");
  EXPECT_EQ(w["hasPath"], true);

  // The finished file opens by the watch's id, though it lies outside the download root.
  json opened = post("/open", {{"id", id}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(opened,
            json({{"ok", true}, {"path", browserDir + "/report.pdf"}, {"revealed", false}}));
  json shown = post("/download/reveal", {{"id", id}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(shown["revealed"], true);
  // The launch is waited for, since the tool may write its log after the reply has been sent.
  EXPECT_TRUE(testing::waitFor(
      [&] { return calls("xdg-open").find(browserDir + "/report.pdf") != std::string::npos; }));

  // Stopping takes it off the list, once; its id no longer names a file.
  EXPECT_EQ(post("/ext/watch/stop", {{"id", id}}, &status), json({{"ok", true}}));
  EXPECT_EQ(post("/ext/watch/stop", {{"id", id}}, &status), json({{"ok", false}}));
  EXPECT_EQ(watches()["watches"], json::array());
  // The file is still on disk, so this 404 comes from the forgotten id alone.
  json gone = post("/open", {{"id", id}}, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(gone["error"], "no_path");
}

TEST_F(ExtWatchRoutes, BadInputAndPathsOutsideEveryFolder) {
  // A blank or null name counts as missing. Stopping an unknown id is no error but a plain
  // ok:false, and a trailing slash makes a different, unknown route.
  struct Case {
    const char* route;
    json body;
    int status;
    json reply;
  } cases[] = {
      {"/ext/watch", json::object(), 400, {{"ok", false}, {"error", "missing_file"}}},
      {"/ext/watch", {{"fileName", "  "}}, 400, {{"ok", false}, {"error", "missing_file"}}},
      {"/ext/watch", {{"fileName", nullptr}}, 400, {{"ok", false}, {"error", "missing_file"}}},
      {"/ext/watch/stop", json::object(), 200, {{"ok", false}}},
      {"/ext/watch/stop", {{"id", "ew_1_1"}}, 200, {{"ok", false}}},
      {"/ext/watch/", {{"fileName", "a.bin"}}, 404, {{"ok", false}, {"error", "not_found"}}},
  };
  for (const auto& c : cases) {
    int status = 0;
    json r = post(c.route, c.body, &status);
    EXPECT_EQ(status, c.status) << c.route << " " << c.body.dump();
    EXPECT_EQ(r, c.reply) << c.route << " " << c.body.dump();
  }

  // The files behind the refused paths all exist, so a 403 is owed to where they lie and not to
  // their absence.
  testing::writeFile(sandbox + "/secret.pdf", "s");
  testing::writeFile(sandbox + "/home/Fetched/fetched.pdf", "f");
  fs::create_symlink(sandbox + "/secret.pdf", browserDir + "/link.pdf");
  // This name begins with the allowed folder's name, so a bare string prefix test that ignores the
  // path separator would let it in.
  fs::create_directories(sandbox + "/browser-dl-evil");
  testing::writeFile(sandbox + "/browser-dl-evil/x.pdf", "x");
  struct Open {
    std::string path;
    int status;
  } opens[] = {
      {sandbox + "/secret.pdf", 403},
      {browserDir + "/link.pdf", 403},  // a link out of an allowed folder
      {browserDir + "/../secret.pdf", 403},
      {sandbox + "/browser-dl-evil/x.pdf", 403},
      {sandbox + "/home/Fetched/fetched.pdf", 200},  // the desktop's download folder
      {browserDir + "/missing.pdf", 404},
  };
  for (const auto& o : opens) {
    int status = 0;
    json r = post("/open", {{"path", o.path}}, &status);
    EXPECT_EQ(status, o.status) << o.path << " " << r.dump();
    if (o.status == 403) {
      EXPECT_EQ(r["error"], "forbidden");
    }
  }
  // Equality, not a search: the log must hold this single launch, so none of the refused paths
  // reached the tool.
  EXPECT_TRUE(testing::waitFor([&] {
    return calls("xdg-open") == sandbox + "/home/Fetched/fetched.pdf\n--\n";
  })) << calls("xdg-open");
}

}  // namespace
}  // namespace tarnix
