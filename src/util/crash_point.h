// Named steps at which a test can have the process die at once (SIGKILL, as a power cut or a
// killed process would), to prove that what is on disk is enough to continue from there.
// Armed only by TARN_TEST_CRASH_AT="<step>" or "<step>:<n>" (the n-th time the step is reached,
// 1 when omitted); without it a crash point costs one relaxed atomic load.
#pragma once

namespace tarnix {

void crashPoint(const char* step);

}  // namespace tarnix
