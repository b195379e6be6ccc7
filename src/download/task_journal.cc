#include "download/task_journal.h"

#include <cerrno>
#include <cstdio>
#include <limits>

#include "download/json_text.h"
#include "engine/log.h"
#include "util/clock.h"
#include "util/strings.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

constexpr int kVersion = 1;
// A journal larger than this is not one of ours.
constexpr size_t kMaxJournalBytes = 64u << 20;

std::string str(const json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t num(const json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned())
    return it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? 0
               : static_cast<int64_t>(it->get<uint64_t>());
  return it->get<int64_t>();
}

bool flag(const json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string encodeJournal(const std::vector<journalEntry>& entries) {
  using namespace jsonText;
  // Written as text, not built as a document: the journal of a folder download lists ten
  // thousand downloads and is written again after every change.
  size_t skip = entries.size() > kMaxJournalTasks ? entries.size() - kMaxJournalTasks : 0;
  std::string out;
  out.reserve(64 + (entries.size() - skip) * 384);
  out += "{\"version\":";
  appendInt(out, kVersion);
  out += ",\"tasks\":[";
  for (size_t i = skip; i < entries.size(); ++i) {
    const journalEntry& e = entries[i];
    if (i > skip) out += ',';
    out += "{\"id\":";
    appendStr(out, e.id);
    out += ",\"url\":";
    appendStr(out, e.url);
    out += ",\"origURL\":";
    appendStr(out, e.origURL);
    out += ",\"dest\":";
    appendStr(out, e.dest);
    out += ",\"reqDest\":";
    appendStr(out, e.reqDest);
    if (!e.shortID.empty()) {
      out += ",\"short\":";
      appendStr(out, e.shortID);
    }
    out += ",\"mode\":";
    appendStr(out, e.mode);
    out += ",\"conns\":";
    appendInt(out, e.conns);
    out += ",\"total\":";
    appendInt(out, e.total);
    out += ",\"ranges\":";
    appendBool(out, e.supportsRange);
    out += ",\"seg\":";
    appendInt(out, e.segSize);
    out += ",\"vip\":";
    appendBool(out, e.vip);
    out += ",\"paused\":";
    appendBool(out, e.paused);
    out += ",\"expired\":";
    appendBool(out, e.expired);
    if (!e.sha256.empty()) {
      out += ",\"sha256\":";
      appendStr(out, e.sha256);
    }
    if (e.meta.is_object()) {
      out += ",\"meta\":";
      out += e.meta.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

std::optional<std::vector<journalEntry>> decodeJournal(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto v = j.find("version");
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != kVersion) return std::nullopt;
  auto tasks = j.find("tasks");
  if (tasks == j.end() || !tasks->is_array()) return std::nullopt;
  std::vector<journalEntry> out;
  for (const json& t : *tasks) {
    if (!t.is_object()) continue;
    journalEntry e;
    e.id = str(t, "id");
    e.url = str(t, "url");
    e.origURL = str(t, "origURL");
    e.dest = str(t, "dest");
    e.reqDest = str(t, "reqDest");
    e.shortID = str(t, "short");
    e.mode = str(t, "mode");
    int64_t conns = num(t, "conns");
    e.conns = conns < 1 ? 1 : conns > 1024 ? 1024 : static_cast<int>(conns);
    e.total = num(t, "total");
    e.supportsRange = flag(t, "ranges");
    e.segSize = num(t, "seg");
    e.vip = flag(t, "vip");
    e.paused = flag(t, "paused");
    e.expired = flag(t, "expired");
    e.sha256 = str(t, "sha256");
    if (auto m = t.find("meta"); m != t.end() && m->is_object()) e.meta = *m;
    if (e.id.empty() || e.url.empty() || e.dest.empty() || e.dest[0] != '/') continue;
    if (e.total > 0 && e.segSize <= 0) continue;
    if (e.origURL.empty()) e.origURL = e.url;
    if (e.reqDest.empty()) e.reqDest = e.dest;
    out.push_back(std::move(e));
  }
  if (out.size() > kMaxJournalTasks) out.erase(out.begin(), out.end() - kMaxJournalTasks);
  return out;
}

TaskJournal::TaskJournal(std::string path) : path_(std::move(path)) {}

std::vector<journalEntry> TaskJournal::load() {
  std::lock_guard lk(mu_);
  int fd = sysOpen(path_, kOpenRead | kOpenNoFollow);
  if (fd < 0 && errno == ENOENT) return {};
  std::string text;
  bool readable = fd >= 0;
  if (readable) {
    char buf[65536];
    for (;;) {
      long n = sysRead(fd, buf, sizeof buf);
      if (n < 0) readable = false;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kMaxJournalBytes) {
        readable = false;
        break;
      }
    }
    sysClose(fd);
  }
  std::optional<std::vector<journalEntry>> entries;
  if (readable) entries = decodeJournal(text);
  if (entries) return std::move(*entries);
  // Kept for a person to look at; the engine starts without it.
  std::string aside =
      strf("%s.bad-%lld", path_.c_str(), static_cast<long long>(systemClock().unixMillis() / 1000));
  bool moved = sysRename(path_, aside) == 0;
  logMsg("[dl] 任务记录已损坏，已另存为 " + (moved ? aside : std::string("(无法另存)")) +
         "，本次启动不恢复任务");
  return {};
}

Status TaskJournal::write(const std::vector<journalEntry>& entries) {
  std::string text = encodeJournal(entries);
  std::lock_guard lk(mu_);
  std::string tmp = path_ + ".tmp";
  sysRemove(tmp);
  int fd = sysOpen(tmp, kOpenWrite | kOpenCreate | kOpenExclusive | kOpenNoFollow, 0600);
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + tmp, errno));
  size_t off = 0;
  int err = 0;
  while (off < text.size()) {
    long n = sysWrite(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (!err && sysSyncData(fd) != 0) err = errno;
  if (sysClose(fd) != 0 && !err) err = errno;
  if (!err && sysRename(tmp, path_) != 0) err = errno;
  if (err) {
    sysRemove(tmp);
    return std::unexpected(Error::fromErrno("write " + path_, err));
  }
  return ok();
}

}  // namespace tarnix
