/*
 * Turns the example values of a field into a regex fragment. Narrow descriptions are tried before
 * wide ones: a fixed list of typed patterns, a class built from the characters seen, a class that
 * excludes what follows the values, and last a lazy wildcard. valueClass picks one of these by
 * number and tests it against the same values, so its flag tells whether the fragment can be used.
 * shapeClass takes the first two steps without that test.
 */
#include "internal/extract/classes.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include <re2/re2.h>

#include "internal/base/unicode.h"
#include "internal/extract/cim.h"
#include "internal/extract/generate.h"
#include "internal/extract/searchtime.h"
#include "internal/extract/tokens.h"

namespace orvanel::extract {

namespace {

struct Type {
  // Anchored pattern that a whole value must pass; the fragment is the unanchored text that goes
  // into a generated regex and may be looser than the test.
  std::unique_ptr<RE2> test;
  std::string fragment;
};

// The order is a preference, since the first type that fits all values wins: 42 passes the
// integer, decimal and hex tests and must come out as an integer. The list is built on the first
// call and never freed, so the returned reference stays valid.
const std::vector<Type>& Types() {
  static const auto* t = [] {
    const std::pair<const char*, const char*> list[] = {
        {R"(^\d{1,3}(?:\.\d{1,3}){3}$)", R"(\d{1,3}(?:\.\d{1,3}){3})"},
        {"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$",
         "[0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}"},
        {"^[0-9A-Fa-f]{2}(?:[:-][0-9A-Fa-f]{2}){5}$", "[0-9A-Fa-f]{2}(?:[:-][0-9A-Fa-f]{2}){5}"},
        {R"(^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?$)",
         R"(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?)"},
        {R"(^\d+$)", R"(\d+)"},
        {R"(^-?\d+(?:\.\d+)?$)", R"(-?\d+(?:\.\d+)?)"},
        {"^[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7}$", "[0-9A-Fa-f:]+"},
        {"^(?:0x)?[0-9A-Fa-f]+$", "(?:0x)?[0-9A-Fa-f]+"},
    };
    auto* out = new std::vector<Type>;
    for (const auto& [test, fragment] : list) out->push_back(Type{std::make_unique<RE2>(test), fragment});
    return out;
  }();
  return *t;
}

// Runes of a text; an invalid byte stands for itself.
template <typename F>
void EachRune(std::string_view s, F f) {
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    char32_t r = base::DecodeRune(s.substr(i), &w);
    f(r, s.substr(i, std::max<size_t>(w, 1)));
    // At least one byte is consumed per step, so the loop ends even if the decoder reports a width
    // of 0.
    i += std::max<size_t>(w, 1);
  }
}

// A set of characters written into a class, by code point; each keeps its
// bytes (an invalid byte is kept as it is).
using CharSet = std::map<char32_t, std::string>;

std::string Escaped(const std::string& c) {
  // A plain space stays literal, while other white space such as a tab widens to the whole \s
  // class.
  if (c == " ") return " ";
  size_t w = 0;
  char32_t r = base::DecodeRune(c, &w);
  if (r != base::kRuneError && base::IsSpace(r)) return R"(\s)";
  return classEscape(c);
}

}  // namespace

std::string typedClass(const std::vector<std::string>& values) {
  const auto& types = Types();
  size_t longest = 0;
  for (const auto& v : values) longest = std::max(longest, v.size());
  for (size_t t = 0; t < types.size(); ++t) {
    // The bare hex type must stay last, because this index test guards it: when no value reaches 6
    // characters, short words such as cafe are not taken for hex.
    if (t == types.size() - 1 && longest < 6) break;
    if (std::all_of(values.begin(), values.end(), [&](const std::string& v) { return RE2::FullMatch(v, *types[t].test); })) {
      return types[t].fragment;
    }
  }
  return "";
}

// Digits alone give \d+, and so does an empty list. Otherwise \w covers letters and digits, and
// the other characters are added one by one: 10:20 has no letters, so extra is left out and the
// class holds \w and the colon.
std::string charClass(const std::vector<std::string>& values, std::string_view extra) {
  CharSet set;
  bool letters = false, other = false;
  for (const auto& v : values) {
    EachRune(v, [&](char32_t r, std::string_view bytes) {
      if (r != base::kRuneError && base::IsDigit(r)) return;
      other = true;
      if (isWordRune(r)) {
        letters = true;
        return;
      }
      // Invalid bytes get keys above 0x10FFFF, the last code point, so byte 0xFF is filed as
      // 0x1100FF and cannot collide with a real character.
      set.emplace(r == base::kRuneError ? 0x110000 + static_cast<unsigned char>(bytes[0]) : r, std::string(bytes));
    });
  }
  if (!other) return R"(\d+)";
  if (letters) {
    for (char c : extra) set.emplace(static_cast<char32_t>(c), std::string(1, c));
  }
  std::string out = R"([\w)";
  for (const auto& [r, bytes] : set) out += Escaped(bytes);
  return out + "]+";
}

// Falls back to the character class with a wider extra set than valueClass uses, so values with
// letters may also contain a colon, slash or at sign.
std::string shapeClass(const std::vector<std::string>& values) {
  std::string t = typedClass(values);
  return t.empty() ? charClass(values, ".-:/@") : t;
}

// This is a partial match, so the caller's pattern must carry its own anchors. An empty list gives
// true.
bool allMatch(const re2::RE2& re, const std::vector<std::string>& values) {
  return std::all_of(values.begin(), values.end(), [&](const std::string& v) { return RE2::PartialMatch(v, re); });
}

std::vector<std::string> generator::valuesOf(const FieldExamples& f) const {
  std::vector<std::string> out;
  // Start and End are byte offsets into the sample, End exclusive: 5 and 8 cut out 3 bytes.
  for (const auto& e : f.Examples) out.push_back(samples[e.Event].substr(e.Start, e.End - e.Start));
  return out;
}

std::string generator::delimitedClass(const FieldExamples& f) {
  CharSet set;
  bool space = false, ends = false, any = false;
  for (const auto& e : f.Examples) {
    std::string_view rest = std::string_view(samples[e.Event]).substr(e.End);
    if (rest.empty()) {
      ends = true;
      continue;
    }
    any = true;
    size_t w = 0;
    char32_t r = base::DecodeRune(rest, &w);
    if (r != base::kRuneError && base::IsSpace(r)) {
      space = true;
    } else {
      set.emplace(r == base::kRuneError ? 0x110000 + static_cast<unsigned char>(rest[0]) : r,
                  std::string(rest.substr(0, std::max<size_t>(w, 1))));
    }
  }
  // Values that all end their samples have no delimiter to learn from, so the rest of the line is
  // taken.
  if (!any && ends) return R"([^\n]+)";
  if (set.empty()) return R"(\S+)";
  std::string out = "[^";
  // A comma after one value and a space after another exclude the comma and \s; a comma alone
  // excludes the comma and the newline, which keeps the match on one line.
  for (const auto& [r, bytes] : set) out += classEscape(bytes);
  return out + (space ? R"(\s)" : R"(\n)") + "]+";
}

std::pair<std::string, bool> generator::valueClass(const FieldExamples& f, int k, bool followed) {
  const auto values = valuesOf(f);
  std::string frag;
  switch (k) {
    case 0: frag = typedClass(values); break;
    case 1: frag = charClass(values, ".-"); break;
    case 2: frag = delimitedClass(f); break;
    default:
      // A lazy .+? with nothing after it would stop at one character, so it needs following text
      // to end it.
      if (!followed) return {"", false};
      frag = ".+?";
  }
  if (frag.empty()) return {"", false};
  // The group makes both anchors apply to the whole fragment. Quiet keeps a fragment that fails to
  // compile out of the log; it is then returned with false, like one that misses a value.
  RE2 re("^(?:" + frag + ")$", RE2::Quiet);
  if (!re.ok() || !allMatch(re, values)) return {frag, false};
  return {frag, true};
}

}  // namespace orvanel::extract
