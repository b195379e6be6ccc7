// Opening and revealing files through the API, with recording stand-ins for the desktop's
// programs first on PATH so that nothing is really opened.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/engine_process.h"

namespace tarnix {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Checks what the engine does when asked over HTTP to open or reveal a file. SetUp writes shell
// scripts named xdg-open and gdbus, puts their directory first on the PATH and starts a real
// engine with it, so a launch ends up as lines in a .calls file. A test then posts JSON, compares
// the answer and reads those files through calls(): xdg-open stands for a file being opened, gdbus
// for one being revealed.
class OpenRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = tools.path();
    for (const char* tool : {"xdg-open", "gdbus"}) {
      std::string script = bin + "/" + tool;
      // One line per argument, then a separator line per call.
      testing::writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                                     bin + "/" + tool + ".calls\necho -- >> " + bin + "/" + tool +
                                     ".calls\n");
      ::chmod(script.c_str(), 0755);
    }
    engine = std::make_unique<testing::EngineProcess>(
        testing::EnvOverrides{{"PATH", bin + ":/usr/bin:/bin"}});
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(engine->waitHealthy());
    // canonical resolves symbolic links in the temporary path, so that expected paths can be
    // compared as text with those the engine answers. It throws when the folder does not exist.
    root = fs::canonical(engine->downloadRoot()).string();
  }
  // Without a reply the status stays as the caller set it and the result is null, so a test that
  // starts from 0 fails on its comparisons. A body that is not JSON does not throw here either.
  json post(const std::string& path, const json& body, int* status) {
    httplib::Client c("127.0.0.1", engine->port());
    auto r = c.Post(path, body.dump(), "application/json");
    if (!r) return json();
    *status = r->status;
    return json::parse(r->body, nullptr, false);
  }
  std::string calls(const char* tool) { return testing::readFile(bin + "/" + tool + ".calls"); }

  testing::TempDir tools;
  std::string bin, root;
  std::unique_ptr<testing::EngineProcess> engine;
};

TEST_F(OpenRoutes, Refusals) {
  fs::create_directories(root + "/folder");
  // A sibling whose name merely begins with "Downloads": a check by plain text prefix against a
  // root of that name would let it through.
  fs::create_directories(engine->sandbox().path() + "/Downloads-evil");
  testing::writeFile(engine->sandbox().path() + "/Downloads-evil/x.pdf", "x");
  testing::writeFile(engine->sandbox().path() + "/secret.pdf", "x");
  fs::create_symlink(engine->sandbox().path() + "/secret.pdf", root + "/link.pdf");
  struct Case {
    json body;
    int status;
    const char* error;
  } cases[] = {
      {json::object(), 404, "no_path"},
      {{{"id", "no-such-task"}}, 404, "no_path"},
      {{{"path", engine->sandbox().path() + "/Downloads-evil/x.pdf"}}, 403, "forbidden"},
      {{{"path", root + "/../secret.pdf"}}, 403, "forbidden"},
      {{{"path", root + "/link.pdf"}}, 403, "forbidden"},
      {{{"path", root + "/folder"}}, 404, "not_found"},
      {{{"path", root + "/missing.pdf"}}, 404, "not_found"},
  };
  for (const auto& c : cases) {
    for (const char* route : {"/open", "/download/open", "/reveal", "/download/reveal"}) {
      int status = 0;
      json r = post(route, c.body, &status);
      EXPECT_EQ(status, c.status) << route << " " << c.body.dump();
      EXPECT_EQ(r["error"], c.error) << route << " " << c.body.dump();
    }
  }
  EXPECT_EQ(calls("xdg-open"), "");
  EXPECT_EQ(calls("gdbus"), "");
}

TEST_F(OpenRoutes, OpensDocumentsAndOnlyRevealsPrograms) {
  // The space shows whether the path travels as one argument: split, it would be recorded as two
  // lines. The upper-case extension shows that case does not matter.
  std::string doc = root + "/my report.pdf", prog = root + "/setup.EXE";
  testing::writeFile(doc, "pdf");
  testing::writeFile(prog, "MZ");
  int status = 0;
  json opened = post("/open", {{"path", doc}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(opened, json({{"ok", true}, {"path", doc}, {"revealed", false}}));
  // The script runs apart from the request, so its record can come after the answer and is polled
  // for. The exact text means one call with one argument.
  EXPECT_TRUE(testing::waitFor([&] { return calls("xdg-open") == doc + "\n--\n"; }))
      << calls("xdg-open");

  json shown = post("/open", {{"path", prog}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(shown["revealed"], true);
  EXPECT_TRUE(
      testing::waitFor([&] { return calls("gdbus").find("setup.EXE") != std::string::npos; }));
  EXPECT_EQ(calls("xdg-open"), doc + "\n--\n");  // the program itself was never opened

  json dir = post("/open-dir", json::object(), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(dir["path"], root);
}

// Launchers, self-running archives, scripts and anything with an execute bit would run when
// opened through the desktop: each is only revealed.
TEST_F(OpenRoutes, RevealsLaunchersScriptsAndExecutables) {
  std::vector<std::string> runnable = {"app.desktop", "Tool.AppImage", "setup.run", "x.SH",
                                       "fw.bin",      "app.jar",       "s.py",      "t.pl"};
  std::string exec = root + "/no-extension";
  testing::writeFile(exec, "#!/bin/sh\n");
  ::chmod(exec.c_str(), 0744);
  for (const auto& name : runnable) testing::writeFile(root + "/" + name, "x");
  // Added after the loop above, which would otherwise replace the script's content with "x".
  runnable.push_back("no-extension");
  for (const auto& name : runnable) {
    int status = 0;
    json r = post("/open", {{"path", root + "/" + name}}, &status);
    EXPECT_EQ(status, 200) << name;
    EXPECT_EQ(r["revealed"], true) << name;
  }
  EXPECT_TRUE(
      testing::waitFor([&] { return calls("gdbus").find("no-extension") != std::string::npos; }));
  EXPECT_EQ(calls("xdg-open"), "");  // none of them was opened
}

}  // namespace
}  // namespace tarnix
