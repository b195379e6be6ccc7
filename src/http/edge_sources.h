// The two sources of edge addresses the download transport's dialer consults for HTTPS
// connections: the object-storage edge pool and route optimization. Implementations guard
// their own state; every method may be called from many dialing threads at once.
#pragma once

#include <string>
#include <string_view>

namespace tarnix {

// Preferred edges of the object store for one bound host (implemented by R2EdgePool).
class PoolEdgeSource {
 public:
  virtual ~PoolEdgeSource() = default;
  // True when edges are bound to this host.
  virtual bool ActiveFor(std::string_view host) const = 0;
  // One edge address for the host, in rotation; empty when none.
  virtual std::string Pick(std::string_view host) = 0;
  // Counts a failed connect to the edge.
  virtual void ReportFail(std::string_view addr) = 0;
};

// Optimized edges of the service's own hosts (implemented by the route-optimization manager).
class BoostEdgeSource {
 public:
  virtual ~BoostEdgeSource() = default;
  virtual bool IsActive() const = 0;
  // One edge address for the host, in rotation; empty when none or the host does not qualify.
  virtual std::string PickEdge(std::string_view host) = 0;
  virtual void ReportEdgeFail(std::string_view addr) = 0;
  // Re-ranks the edges by the throughput of a large download's link, in the background.
  virtual void StartProbeForURL(const std::string& link) { (void)link; }
};

}  // namespace tarnix
