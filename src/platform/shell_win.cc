// Shell actions: ShellExecuteW "open", and explorer.exe "/select," for revealing.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "platform/platform.h"
#include "util/strings.h"
#include "util/wide_text.h"

namespace tarnix {

Status openOrRevealFile(const std::string& path, bool reveal) {
  if (path.find('\0') != std::string::npos) return fail("invalid argument");
  // Paths come in the system's own form (sysNativePath); web addresses keep their slashes.
  std::wstring wpath = toWide(path);
  if (reveal) {
    // One argument, quoted as a whole so blanks stay inside it: /select,"C:\a b\c.txt"
    std::wstring cmd = L"explorer.exe /select,\"" + wpath + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
      return fail(strf("exec: explorer.exe: error %lu", GetLastError()),
                  static_cast<int>(GetLastError()));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return ok();
  }
  auto r = reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, L"open", wpath.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r > 32) return ok();
  return fail(strf("shell_execute_%d", static_cast<int>(r)));
}

bool opensAsProgram(const std::string& path) {
  // What the shell would install, run or mount rather than show, beyond the blocked extensions:
  // patches, web shortcuts (which may point at a program), Java archives, setup information,
  // console snap-ins, compiled help with its scripts, app packages and disk images.
  static constexpr std::string_view kRunnable[] = {".msp",          ".url", ".jar",  ".inf",
                                                   ".msc",          ".chm", ".appx", ".msix",
                                                   ".appinstaller", ".iso", ".vhd",  ".vhdx"};
  // The shell drops trailing dots and blanks from a name: "a.url." is "a.url".
  std::string name = lastPathElement(path);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  std::string ext = toLowerASCII(std::string_view(name).substr(dot));
  for (std::string_view r : kRunnable)
    if (ext == r) return true;
  return false;
}

}  // namespace tarnix
