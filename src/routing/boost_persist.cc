#include "routing/boost_persist.h"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/settings.h"
#include "util/crash_point.h"
#include "util/fs_path.h"
#include "util/strings.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    long w = sysWrite(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::optional<boostPersist> decodeBoostPersist(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  boostPersist p;
  if (j.is_null()) return p;
  if (!j.is_object()) return std::nullopt;
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    p.enabled = it->get<bool>();
  }
  if (auto it = j.find("updatedAt"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    p.updatedAt = it->get<std::string>();
  }
  return p;
}

std::string encodeBoostPersist(const boostPersist& p) {
  nlohmann::ordered_json j;
  j["enabled"] = p.enabled;
  j["updatedAt"] = p.updatedAt;
  return j.dump(2);
}

std::string localTimeText(int64_t unixMillis) {
  std::time_t t = static_cast<std::time_t>(unixMillis / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return strf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
              tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string boostConfigPath() {
  std::string dir = settings::configDir();
  if (dir.empty()) return "boost.json";
  std::error_code ec;
  std::filesystem::create_directories(fsPath(dir), ec);
  return dir + "/boost.json";
}

std::optional<std::string> readBoostFile(const std::string& path) {
  constexpr size_t kMaxBytes = 64 * 1024;
  int fd = sysOpen(path, kOpenRead);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    long n = sysRead(fd, buf, sizeof buf);
    if (n < 0 || out.size() + static_cast<size_t>(n) > kMaxBytes) {
      sysClose(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  sysClose(fd);
  return out;
}

bool writeBoostFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  // A temporary file left by someone else may carry wider permissions: it goes first.
  sysRemove(tmp);
  int fd = sysOpen(tmp, kOpenWrite | kOpenCreate | kOpenExclusive | kOpenNoFollow, 0600);
  if (fd < 0) return false;
  bool ok = true;
  size_t half = data.size() / 2;
  ok = ok && writeAll(fd, data.data(), half);
  crashPoint("boost-save");
  ok = ok && writeAll(fd, data.data() + half, data.size() - half);
  ok = ok && sysSyncData(fd) == 0;
  ok = sysClose(fd) == 0 && ok;
  if (!ok) {
    sysRemove(tmp);
    return false;
  }
  return sysRename(tmp, path) == 0;
}

}  // namespace tarnix
