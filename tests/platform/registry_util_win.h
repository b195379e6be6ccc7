// Looks into HKEY_CURRENT_USER for the Windows platform tests.
#pragma once

#include <windows.h>

#include <string>

#include "util/wide_text.h"

namespace tarnix::testing {

inline bool keyExists(const std::string& path) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, toWide(path).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

// A string value ("" names the key's default value); "<missing>" when there is none.
inline std::wstring readRaw(const std::string& key, const std::string& name) {
  wchar_t buf[1024] = {};
  DWORD size = sizeof buf - sizeof(wchar_t);
  if (RegGetValueW(HKEY_CURRENT_USER, toWide(key).c_str(), toWide(name).c_str(), RRF_RT_REG_SZ,
                   nullptr, buf, &size) != ERROR_SUCCESS)
    return L"<missing>";
  return buf;
}

}  // namespace tarnix::testing
