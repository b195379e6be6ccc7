// Simple case folding of one character, for comparing names without regard to case: upper
// then lower case maps every member of a folding orbit (k, K, KELVIN SIGN; s, S, LONG S) to
// one representative. The system's Unicode tables serve: the C.UTF-8 locale on POSIX
// (rune_fold_posix.cc), the invariant locale's mapping on Windows (rune_fold_win.cc).
#pragma once

namespace tarnix {

char32_t foldRune(char32_t r);

}  // namespace tarnix
