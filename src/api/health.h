// The health record by which pages, the extension and other engines recognise this engine.
#pragma once

#include <nlohmann/json.hpp>

namespace tarnix {

class BoostManager;
struct edgePoolState;

struct HealthSources {
  int port = 0;
  int64_t maxActive = 0;
  const BoostManager* boost = nullptr;  // null: route optimization reported off
};

// Built afresh on every call: reads the autostart entry and the settings each time.
nlohmann::ordered_json healthRecord(const HealthSources& src);
// The record's "r2Edge": {"active", "host", "routes", "ips"}; ips is null when no edge is active.
nlohmann::ordered_json r2EdgeRecord(const edgePoolState& pool);

}  // namespace tarnix
