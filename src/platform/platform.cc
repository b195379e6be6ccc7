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

int64_t spawnDetachedSelf(int port) {
  std::string self = selfExePath();
  if (self.empty()) return 0;
  return platform_detail::spawnDetached(self, port);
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

std::string expandPercentVars(std::string_view text,
                              const std::function<std::string(const std::string&)>& getenv) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string name(text.substr(open + 1, close - open - 1));
    std::string value = name.empty() ? std::string() : getenv(name);
    if (value.empty())
      out.append(text.substr(open, close - open + 1));
    else
      out += value;
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace platform_detail
}  // namespace tarnix
