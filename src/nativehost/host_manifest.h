// The native-messaging manifests that let browsers start this program for the service's
// extensions: the Chromium family's form naming extension origins, Firefox's naming add-on
// ids, and putting them into (or taking them out of) every browser's per-user slot
// (platform.h). Install and uninstall are idempotent and say, one line per browser, what they
// did. Single-threaded; used by the command line only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tarnix {

// A Chromium extension id: 32 letters a to p. Also accepted as the origin
// "chrome-extension://ID/" (trailing slash optional). The bare id, or nothing.
[[nodiscard]] std::string extensionIdOf(std::string_view arg);

// A Firefox add-on id as Firefox accepts one: "{GUID}" in hexadecimal digits, or an e-mail-like
// "name@domain" whose name may be empty, of ASCII letters, digits, "-", "." and "_"; at most 80
// characters. The id, or nothing.
[[nodiscard]] std::string addonIdOf(std::string_view arg);

// The ids of one installation, each kind in the order given, without repeats.
struct hostIds {
  std::vector<std::string> chromium;
  std::vector<std::string> firefox;
  std::string bad;  // the first argument that is neither kind (empty when all are ids)
};
[[nodiscard]] hostIds sortHostIds(const std::vector<std::string>& args);

// The Chromium-family manifest for `program` (absolute path): "allowed_origins" with each
// id's origin.
[[nodiscard]] std::string hostManifestText(const std::string& program,
                                           const std::vector<std::string>& ids);
// Firefox's manifest: "allowed_extensions" with the add-on ids.
[[nodiscard]] std::string firefoxManifestText(const std::string& program,
                                              const std::vector<std::string>& addonIds);

struct hostReport {
  bool ok = true;
  std::vector<std::string> lines;  // what was done, one line per browser
};

// Writes (or leaves, when already so) the manifest of every slot whose browser family has ids
// in `ids`; the slots of a family without ids are left as they are.
[[nodiscard]] hostReport installHostManifests(const std::vector<NativeHostSlot>& slots,
                                              const std::string& program, const hostIds& ids);
// Removes every slot's registration.
[[nodiscard]] hostReport uninstallHostManifests(const std::vector<NativeHostSlot>& slots);

}  // namespace tarnix
