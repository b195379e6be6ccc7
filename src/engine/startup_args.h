// What the command line and TARN_PORT ask of start-up. Pure; read once at start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnix {

// What a person asked for on the command line instead of running the engine.
enum class startupCommand { engine, help, version, installHost, uninstallHost, shutdown };

struct StartupArgs {
  // "--native-host", an extension origin, or the path of this program's native-messaging
  // manifest (Firefox starts the host with it); later arguments unread.
  bool nativeHost = false;
  // "--help"/"-h", "--version", "--install-native-host" (the arguments after it are its
  // extension ids), "--uninstall-native-host" or "--shutdown"; the first of them decides,
  // later arguments are not examined.
  startupCommand command = startupCommand::engine;
  std::vector<std::string> hostIds;
  bool openUI = false;  // "--open-ui"
  bool noUI = false;    // "--no-ui"
};

StartupArgs parseArgs(const std::vector<std::string>& args);

// "--open-ui" wins; else "--no-ui" suppresses; else the program's file name decides.
bool uiWanted(const StartupArgs& a, const std::string& selfPath);

struct PortSetting {
  int64_t port = 18766;     // envInt(TARN_PORT, 18766)
  bool present = false;     // TARN_PORT trimmed is non-empty
  bool isExplicit = false;  // present and within 1024..65535
};

PortSetting readPortSetting();

// The explicit port alone, or the default list.
std::vector<int> candidatePorts(const PortSetting& p);

}  // namespace tarnix
