// The extension ids of --install-native-host: an accepted Chromium id is 32 letters a to p and
// an accepted Firefox add-on id at most 80 characters of the allowed set, whatever the argument
// held, and the manifests built from accepted ids are JSON that names exactly them.
// Input: arguments, one per line.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "nativehost/host_manifest.h"

using tarnix::fuzz::check;

namespace {

bool addonChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '.' || c == '_' || c == '@' || c == '{' || c == '}';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& arg : args) {
    std::string id = tarnix::extensionIdOf(arg);
    if (!id.empty()) {
      check(id.size() == 32, "an id has 32 letters");
      for (char c : id) check(c >= 'a' && c <= 'p', "an id has only the letters a to p");
    }
    std::string addon = tarnix::addonIdOf(arg);
    if (!addon.empty()) {
      check(addon.size() <= 80, "an add-on id has at most 80 characters");
      for (char c : addon) check(addonChar(c), "an add-on id has only the allowed characters");
      check(id.empty(), "no argument is both kinds");
    }
  }
  tarnix::hostIds ids = tarnix::sortHostIds(args);
  auto m = nlohmann::json::parse(
      tarnix::hostManifestText("/opt/tarnix/tarnix-component", ids.chromium), nullptr, false);
  check(m.is_object() && m["allowed_origins"].size() == ids.chromium.size(),
        "the manifest names the ids");
  for (size_t i = 0; i < ids.chromium.size(); ++i)
    check(m["allowed_origins"][i] == "chrome-extension://" + ids.chromium[i] + "/",
          "origins as given");
  auto f = nlohmann::json::parse(
      tarnix::firefoxManifestText("/opt/tarnix/tarnix-component", ids.firefox), nullptr, false);
  check(f.is_object() && f["allowed_extensions"] == ids.firefox, "add-on ids as given");
  return 0;
}
