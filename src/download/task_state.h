// The states of a download task, their names on the wire, and the moves between them that the
// task's lifecycle makes. Pure functions; thread-safe.
#pragma once

#include <cstdint>

namespace tarnix {

enum class taskState : uint8_t {
  pending,   // admitted, or reset by relink
  queued,    // waiting for a slot
  running,   // holds a slot
  paused,    // paused by the user
  done,      // complete at `dest`
  error,     // ended with `errMsg`
  canceled,  // cancelled; files removed
};

// "pending", "queued", "running", "paused", "done", "error" or "canceled": the name snapshots,
// the API and the log show.
[[nodiscard]] const char* stateName(taskState s);

// done, error and canceled: no run of the current generation goes on.
[[nodiscard]] bool isEndState(taskState s);

// Whether the lifecycle moves a task in `from` to `to`. Every change of a task's state is one
// of these; the table in task_state.cc says which step makes each.
[[nodiscard]] bool canMove(taskState from, taskState to);

}  // namespace tarnix
