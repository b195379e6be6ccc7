#include "download/journal_record.h"

#include <array>
#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace tarnix {
namespace {

using json = nlohmann::json;

constexpr size_t kCrcDigits = 8;

constexpr std::array<uint32_t, 256> crcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kCrcTable = crcTable();

// "<crc> <body>\n"
std::string frame(const std::string& body) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint32_t c = crc32c(body);
  std::string line(kCrcDigits, '0');
  for (size_t i = 0; i < kCrcDigits; ++i) line[kCrcDigits - 1 - i] = kHex[(c >> (4 * i)) & 0xf];
  line.reserve(kCrcDigits + 2 + body.size());
  line += ' ';
  line += body;
  line += '\n';
  return line;
}

bool readCrc(std::string_view hex, uint32_t* out) {
  uint32_t v = 0;
  for (char ch : hex) {
    int d;
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      d = ch - 'a' + 10;
    else
      return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// The record of one line (without its newline); false when it is none.
bool decodeLine(std::string_view line, journalRecord* out) {
  if (line.size() < kCrcDigits + 3 || line[kCrcDigits] != ' ') return false;
  uint32_t want;
  if (!readCrc(line.substr(0, kCrcDigits), &want)) return false;
  std::string_view body = line.substr(kCrcDigits + 1);
  if (crc32c(body) != want) return false;
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto op = j.find("op");
  if (op == j.end() || !op->is_string()) return false;
  const std::string& kind = op->get_ref<const std::string&>();
  if (kind == "head") {
    auto v = j.find("version");
    if (v == j.end() || !v->is_number_integer()) return false;
    int64_t version = v->get<int64_t>();
    out->op = journalRecord::kind::head;
    out->version = version < 0 || version > 1000000 ? -1 : static_cast<int>(version);
    return true;
  }
  if (kind == "put") {
    auto e = decodeEntry(j);
    if (!e) return false;
    out->op = journalRecord::kind::put;
    out->entry = std::move(*e);
    return true;
  }
  if (kind == "del") {
    auto id = j.find("id");
    if (id == j.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
      return false;
    out->op = journalRecord::kind::del;
    out->entry.rec.id = id->get<std::string>();
    return true;
  }
  return false;
}

}  // namespace

uint32_t crc32c(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = kCrcTable[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string encodeHeadRecord(int version) {
  std::string body = "{\"op\":\"head\",\"version\":";
  jsonText::appendInt(body, version);
  body += '}';
  return frame(body);
}

std::string encodePutRecord(const journalEntry& e) {
  std::string body;
  body.reserve(400);
  body += "{\"op\":\"put\",";
  appendEntryMembers(body, e);
  body += '}';
  return frame(body);
}

std::string encodeDelRecord(const std::string& id) {
  std::string body = "{\"op\":\"del\",\"id\":";
  jsonText::appendStr(body, id);
  body += '}';
  return frame(body);
}

std::string encodeRecord(const journalRecord& r) {
  switch (r.op) {
    case journalRecord::kind::head:
      return encodeHeadRecord(r.version);
    case journalRecord::kind::del:
      return encodeDelRecord(r.entry.rec.id);
    case journalRecord::kind::put:
      break;
  }
  return encodePutRecord(r.entry);
}

decodedJournal decodeRecords(std::string_view text) {
  decodedJournal out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // The last line may lack its newline: a kill cut it short, unless only the newline is
    // missing, and then its check still holds.
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    journalRecord r;
    if (decodeLine(line, &r)) {
      out.records.push_back(std::move(r));
    } else {
      ++out.skipped;
      out.tornTail = nl == std::string_view::npos;
    }
  }
  return out;
}

}  // namespace tarnix
