#include "download/journal_entry.h"

#include <limits>

#include "util/json_text.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

constexpr int kVersion = 1;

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

void appendEntryMembers(std::string& out, const journalEntry& e) {
  using namespace jsonText;
  // Written as text, not built as a document: a folder download lists ten thousand of them.
  out += "\"id\":";
  appendStr(out, e.rec.id);
  out += ",\"url\":";
  appendStr(out, e.rec.url);
  out += ",\"origURL\":";
  appendStr(out, e.rec.origURL);
  out += ",\"dest\":";
  appendStr(out, e.rec.dest);
  out += ",\"reqDest\":";
  appendStr(out, e.rec.reqDest);
  if (!e.rec.shortID.empty()) {
    out += ",\"short\":";
    appendStr(out, e.rec.shortID);
  }
  out += ",\"mode\":";
  appendStr(out, e.rec.mode);
  out += ",\"conns\":";
  appendInt(out, e.rec.conns);
  out += ",\"total\":";
  appendInt(out, e.rec.total);
  out += ",\"ranges\":";
  appendBool(out, e.rec.supportsRange);
  out += ",\"seg\":";
  appendInt(out, e.rec.segSize);
  out += ",\"vip\":";
  appendBool(out, e.rec.vip);
  out += ",\"paused\":";
  appendBool(out, e.paused);
  out += ",\"expired\":";
  appendBool(out, e.expired);
  if (!e.rec.sha256.empty()) {
    out += ",\"sha256\":";
    appendStr(out, e.rec.sha256);
  }
  if (e.meta.is_object()) {
    out += ",\"meta\":";
    out += e.meta.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (!e.finalDest.empty()) {
    out += ",\"final\":";
    appendStr(out, e.finalDest);
    out += ",\"finalSize\":";
    appendInt(out, e.finalSize);
  }
}

std::optional<journalEntry> decodeEntry(const json& t) {
  if (!t.is_object()) return std::nullopt;
  journalEntry e;
  e.rec.id = str(t, "id");
  e.rec.url = str(t, "url");
  e.rec.origURL = str(t, "origURL");
  e.rec.dest = str(t, "dest");
  e.rec.reqDest = str(t, "reqDest");
  e.rec.shortID = str(t, "short");
  e.rec.mode = str(t, "mode");
  int64_t conns = num(t, "conns");
  e.rec.conns = conns < 1 ? 1 : conns > 1024 ? 1024 : static_cast<int>(conns);
  e.rec.total = num(t, "total");
  e.rec.supportsRange = flag(t, "ranges");
  e.rec.segSize = num(t, "seg");
  e.rec.vip = flag(t, "vip");
  e.paused = flag(t, "paused");
  e.expired = flag(t, "expired");
  e.rec.sha256 = str(t, "sha256");
  if (auto m = t.find("meta"); m != t.end() && m->is_object()) e.meta = *m;
  e.finalDest = str(t, "final");
  e.finalSize = num(t, "finalSize");
  if (e.rec.id.empty() || e.rec.url.empty() || !sysIsAbsolute(e.rec.dest)) return std::nullopt;
  if (e.rec.total > 0 && e.rec.segSize <= 0) return std::nullopt;
  if (e.rec.origURL.empty()) e.rec.origURL = e.rec.url;
  if (e.rec.reqDest.empty()) e.rec.reqDest = e.rec.dest;
  if (!sysIsAbsolute(e.finalDest) || e.finalSize <= 0) {
    e.finalDest.clear();
    e.finalSize = 0;
  }
  return e;
}

std::string encodeJournal(const std::vector<journalEntry>& entries) {
  size_t skip = entries.size() > kMaxJournalTasks ? entries.size() - kMaxJournalTasks : 0;
  std::string out;
  out.reserve(64 + (entries.size() - skip) * 384);
  out += "{\"version\":";
  jsonText::appendInt(out, kVersion);
  out += ",\"tasks\":[";
  for (size_t i = skip; i < entries.size(); ++i) {
    if (i > skip) out += ',';
    out += '{';
    appendEntryMembers(out, entries[i]);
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
    if (auto e = decodeEntry(t)) out.push_back(std::move(*e));
  }
  if (out.size() > kMaxJournalTasks) out.erase(out.begin(), out.end() - kMaxJournalTasks);
  return out;
}

}  // namespace tarnix
