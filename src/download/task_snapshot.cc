#include "download/task_snapshot.h"

#include <cmath>

#include "util/json_text.h"

namespace tarnix {

double roundTo(double v, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;  // std::round rounds halves away from zero
}

nlohmann::ordered_json TaskSnapshot::toJSON() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["state"] = state;
  j["paused"] = paused;
  j["done"] = done;
  j["total"] = total;
  j["pct"] = pct;
  j["mbps"] = mbps;
  j["avgMbps"] = avgMbps;
  j["etaSec"] = etaSec;
  j["dest"] = dest;
  j["file"] = file;
  j["conns"] = conns;
  j["activeConns"] = activeConns;
  j["segMB"] = segMB;
  j["elapsed"] = elapsed;
  j["retries"] = retries;
  j["failedSegs"] = failedSegs;
  j["error"] = error;
  j["supportsRange"] = supportsRange;
  j["resumedSegs"] = resumedSegs;
  j["resumedMB"] = resumedMB;
  j["expired"] = expired;
  j["short"] = shortID;
  j["mode"] = mode;
  j["canRelink"] = canRelink;
  return j;
}

void TaskSnapshot::appendJSON(std::string& out) const {
  using namespace jsonText;
  out += "{\"id\":";
  appendStr(out, id);
  out += ",\"state\":";
  appendStr(out, state);
  out += ",\"paused\":";
  appendBool(out, paused);
  out += ",\"done\":";
  appendInt(out, done);
  out += ",\"total\":";
  appendInt(out, total);
  out += ",\"pct\":";
  appendNum(out, pct);
  out += ",\"mbps\":";
  appendNum(out, mbps);
  out += ",\"avgMbps\":";
  appendNum(out, avgMbps);
  out += ",\"etaSec\":";
  appendInt(out, etaSec);
  out += ",\"dest\":";
  appendStr(out, dest);
  out += ",\"file\":";
  appendStr(out, file);
  out += ",\"conns\":";
  appendInt(out, conns);
  out += ",\"activeConns\":";
  appendInt(out, activeConns);
  out += ",\"segMB\":";
  appendNum(out, segMB);
  out += ",\"elapsed\":";
  appendNum(out, elapsed);
  out += ",\"retries\":";
  appendInt(out, retries);
  out += ",\"failedSegs\":";
  appendInt(out, failedSegs);
  out += ",\"error\":";
  appendStr(out, error);
  out += ",\"supportsRange\":";
  appendBool(out, supportsRange);
  out += ",\"resumedSegs\":";
  appendInt(out, resumedSegs);
  out += ",\"resumedMB\":";
  appendNum(out, resumedMB);
  out += ",\"expired\":";
  appendBool(out, expired);
  out += ",\"short\":";
  appendStr(out, shortID);
  out += ",\"mode\":";
  appendStr(out, mode);
  out += ",\"canRelink\":";
  appendBool(out, canRelink);
  out += '}';
}

}  // namespace tarnix
