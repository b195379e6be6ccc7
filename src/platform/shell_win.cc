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
  std::wstring wpath = toWide(path);
  for (wchar_t& c : wpath)
    if (c == L'/') c = L'\\';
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
  // Windows decides by extension alone, and the blocked extensions cover its programs.
  (void)path;
  return false;
}

}  // namespace tarnix
