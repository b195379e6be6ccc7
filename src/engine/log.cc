#include "engine/log.h"

#include <ctime>
#include <filesystem>

#include "engine/settings.h"
#include "util/fs_path.h"
#include "util/mutex.h"
#include "util/strings.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

constexpr off_t kRotateAbove = 2 * 1024 * 1024;

// The log file's path; its mutex also serialises rotation, opening and writing.
struct LogFile {
  Mutex mu;
  std::string path GUARDED_BY(mu);
};

LogFile& logFile() {
  static auto* f = new LogFile();
  return *f;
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
  LogFile& f = logFile();
  MutexLock lk(f.mu);
  f.path = path;
}

std::string logPath() {
  LogFile& f = logFile();
  MutexLock lk(f.mu);
  return f.path;
}

void logMsg(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = strf("%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(text);
  line.push_back('\n');

  LogFile& f = logFile();
  MutexLock lk(f.mu);
  if (f.path.empty()) return;
  sysStatus st;
  if (sysStat(f.path, &st) && st.size > kRotateAbove) {
    std::string old = f.path + ".1";
    sysRemove(old);
    sysRename(f.path, old);
  }
  int fd = sysOpen(f.path, kOpenWrite | kOpenAppend | kOpenCreate, 0644);
  if (fd < 0) return;
  long n = sysWrite(fd, line.data(), line.size());
  (void)n;
  sysClose(fd);
}

}  // namespace tarnix
