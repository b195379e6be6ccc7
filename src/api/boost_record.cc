#include "api/boost_record.h"

namespace tarnix {

nlohmann::ordered_json boostStatusRecord(const boostStatus& s) {
  nlohmann::ordered_json r;
  r["ok"] = true;
  r["enabled"] = s.enabled;
  r["active"] = s.active;
  r["mode"] = s.active ? "boost" : "direct";
  r["activeRoutes"] = s.activeRoutes;
  r["error"] = s.error;
  return r;
}

nlohmann::ordered_json boostFailureRecord(const Error& why) {
  nlohmann::ordered_json r;
  r["ok"] = false;
  r["code"] = "NETWORK";
  r["message"] = why.msg;
  return r;
}

}  // namespace tarnix
