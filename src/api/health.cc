#include "api/health.h"

#include <unistd.h>

#include "api/boost_record.h"
#include "engine/identity.h"
#include "engine/settings.h"
#include "platform/platform.h"
#include "routing/boost_manager.h"
#include "routing/edge_pool.h"

namespace tarnix {
namespace {

constexpr const char* kFeatures[] = {
    "keepalive",       "tail_hedge",      "vip_fallback",    "disk_check",
    "queue",           "relink",          "autostart",       "native_host",
    "direct_ipv4",     "bestcf_opt_in",   "seg_resume",      "standalone_ui",
    "multi_port",      "slow_stall_heal", "instant_pause",   "part_atomic",
    "ext_watch",       "r2_ticket",       "dual_route_race", "zero_delay_r2_delete",
    "r2_size_profile", "r2_edge_pool",    "r2_preferred_ips"};

}  // namespace

nlohmann::ordered_json healthRecord(const HealthSources& src) {
  nlohmann::ordered_json r;
  r["ok"] = true;
  r["app"] = kEngineAppId;
  r["version"] = kEngineVersion;
  r["mode"] = "downloader";
  r["engine"] = kEngineKind;
  r["port"] = src.port;
  r["pid"] = static_cast<int64_t>(::getpid());
  r["dlConns"] = settings::dlConns();
  r["maxConns"] = settings::maxConns();
  r["platform"] = kPlatformName;
  r["autostart"] = getAutostart().enabled;
  r["standaloneUI"] = true;
  if (src.boost) {
    nlohmann::ordered_json b = boostStatusRecord(src.boost->Status());
    r["boostEnabled"] = b["enabled"];
    r["boostActive"] = b["active"];
    r["boostMode"] = b["mode"];
  } else {
    r["boostEnabled"] = false;
    r["boostActive"] = false;
    r["boostMode"] = "direct";
  }
  r["features"] = kFeatures;
  r["r2Edge"] = r2EdgeRecord(r2EdgePool().Snapshot());
  r["maxActive"] = src.maxActive;
  return r;
}

nlohmann::ordered_json r2EdgeRecord(const edgePoolState& pool) {
  nlohmann::ordered_json j;
  j["active"] = !pool.ips.empty();
  j["host"] = pool.host;
  j["routes"] = pool.ips.size();
  j["ips"] = pool.ips.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(pool.ips);
  return j;
}

}  // namespace tarnix
