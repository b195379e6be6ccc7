#include "api/path_policy.h"

#include <filesystem>

#include "engine/settings.h"

namespace tarnix {

namespace fs = std::filesystem;

std::string downloadRoot() {
  std::string root = envTrimmed("TARN_DOWNLOAD_ROOT");
  if (root.empty()) {
    std::string home = homeDir();
    root = home.empty() ? std::string("Downloads") : (fs::path(home) / "Downloads").string();
  }
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (ec) return root;
  abs = abs.lexically_normal();
  fs::path resolved = fs::canonical(abs, ec);
  std::string out = ec ? abs.string() : resolved.string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace tarnix
