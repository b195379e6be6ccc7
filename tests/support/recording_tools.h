// Stand-ins for the desktop's programs (xdg-open, gdbus, ...) in a folder of their own, to be
// put first on PATH of a program under test, so that nothing is really opened: each records
// its arguments, one line each, and a line "--" after every call.
#pragma once

#include <string>
#include <vector>

#include "support/test_util.h"

namespace tarnix::testing {

class RecordingTools {
 public:
  explicit RecordingTools(const std::vector<std::string>& names);
  // The folder to put first on PATH.
  const std::string& dir() const { return dir_.path(); }
  // Everything the tool recorded so far; empty when it never ran.
  std::string calls(const std::string& name) const;

 private:
  TempDir dir_;
};

}  // namespace tarnix::testing
