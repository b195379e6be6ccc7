// The task journal's records as read back from disk after any stop: any text decodes without
// harm; every record it yields is written again as the same line; the records written again
// one after another read back as the same records; and a record that a kill cut short at any
// byte, appended after them, costs nothing but itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "download/journal_record.h"
#include "fuzz_support.h"

using tarnix::fuzz::check;

namespace {

std::vector<std::string> linesOf(const tarnix::decodedJournal& d) {
  std::vector<std::string> out;
  out.reserve(d.records.size());
  for (const auto& r : d.records) out.push_back(tarnix::encodeRecord(r));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), data ? size : 0);
  tarnix::decodedJournal d = tarnix::decodeRecords(text);
  check(d.records.size() + d.skipped <= text.size(), "no more records than lines");
  std::vector<std::string> lines = linesOf(d);

  std::string again;
  for (const std::string& line : lines) {
    check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
          "a record is one line");
    auto one = tarnix::decodeRecords(line);
    check(one.records.size() == 1 && one.skipped == 0, "a written record reads back");
    check(tarnix::encodeRecord(one.records[0]) == line, "a record survives a round trip");
    again += line;
  }
  tarnix::decodedJournal back = tarnix::decodeRecords(again);
  check(back.skipped == 0 && linesOf(back) == lines, "written records read back in order");

  // A record cut short by a kill: every cut before its newline but the last byte is no record.
  if (!lines.empty()) {
    const std::string& last = lines.back();
    size_t cut = (static_cast<size_t>(text.size()) * 7919u) % (last.size() - 1);
    tarnix::decodedJournal torn = tarnix::decodeRecords(again + last.substr(0, cut));
    check(linesOf(torn) == lines, "a torn record costs only itself");
  }
  return 0;
}
