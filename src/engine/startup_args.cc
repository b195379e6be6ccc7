#include "engine/startup_args.h"

#include "engine/identity.h"
#include "engine/settings.h"
#include "util/strings.h"

namespace tarnix {

StartupArgs parseArgs(const std::vector<std::string>& args) {
  StartupArgs a;
  for (const auto& arg : args) {
    if (arg == "--native-host" || arg.starts_with("chrome-extension://") ||
        arg.starts_with("moz-extension://")) {
      a.nativeHost = true;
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
