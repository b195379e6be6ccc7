#include "download/task_state.h"

namespace tarnix {
namespace {

constexpr int kStates = 7;

constexpr int bit(taskState s) { return 1 << static_cast<int>(s); }

// For each state, the states it may move to, and the step that does it.
constexpr int kMoves[kStates] = {
    // pending: relink; admission (queued, or error for an expired link), a queue entry; slot;
    // pause; restored from the journal (paused, error, done); end of run; cancel.
    bit(taskState::pending) | bit(taskState::queued) | bit(taskState::running) |
        bit(taskState::paused) | bit(taskState::done) | bit(taskState::error) |
        bit(taskState::canceled),
    // queued: relink of an expired link; slot; pause; end of a run waiting for its slot; cancel.
    bit(taskState::pending) | bit(taskState::running) | bit(taskState::paused) |
        bit(taskState::done) | bit(taskState::error) | bit(taskState::canceled),
    // running: relink of an expired link; pause; end of run; cancel.
    bit(taskState::pending) | bit(taskState::paused) | bit(taskState::done) |
        bit(taskState::error) | bit(taskState::canceled),
    // paused: relink; resume; pause again; end of a run that could not wait (or restored
    // finished); cancel.
    bit(taskState::pending) | bit(taskState::queued) | bit(taskState::paused) |
        bit(taskState::done) | bit(taskState::error) | bit(taskState::canceled),
    // done: cancel.
    bit(taskState::canceled),
    // error: relink or the restart of a run that ended while paused; restored finished; cancel.
    bit(taskState::pending) | bit(taskState::done) | bit(taskState::canceled),
    // canceled: relink; cancel again.
    bit(taskState::pending) | bit(taskState::canceled),
};

}  // namespace

const char* stateName(taskState s) {
  // The wire names, in the order of the enum.
  static constexpr const char* kNames[kStates] = {"pending", "queued", "running", "paused",
                                                  "done",    "error",  "canceled"};
  return kNames[static_cast<int>(s)];
}

bool isEndState(taskState s) {
  return s == taskState::done || s == taskState::error || s == taskState::canceled;
}

bool canMove(taskState from, taskState to) {
  return (kMoves[static_cast<int>(from)] & bit(to)) != 0;
}

}  // namespace tarnix
