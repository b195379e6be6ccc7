// The resume state file as read back from disk: any text either decodes to a record that
// survives writing and reading again unchanged, or is refused; loading never keeps an index
// outside the segment count.
#include <cstdint>
#include <fstream>
#include <string>

#include "download/resume_state.h"
#include "fuzz_support.h"

using tarnix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), data ? size : 0);
  auto st = tarnix::decodeState(text);
  if (!st) return 0;
  auto again = tarnix::decodeState(tarnix::encodeState(*st));
  check(again.has_value(), "an encoded record decodes");
  check(again->Key == st->Key && again->Short == st->Short && again->Seg == st->Seg &&
            again->Total == st->Total && again->NSegs == st->NSegs && again->Done == st->Done,
        "a record survives a round trip");

  // The same text through the file reader, with the record's own sizes so it is not refused
  // before its indices are looked at.
  static const std::string path = tarnix::fuzz::sandbox() + "/state.tarnstate.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  auto loaded = tarnix::loadState(path, st->Key, st->Short, st->Seg, st->Total, st->NSegs, false);
  check(loaded.has_value(), "a decodable record of this download loads");
  for (int idx : *loaded) check(idx >= 0 && idx < st->NSegs, "loaded indices in range");
  return 0;
}
