// The autostart entry as an XDG autostart desktop entry. The steps of the registry version map
// to file operations, and each failure code carries the errno of its step: "reg_open" the
// folder, "reg_create" making the folder, "reg_set" writing the entry (a temporary file
// renamed over it), "reg_del" removing it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/identity.h"
#include "engine/settings.h"
#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "util/strings.h"
#include "util/whole_file.h"

namespace tarnix {
namespace {

constexpr size_t kMaxEntryBytes = 64 * 1024;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string entryName() { return std::string(kAutostartValueName) + ".desktop"; }

std::string entryPath(const std::string& dir) {
  return dir.empty() ? std::string() : dir + "/" + entryName();
}

AutostartRecord baseRecord(const std::string& dir) {
  AutostartRecord rec;
  rec.supported = true;
  rec.platform = kPlatformName;
  rec.target = entryPath(dir);
  return rec;
}

// The folder handle; its errno on failure (ENOENT when no folder is known).
int openDir(const std::string& dir, int* fd) {
  *fd = dir.empty() ? -1 : ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (*fd >= 0) return 0;
  return dir.empty() ? ENOENT : errno;
}

// Creates dir with its missing parents; 0 or the errno of the first failing step.
int makeDirs(const std::string& dir) {
  if (dir.empty()) return ENOENT;
  for (size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    std::string part = dir.substr(0, pos);
    // Private, as the XDG rules want for folders created on the user's behalf.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (pos == std::string::npos) return 0;
  }
}

// Writes the entry through a temporary file of its own in the same folder, flushed before the
// rename: a reader never sees half an entry, and the switch outlives a power cut; 0 or the
// errno.
int writeEntry(const std::string& dir, const std::string& text) {
  auto w = writeFileAtomic(dir + "/" + entryName(), text,
                           {.durability = Durability::kAll, .temp = TempFile::kUnique});
  return w ? 0 : (w.error().sys ? w.error().sys : EIO);
}

// The entry counts as present when its Exec key holds non-blank text.
bool entryEnabled(const std::string& text) {
  bool inMainGroup = true;  // keys before any group header are read as the main group's
  for (const auto& raw : splitOn(text, '\n')) {
    std::string_view line = trimView(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    size_t eq = line.find('=');
    if (!inMainGroup || eq == std::string_view::npos) continue;
    if (trimView(line.substr(0, eq)) == "Exec") return !trimView(line.substr(eq + 1)).empty();
  }
  return false;
}

// The quoted program path as an Exec value: inside the quotes ", `, $ and \ take a backslash;
// then % doubles (field codes) and the string escapes apply (\ becomes \\, controls \n \t \r).
std::string execValue(const std::string& exePath) {
  std::string quoted = "\"";
  for (char c : exePath) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string autostartRegPath() {
  std::string base = platform_detail::xdgConfigHome();
  if (base.empty()) return {};
  return base == "/" ? "/autostart" : base + "/autostart";
}

AutostartRecord getAutostart() {
  AutostartRecord rec = baseRecord(autostartRegPath());
  if (rec.target.empty()) return rec;
  UniqueFd file(::open(rec.target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return rec;
  std::string text;
  char buf[4096];
  while (text.size() < kMaxEntryBytes) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return rec;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  rec.enabled = entryEnabled(text);
  return rec;
}

AutostartRecord setAutostart(bool wanted) {
  return platform_detail::setAutostartFor(wanted, selfExePath());
}

namespace platform_detail {

std::string desktopEntryText(const std::string& exePath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         std::string(kAutostartValueName) +
         "\n"
         "Exec=" +
         execValue(exePath) + "\n";
}

AutostartRecord setAutostartFor(bool wanted, const std::string& exePath) {
  const std::string dir = autostartRegPath();
  AutostartRecord rec = baseRecord(dir);
  int fd = -1;
  int err = openDir(dir, &fd);

  if (!wanted) {
    if (err == ENOENT) {  // no folder, so no entry to remove
      rec.ok = true;
      return rec;
    }
    if (err != 0) {
      rec.error = strf("reg_open_%d", err);
      return rec;
    }
    UniqueFd dirFd(fd);
    const std::string name = entryName();
    err = ::unlinkat(dirFd.get(), name.c_str(), 0) == 0 ? 0 : errno;
    if (err != 0 && err != ENOENT) {
      rec.error = strf("reg_del_%d", err);
      return rec;
    }
    rec.ok = true;
    return rec;
  }

  if (err != 0) {
    err = makeDirs(dir);
    if (err == 0) err = openDir(dir, &fd);
    if (err != 0) {
      rec.error = strf("reg_create_%d", err);
      return rec;
    }
  }
  UniqueFd dirFd(fd);
  err = writeEntry(dir, desktopEntryText(exePath));
  if (err != 0) {
    rec.error = strf("reg_set_%d", err);
    return rec;
  }
  rec.ok = true;
  rec.enabled = true;
  return rec;
}

}  // namespace platform_detail
}  // namespace tarnix
