// UTF-8 helpers and Unicode case mapping, with the semantics of Go's unicode,
// unicode/utf8 and strings packages (simple, one-rune-to-one-rune mappings).
//
//   ToLower("ÀB")              // "àb"
//   EqualFold("Straße", "STRASSE")  // false: simple folding only
//   EqualFold("kelvin", "\u212Aelvin")  // true
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanel::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Decodes the rune at the start of s. Invalid or short input, surrogates and
// overlong forms give kRuneError with *width 1 (0 for empty s), as Go does.
char32_t DecodeRune(std::string_view s, size_t* width);
// Appends the UTF-8 form of r; invalid runes (surrogates, > kMaxRune) append
// U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
// Bytes the UTF-8 form of r takes, or -1 for an invalid rune.
int RuneLen(char32_t r);
bool ValidRune(char32_t r);
bool ValidUTF8(std::string_view s);
// s with each byte that starts no character replaced by U+FFFD, as Go's JSON
// reading does (not strings.ToValidUTF8, which replaces a run once).
std::string ReplaceInvalidUTF8(std::string_view s);
// Number of runes (each invalid byte counts as one).
size_t RuneCount(std::string_view s);

// Per-rune simple case mappings (unicode.ToLower / ToUpper / ToTitle).
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
char32_t ToTitleRune(char32_t r);
// strings.ToLower / ToUpper: invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// strings.EqualFold: equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
// A key with CaseFold(a) == CaseFold(b) exactly when EqualFold(a, b); for
// case-insensitive maps and indexes.
std::string CaseFold(std::string_view s);

// The fold a search compares its values and terms by: CaseFold's, but no
// character outside ASCII folds onto one in it (the kelvin sign and the
// long s fold to themselves, as the dotted and dotless i do), so a text of
// ASCII matches as its ASCII lower case does, the form the events' indexes
// hold. Equal under it exactly when SearchFold(a) == SearchFold(b).
std::string SearchFold(std::string_view s);
bool EqualSearchFold(std::string_view a, std::string_view b);
// The characters whose search fold is r's, r among them, in order.
std::u32string SearchFoldOrbit(char32_t r);
// Whether every byte of s is ASCII: the texts the search's SQL compares
// by lower() and its skip indexes.
inline bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}
// A regular expression (RE2) of the texts whose search fold is v's: each
// character the class of those folding as it does, each * (with `stars`)
// any bytes, as the engine's wildcards take them. Anchored, the whole text;
// a * at an end leaves that end open instead (a leading \C* is slow).
// Unanchored and without stars, the texts holding v under the fold.
std::string SearchFoldPattern(std::string_view v, bool stars, bool anchored);

// unicode.IsPrint (letters, marks, numbers, punctuation, symbols and the ASCII
// space) and unicode.IsGraphic (IsPrint plus the other space separators).
bool IsPrint(char32_t r);
bool IsGraphic(char32_t r);
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsSpace(char32_t r);

}  // namespace orvanel::base
