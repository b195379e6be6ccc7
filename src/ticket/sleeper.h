// Waiting as a dependency: the ticket lifecycle's ticks and the notice's pauses between
// attempts wait through a Sleeper, so tests drive them on a fake clock instead of sleeping.
#pragma once

#include <chrono>

#include "util/cancel.h"

namespace tarnix {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits up to d; false when the token stopped first. Any thread.
  virtual bool sleepFor(const Ctx& ctx, std::chrono::milliseconds d) = 0;
};

// Real time (the token's own wait); process-wide, never destroyed.
Sleeper& realSleeper();

}  // namespace tarnix
