// What a poll of a watched download reads on disk: whether a listed file belongs to the watch
// (under its name, a numbered or suffixed variant, or a temporary name of a browser or download
// manager), whether a download manager keeps a marker file beside it, and how much data IDM
// holds for it in its own data folder.
// Stateless free functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "extwatch/disk_view.h"

namespace tarnix {

// Temporary suffixes, tested in this order.
inline constexpr const char* kTempSuffixes[] = {".crdownload", ".part",     ".fdmdownload",
                                                ".ndm",        ".download", ".tmp"};
// Marker suffixes, tested in this order.
inline constexpr const char* kMarkerSuffixes[] = {".aria2", ".ndm", ".part", ".crdownload", ".tmp"};

struct TargetMatch {
  bool belongs = false;
  bool inProgress = false;  // by its name: it bears a temporary suffix
};

// target, stem and ext are lower-case. name (1).ext, name_2.ext and their temporary forms
// belong to the watch of name.ext; stacked temporary suffixes come off one at a time.
TargetMatch matchTargetFile(std::string_view name, std::string_view target, std::string_view stem,
                            std::string_view ext);

// A file of path followed by one of the marker suffixes exists.
bool hasSiblingTempMarker(const std::string& path);
bool hasSiblingTempMarker(const std::string& path, DiskView& view);

// A browser download the user has not confirmed yet: "unconfirmed *.crdownload", any case.
bool isUnconfirmedBrowserFile(std::string_view name);

// IDM's data folder: APPDATA followed by "IDM" and "DwnlData"; empty when APPDATA is unset or
// empty. Read afresh on every call.
std::string idmDataDir();

// The largest sum of file sizes in one second-level folder of idmDir whose lower-cased name
// contains stem, skipping folders modified more than 30 s before startedAtMs (Unix ms).
// 0 when stem has fewer than 3 bytes, idmDir is empty or nothing can be listed.
int64_t scanIDMTempBytes(std::string_view stem, int64_t startedAtMs, const std::string& idmDir);
int64_t scanIDMTempBytes(std::string_view stem, int64_t startedAtMs, const std::string& idmDir,
                         DiskView& view);

}  // namespace tarnix
