// The extension ids of --install-native-host: an accepted id is 32 letters a to p, whatever the
// argument held, and the manifest built from accepted ids is JSON that names exactly them.
// Input: arguments, one per line.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "nativehost/host_manifest.h"

using tarnix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> ids;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string id = tarnix::extensionIdOf(std::string_view(text).substr(start, end - start));
    if (!id.empty()) {
      check(id.size() == 32, "an id has 32 letters");
      for (char c : id) check(c >= 'a' && c <= 'p', "an id has only the letters a to p");
      ids.push_back(id);
    }
    start = end + 1;
  }
  auto m = nlohmann::json::parse(tarnix::hostManifestText("/opt/tarnix/tarnix-component", ids),
                                 nullptr, false);
  check(m.is_object() && m["allowed_origins"].size() == ids.size(), "the manifest names the ids");
  for (size_t i = 0; i < ids.size(); ++i)
    check(m["allowed_origins"][i] == "chrome-extension://" + ids[i] + "/", "origins as given");
  return 0;
}
