// The cost of GET /ext/watches: one PollAll over 50 watches in a home folder laid out like a
// user's (download folders with a few hundred files, two browser profiles whose Preferences
// files are of the size given as argument, an IDM data folder). CPU time per PollAll, divided
// by the seconds between two list requests of the page, is the share of one core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api/path_policy.h"
#include "extwatch/watch_manager.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

constexpr int kWatches = 50;

void sizedFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, size) != 0) std::abort();
  ::close(fd);
}

// A Preferences file of about `bytes` bytes: the download folder and a lot of other settings.
std::string preferences(const std::string& downloadDir, size_t bytes) {
  std::string t = R"({"download":{"default_directory":")" + downloadDir +
                  R"(","prompt_for_download":false},"profile":{"content_settings":{)";
  for (int i = 0; t.size() < bytes; ++i)
    t += (i ? "," : "") + std::string(R"("https://site)") + std::to_string(i) +
         R"(.example.com:443,*":{"last_modified":"13345678901234567","setting":1})";
  return t + "}}}";
}

// The sandbox home, made once per Preferences size.
struct Sandbox {
  std::string base;
  explicit Sandbox(size_t prefsBytes) {
    char tmpl[] = "/tmp/tarnix-bench-XXXXXX";
    base = ::mkdtemp(tmpl);
    std::string home = base + "/home", cfg = base + "/config", appdata = base + "/appdata";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
    ::setenv("APPDATA", appdata.c_str(), 1);
    ::setenv("TARN_DOWNLOAD_ROOT", (home + "/Downloads").c_str(), 1);
    for (const char* d : {"/Downloads", "/Downloads/Compressed", "/Downloads/Video", "/Desktop",
                          "/Fetched", "/chrome-dl"})
      fs::create_directories(home + d);
    for (int i = 0; i < 300; ++i) sizedFile(home + "/Downloads/old-" + std::to_string(i), 1000);
    for (int i = 0; i < 40; ++i) sizedFile(home + "/Desktop/note-" + std::to_string(i), 100);
    for (int i = 0; i < 100; ++i) sizedFile(home + "/chrome-dl/x-" + std::to_string(i), 100);
    for (const char* p : {"/google-chrome/Default", "/google-chrome/Profile 1"}) {
      fs::create_directories(cfg + p);
      if (prefsBytes > 0)
        std::ofstream(cfg + p + "/Preferences") << preferences(home + "/chrome-dl", prefsBytes);
    }
    std::ofstream(cfg + "/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    for (int i = 0; i < 30; ++i) {
      std::string d = appdata + "/IDM/DwnlData/user/job-" + std::to_string(i);
      fs::create_directories(d);
      sizedFile(d + "/part", 1 << 20);
    }
  }
  ~Sandbox() { fs::remove_all(base); }
};

void BM_PollAll50Watches(benchmark::State& state) {
  Sandbox box(static_cast<size_t>(state.range(0)));
  auto mgr = newExtWatchManager(apiPathRules());
  std::string dl = box.base + "/home/Downloads";
  for (int i = 0; i < kWatches; ++i) {
    std::string name = "movie-" + std::to_string(i) + ".mkv";
    mgr->Start(name, "", "");
    // Half of them are being written by a browser; the others wait.
    if (i % 2 == 0) sizedFile(dl + "/" + name + ".crdownload", 5 << 20);
  }
  for (auto _ : state) benchmark::DoNotOptimize(mgr->PollAll());
  state.counters["watches"] = kWatches;
}
BENCHMARK(BM_PollAll50Watches)
    ->Arg(0)
    ->Arg(64 << 10)
    ->Arg(512 << 10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnix

BENCHMARK_MAIN();
