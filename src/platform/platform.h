// Platform services of the process: the per-user autostart entry, the program's own path,
// detached self-start, shell actions and free disk space. One interface; the POSIX
// implementation lives in *_posix.cc, the Windows one in *_win.cc.
// All functions are stateless and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tarnix {

// What the autostart operations answer. `ok` and `error` belong to the change only.
struct AutostartRecord {
  bool ok = false;
  bool supported = true;
  bool enabled = false;
  std::string platform;  // kPlatformName
  std::string target;    // where the entry lives, for display
  std::string error;     // "reg_open_%d" ... with the system error number; empty on success

  // The reply members: supported, enabled, platform, target; with withChange also ok (first)
  // and error (last).
  [[nodiscard]] nlohmann::ordered_json toJson(bool withChange) const;
};

// Name of the autostart entry.
inline constexpr const char* kAutostartValueName = "KovaloAutoDownloaderComponent";

// Where the entry is kept: the key path of TARN_AUTOSTART_REG_KEY on Windows; elsewhere the
// XDG autostart folder ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart), empty when
// no home folder is known.
std::string autostartRegPath();
AutostartRecord getAutostart();
AutostartRecord setAutostart(bool wanted);

// Absolute path of the running program, links resolved; the unresolved path when resolving
// fails; empty when even that is unknown.
std::string selfExePath();

// Waits up to `timeout` for the process `pid` to end; true once it has (or never existed).
[[nodiscard]] bool waitProcessExit(int64_t pid, std::chrono::milliseconds timeout);

// Starts this program again, detached, with TARN_PORT=port as its only TARN_PORT entry.
// Returns the child's process id, or 0 (after a "[nm] ..." log line) when it cannot start.
int64_t spawnDetachedSelf(int port);

// Opens path (in the system's form, sysNativePath, or a web address) with its associated
// program, or shows it selected in the file manager. Returns
// once the helper program has started (or, for revealing, has answered); never waits for the
// opened program.
[[nodiscard]] Status openOrRevealFile(const std::string& path, bool reveal);

// This platform's own kinds of files that opening would run (beyond the blocked extensions),
// by extension in any letter case: on Windows patches, web shortcuts, Java archives, setup
// information, console snap-ins, compiled help, app packages and disk images; elsewhere
// launchers, self-running archives, scripts, and any regular file with an execute bit.
// Such files are only ever revealed.
[[nodiscard]] bool opensAsProgram(const std::string& path);

// The program's arguments after its name, as UTF-8. On Windows they are read from the wide
// command line, so text outside the ANSI code page (Chinese names) arrives whole; argv there is
// only its lossy ANSI copy. Elsewhere argv as given.
[[nodiscard]] std::vector<std::string> commandLineArgs(int argc, char** argv);

// Process-wide preparation at start: writes to a closed connection fail instead of ending the
// process; the socket library is ready; standard input and output carry bytes unchanged; the
// memory allocator keeps few per-thread pools. Call it before any other thread starts.
void prepareProcess();

// Whether standard error is a terminal: a person is watching, not a browser or a service.
[[nodiscard]] bool stderrIsTerminal();

// Calls `fn` once, on a thread of its own, when the process is asked to stop (SIGTERM, or
// SIGINT from Ctrl+C in a console). Call it before any other thread starts: the signals are
// blocked in the calling thread and so in every thread started later. Installed once; later
// calls do nothing.
void onStopRequest(std::function<void()> fn);

// Bytes the calling user may still write on the volume of path; nullopt when unknown
// (including for an empty path).
std::optional<uint64_t> freeDiskBytes(const std::string& path);

// The user-data folders of Chromium-family browsers, in the order Chrome, Edge, Brave,
// Chromium: below LOCALAPPDATA on Windows, below $XDG_CONFIG_HOME (default ~/.config)
// elsewhere. Empty when that base folder is unknown. Whether they exist is not tested.
std::vector<std::string> browserUserDataDirs();

// Download folders that the desktop and other download managers name, non-empty and in their
// order: on Windows the shell's Downloads folder and IDM's registry values; elsewhere the
// XDG download folder of user-dirs.dirs. Read afresh on every call.
std::vector<std::string> platformExtraDownloadDirs();

// One browser's per-user registration of a native-messaging host: the manifest file it reads
// and, on Windows, the key below HKEY_CURRENT_USER whose default value names that file.
// Chromium-family browsers read the form with extension origins, Firefox the one with add-on
// ids.
struct NativeHostSlot {
  std::string browser;  // "Chrome", "Chromium", "Edge", "Brave", "Firefox"
  bool firefox = false;
  std::string manifestPath;
  std::string registryKey;  // empty where the browser finds the file by its folder

  // For reports: "HKCU\<key> -> <file>", or the file.
  [[nodiscard]] std::string where() const;
};

// Every browser's slot for the host `name` of the program at `programPath` (absolute). On
// Windows the manifests lie beside the program, one per form, and each browser's key names
// one of them; elsewhere each browser's per-user folder holds a copy (Chromium family below
// $XDG_CONFIG_HOME, Firefox in ~/.mozilla); a browser whose folder is unknown has none.
std::vector<NativeHostSlot> nativeHostSlots(std::string_view name, const std::string& programPath);

enum class SlotChange { installed, updated, unchanged, removed, absent };

// Writes the manifest (through a temporary file) and points the slot's key at it.
[[nodiscard]] Result<SlotChange> writeNativeHostSlot(const NativeHostSlot& slot,
                                                     const std::string& manifestText);
// Removes the registration: the slot's key with the manifest it names (only a file that bears
// the host's name), and the slot's own manifest. `absent` when there was neither.
[[nodiscard]] Result<SlotChange> removeNativeHostSlot(const NativeHostSlot& slot,
                                                      std::string_view name);

}  // namespace tarnix
