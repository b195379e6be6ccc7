/*
 * Copies a watch snapshot field by field into an ordered object, which keeps the order of these
 * assignments when it is dumped.
 */
#include "api/watch_json.h"

namespace tarnix {

nlohmann::ordered_json watchJSON(const extWatchSnapshot& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["file"] = s.file;
  j["state"] = s.state;
  j["done"] = s.done;
  j["total"] = s.total;
  j["pct"] = s.pct;
  j["mbps"] = s.mbps;
  j["avgMbps"] = s.avgMbps;
  j["elapsed"] = s.elapsed;
  j["etaSec"] = s.etaSec;
  j["source"] = s.source;
  j["hasPath"] = s.hasPath;
  return j;
}

}  // namespace tarnix
