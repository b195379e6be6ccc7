#include "routing/boost_persist.h"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/settings.h"
#include "util/fs_path.h"
#include "util/strings.h"
#include "util/whole_file.h"

namespace tarnix {

std::optional<boostPersist> decodeBoostPersist(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  boostPersist p;
  if (j.is_null()) return p;
  if (!j.is_object()) return std::nullopt;
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    p.enabled = it->get<bool>();
  }
  if (auto it = j.find("updatedAt"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    p.updatedAt = it->get<std::string>();
  }
  return p;
}

std::string encodeBoostPersist(const boostPersist& p) {
  nlohmann::ordered_json j;
  j["enabled"] = p.enabled;
  j["updatedAt"] = p.updatedAt;
  return j.dump(2);
}

std::string localTimeText(int64_t unixMillis) {
  std::time_t t = static_cast<std::time_t>(unixMillis / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return strf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
              tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string boostConfigPath() {
  std::string dir = settings::configDir();
  if (dir.empty()) return "boost.json";
  std::error_code ec;
  std::filesystem::create_directories(fsPath(dir), ec);
  return dir + "/boost.json";
}

std::optional<std::string> readBoostFile(const std::string& path) {
  auto text = readFile(path, {.limit = 64 * 1024});
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool writeBoostFile(const std::string& path, const std::string& data) {
  // The switch must survive a power cut once it was answered: flushed before the rename.
  return static_cast<bool>(writeFileAtomic(path, data,
                                           {.durability = Durability::kData,
                                            .temp = TempFile::kFresh,
                                            .mode = 0600,
                                            .crashMidway = "boost-save"}));
}

}  // namespace tarnix
