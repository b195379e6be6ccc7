// Native-messaging registrations as the browsers look for them on Windows: a key per browser
// below HKEY_CURRENT_USER whose default value names a manifest file, and the manifests beside
// the program, one for the Chromium family and one for Firefox.
#include <windows.h>

#include "engine/endpoints.h"
#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "platform/reg_key_win.h"
#include "util/strings.h"
#include "util/sysfile.h"
#include "util/wide_text.h"

namespace tarnix {
namespace {

using platform_detail::keyCloser;

// Brave also reads Chrome's key; its own is written too, for the versions that read only that.
constexpr std::pair<const char*, const char*> kBrowserKeys[] = {
    {"Chrome", "Software\\Google\\Chrome"}, {"Chromium", "Software\\Chromium"},
    {"Edge", "Software\\Microsoft\\Edge"},  {"Brave", "Software\\BraveSoftware\\Brave-Browser"},
    {"Firefox", "Software\\Mozilla"},
};

Error regError(const char* what, const std::string& key, LSTATUS st) {
  return Error{strf("%s HKCU\\%s: Windows error %d", what, key.c_str(), static_cast<int>(st)),
               static_cast<int>(st)};
}

// The key's default value as text; nullopt when the key does not exist.
Result<std::optional<std::string>> readDefaultValue(const std::string& keyPath) {
  keyCloser k;
  LSTATUS st =
      RegOpenKeyExW(HKEY_CURRENT_USER, toWide(keyPath).c_str(), 0, KEY_QUERY_VALUE, &k.key);
  if (st == ERROR_FILE_NOT_FOUND) {
    k.key = nullptr;
    return std::optional<std::string>();
  }
  if (st != ERROR_SUCCESS) {
    k.key = nullptr;
    return std::unexpected(regError("cannot open", keyPath, st));
  }
  DWORD type = 0, size = 0;
  st = RegQueryValueExW(k.key, nullptr, nullptr, &type, nullptr, &size);
  if (st == ERROR_FILE_NOT_FOUND || type != REG_SZ) return std::optional<std::string>("");
  if (st != ERROR_SUCCESS) return std::unexpected(regError("cannot read", keyPath, st));
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  st =
      RegQueryValueExW(k.key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &got);
  if (st != ERROR_SUCCESS) return std::unexpected(regError("cannot read", keyPath, st));
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return std::optional<std::string>(fromWide(buf));
}

// True when the key has neither values nor subkeys.
bool keyIsEmpty(const std::string& keyPath) {
  keyCloser k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, toWide(keyPath).c_str(), 0, KEY_QUERY_VALUE, &k.key) !=
      ERROR_SUCCESS) {
    k.key = nullptr;
    return false;
  }
  DWORD subkeys = 0, values = 0;
  if (RegQueryInfoKeyW(k.key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  return subkeys == 0 && values == 0;
}

// The folders a registration made on a machine without that browser hold nothing else: they
// go, up to (not including) "Software".
void pruneEmptyParents(std::string keyPath) {
  for (;;) {
    size_t cut = keyPath.rfind('\\');
    if (cut == std::string::npos) return;
    keyPath.resize(cut);
    if (keyPath.find('\\') == std::string::npos || !keyIsEmpty(keyPath)) return;
    if (RegDeleteKeyW(HKEY_CURRENT_USER, toWide(keyPath).c_str()) != ERROR_SUCCESS) return;
  }
}

}  // namespace

std::vector<NativeHostSlot> nativeHostSlots(std::string_view name, const std::string& programPath) {
  std::vector<NativeHostSlot> out;
  // Either separator may stand in a Windows path; the manifests' paths take the system's form.
  const std::string folder = sysNativePath(folderOf(sysForwardSlashes(programPath)));
  if (folder == ".") return out;  // a bare name: no folder to put them in
  for (const auto& [browser, base] : kBrowserKeys) {
    bool firefox = std::string_view(browser) == "Firefox";
    std::string file = folder + "\\" + std::string(name) + (firefox ? ".firefox.json" : ".json");
    out.push_back({browser, firefox, file,
                   std::string(base) + "\\NativeMessagingHosts\\" + std::string(name)});
  }
  return out;
}

Result<SlotChange> writeNativeHostSlot(const NativeHostSlot& slot,
                                       const std::string& manifestText) {
  auto file = platform_detail::writeManifestFile(slot.manifestPath, manifestText);
  if (!file) return std::unexpected(std::move(file).error());
  auto old = readDefaultValue(slot.registryKey);
  if (!old) return std::unexpected(std::move(old).error());
  if (*old && **old == slot.manifestPath) return *file;

  keyCloser k;
  LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, toWide(slot.registryKey).c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &k.key, nullptr);
  if (st != ERROR_SUCCESS) {
    k.key = nullptr;
    return std::unexpected(regError("cannot create", slot.registryKey, st));
  }
  std::wstring data = toWide(slot.manifestPath);
  st = RegSetValueExW(k.key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) return std::unexpected(regError("cannot write", slot.registryKey, st));
  return *old ? SlotChange::updated : SlotChange::installed;
}

Result<SlotChange> removeNativeHostSlot(const NativeHostSlot& slot, std::string_view name) {
  auto named = readDefaultValue(slot.registryKey);
  if (!named) return std::unexpected(std::move(named).error());
  bool removed = false;
  if (*named) {
    if (!(*named)->empty() && endpoints::isHostManifestFile(**named, name)) {
      auto r = platform_detail::removeManifestFile(**named);
      if (!r) return r;
    }
    LSTATUS st = RegDeleteTreeW(HKEY_CURRENT_USER, toWide(slot.registryKey).c_str());
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND)
      return std::unexpected(regError("cannot remove", slot.registryKey, st));
    pruneEmptyParents(slot.registryKey);
    removed = true;
  }
  auto own = platform_detail::removeManifestFile(slot.manifestPath);
  if (!own) return own;
  return removed || *own == SlotChange::removed ? SlotChange::removed : SlotChange::absent;
}

}  // namespace tarnix
