/*
 * Reads and writes UTF-8 one rune at a time and applies per-rune case mappings and category tests
 * backed by utf8proc. The loops over text take ASCII bytes directly or call DecodeRune, which
 * reports a bad byte as kRuneError with width 1, so each step moves forward even through broken
 * input. Folding has two variants, FoldRune and SearchFoldRune, and each is handed both to
 * MapRunes to build keys and to EqualBy to compare in place, which keeps keys and comparisons in
 * agreement. SearchFoldOrbit inverts the search fold with a table built once, and
 * SearchFoldPattern turns those orbits into character classes.
 */
#include "internal/base/unicode.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <utf8proc.h>

namespace orvanel::base {
namespace {

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

utf8proc_category_t Category(char32_t r) {
  // Answered before the cast, since utf8proc takes a signed value and a large rune would turn
  // negative.
  if (r > kMaxRune) return UTF8PROC_CATEGORY_CN;
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(r)));
}

// The rune that stands for r's whole simple case-folding orbit. Upper then
// lower lands every member of an orbit on one rune; the dotted and dotless i
// of Turkish fold only to themselves.
char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Without this line both would come out as ASCII 'i': U+0130 lowers to it, and U+0131 uppers to
  // 'I', which then lowers to it.
  if (r == 0x130 || r == 0x131) return r;
  // Lowering alone is not enough: final sigma U+03C2 is already lower case, but goes up to U+03A3
  // and down to U+03C3, where the other two sigmas land as well.
  return ToLowerRune(ToUpperRune(r));
}

char32_t SearchFoldRune(char32_t r) {
  const char32_t f = FoldRune(r);
  // The kelvin sign U+212A folds to 'k' (0x6B), which is below 0x80, so the sign itself is
  // returned instead.
  return r >= 0x80 && f < 0x80 ? r : f;
}

// Rebuilds s with fn applied to each rune. fn must map ASCII to ASCII, because the fast path
// stores its result as a single byte. An invalid byte reaches fn as kRuneError and is written as
// three bytes, so the output can outgrow the reserved size.
template <typename Fn>
std::string MapRunes(std::string_view s, Fn fn) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(fn(c)));
      ++i;
      continue;
    }
    size_t w = 0;
    char32_t r = DecodeRune(s.substr(i), &w);
    AppendRune(out, fn(r));
    i += w;
  }
  return out;
}

// Whether a and b are equal rune by rune under fold.
template <typename Fn>
bool EqualBy(std::string_view a, std::string_view b, Fn fold) {
  // The two positions advance separately because runes that fold alike may differ in width: 'k'
  // takes one byte and U+212A takes three.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (fold(ca) != fold(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    size_t wa = 1, wb = 1;
    char32_t ra = ca < 0x80 ? ca : DecodeRune(a.substr(i), &wa);
    char32_t rb = cb < 0x80 ? cb : DecodeRune(b.substr(j), &wb);
    // Invalid bytes decode to kRuneError, so any two of them compare equal, just as they produce
    // the same text in MapRunes.
    if (ra != rb && fold(ra) != fold(rb)) return false;
    i += wa;
    j += wb;
  }
  // Both strings must be used up, or a string would equal its own prefix.
  return i == a.size() && j == b.size();
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t* width) {
  size_t n = s.size();
  if (n == 0) {
    *width = 0;
    return kRuneError;
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  *width = 1;
  if (c0 < 0x80) return c0;
  // 0x80 to 0xBF only continue a character, 0xC0 and 0xC1 could only start overlong forms, and
  // anything above 0xF4 would pass U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return kRuneError;
  if (c0 < 0xE0) {
    if (n < 2 || !IsCont(b(1))) return kRuneError;
    *width = 2;
    // C3 A9 gives 0x03 << 6 = 0xC0, or 0x29 = U+00E9.
    return (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  // Second byte ranges exclude overlong forms, surrogates and > U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // Just outside these limits, E0 9F BF would be U+07FF, which fits two bytes, ED A0 80 would be
  // U+D800, F0 8F BF BF would be U+FFFF and F4 90 80 80 would be U+110000.
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (n < 2 || b(1) < lo || b(1) > hi) return kRuneError;
  if (c0 < 0xF0) {
    if (n < 3 || !IsCont(b(2))) return kRuneError;
    *width = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if (n < 4 || !IsCont(b(2)) || !IsCont(b(3))) return kRuneError;
  *width = 4;
  return (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
         (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

int RuneLen(char32_t r) {
  if (!ValidRune(r)) return -1;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits are 2, the middle 6 are 0x02 and the low 6 are 0x2C.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string s;
  AppendRune(s, r);
  return s;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  // A replaced byte grows from one byte to three, so the spare 16 covers eight replacements before
  // the string has to grow.
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    size_t w = 0;
    // The width tells a bad byte from a genuine U+FFFD in the text, which decodes to the same rune
    // but with width 3 and is copied as it is.
    if (DecodeRune(s.substr(i), &w) == kRuneError && w == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t w = 0;
    if (DecodeRune(s.substr(i), &w) == kRuneError && w == 1) return false;
    i += w;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t w = 1;
    // Only the width matters here; the decoded rune is dropped.
    if (static_cast<unsigned char>(s[i]) >= 0x80) DecodeRune(s.substr(i), &w);
    i += w;
  }
  return n;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r > kMaxRune || r == 0xDF) return r;  // utf8proc maps ß to ẞ; Unicode's simple mapping does not
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

// Differs from upper case for digraph letters: U+01C6 has the title form U+01C5 but the upper form
// U+01C4.
char32_t ToTitleRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r > kMaxRune || r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(r)));
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

bool EqualFold(std::string_view a, std::string_view b) { return EqualBy(a, b, FoldRune); }

// Must use the same fold as EqualFold, or equal keys would no longer mean equal strings.
std::string CaseFold(std::string_view s) { return MapRunes(s, FoldRune); }

std::string SearchFold(std::string_view s) { return MapRunes(s, SearchFoldRune); }

bool EqualSearchFold(std::string_view a, std::string_view b) { return EqualBy(a, b, SearchFoldRune); }

std::u32string SearchFoldOrbit(char32_t r) {
  // No character past the first two planes has a case.
  static const auto* orbits = [] {
    auto* m = new std::unordered_map<char32_t, std::u32string>;
    // ASCII is seeded by hand because the scan below starts at 0x80, and no rune it visits can
    // fold into ASCII.
    for (char32_t c = 'A'; c <= 'Z'; c++) (*m)[c + 32] = {c, c + 32};
    for (char32_t c = 0x80; c < 0x20000; c++) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      // Only runes that fold to something else are stored, and the first one also brings in the
      // fold itself. For sigma, U+03A3 creates the entry {03C3, 03A3} and U+03C2 joins it later,
      // hence the sort afterwards.
      if (const char32_t f = SearchFoldRune(c); f != c) {
        std::u32string& o = (*m)[f];
        if (o.empty()) o.push_back(f);
        o.push_back(c);
      }
    }
    for (auto& [f, o] : *m) std::sort(o.begin(), o.end());
    return m;
  }();
  // Keyed by the fold, so any member of an orbit finds the whole of it; a rune with no entry is
  // its own orbit.
  if (auto it = orbits->find(SearchFoldRune(r)); it != orbits->end()) return it->second;
  return std::u32string(1, r);
}

std::string SearchFoldPattern(std::string_view v, bool stars, bool anchored) {
  bool head = anchored, tail = anchored;
  // With stars and anchored, "*Ab?" loses its star and its head anchor and becomes [Aa][Bb]\?$. A
  // value of stars alone leaves an empty pattern, which matches any text.
  for (; stars && v.starts_with('*'); v.remove_prefix(1)) head = false;
  for (; stars && v.ends_with('*'); v.remove_suffix(1)) tail = false;
  std::string out = head ? "^" : "";
  for (size_t at = 0, n = 0; at < v.size(); at += n) {
    const char32_t r = DecodeRune(v.substr(at), &n);
    if (stars && r == '*') {
      // \C is RE2's single byte, so an inner star also spans newlines and bytes that are not valid
      // UTF-8.
      out += "\\C*";
      continue;
    }
    const std::u32string o = SearchFoldOrbit(r);
    if (o.size() == 1) {
      // Escaping makes regex metacharacters literal. Digits and spaces stay bare.
      if (r < 0x80 && std::ispunct(static_cast<int>(r))) out += '\\';
      AppendRune(out, r);
      continue;
    }
    // The only ASCII members an orbit of several can have are letters, so nothing inside the class
    // needs escaping.
    out += '[';
    for (char32_t m : o) AppendRune(out, m);
    out += ']';
  }
  if (tail) out += '$';
  return out;
}

bool IsPrint(char32_t r) {
  // The ASCII space is in category ZS, which the switch rejects, so it is let through here; U+00A0
  // passes only IsGraphic.
  if (r == ' ') return true;
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool IsGraphic(char32_t r) { return IsPrint(r) || Category(r) == UTF8PROC_CATEGORY_ZS; }

bool IsLetter(char32_t r) {
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  // Decimal digits only: U+0663 counts, while superscript two, U+00B2, is in category NO and does
  // not.
  return Category(r) == UTF8PROC_CATEGORY_ND;
}

bool IsSpace(char32_t r) {
  if (r < 0x100) {
    // Tab to carriage return and U+0085 are control characters by category, so the separator test
    // below would miss them.
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  auto c = Category(r);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

}  // namespace orvanel::base
