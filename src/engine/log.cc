#include "engine/log.h"

#include <ctime>
#include <filesystem>
#include <mutex>

#include "engine/settings.h"
#include "util/fs_path.h"
#include "util/strings.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

constexpr off_t kRotateAbove = 2 * 1024 * 1024;

std::mutex& logMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::string& pathLocked() {
  static auto* p = new std::string();
  return *p;
}

}  // namespace

void initLog() {
  std::string dir = componentDataDir();
  std::string path;
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(fsPath(dir), ec);
    if (!ec && std::filesystem::is_directory(fsPath(dir), ec)) {
      std::filesystem::permissions(fsPath(dir), std::filesystem::perms(0755), ec);
      path = dir + "/component.log";
    }
  }
  std::lock_guard lk(logMutex());
  pathLocked() = path;
}

std::string logPath() {
  std::lock_guard lk(logMutex());
  return pathLocked();
}

void logMsg(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = strf("%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(text);
  line.push_back('\n');

  std::lock_guard lk(logMutex());
  const std::string& path = pathLocked();
  if (path.empty()) return;
  sysStatus st;
  if (sysStat(path, &st) && st.size > kRotateAbove) {
    std::string old = path + ".1";
    sysRemove(old);
    sysRename(path, old);
  }
  int fd = sysOpen(path, kOpenWrite | kOpenAppend | kOpenCreate, 0644);
  if (fd < 0) return;
  long n = sysWrite(fd, line.data(), line.size());
  (void)n;
  sysClose(fd);
}

}  // namespace tarnix
