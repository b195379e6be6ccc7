#include "util/result.h"

#include <cstring>

namespace tarnix {

Error Error::fromErrno(std::string what, int err) {
  std::string msg = std::move(what);
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(err);
  return Error{std::move(msg), err};
}

}  // namespace tarnix
