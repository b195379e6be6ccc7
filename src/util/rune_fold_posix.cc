#include <locale.h>
#include <wctype.h>

#include "util/rune_fold.h"

namespace tarnix {
namespace {

// Without that locale folding falls back to ASCII.
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
  locale_t loc = utf8Locale();
  if (!loc) return r;
  auto up = towupper_l(static_cast<wint_t>(r), loc);
  return static_cast<char32_t>(towlower_l(up, loc));
}

}  // namespace tarnix
