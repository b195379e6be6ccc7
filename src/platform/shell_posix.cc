// Shell actions through the desktop's own tools: xdg-open opens an item with its default
// program; the file manager's FileManager1 D-Bus service shows an item selected.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "platform/spawn_posix.h"

namespace tarnix {
namespace {

// Started, not waited for: xdg-open may stay until the opened program ends.
Status openWithDesktop(const std::string& target) {
  platform_detail::SpawnSpec spec;
  spec.argv = {"xdg-open", target};
  auto pid = platform_detail::spawnProgram(spec);
  if (!pid) return std::unexpected(std::move(pid).error());
  platform_detail::reapInBackground(*pid);
  return ok();
}

// Waited for, briefly: its answer decides whether to fall back to the folder.
bool showInFileManager(const std::string& absPath) {
  platform_detail::SpawnSpec spec;
  spec.argv = {"gdbus",
               "call",
               "--session",
               "--timeout",
               "5",
               "--dest",
               "org.freedesktop.FileManager1",
               "--object-path",
               "/org/freedesktop/FileManager1",
               "--method",
               "org.freedesktop.FileManager1.ShowItems",
               "['" + platform_detail::fileURI(absPath) + "']",
               ""};
  auto pid = platform_detail::spawnProgram(spec);
  if (!pid) return false;
  auto status = platform_detail::waitExit(*pid);
  return status && *status == 0;
}

std::string absoluteOf(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

std::string parentFolder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string("/") : parent;
}

}  // namespace

bool opensAsProgram(const std::string& path) {
  // Compared lower-case: xdg-open decides by content and name, not by the name's case.
  static constexpr const char* kRunnable[] = {".desktop", ".appimage", ".run", ".sh",
                                              ".bin",     ".jar",      ".py",  ".pl"};
  std::string name = std::filesystem::path(path).filename().string();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* ext : kRunnable)
    if (name.ends_with(ext)) return true;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Status openOrRevealFile(const std::string& path, bool reveal) {
  // argv strings end at the first NUL; a cut path would name another file.
  if (path.find('\0') != std::string::npos) return fail("path contains a NUL character", EINVAL);
  if (!reveal) return openWithDesktop(path);
  std::string abs = absoluteOf(path);
  if (showInFileManager(abs)) return ok();
  return openWithDesktop(parentFolder(abs));
}

namespace platform_detail {

std::string fileURI(const std::string& absPath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absPath) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace platform_detail
}  // namespace tarnix
