// Turns failure texts into short messages fit for the user: the four known kinds of network
// failure become fixed Chinese messages; anything else loses its links and service host names
// and is cut short. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnix {

// Empty for an empty or blank text.
std::string sanitizeErrText(std::string_view text);
// Empty for no error, else sanitizeErrText of its text.
std::string sanitizeErr(const std::optional<Error>& err);

}  // namespace tarnix
