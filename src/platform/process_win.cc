// The program's own path, process preparation and the detached second start.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cstdio>
#include <vector>

#include "engine/log.h"
#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "util/sockets.h"
#include "util/sysfile.h"
#include "util/wide_text.h"

namespace tarnix {
namespace {

std::string winErrorText(DWORD e) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, e, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = n ? fromWide(std::wstring_view(msg, n)) : "error " + std::to_string(e);
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text;
}

// "NAME=value" entries as a wide environment block: each NUL-terminated, a NUL after the last.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += toWide(e);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// The current environment as UTF-8 "NAME=value" entries; the "=C:"-style entries stay.
std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) out.push_back(fromWide(p));
  FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace

void prepareProcess() {
  initSockets();
  // The native-messaging frames are binary: no CR/LF translation on the standard streams.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wargv) {
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
  }
  for (int i = 1; i < n; ++i) out.push_back(fromWide(wargv[i]));
  LocalFree(wargv);
  return out;
}

bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

bool waitProcessExit(int64_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  DWORD waited = WaitForSingleObject(h, static_cast<DWORD>(timeout.count()));
  CloseHandle(h);
  return waited == WAIT_OBJECT_0;
}

std::string selfExePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::string path = fromWide(buf);
  std::string real = sysRealPath(path);
  return real.empty() ? path : real;
}

namespace platform_detail {

int64_t spawnDetached(const std::string& program, int port) {
  std::vector<std::string> entries = currentEnvironment();
  std::vector<const char*> ptrs;
  for (const auto& e : entries) ptrs.push_back(e.c_str());
  ptrs.push_back(nullptr);
  std::wstring env = environmentBlock(detachedChildEnv(ptrs.data(), port));

  std::wstring app = toWide(program);
  std::wstring cmd = L"\"" + app + L"\"";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, 0, nullptr);
  // The child inherits the null device and nothing else: a native-messaging host holds the
  // browser's pipes, and an engine that kept them would keep the browser waiting for their end.
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool onlyNul = nul != INVALID_HANDLE_VALUE && !attrBuf.empty() &&
                 InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  bool listed = onlyNul && UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                     &nul, sizeof nul, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | (listed ? STARTF_USESTDHANDLES : 0);
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = nul;
  si.lpAttributeList = listed ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW |
                CREATE_UNICODE_ENVIRONMENT | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL started = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, listed, flags,
                                env.data(), nullptr, &si.StartupInfo, &pi);
  DWORD err = started ? 0 : GetLastError();
  if (onlyNul) DeleteProcThreadAttributeList(attrs);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    logMsg("[nm] 启动独立组件失败: " + winErrorText(err));
    return 0;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int64_t>(pi.dwProcessId);
}

}  // namespace platform_detail
}  // namespace tarnix
