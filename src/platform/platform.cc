// The parts of the platform layer that every platform shares.
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "util/strings.h"

namespace tarnix {

nlohmann::ordered_json AutostartRecord::toJson(bool withChange) const {
  nlohmann::ordered_json j;
  if (withChange) j["ok"] = ok;
  j["supported"] = supported;
  j["enabled"] = enabled;
  j["platform"] = platform;
  j["target"] = target;
  if (withChange) j["error"] = error;
  return j;
}

namespace platform_detail {

std::vector<std::string> detachedChildEnv(const char* const* env, int port) {
  static constexpr std::string_view kPortPrefix = "TARN_PORT=";
  std::vector<std::string> out;
  for (; env && *env; ++env) {
    std::string_view entry(*env);
    if (toUpperASCII(entry.substr(0, kPortPrefix.size())) == kPortPrefix) continue;
    out.emplace_back(entry);
  }
  out.push_back(strf("TARN_PORT=%d", port));
  return out;
}

}  // namespace platform_detail
}  // namespace tarnix
