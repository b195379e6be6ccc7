#include "nativehost/host_manifest.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/endpoints.h"
#include "util/strings.h"

namespace tarnix {
namespace {

constexpr size_t kMaxAddonIdLength = 80;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAddonNameChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '.' || c == '_';
}

// "{8-4-4-4-12}" in hexadecimal digits.
bool isBracedGuid(std::string_view s) {
  static constexpr std::string_view kShape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (kShape[i] == 'x' ? !isHex(s[i]) : s[i] != kShape[i]) return false;
  return true;
}

nlohmann::ordered_json manifestBase(const std::string& program) {
  nlohmann::ordered_json m;
  m["name"] = std::string(endpoints::kNativeHostName);
  m["description"] = "Kovalo 下载引擎";
  m["path"] = program;
  m["type"] = "stdio";
  return m;
}

std::string dumpManifest(const nlohmann::ordered_json& m) {
  return m.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

const char* changeText(SlotChange c) {
  switch (c) {
    case SlotChange::installed:
      return "installed";
    case SlotChange::updated:
      return "updated";
    case SlotChange::unchanged:
      return "unchanged";
    case SlotChange::removed:
      return "removed";
    case SlotChange::absent:
      return "not installed";
  }
  return "";
}

// One line of the report: what was done for the slot's browser, or why it failed.
void note(hostReport& r, const NativeHostSlot& slot, const Result<SlotChange>& done) {
  if (!done) {
    r.ok = false;
    r.lines.push_back(strf("%s: failed: %s", slot.browser.c_str(), done.error().msg.c_str()));
    return;
  }
  r.lines.push_back(
      strf("%s: %s %s", slot.browser.c_str(), changeText(*done), slot.where().c_str()));
}

void addUnique(std::vector<std::string>& list, std::string id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(std::move(id));
}

}  // namespace

std::string extensionIdOf(std::string_view arg) {
  std::string_view s = trimView(arg);
  if (s.starts_with("chrome-extension://")) {
    s.remove_prefix(std::strlen("chrome-extension://"));
    if (s.ends_with("/")) s.remove_suffix(1);
  }
  if (s.size() != 32) return {};
  for (char c : s)
    if (c < 'a' || c > 'p') return {};
  return std::string(s);
}

std::string addonIdOf(std::string_view arg) {
  std::string_view s = trimView(arg);
  if (s.empty() || s.size() > kMaxAddonIdLength) return {};
  if (isBracedGuid(s)) return std::string(s);
  size_t at = s.find('@');
  if (at == std::string_view::npos || at + 1 == s.size()) return {};
  for (size_t i = 0; i < s.size(); ++i)
    if (i != at && !isAddonNameChar(s[i])) return {};
  return std::string(s);
}

hostIds sortHostIds(const std::vector<std::string>& args) {
  hostIds ids;
  for (const std::string& a : args) {
    if (std::string id = extensionIdOf(a); !id.empty()) {
      addUnique(ids.chromium, std::move(id));
    } else if (std::string addon = addonIdOf(a); !addon.empty()) {
      addUnique(ids.firefox, std::move(addon));
    } else {
      ids.bad = a.empty() ? std::string("\"\"") : a;
      break;
    }
  }
  return ids;
}

std::string hostManifestText(const std::string& program, const std::vector<std::string>& ids) {
  nlohmann::ordered_json m = manifestBase(program);
  nlohmann::ordered_json origins = nlohmann::ordered_json::array();
  for (const std::string& id : ids) origins.push_back("chrome-extension://" + id + "/");
  m["allowed_origins"] = origins;
  return dumpManifest(m);
}

std::string firefoxManifestText(const std::string& program,
                                const std::vector<std::string>& addonIds) {
  nlohmann::ordered_json m = manifestBase(program);
  m["allowed_extensions"] = addonIds;
  return dumpManifest(m);
}

hostReport installHostManifests(const std::vector<NativeHostSlot>& slots,
                                const std::string& program, const hostIds& ids) {
  hostReport r;
  const std::string chromium = hostManifestText(program, ids.chromium);
  const std::string firefox = firefoxManifestText(program, ids.firefox);
  for (const NativeHostSlot& slot : slots) {
    if ((slot.firefox ? ids.firefox : ids.chromium).empty()) continue;
    note(r, slot, writeNativeHostSlot(slot, slot.firefox ? firefox : chromium));
  }
  return r;
}

hostReport uninstallHostManifests(const std::vector<NativeHostSlot>& slots) {
  hostReport r;
  for (const NativeHostSlot& slot : slots) {
    note(r, slot, removeNativeHostSlot(slot, endpoints::kNativeHostName));
  }
  return r;
}

}  // namespace tarnix
