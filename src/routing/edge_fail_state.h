// Failure bookkeeping of one edge address, shared by the object-storage edge pool and route
// optimization: two failures within 60 s put the edge into a 60 s cool-down. Plain data; the
// owner guards it with its own lock.
#pragma once

#include <chrono>

#include "util/clock.h"

namespace tarnix {

struct edgeFailState {
  int count = 0;           // failures in the current window
  SteadyTime first{};      // start of the window; zero when none
  SteadyTime coolUntil{};  // the edge is not used before this; zero when none
};

inline constexpr std::chrono::seconds kEdgeFailWindow{60};
inline constexpr std::chrono::seconds kEdgeCoolDown{60};

// Counts one failed connect at `now`.
inline void noteEdgeFailure(edgeFailState& st, SteadyTime now) {
  if (st.first != SteadyTime{} && now - st.first > kEdgeFailWindow) {
    st.count = 0;
    st.first = SteadyTime{};
  }
  if (st.coolUntil != SteadyTime{} && now >= st.coolUntil) st = edgeFailState{};
  if (st.count == 0) st.first = now;
  ++st.count;
  if (st.count >= 2) {
    st.coolUntil = now + kEdgeCoolDown;
    st.count = 0;
    st.first = SteadyTime{};
  }
}

inline bool edgeCooling(const edgeFailState& st, SteadyTime now) {
  return st.coolUntil != SteadyTime{} && now < st.coolUntil;
}

}  // namespace tarnix
