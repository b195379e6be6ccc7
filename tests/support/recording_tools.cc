#include "support/recording_tools.h"

#include <sys/stat.h>

namespace tarnix::testing {

RecordingTools::RecordingTools(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::string script = dir_.file(name), log = dir_.file(name + ".calls");
    writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log +
                          "'\necho -- >> '" + log + "'\n");
    ::chmod(script.c_str(), 0755);
  }
}

std::string RecordingTools::calls(const std::string& name) const {
  return readFile(dir_.file(name + ".calls"));
}

}  // namespace tarnix::testing
