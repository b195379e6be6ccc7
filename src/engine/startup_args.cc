#include "engine/startup_args.h"

#include "engine/endpoints.h"
#include "engine/identity.h"
#include "engine/settings.h"
#include "util/strings.h"

namespace tarnix {
namespace {

// Firefox starts a native-messaging host with the path of its manifest and the add-on's id;
// this program's manifests are named after the host ("<name>.json", "<name>.firefox.json").
bool isOwnManifestPath(const std::string& arg) {
  if (lastPathElement(arg).size() == arg.size()) return false;  // a bare file name is no path
  return endpoints::isHostManifestFile(arg, endpoints::kNativeHostName);
}

}  // namespace

StartupArgs parseArgs(const std::vector<std::string>& args) {
  StartupArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--native-host" || arg.starts_with("chrome-extension://") ||
        arg.starts_with("moz-extension://") || isOwnManifestPath(arg)) {
      a.nativeHost = true;
      return a;
    }
    if (arg == "--help" || arg == "-h") {
      a.command = startupCommand::help;
      return a;
    }
    if (arg == "--version") {
      a.command = startupCommand::version;
      return a;
    }
    if (arg == "--install-native-host") {
      a.command = startupCommand::installHost;
      a.hostIds.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return a;
    }
    if (arg == "--uninstall-native-host") {
      a.command = startupCommand::uninstallHost;
      return a;
    }
    if (arg == "--shutdown") {
      a.command = startupCommand::shutdown;
      return a;
    }
    if (arg == "--open-ui") a.openUI = true;
    if (arg == "--no-ui") a.noUI = true;
  }
  return a;
}

bool uiWanted(const StartupArgs& a, const std::string& selfPath) {
  if (a.openUI) return true;
  if (a.noUI) return false;
  auto slash = selfPath.find_last_of('/');
  std::string name = slash == std::string::npos ? selfPath : selfPath.substr(slash + 1);
  return toLowerASCII(name).find("downloader") != std::string::npos;
}

PortSetting readPortSetting() {
  PortSetting p;
  p.present = !envTrimmed("TARN_PORT").empty();
  p.port = envInt("TARN_PORT", kDefaultPort);
  p.isExplicit = p.present && p.port >= 1024 && p.port <= 65535;
  return p;
}

std::vector<int> candidatePorts(const PortSetting& p) {
  if (p.isExplicit) return {static_cast<int>(p.port)};
  return std::vector<int>(std::begin(kDefaultPorts), std::end(kDefaultPorts));
}

}  // namespace tarnix
