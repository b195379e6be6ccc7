#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tarnix::fuzz {

const std::string& sandbox() {
  static const std::string* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnix-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    auto* d = new std::string(tmpl);
    ::setenv("HOME", d->c_str(), 1);
    ::setenv("LOCALAPPDATA", (*d + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (*d + "/config").c_str(), 1);
    ::setenv("TARN_DOWNLOAD_ROOT", (*d + "/Downloads").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return d;
  }();
  return *dir;
}

std::vector<std::string_view> splitFields(const uint8_t* data, size_t size, size_t n) {
  std::string_view rest(reinterpret_cast<const char*>(data), data ? size : 0);
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  out.push_back(rest);
  out.resize(n);
  return out;
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

}  // namespace tarnix::fuzz
