// An object-storage edge source that never has edges, so tests dial by name only and never
// reach the process-wide pool.
#pragma once

#include <string>
#include <string_view>

#include "http/edge_sources.h"

namespace tarnix::testing {

class NoEdges : public PoolEdgeSource {
 public:
  bool ActiveFor(std::string_view) const override { return false; }
  std::string Pick(std::string_view) override { return {}; }
  void ReportFail(std::string_view) override {}
};

}  // namespace tarnix::testing
