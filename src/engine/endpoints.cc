#include "engine/endpoints.h"

#include "util/strings.h"

namespace tarnix::endpoints {

bool isHostManifestFile(const std::string& path, std::string_view name) {
  std::string file = toLowerASCII(lastPathElement(path));
  return file.starts_with(toLowerASCII(name) + ".") && file.ends_with(".json");
}

}  // namespace tarnix::endpoints
