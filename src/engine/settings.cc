#include "engine/settings.h"

#include <cstdlib>

#include "util/strings.h"
#include "util/sysfile.h"

namespace tarnix {

std::string envRaw(const char* name) { return sysGetEnv(name); }

std::string envTrimmed(const char* name) { return trimSpace(envRaw(name)); }

bool envSwitch(const char* name) { return envRaw(name) == "1"; }

int64_t envInt(const char* name, int64_t def) {
  int64_t v = 0;
  return parseInt64(envTrimmed(name), &v) ? v : def;
}

std::string homeDir() { return sysHomeDir(); }

std::string componentDataDir() {
  std::string base = envRaw("LOCALAPPDATA");
  if (base.empty()) base = homeDir();
  if (base.empty()) return {};
  return base + "/TarnixComponent";
}

namespace settings {

std::string token() { return envTrimmed("TARN_TOKEN"); }
bool allowLocalTest() { return envSwitch("TARN_ALLOW_LOCAL_TEST"); }
bool insecureSSL() { return envSwitch("TARN_INSECURE_SSL"); }

int64_t maxConns() {
  int64_t v = envInt("TARN_MAX_CONNS", 64);
  return v < 1 ? 1 : v;
}

int64_t dlConns() { return envInt("TARN_DL_CONNS", 0); }

int64_t readTimeoutSec() {
  int64_t v = envInt("TARN_READ_TIMEOUT", 12);
  return v < 3 ? 3 : v;
}

int64_t maxActive() {
  int64_t v = envInt("TARN_MAX_ACTIVE", 2);
  return v < 1 ? 1 : v;
}

int64_t diskMarginMB() {
  int64_t v = envInt("TARN_DISK_MARGIN_MB", 50);
  return v < 0 ? 0 : v;
}

std::string autostartRegKey() {
  std::string v = envTrimmed("TARN_AUTOSTART_REG_KEY");
  return v.empty() ? std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Run") : v;
}

std::string configDir() {
  std::string v = envTrimmed("TARN_CONFIG_DIR");
  return v.empty() ? componentDataDir() : v;
}

}  // namespace settings
}  // namespace tarnix
