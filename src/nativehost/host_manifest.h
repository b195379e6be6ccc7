// The native-messaging manifests that let Chromium-family browsers start this program for the
// extension: one JSON file per browser naming the program and the extension origins allowed to
// call it, in each browser's per-user "NativeMessagingHosts" folder under the config home
// ($XDG_CONFIG_HOME, else ~/.config). Install and uninstall are idempotent and say, one line per
// browser, what they did. Single-threaded; used by the command line only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix {

// An extension id as Chromium makes it: 32 letters a to p. Also accepted as the origin
// "chrome-extension://ID/" (trailing slash optional). The bare id, or nothing.
[[nodiscard]] std::string extensionIdOf(std::string_view arg);

// The manifest text for `program` (absolute path) and the extension ids.
[[nodiscard]] std::string hostManifestText(const std::string& program,
                                           const std::vector<std::string>& ids);

// The per-user manifest paths of Chrome, Chromium, Edge and Brave under `configHome`.
[[nodiscard]] std::vector<std::string> hostManifestPaths(const std::string& configHome);

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; empty when neither is known.
[[nodiscard]] std::string userConfigHome();

struct hostReport {
  bool ok = true;
  std::vector<std::string> lines;  // what was done, one line per manifest
};

// Writes (or leaves, when already so) the manifest for every browser. `ids` must be valid.
[[nodiscard]] hostReport installHostManifests(const std::string& configHome,
                                              const std::string& program,
                                              const std::vector<std::string>& ids);
// Removes the manifest of every browser that has one.
[[nodiscard]] hostReport uninstallHostManifests(const std::string& configHome);

// The command lines "--install-native-host ID…" and "--uninstall-native-host": report on
// stdout, problems on stderr; the exit status (0 done, 1 failed, 2 bad arguments).
int runInstallNativeHost(const std::vector<std::string>& args);
int runUninstallNativeHost();

}  // namespace tarnix
