#include "download/resume_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "download/dest_name.h"
#include "download/download_task.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/strings.h"
#include "util/sysfile.h"
#include "util/url.h"
#include "util/url_text.h"
#include "util/utf8_text.h"
#include "util/whole_file.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

// A missing or null member reads as zero; any other kind than an integer is a decoding error.
bool readInt(const json& obj, const char* name, int64_t* out) {
  *out = 0;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    *out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  return false;
}

bool readString(const json& obj, const char* name, std::string* out) {
  out->clear();
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool isRegularLike(const std::string& path, sysStatus* st) {
  return sysStat(path, st) && !st->isDir;
}

bool entryExists(const std::string& path) {
  sysStatus st;
  return sysStat(path, &st, false);
}

}  // namespace

std::string encodeState(const tarnState& st) {
  nlohmann::ordered_json j;
  j["key"] = st.Key;
  if (!st.Short.empty()) j["short"] = st.Short;
  j["seg"] = st.Seg;
  j["total"] = st.Total;
  j["nsegs"] = st.NSegs;
  j["done"] = st.Done;
  if (!st.Partial.empty()) {
    nlohmann::ordered_json p = nlohmann::ordered_json::array();
    for (const auto& [idx, bytes] : st.Partial) p.push_back({idx, bytes});
    j["partial"] = std::move(p);
  }
  if (!st.Val.etag.empty()) j["etag"] = st.Val.etag;
  if (!st.Val.lastModified.empty()) j["lastModified"] = st.Val.lastModified;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<tarnState> decodeState(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  tarnState st;
  if (!readString(j, "key", &st.Key) || !readString(j, "short", &st.Short) ||
      !readInt(j, "seg", &st.Seg) || !readInt(j, "total", &st.Total) ||
      !readInt(j, "nsegs", &st.NSegs))
    return std::nullopt;
  auto it = j.find("done");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const json& v : *it) {
      if (!v.is_number_integer()) return std::nullopt;
      if (v.is_number_unsigned()) {
        // Too large for any segment index; dropped like every index out of range.
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return std::nullopt;
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max())) continue;
      } else if (v.get<int64_t>() < std::numeric_limits<int>::min() ||
                 v.get<int64_t>() > std::numeric_limits<int>::max()) {
        continue;
      }
      st.Done.push_back(v.get<int>());
    }
  }
  if (auto p = j.find("partial"); p != j.end() && p->is_array()) {
    // Progress inside segments is a hint: an entry that does not read as [index, bytes] is
    // dropped, never a reason to refuse the record.
    for (const json& e : *p) {
      if (!e.is_array() || e.size() != 2 || !e[0].is_number_integer() || !e[1].is_number_integer())
        continue;
      int64_t idx = e[0].get<int64_t>(), bytes = e[1].get<int64_t>();
      if (idx < 0 || idx > std::numeric_limits<int>::max() || bytes <= 0) continue;
      st.Partial[static_cast<int>(idx)] = bytes;
    }
  }
  // Like the progress inside segments, a validator of the wrong kind is dropped, not fatal.
  if (auto e = j.find("etag"); e != j.end() && e->is_string()) st.Val.etag = e->get<std::string>();
  if (auto m = j.find("lastModified"); m != j.end() && m->is_string())
    st.Val.lastModified = m->get<std::string>();
  return st;
}

std::string taskKey(const std::string& link, int64_t size) {
  std::string path = link;
  if (auto u = parseURL(link)) {
    if (auto decoded = unescapeStrict(u->path, false)) path = *decoded;
  }
  std::string text = strf("%s|%lld", path.c_str(), static_cast<long long>(size));
  sha256Digest md = sha256Of(text);
  std::string hex;
  for (int i = 0; i < 12; ++i) hex += strf("%02x", md[i]);
  return hex;
}

std::optional<ResumePoint> loadResumePoint(const std::string& statePath, const std::string& key,
                                           const std::string& shortID, int64_t segSize,
                                           int64_t size, int64_t nsegs, bool force) {
  auto text = readFile(statePath, {.followLinks = false});
  if (!text) return std::nullopt;
  auto st = decodeState(*text);
  if (!st) return std::nullopt;
  if (st->Seg != segSize || st->Total != size || st->NSegs != nsegs) return std::nullopt;
  bool sameFile = st->Key == key ||
                  (!st->Short.empty() && !shortID.empty() && equalFoldUnicode(st->Short, shortID));
  if (!sameFile && !force) return std::nullopt;
  ResumePoint out;
  out.stored = st->Val;
  for (int idx : st->Done)
    if (idx >= 0 && idx < nsegs) out.done.insert(idx);
  const int64_t unit = std::max(segSize, kMinSegUnit);
  for (const auto& [idx, bytes] : st->Partial) {
    if (idx >= nsegs || out.done.contains(idx)) continue;
    int64_t len = std::min(unit, size - static_cast<int64_t>(idx) * unit);
    if (bytes < len) out.partial[idx] = bytes;
  }
  return out;
}

std::optional<SegSet> loadState(const std::string& statePath, const std::string& key,
                                const std::string& shortID, int64_t segSize, int64_t size,
                                int64_t nsegs, bool force) {
  auto rp = loadResumePoint(statePath, key, shortID, segSize, size, nsegs, force);
  if (!rp) return std::nullopt;
  return std::move(rp->done);
}

Status saveState(const std::string& statePath, const std::string& key, const std::string& shortID,
                 int64_t segSize, int64_t size, int64_t nsegs, const SegSet& done,
                 safePartFile* data) {
  tarnState st{key, shortID, segSize, size, nsegs, std::vector<int>(done.begin(), done.end()),
               {},  {}};
  return saveState(statePath, st, data);
}

Status saveState(const std::string& statePath, const tarnState& st, safePartFile* data) {
  if (data) {
    if (auto d = data->Durable(); !d) return d;
  }
  // The part file's bytes are flushed above; the state file itself is not: one lost to a power
  // cut only costs the segments it would have listed. Written in place when the rename fails
  // (another program holds the old file open).
  return writeFileAtomic(statePath, encodeState(st),
                         {.durability = Durability::kNone,
                          .temp = TempFile::kTruncate,
                          .mode = kFileMode,
                          .inPlaceIfRenameFails = true});
}

bool isResumable(const std::string& dest, const std::string& link, const std::string& shortID,
                 int64_t size, int64_t segSize, int64_t nsegs) {
  if (size <= 0) return false;
  if (!loadState(dest + kStateSuffix, taskKey(link, size), shortID, segSize, size, nsegs, false))
    return false;
  sysStatus st;
  if (isRegularLike(dest + kPartSuffix, &st)) return true;
  return isRegularLike(dest, &st) && st.size == size;
}

bool pathBusy(const std::string& path) {
  return entryExists(path) || entryExists(path + kPartSuffix);
}

std::string uniqueDest(const std::string& dest, const std::string& link, const std::string& shortID,
                       int64_t size, int64_t segSize, int64_t nsegs,
                       const std::function<bool(const std::string&)>& taken) {
  auto usable = [&](const std::string& p) {
    if (taken && taken(p)) return false;
    return !pathBusy(p) || isResumable(p, link, shortID, size, segSize, nsegs);
  };
  if (usable(dest)) return dest;
  for (int n = 1; n <= 9999; ++n) {
    std::string candidate = numberedName(dest, n);
    if (usable(candidate)) return candidate;
  }
  return numberedName(dest, static_cast<long long>(systemClock().unixMillis() / 1000));
}

Result<WriteTarget> openWriteTarget(const std::string& dest, const std::string& link,
                                    const std::string& shortID, int64_t segSize, int64_t size,
                                    int64_t nsegs, bool force, const fileValidator& val,
                                    FileOps& ops) {
  std::string partPath = dest + kPartSuffix;
  const std::string key = taskKey(link, size);
  ResumePoint rp = loadResumePoint(dest + kStateSuffix, key, shortID, segSize, size, nsegs, force)
                       .value_or(ResumePoint{});
  bool versionChanged = false;
  if (versionDiffers(rp.stored, val)) {
    // Bytes of another version of the file: mixing them in would make a file that never was.
    versionChanged = !rp.done.empty() || !rp.partial.empty();
    rp = ResumePoint{};
  }
  if (!rp.done.empty() || !rp.partial.empty()) {
    sysStatus st;
    std::string path;
    bool finished = false;
    if (isRegularLike(partPath, &st)) {
      path = partPath;
    } else if (isRegularLike(dest, &st) && st.size == size) {
      path = dest;
      finished = static_cast<int64_t>(rp.done.size()) == nsegs;
    }
    if (!path.empty()) {
      auto fd = finished ? openReadOnly(path) : openForUpdate(path);
      if (fd) {
        auto target = WriteTarget{std::make_unique<safePartFile>(*fd),
                                  path,
                                  std::move(rp.done),
                                  std::move(rp.partial),
                                  finished,
                                  false,
                                  rp.stored};
        // A part file made where space could not be reserved may still have holes: a disk that
        // cannot hold the rest fails now, with the finished segments kept.
        if (!finished) {
          if (auto r = reserveSpace(*fd, size); !r) return std::unexpected(std::move(r).error());
        }
        return target;
      }
    }
  }
  // The state file comes first: a stop at any moment leaves either nothing of this download
  // or a part file with its state, never a part file that no later run recognises.
  tarnState fresh{key, shortID, segSize, size, nsegs, {}, {}, val};
  if (auto s = saveState(dest + kStateSuffix, fresh, nullptr); !s)
    return std::unexpected(std::move(s).error());
  auto fd = createPartFile(partPath, size, ops);
  if (!fd) return std::unexpected(std::move(fd).error());
  return WriteTarget{
      std::make_unique<safePartFile>(*fd), partPath, SegSet{}, {}, false, versionChanged, val};
}

std::map<int, int64_t> resumedLengths(const std::vector<segment>& segs, const SegSet& resumed) {
  std::map<int, int64_t> out;
  for (const segment& s : segs)
    if (resumed.contains(s.idx)) out[s.idx] = s.length();
  return out;
}

}  // namespace tarnix
