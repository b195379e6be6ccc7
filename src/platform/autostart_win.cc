// The autostart entry: a REG_SZ value in the current user's Run key.
#include <windows.h>

#include <algorithm>

#include "engine/settings.h"
#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "platform/reg_key_win.h"
#include "util/strings.h"
#include "util/sysfile.h"
#include "util/wide_text.h"

namespace tarnix {
namespace {

using platform_detail::keyCloser;

std::string targetText() {
  return "HKCU\\" + autostartRegPath() + "\\" + std::string(kAutostartValueName);
}

AutostartRecord baseRecord() {
  AutostartRecord r;
  r.supported = true;
  r.platform = "win32";
  r.target = targetText();
  return r;
}

}  // namespace

std::string autostartRegPath() { return settings::autostartRegKey(); }

AutostartRecord getAutostart() {
  AutostartRecord r = baseRecord();
  std::wstring path = toWide(autostartRegPath());
  std::wstring name = toWide(kAutostartValueName);
  keyCloser k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &k.key) != ERROR_SUCCESS) {
    k.key = nullptr;
    return r;
  }
  DWORD size = 0;
  if (RegQueryValueExW(k.key, name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS ||
      size == 0)
    return r;
  std::wstring buf(size / 2 + 1, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (RegQueryValueExW(k.key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()),
                       &got) != ERROR_SUCCESS)
    return r;
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  r.enabled = !trimSpace(fromWide(buf)).empty();
  return r;
}

AutostartRecord setAutostart(bool wanted) {
  return platform_detail::setAutostartFor(wanted, selfExePath());
}

namespace platform_detail {

AutostartRecord setAutostartFor(bool wanted, const std::string& exePath) {
  AutostartRecord r = baseRecord();
  r.ok = false;
  std::string keyPath = autostartRegPath();
  if (keyPath.find('\0') != std::string::npos) {
    r.error = "invalid argument";
    return r;
  }
  std::wstring path = toWide(keyPath);
  std::wstring name = toWide(kAutostartValueName);
  keyCloser k;
  if (!wanted) {
    LSTATUS st = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_WRITE, &k.key);
    if (st != ERROR_SUCCESS) {
      k.key = nullptr;
      if (st == ERROR_FILE_NOT_FOUND) {
        r.ok = true;
        r.enabled = false;
      } else {
        r.error = strf("reg_open_%d", static_cast<int>(st));
      }
      return r;
    }
    st = RegDeleteValueW(k.key, name.c_str());
    if (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) {
      r.ok = true;
      r.enabled = false;
    } else {
      r.error = strf("reg_del_%d", static_cast<int>(st));
    }
    return r;
  }
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, &k.key) != ERROR_SUCCESS) {
    k.key = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &k.key, nullptr);
    if (st != ERROR_SUCCESS) {
      k.key = nullptr;
      r.error = strf("reg_create_%d", static_cast<int>(st));
      return r;
    }
  }
  std::wstring data = toWide("\"" + exePath + "\"");
  LSTATUS st =
      RegSetValueExW(k.key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) {
    r.error = strf("reg_set_%d", static_cast<int>(st));
    return r;
  }
  r.ok = true;
  r.enabled = true;
  return r;
}

std::string readHKCUString(const std::string& keyPath, const std::string& valueName) {
  std::wstring path = toWide(keyPath);
  std::wstring name = toWide(valueName);
  keyCloser k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &k.key) != ERROR_SUCCESS) {
    k.key = nullptr;
    return {};
  }
  wchar_t buf[512] = {};
  DWORD size = sizeof buf;
  if (RegQueryValueExW(k.key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buf),
                       &size) != ERROR_SUCCESS ||
      size == 0)
    return {};
  std::wstring text(buf, wcsnlen(buf, std::min<size_t>(size / sizeof(wchar_t), 512)));
  std::string out = fromWide(text);
  if (out.find('%') != std::string::npos)
    out = expandPercentVars(out, [](const std::string& n) { return sysGetEnv(n.c_str()); });
  return trimSpace(out);
}

}  // namespace platform_detail
}  // namespace tarnix
