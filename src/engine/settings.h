// Settings from the environment. Unless a caller says otherwise each is read afresh on every
// call, so a change of the environment takes effect at the next use. Thread-safe as far as
// getenv is: nothing in the program changes its environment after start, tests aside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnix {

// The variable's value, or empty when unset.
std::string envRaw(const char* name);
// Trimmed value; empty means unset.
std::string envTrimmed(const char* name);
// On only when the raw value is exactly "1".
bool envSwitch(const char* name);
// Trimmed base-10 integer (optional sign, digits only, fits 64 bits), else `def`. No clamping.
int64_t envInt(const char* name, int64_t def);

// The user's home folder (HOME); empty when unknown.
std::string homeDir();

// Folder of the log and of the settings file: "TarnixComponent" in LOCALAPPDATA, or in the
// home folder when that variable is empty; empty when both are.
std::string componentDataDir();

namespace settings {

std::string token();            // TARN_TOKEN, trimmed; empty = none
bool allowLocalTest();          // TARN_ALLOW_LOCAL_TEST
bool insecureSSL();             // TARN_INSECURE_SSL
int64_t maxConns();             // TARN_MAX_CONNS, default 64, at least 1
int64_t dlConns();              // TARN_DL_CONNS, default 0, as read
int64_t readTimeoutSec();       // TARN_READ_TIMEOUT, default 12, at least 3
int64_t maxActive();            // TARN_MAX_ACTIVE, default 2, at least 1
int64_t diskMarginMB();         // TARN_DISK_MARGIN_MB, default 50, at least 0
std::string autostartRegKey();  // TARN_AUTOSTART_REG_KEY or the Run key
std::string configDir();        // TARN_CONFIG_DIR or the component data directory

}  // namespace settings
}  // namespace tarnix
