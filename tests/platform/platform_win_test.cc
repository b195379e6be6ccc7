// The Windows platform layer against the real registry, shell and file system (run under
// Wine in the test suite). Each test works below a registry key of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "platform/registry_util_win.h"
#include "util/sysfile.h"
#include "util/whole_file.h"
#include "util/wide_text.h"

namespace tarnix {
namespace {

using platform_detail::readHKCUString;
using platform_detail::setAutostartFor;
using testing::keyExists;
using testing::readRaw;

std::string testKey(const std::string& leaf) {
  return "Software\\TarnixTest\\" + std::to_string(GetCurrentProcessId()) + "\\" + leaf;
}

void setEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableW(toWide(name).c_str(), value.empty() ? nullptr : toWide(value).c_str());
}

// Writes a value of the given type and raw bytes, creating the key.
void putValue(const std::string& key, const std::string& name, DWORD type, const void* data,
              DWORD size) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, toWide(key).c_str(), 0, nullptr, 0, KEY_WRITE,
                            nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, toWide(name).c_str(), 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

void putString(const std::string& key, const std::string& name, const std::string& text) {
  std::wstring w = toWide(text);
  putValue(key, name, REG_SZ, w.c_str(), static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

class AutostartWin : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testKey("Run");
    setEnv("TARN_AUTOSTART_REG_KEY", key_);
  }
  void TearDown() override {
    RegDeleteTreeW(
        HKEY_CURRENT_USER,
        toWide("Software\\TarnixTest\\" + std::to_string(GetCurrentProcessId())).c_str());
    setEnv("TARN_AUTOSTART_REG_KEY", "");
  }
  std::string key_;
};

TEST_F(AutostartWin, OnCreatesMissingKeyAndStoresQuotedPath) {
  ASSERT_FALSE(keyExists(key_));
  const std::string exe = "C:\\Program Files\\Tarnix 下载\\tarnix-component.exe";
  AutostartRecord r = setAutostartFor(true, exe);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.platform, "win32");
  EXPECT_EQ(r.target, "HKCU\\" + key_ + "\\KovaloAutoDownloaderComponent");
  EXPECT_EQ(readRaw(key_, kAutostartValueName), toWide("\"" + exe + "\""));
  EXPECT_TRUE(getAutostart().enabled);

  AutostartRecord off = setAutostartFor(false, exe);
  EXPECT_TRUE(off.ok) << off.error;
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(readRaw(key_, kAutostartValueName), L"<missing>");
  EXPECT_FALSE(getAutostart().enabled);
}

TEST_F(AutostartWin, OffWithMissingValueOrKeyIsOk) {
  AutostartRecord noKey = setAutostartFor(false, "C:\\x.exe");
  EXPECT_TRUE(noKey.ok) << noKey.error;
  EXPECT_FALSE(noKey.enabled);
  EXPECT_FALSE(keyExists(key_));

  putString(key_, "Other", "x");
  AutostartRecord noValue = setAutostartFor(false, "C:\\x.exe");
  EXPECT_TRUE(noValue.ok) << noValue.error;
  EXPECT_FALSE(noValue.enabled);
}

TEST_F(AutostartWin, EnabledExactlyWhenDataIsNotBlank) {
  struct Case {
    const char* what;
    DWORD type;
    std::wstring data;
    bool enabled;
  } cases[] = {
      {"blank", REG_SZ, L" \t ", false},        {"empty", REG_SZ, L"", false},
      {"path", REG_SZ, L"\"C:\\a.exe\"", true}, {"expandable", REG_EXPAND_SZ, L"%X%\\a.exe", true},
      {"binary text", REG_BINARY, L"x", true},
  };
  EXPECT_FALSE(getAutostart().enabled);  // no key at all
  for (const auto& c : cases) {
    putValue(key_, kAutostartValueName, c.type, c.data.c_str(),
             static_cast<DWORD>((c.data.size() + 1) * sizeof(wchar_t)));
    EXPECT_EQ(getAutostart().enabled, c.enabled) << c.what;
  }
}

TEST_F(AutostartWin, CodesCarryTheSystemErrorNumber) {
  // A key path below a value-less, access-checked root: HKCU itself cannot be deleted from,
  // and a path naming a subkey of a missing parent with KEY_WRITE fails with "not found" (2),
  // which switching off treats as nothing to do; a path that is too long fails with 87 or 161.
  setEnv("TARN_AUTOSTART_REG_KEY", std::string(300, 'k') + "\\" + std::string(300, 'k'));
  AutostartRecord on = setAutostartFor(true, "C:\\x.exe");
  EXPECT_FALSE(on.ok);
  ASSERT_TRUE(on.error.starts_with("reg_create_")) << on.error;
  EXPECT_NE(on.error, "reg_create_0");
  EXPECT_GT(std::stoi(on.error.substr(11)), 0);
}

TEST(ReadHKCUStringWin, ExpandsTrimsAndIgnoresOverlongValues) {
  std::string key = testKey("Shell Folders");
  setEnv("TARN_TEST_SET", "D:\\Set");
  setEnv("TARN_TEST_UNSET", "");
  std::string profile = sysGetEnv("USERPROFILE");
  ASSERT_FALSE(profile.empty());
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  } cases[] = {
      {"profile", "%USERPROFILE%\\Downloads", profile + "\\Downloads"},
      {"chinese", "  %USERPROFILE%\\下载  ", profile + "\\下载"},
      {"unset", "%TARN_TEST_UNSET%\\x", "%TARN_TEST_UNSET%\\x"},
      {"mixed", "%TARN_TEST_SET%\\%NOPE_X%\\50%", "D:\\Set\\%NOPE_X%\\50%"},
      {"max", std::string(511, 'a'), std::string(511, 'a')},
      {"overlong", std::string(512, 'a'), ""},
      {"blank", "   ", ""},
  };
  for (const auto& c : cases) {
    putString(key, c.name, c.data);
    EXPECT_EQ(readHKCUString(key, c.name), c.want) << c.name;
  }
  EXPECT_EQ(readHKCUString(key, "missing"), "");
  EXPECT_EQ(readHKCUString(key + "\\none", "profile"), "");
  RegDeleteTreeW(HKEY_CURRENT_USER,
                 toWide("Software\\TarnixTest\\" + std::to_string(GetCurrentProcessId())).c_str());
}

TEST(FreeDiskBytesWin, EmptyPathFailsAndVolumesAnswer) {
  EXPECT_EQ(freeDiskBytes(""), std::nullopt);
  auto c = freeDiskBytes("C:\\");
  ASSERT_TRUE(c.has_value());
  EXPECT_GT(*c, 0u);
  // The path need not exist as long as its volume does.
  EXPECT_TRUE(freeDiskBytes("C:\\no\\such\\folder").has_value());
  EXPECT_EQ(freeDiskBytes("Q:\\x"), std::nullopt);  // no such volume in the test prefix
}

TEST(SelfExePathWin, IsThisProgram) {
  std::string self = selfExePath();
  EXPECT_TRUE(self.ends_with("platform_win_tests.exe")) << self;
  sysStatus st;
  EXPECT_TRUE(sysStat(self, &st));
}

TEST(ShellWin, InstallersShortcutsAndImagesOnlyEverShow) {
  struct Case {
    const char* path;
    bool program;
  } cases[] = {
      {"C:\\d\\fix.msp", true},     {"C:/d/link.URL", true},      {"C:\\d\\tool.Jar", true},
      {"C:\\d\\setup.inf", true},   {"C:\\d\\console.msc", true}, {"C:\\d\\手册.chm", true},
      {"C:\\d\\app.appx", true},    {"C:\\d\\app.MSIX", true},    {"C:\\d\\app.appinstaller", true},
      {"C:\\d\\disk.iso", true},    {"C:\\d\\disk.vhd", true},    {"C:\\d\\disk.VHDX", true},
      {"C:\\d\\link.url. ", true},  // the shell drops trailing dots and blanks
      {"C:\\d\\movie.mkv", false},  {"C:\\d\\notes.urlx", false}, {"C:\\d\\iso", false},
      {"C:\\d.iso\\readme", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opensAsProgram(c.path), c.program) << c.path;
}

TEST(ShellWin, MissingFileIsAShellExecuteError) {
  auto r = openOrRevealFile("C:\\no\\such\\file.tarnix-none", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("shell_execute_")) << r.error().msg;
}

// The child: this program started again with no arguments; it writes its environment to the
// file that TARN_TEST_ENV_OUT names (see main).
TEST(SpawnDetachedWin, ChildSeesExactlyOnePortEntry) {
  std::string out = sysGetEnv("TEMP") + "\\tarnix-env-" + std::to_string(GetCurrentProcessId());
  sysRemove(out);
  setEnv("TARN_TEST_ENV_OUT", out);
  setEnv("TARN_PORT", "1");
  setEnv("tarn_port", "2");
  int64_t pid = platform_detail::spawnDetached(selfExePath(), 18999);
  setEnv("TARN_TEST_ENV_OUT", "");
  ASSERT_GT(pid, 0);
  std::string text;
  for (int i = 0; i < 300 && text.find("END\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int fd = sysOpen(out, kOpenRead);
    if (fd < 0) continue;
    text.clear();
    char buf[4096];
    for (long n; (n = sysRead(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    sysClose(fd);
  }
  sysRemove(out);
  ASSERT_NE(text.find("END\n"), std::string::npos) << text;
  int ports = 0;
  for (size_t at = 0; (at = text.find("\n", at)) != std::string::npos; ++at) {
    std::string line = text.substr(at + 1, 10);
    for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (line == "TARN_PORT=") ++ports;
  }
  EXPECT_EQ(ports, 1) << text;
  EXPECT_NE(text.find("\nTARN_PORT=18999\n"), std::string::npos) << text;
}

TEST(SysFileWin, ChinesePathsRoundTrip) {
  std::string dir = sysGetEnv("TEMP") + "\\下载测试-" + std::to_string(GetCurrentProcessId());
  ASSERT_EQ(sysMakeDir(dir), 0);
  std::string file = dir + "\\文件.bin";
  int fd = sysOpen(file, kOpenReadWrite | kOpenCreate | kOpenExclusive | kOpenNoFollow);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sysSetLength(fd, 10), 0);
  EXPECT_EQ(sysWriteAt(fd, "xyz", 3, 7), 3);
  EXPECT_EQ(sysSyncData(fd), 0);
  char back[10] = {};
  EXPECT_EQ(sysReadAt(fd, back, 10, 0), 10);
  EXPECT_EQ(std::string(back + 7, 3), "xyz");
  EXPECT_EQ(sysClose(fd), 0);
  EXPECT_LT(sysOpen(file, kOpenWrite | kOpenCreate | kOpenExclusive), 0);
  EXPECT_EQ(errno, EEXIST);

  std::string moved = dir + "\\改名.bin";
  EXPECT_EQ(sysRenameNoReplace(file, moved), 0);
  int other = sysOpen(file, kOpenWrite | kOpenCreate);
  ASSERT_GE(other, 0);
  sysClose(other);
  EXPECT_NE(sysRenameNoReplace(file, moved), 0);
  EXPECT_EQ(errno, EEXIST);
  sysStatus st;
  ASSERT_TRUE(sysStat(moved, &st));
  EXPECT_EQ(st.size, 10);
  EXPECT_TRUE(st.isRegular);

  std::vector<sysDirEntry> entries;
  ASSERT_TRUE(sysListDir(dir, &entries));
  EXPECT_EQ(entries.size(), 2u);
  std::string real = sysRealPath(moved);
  EXPECT_TRUE(real.ends_with("\\改名.bin")) << real;
  EXPECT_TRUE(sysIsAbsolute(real));
  EXPECT_EQ(sysRemove(moved), 0);
  EXPECT_EQ(sysRemove(file), 0);
  EXPECT_TRUE(RemoveDirectoryW(toWide(dir).c_str()));
}

TEST(SysPathFormsWin, RootsOfDrivesSharesAndSlashes) {
  struct Case {
    std::string path;
    bool absolute;
    size_t root;  // after forward slashes
  } cases[] = {
      {"C:\\Users\\a", true, 3},       {"c:/x", true, 3},   {"\\\\srv\\share\\f", true, 2},
      {"//srv/share", true, 2},        {"C:rel", false, 0}, {"rel\\x", false, 0},
      {"\\rooted-on-drive", false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sysIsAbsolute(c.path), c.absolute) << c.path;
    EXPECT_EQ(sysRootLength(sysForwardSlashes(c.path)), c.root) << c.path;
  }
  EXPECT_EQ(sysForwardSlashes("Z:\\下载\\a.bin"), "Z:/下载/a.bin");
  EXPECT_EQ(sysNativePath("Z:/下载/a.bin"), "Z:\\下载\\a.bin");
  EXPECT_EQ(sysNativePath("//srv/share/f"), "\\\\srv\\share\\f");
}

// The child: this program started again with arguments; it writes what commandLineArgs gives
// to the file that TARN_TEST_ARGS_OUT names (see main).
TEST(CommandLineWin, ArgumentsArriveAsUnicode) {
  std::string out = sysGetEnv("TEMP") + "\\tarnix-args-" + std::to_string(GetCurrentProcessId());
  sysRemove(out);
  setEnv("TARN_TEST_ARGS_OUT", out);
  std::wstring cmd = L"\"" + toWide(selfExePath()) + L"\" --x \"" + toWide("影片 目录\\a.bin") +
                     L"\" " + toWide("中文") + L" \"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  setEnv("TARN_TEST_ARGS_OUT", "");
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  auto text = readFile(out, {});
  ASSERT_TRUE(text) << text.error().msg;
  sysRemove(out);
  EXPECT_EQ(*text, "--x\n影片 目录\\a.bin\n中文\n\n");
}

}  // namespace
}  // namespace tarnix

int main(int argc, char** argv) {
  // Started again by the command-line test: report the arguments and leave.
  if (std::string out = tarnix::sysGetEnv("TARN_TEST_ARGS_OUT"); !out.empty()) {
    std::string text;
    for (const std::string& a : tarnix::commandLineArgs(argc, argv)) text += a + "\n";
    int fd = tarnix::sysOpen(out, tarnix::kOpenWrite | tarnix::kOpenCreate | tarnix::kOpenTruncate);
    if (fd >= 0) {
      (void)tarnix::sysWrite(fd, text.data(), text.size());
      tarnix::sysClose(fd);
    }
    return 0;
  }
  // Started again by the detached-start test: report the environment and leave.
  if (std::string out = tarnix::sysGetEnv("TARN_TEST_ENV_OUT"); !out.empty()) {
    std::string text = "\n";
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) text += tarnix::fromWide(p) + "\n";
    FreeEnvironmentStringsW(block);
    text += "END\n";
    std::string tmp = out + ".tmp";
    int fd = tarnix::sysOpen(tmp, tarnix::kOpenWrite | tarnix::kOpenCreate | tarnix::kOpenTruncate);
    if (fd >= 0) {
      (void)tarnix::sysWrite(fd, text.data(), text.size());
      tarnix::sysClose(fd);
      tarnix::sysRename(tmp, out);
    }
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
