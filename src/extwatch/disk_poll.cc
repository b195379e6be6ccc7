#include "extwatch/disk_poll.h"

#include "engine/settings.h"
#include "extwatch/folder_listing.h"
#include "util/strings.h"

namespace tarnix {
namespace {

// Folders IDM wrote to before the watch began (with some slack) belong to other downloads.
constexpr int64_t kIDMFolderSlackMs = 30'000;
constexpr size_t kMinIDMStem = 3;

}  // namespace

TargetMatch matchTargetFile(std::string_view rawName, std::string_view target,
                            std::string_view stem, std::string_view ext) {
  std::string name = toLowerASCII(rawName);
  for (std::string_view suffix : kTempSuffixes) {
    if (!name.ends_with(suffix)) continue;
    auto inner = matchTargetFile(std::string_view(name).substr(0, name.size() - suffix.size()),
                                 target, stem, ext);
    return {inner.belongs, inner.belongs};
  }
  if (name == target) return {true, false};
  if (ext.empty() || !name.ends_with(ext)) return {};
  std::string_view rest = std::string_view(name).substr(0, name.size() - ext.size());
  if (rest == stem) return {true, false};
  if (rest.starts_with(stem)) {
    std::string_view after = rest.substr(stem.size());
    if (after.starts_with(" (") || after.starts_with("_")) return {true, false};
  }
  return {};
}

bool hasSiblingTempMarker(const std::string& path) {
  DiskView view;
  return hasSiblingTempMarker(path, view);
}

bool hasSiblingTempMarker(const std::string& path, DiskView& view) {
  for (const char* suffix : kMarkerSuffixes)
    if (view.stat(path + suffix)) return true;
  return false;
}

bool isUnconfirmedBrowserFile(std::string_view name) {
  constexpr std::string_view kPrefix = "unconfirmed ", kSuffix = ".crdownload";
  return name.size() >= kPrefix.size() + kSuffix.size() &&
         equalsFold(name.substr(0, kPrefix.size()), kPrefix) &&
         equalsFold(name.substr(name.size() - kSuffix.size()), kSuffix);
}

std::string idmDataDir() {
  std::string appData = envRaw("APPDATA");
  if (appData.empty()) return {};
  return appData + "/IDM/DwnlData";
}

int64_t scanIDMTempBytes(std::string_view stem, int64_t startedAtMs, const std::string& idmDir) {
  DiskView view;
  return scanIDMTempBytes(stem, startedAtMs, idmDir, view);
}

int64_t scanIDMTempBytes(std::string_view stem, int64_t startedAtMs, const std::string& idmDir,
                         DiskView& view) {
  if (stem.size() < kMinIDMStem || idmDir.empty()) return 0;
  const auto* top = view.list(idmDir);
  if (!top) return 0;
  int64_t best = 0;
  for (const auto& first : *top) {
    std::string firstPath = idmDir + "/" + first.name;
    const auto* second = view.list(firstPath);
    if (!second) continue;
    for (const auto& entry : *second) {
      if (!entry.isDir || toLowerASCII(entry.name).find(stem) == std::string::npos) continue;
      std::string dir = firstPath + "/" + entry.name;
      const auto& st = view.stat(dir);
      if (st && st->mtimeNs < (startedAtMs - kIDMFolderSlackMs) * 1'000'000) continue;
      const auto* files = view.list(dir);
      if (!files) continue;
      int64_t sum = 0;
      for (const auto& f : *files) {
        if (f.isDir) continue;
        if (const auto& fs = view.stat(dir + "/" + f.name)) sum += fs->size;
      }
      if (sum > best) best = sum;
    }
  }
  return best;
}

}  // namespace tarnix
