#include "nativehost/install_commands.h"

#include <chrono>
#include <cstdio>

#include "engine/endpoints.h"
#include "engine/instance.h"
#include "nativehost/host_manifest.h"
#include "platform/platform.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

// The engine's stop runs its last saves after it stops answering; this bounds the wait for its
// process to end.
constexpr std::chrono::seconds kExitWait{15};

int report(const hostReport& r) {
  for (const std::string& line : r.lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return r.ok ? 0 : 1;
}

// The slots of this program, or nothing (after a message) when they cannot be known.
std::vector<NativeHostSlot> ownSlots(std::string* program) {
  *program = selfExePath();
  if (program->empty() || !sysIsAbsolute(*program)) {
    std::fprintf(stderr, "cannot find this program's path\n");
    return {};
  }
  auto slots = nativeHostSlots(endpoints::kNativeHostName, *program);
  if (slots.empty()) std::fprintf(stderr, "cannot find the browsers' per-user folders\n");
  return slots;
}

int64_t recordPid(const nlohmann::json& rec) {
  auto it = rec.find("pid");
  return it != rec.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

int runInstallNativeHost(const std::vector<std::string>& args) {
  hostIds ids = sortHostIds(args);
  if (!ids.bad.empty()) {
    std::fprintf(stderr,
                 "not an extension id (32 letters a-p) nor a Firefox add-on id (name@domain or "
                 "{GUID}): %s\n",
                 ids.bad.c_str());
    return 2;
  }
  if (ids.chromium.empty() && ids.firefox.empty()) {
    std::fprintf(stderr, "usage: --install-native-host EXTENSION_ID...\n");
    return 2;
  }
  std::string program;
  std::vector<NativeHostSlot> slots = ownSlots(&program);
  if (slots.empty()) return 1;
  return report(installHostManifests(slots, program, ids));
}

int runUninstallNativeHost() {
  std::string program;
  std::vector<NativeHostSlot> slots = ownSlots(&program);
  if (slots.empty()) return 1;
  return report(uninstallHostManifests(slots));
}

int runShutdownCommand(const std::vector<int>& ports) {
  bool stopped = false, failed = false;
  for (int port : ports) {
    auto rec = localHealthProbe(port, std::chrono::milliseconds(450));
    if (!rec || !isEngineRecord(*rec)) continue;
    const std::string version = recordVersion(*rec);
    const int64_t pid = recordPid(*rec);
    requestGracefulShutdown(port);
    auto still = localHealthProbe(port, std::chrono::milliseconds(450));
    if ((still && isEngineRecord(*still)) || !waitProcessExit(pid, kExitWait)) {
      std::fprintf(stderr, "the engine %s on port %d (process %lld) is still running\n",
                   version.c_str(), port, static_cast<long long>(pid));
      failed = true;
      continue;
    }
    std::printf("stopped the engine %s on port %d (process %lld)\n", version.c_str(), port,
                static_cast<long long>(pid));
    stopped = true;
  }
  std::fflush(stdout);
  if (failed) return 1;
  if (!stopped) {
    std::printf("no engine is running\n");
    return kShutdownNothingRunning;
  }
  return 0;
}

}  // namespace tarnix
