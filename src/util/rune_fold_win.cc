#include <windows.h>

#include "util/rune_fold.h"

namespace tarnix {
namespace {

// One character as UTF-16 through the invariant locale's case mapping; unchanged when the
// mapping does not give exactly one character back.
char32_t mapRune(char32_t r, DWORD how) {
  wchar_t in[2], out[4];
  int n = 1;
  if (r >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((r - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((r - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(r);
  }
  int got = LCMapStringEx(LOCALE_NAME_INVARIANT, how, in, n, out, 4, nullptr, nullptr, 0);
  if (got == 1) return out[0];
  if (got == 2 && out[0] >= 0xD800 && out[0] < 0xDC00)
    return 0x10000 + ((char32_t(out[0]) - 0xD800) << 10) + (char32_t(out[1]) - 0xDC00);
  return r;
}

}  // namespace

char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
  return mapRune(mapRune(r, LCMAP_UPPERCASE), LCMAP_LOWERCASE);
}

}  // namespace tarnix
