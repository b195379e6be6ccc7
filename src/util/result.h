// Failures as values: every fallible operation returns Result<T> (or Status for none).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarnix {

// A failure: a text for people and, where one exists, the system's own error number.
struct Error {
  std::string msg;
  int sys = 0;  // errno / curl code / other number of the failing layer; 0 when none

  static Error fromErrno(std::string what, int err);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg, int sys = 0) {
  return std::unexpected(Error{std::move(msg), sys});
}

inline Status ok() { return {}; }

}  // namespace tarnix
