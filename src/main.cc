// Start-up: native-messaging mode or the engine; port choice and hand-over between engine
// versions; building the API server; serving until /shutdown.
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "api/http_server.h"
#include "api/path_policy.h"
#include "download/download_manager.h"
#include "download/task_journal.h"
#include "engine/allow_lists.h"
#include "engine/endpoints.h"
#include "engine/identity.h"
#include "engine/instance.h"
#include "engine/log.h"
#include "engine/settings.h"
#include "engine/startup_args.h"
#include "extwatch/watch_manager.h"
#include "nativehost/install_commands.h"
#include "nativehost/native_host.h"
#include "platform/platform.h"
#include "routing/boost_manager.h"
#include "ticket/ticket_downloads.h"
#include "util/fs_path.h"
#include "util/strings.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

std::string portList(const std::vector<int>& ports) {
  std::string s = "[";
  for (size_t i = 0; i < ports.size(); ++i) s += (i ? " " : "") + std::to_string(ports[i]);
  return s + "]";
}

// A person who started the engine in a terminal learns where it is; a browser or a service
// manager (standard error not a terminal) gets nothing.
void tellTerminal(const std::string& line) {
  if (stderrIsTerminal()) std::fprintf(stderr, "%s\n", line.c_str());
}

void printHelp() {
  std::printf(
      "Usage: tarnix-component [OPTION]...\n"
      "The local download engine of Kovalo: serves its control API and status page on\n"
      "http://127.0.0.1 (port 18766, 18767 or 18768, or the one TARN_PORT names) and\n"
      "downloads into the download root.\n"
      "\n"
      "  --open-ui                   open the offline download page after start\n"
      "  --no-ui                     do not open it\n"
      "  --install-native-host ID... let the browser extensions with these ids start this\n"
      "                              program: Chromium extension ids (Chrome, Chromium, Edge\n"
      "                              and Brave) and Firefox add-on ids (name@domain, {GUID})\n"
      "  --uninstall-native-host     remove those registrations\n"
      "  --shutdown                  stop the running engine gracefully and wait until it\n"
      "                              has ended (exit status 0; 3 when none was running)\n"
      "  --help                      show this help and exit\n"
      "  --version                   show the version and exit\n"
      "\n"
      "Started by a browser (an argument chrome-extension://..., the path of its manifest\n"
      "from Firefox, or --native-host), it answers one native-messaging request of the\n"
      "extension and exits.\n"
      "Settings are TARN_* environment variables; the log is %s.\n",
      logPath().empty() ? "not written" : sysNativePath(logPath()).c_str());
}

void openUIPage() { (void)openOrRevealFile(std::string(endpoints::kOfflineUIPage), false); }

// Asks every candidate port who is there; true when an engine of this version already serves.
bool handOver(const std::vector<int>& ports, bool ui) {
  for (int port : ports) {
    auto rec = localHealthProbe(port, std::chrono::milliseconds(450));
    if (!rec) continue;
    std::string version = recordVersion(*rec);
    if (isEngineRecord(*rec)) {
      if (version == kEngineVersion) {
        if (ui) openUIPage();
        tellTerminal(strf("TarnixComponent/%s already running on http://127.0.0.1:%d",
                          kEngineVersion, port));
        return true;
      }
      logMsg(strf("检测到旧版 Go 下载器 v%s (:%d)，发送平滑退出以升级到 v%s", version.c_str(), port,
                  kEngineVersion));
      requestGracefulShutdown(port);
      continue;
    }
    logMsg(strf("端口 127.0.0.1:%d 已被非当前 Go 引擎占用 (version=%s)，自动避让顺延下一端口", port,
                version.c_str()));
  }
  return false;
}

int runEngine(const std::vector<int>& ports, bool ui) {
  if (handOver(ports, ui)) return 0;

  // Lives until the process ends: request threads and the shutdown task may still use it when
  // serving returns, and the process then leaves without waiting for them.
  HttpServer& server = *new HttpServer();
  int bound = 0;
  std::string lastErr;
  std::vector<int> refused;
  for (int port : ports) {
    auto st = server.bind(port);
    if (st) {
      bound = port;
      break;
    }
    lastErr = st.error().msg;
    if (isPortRefusal(st.error().sys)) refused.push_back(port);
  }
  if (!bound) {
    std::string line =
        strf("listen failed on ports %s: %s", portList(ports).c_str(), lastErr.c_str());
    logMsg(line);
    tellTerminal(line);
    // Not "in use": the system keeps these ports, and only the person can choose others.
    if (!refused.empty()) {
      std::string advice = refusedPortsAdvice(refused);
      logMsg(advice);
      tellTerminal(advice);
    }
    return 1;
  }

  // A signal to stop ends serving like /shutdown does. It may come before serving has begun
  // (while downloads are restored): the stop then waits for serving to begin.
  static std::atomic<bool> serveEnded{false};
  onStopRequest([&server] {
    while (!server.raw().is_running() && !serveEnded.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.shutdown(std::chrono::milliseconds(1500));
  });

  // Built after the port is bound, so a second engine that gives way never starts one. Route
  // optimization comes first: the download manager's transport dials through it.
  auto boost = std::make_shared<BoostManager>();
  std::shared_ptr<DownloadManager> mgr = newDownloadManager(boost.get());
  // Downloads that were not finished when the last engine stopped come back before serving.
  if (std::string dir = componentDataDir(); !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(fsPath(dir), ec);
    // The whole-file journal of earlier versions is carried over once.
    mgr->useJournal(std::make_unique<TaskJournal>(dir + "/tasks.journal", dir + "/tasks.json"));
  }
  TicketDownloadsOptions topts;
  topts.linkAllowed = [](std::string_view link) { return urlAllowed(link); };
  auto tickets =
      std::make_shared<TicketDownloads>(std::make_shared<ManagerTaskControl>(mgr), topts);
  // Restored ticket downloads get their lease keep-alive and completion notice back.
  for (const auto& [id, meta] : mgr->restoredMeta()) {
    auto text = [&](const char* k) {
      auto it = meta.find(k);
      return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!text("ticket").empty() && !text("apiBase").empty())
      tickets->watch(text("apiBase"), text("ticket"), id, text("route"));
  }
  auto extWatch = newExtWatchManager(apiPathRules());
  auto* api =
      new apiServer(mgr, settings::token(), bound, &server, tickets, extWatch, false, boost);
  api->install();

  if (ui) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      openUIPage();
    }).detach();
  }
  const std::string root = sysNativePath(downloadRoot());
  logMsg(strf("TarnixComponent/%s (go) listening on http://127.0.0.1:%d root=%s boost=%s",
              kEngineVersion, bound, root.c_str(), boost->IsActive() ? "true" : "false"));
  tellTerminal(strf("TarnixComponent/%s listening on http://127.0.0.1:%d root=%s log=%s",
                    kEngineVersion, bound, root.c_str(), sysNativePath(logPath()).c_str()));
  bool served = server.serve();
  serveEnded.store(true);
  // Ticket watchers and notices stop first (their requests are aborted): they use the manager.
  tickets->Shutdown();
  // Work finished since the last periodic save must not be fetched again: every run flushes
  // its file and saves its state, within a second.
  mgr->Shutdown(std::chrono::seconds(1));
  // Size probes of watches end at once.
  extWatch->Shutdown();
  // Its refresher and probes end at once; transports that dial through it are done by now.
  boost->Shutdown();
  if (!served) {
    logMsg("serve failed: listener closed unexpectedly");
    tellTerminal("TarnixComponent stopped: serve failed");
    return 1;
  }
  tellTerminal(strf("TarnixComponent/%s stopped", kEngineVersion));
  return 0;
}

}  // namespace

int runMain(int argc, char** argv) {
  prepareProcess();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  initAllowLists();
  initLog();

  PortSetting ps = readPortSetting();
  StartupArgs args = parseArgs(commandLineArgs(argc, argv));
  if (args.nativeHost) return runNativeHost(static_cast<int>(ps.port), ps.isExplicit);
  switch (args.command) {
    case startupCommand::help:
      printHelp();
      return 0;
    case startupCommand::version:
      std::printf("TarnixComponent %s\n", kEngineVersion);
      return 0;
    case startupCommand::installHost:
      return runInstallNativeHost(args.hostIds);
    case startupCommand::uninstallHost:
      return runUninstallNativeHost();
    case startupCommand::shutdown:
      return runShutdownCommand(candidatePorts(ps));
    case startupCommand::engine:
      break;
  }
  return runEngine(candidatePorts(ps), uiWanted(args, selfExePath()));
}

}  // namespace tarnix

int main(int argc, char** argv) {
  int status = tarnix::runMain(argc, argv);
  std::fflush(nullptr);  // what a command printed for a pipe
  // Transfers and request threads are not waited for: leave without running destructors.
  std::_Exit(status);
}
