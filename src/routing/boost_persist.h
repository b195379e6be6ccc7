// The route-optimization settings file ("boost.json"): the user's switch, the one setting
// that outlives the process, and the local time of its last save. Encoding, decoding, where
// the file lives, and a write that leaves either the old file or the new one, never a mix.
// Pure functions apart from boostConfigPath (creates the folder) and writeBoostFile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix {

struct boostPersist {
  bool enabled = false;
  std::string updatedAt;  // "YYYY-MM-DD hh:mm:ss", local time
};

// nullopt when the text is not JSON of the record: not an object, or `enabled` not a boolean
// or `updatedAt` not a text (null or missing members keep their defaults).
std::optional<boostPersist> decodeBoostPersist(std::string_view text);
// The record as JSON with two-space indentation.
std::string encodeBoostPersist(const boostPersist& p);
// Unix milliseconds as local "YYYY-MM-DD hh:mm:ss".
std::string localTimeText(int64_t unixMillis);

// "boost.json" in TARN_CONFIG_DIR or the component data directory (created with its parents,
// mode 0755), or in the working directory when neither is known.
std::string boostConfigPath();

// The file's text; nullopt when it cannot be read or is far larger than any such file.
std::optional<std::string> readBoostFile(const std::string& path);

// Writes data to path + ".tmp" with owner-only permission, flushes it to disk and renames it
// over path. False on any failure (the old file is then untouched).
bool writeBoostFile(const std::string& path, const std::string& data);

}  // namespace tarnix
