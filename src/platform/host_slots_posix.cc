// Native-messaging registrations as the browsers look for them on Linux: one manifest file per
// browser in its per-user folder, found by its name.
#include "engine/settings.h"
#include "platform/platform.h"
#include "platform/platform_detail.h"

namespace tarnix {
namespace {

// Chromium-family browsers below the config home.
constexpr std::pair<const char*, const char*> kChromiumFamily[] = {
    {"Chrome", "google-chrome"},
    {"Chromium", "chromium"},
    {"Edge", "microsoft-edge"},
    {"Brave", "BraveSoftware/Brave-Browser"},
};

}  // namespace

std::vector<NativeHostSlot> nativeHostSlots(std::string_view name, const std::string&) {
  std::vector<NativeHostSlot> out;
  const std::string file = std::string(name) + ".json";
  std::string config = platform_detail::xdgConfigHome();
  std::string home = homeDir();
  if (!config.empty()) {
    for (const auto& [browser, dir] : kChromiumFamily)
      out.push_back({browser, false, config + "/" + dir + "/NativeMessagingHosts/" + file, ""});
  }
  if (!home.empty() && home.front() == '/')
    out.push_back({"Firefox", true, home + "/.mozilla/native-messaging-hosts/" + file, ""});
  return out;
}

Result<SlotChange> writeNativeHostSlot(const NativeHostSlot& slot,
                                       const std::string& manifestText) {
  return platform_detail::writeManifestFile(slot.manifestPath, manifestText);
}

Result<SlotChange> removeNativeHostSlot(const NativeHostSlot& slot, std::string_view) {
  return platform_detail::removeManifestFile(slot.manifestPath);
}

}  // namespace tarnix
