// The path policy on requested subfolders, file names and links: cleaned names never carry a
// separator or a parent step, and a destination built from them never leaves the root.
// Input: subfolder, file name, link and a free path, one per line.
#include <cstdint>
#include <string>

#include "api/path_policy.h"
#include "fuzz_support.h"

using tarnix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& box = tarnix::fuzz::sandbox();
  auto f = tarnix::fuzz::splitFields(data, size, 4);
  std::string root = box + "/Downloads";

  auto sub = tarnix::cleanSubdir(f[0]);
  if (sub && !sub->empty()) {
    check(!sub->starts_with('/'), "subfolder is relative");
    int levels = 0;
    size_t start = 0;
    for (size_t i = 0; i <= sub->size(); ++i) {
      if (i < sub->size() && (*sub)[i] != '/') continue;
      std::string_view piece(sub->data() + start, i - start);
      check(!piece.empty() && piece != "." && piece != "..", "subfolder piece is a real name");
      start = i + 1;
      ++levels;
    }
    check(levels <= 4, "at most four levels");
    for (unsigned char c : *sub)
      check(c >= 32 && c != '\\' && c != '<' && c != '>' && c != ':' && c != '"' && c != '|' &&
                c != '?' && c != '*',
            "subfolder characters are safe");
  }

  std::string name = tarnix::cleanFileName(f[1], f[2]);
  check(!name.empty() && name != "." && name != "..", "file name is a real name");
  check(name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
            name.find('\0') == std::string::npos,
        "file name holds no separator");

  std::string dest = tarnix::destFor(root, sub ? *sub : std::string(), name);
  if (!dest.empty()) {
    check(tarnix::withinRoot(root, dest), "destination inside the root");
    check(tarnix::normPathCmp(dest) != tarnix::normPathCmp(root), "destination is not the root");
  }

  std::string cleaned = tarnix::cleanPath(f[3]);
  check(tarnix::cleanPath(cleaned) == cleaned, "cleaning is idempotent");
  (void)tarnix::urlAllowed(f[2]);
  (void)tarnix::withinRoot(f[3], f[0]);
  return 0;
}
