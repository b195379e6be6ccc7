// Where downloads may go: the download root. Pure functions of the environment and the file
// system; any thread.
#pragma once

#include <string>

namespace tarnix {

// TARN_DOWNLOAD_ROOT (trimmed) or the home folder's "Downloads", made absolute and resolved
// where possible. Not created here.
std::string downloadRoot();

}  // namespace tarnix
