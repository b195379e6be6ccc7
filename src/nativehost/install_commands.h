// What a person or the installer runs to set the program up beside the browsers: registering
// it as the extensions' native-messaging host, removing that again, and stopping the engine
// that runs, so that its files can be replaced. Each prints one line per step on standard
// output and problems on standard error, and returns the process's exit status.
// Single-threaded.
#pragma once

#include <string>
#include <vector>

namespace tarnix {

// "--install-native-host ID…": Chromium extension ids (or their origins) and Firefox add-on
// ids. 0 done, 1 failed, 2 bad arguments (nothing is written then).
int runInstallNativeHost(const std::vector<std::string>& args);
// "--uninstall-native-host": 0 done (also when nothing was installed), 1 failed.
int runUninstallNativeHost();

// "--shutdown": asks every engine of this kind on `ports` to stop gracefully and waits until
// its process has ended. 0 when it stopped one, 3 when none was running, 1 when one is still
// running.
inline constexpr int kShutdownNothingRunning = 3;
int runShutdownCommand(const std::vector<int>& ports);

}  // namespace tarnix
