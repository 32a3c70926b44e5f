/*
 * Holds the text and rune functions to Go's results, partly through a recorded table of cases.
 * Cases() reads that table once per process and Of() hands a test the rows of one kind; the test
 * then reads columns by position, so their order is a contract with the generator. In the decoding
 * and parsing tests the last column read is an error text, and an empty one means the call must
 * succeed. Where a table is not enough, tests sweep the whole rune range, compare seeded random
 * times with absl::FormatTime, or ask the shell itself.
 */
#include "internal/base/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <absl/time/civil_time.h>
#include <gtest/gtest.h>
#include <utf8proc.h>

#include "internal/base/unicode.h"
#include "internal/testutil/testutil.h"

namespace orvanel::base {
namespace {

using namespace std::chrono_literals;

// Turns two hex digits at a time into one byte, so "c3a9" gives the two bytes C3 A9. The bound i +
// 1 < size leaves out an unpaired last digit, and an empty field gives an empty string. A pair
// that does not start with a hex digit makes std::stoi throw.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Cases written by testdata/gen.go from Go's standard library: a kind and
// hex-encoded fields per line.
const std::multimap<std::string, std::vector<std::string>>& Cases() {
  // Built on the first call and kept through a pointer that is never deleted, so the references
  // handed out hold until the process ends and no destructor runs at exit.
  static const auto* cases = [] {
    auto* m = new std::multimap<std::string, std::vector<std::string>>;
    std::filesystem::path dir = testutil::SourcePath("internal/base");
    std::ifstream in(dir / "testdata" / "text_cases.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::stringstream ss(line);
      std::string f, kind;
      std::getline(ss, kind, '\t');
      // These two kinds hold plain decimal numbers. Unhex would read the rune number "65" as the
      // single byte 0x65, so their fields are kept as written.
      bool raw = kind == "casemap" || kind == "printrange";  // decimal runes
      while (std::getline(ss, f, '\t')) fields.push_back(raw ? f : Unhex(f));
      // getline reports no field after a final tab: "61\t" yields "61" and then fails. An empty
      // last column, the mark of success in many rows, would be lost and the tests would index
      // past the end, so it is put back here.
      if (line.back() == '\t') fields.push_back("");
      // A multimap keeps equal keys in the order they were inserted, so the rows of a kind stay in
      // file order.
      m->emplace(kind, fields);
    }
    return m;
  }();
  return *cases;
}

// Copies out the rows of one kind, in file order.
std::vector<std::vector<std::string>> Of(const std::string& kind) {
  std::vector<std::vector<std::string>> out;
  auto [b, e] = Cases().equal_range(kind);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  // A data file that did not open or a misspelt kind gives no rows, and a test looping over none
  // would pass without checking a thing. This makes it fail instead.
  EXPECT_FALSE(out.empty()) << "no cases of kind " << kind;
  return out;
}

std::string ErrOf(const Error& e) { return e.message(); }

TEST(Quote, MatchesGo) {
  for (const auto& c : Of("quote")) {
    EXPECT_EQ(Quote(c[0]), c[1]) << c[1];
    EXPECT_EQ(QuoteToASCII(c[0]), c[2]) << c[2];
  }
  // A lone C3 begins a two-byte sequence that never ends, so it is written as \xc3. With 83 after
  // it the pair is the printable rune U+00C3 and stays as it is.
  EXPECT_EQ(Quote("\xc3"), "\"\\xc3\"");
  EXPECT_EQ(Quote("\xc3\x83"), "\"\xc3\x83\"");
}

TEST(QuoteRune, MatchesGo) {
  for (const auto& c : Of("quoterune")) {
    // The field has already been through Unhex and is now the rune's number in decimal text.
    EXPECT_EQ(QuoteRune(static_cast<char32_t>(std::stol(c[0]))), c[1]) << c[0];
  }
  // A lone byte 0xC3 as %q of a byte: its value read as a character code.
  EXPECT_EQ(QuoteRune(0xC3), "'\xc3\x83'");
}

TEST(Unquote, MatchesGo) {
  for (const auto& c : Of("unquote")) {
    auto r = Unquote(c[0]);
    if (c[2].empty()) {
      // ASSERT leaves the test at once, which keeps the next line from reading a value out of a
      // result that holds an error.
      ASSERT_TRUE(r.has_value()) << c[0];
      EXPECT_EQ(*r, c[1]) << c[0];
    } else {
      ASSERT_FALSE(r.has_value()) << c[0];
      EXPECT_EQ(ErrOf(r.error()), c[2]);
    }
  }
}

TEST(Duration, FormatMatchesGo) {
  for (const auto& c : Of("fmtdur")) {
    EXPECT_EQ(FormatDuration(Duration(std::stoll(c[0]))), c[1]);
  }
  // 3723.5 s is 1 h (3600 s) and 2 min (120 s) with 3.5 s left over.
  EXPECT_EQ(FormatDuration(3723500ms), "1h2m3.5s");
  // C2 B5 is the micro sign U+00B5, not the Greek letter mu, which looks the same but is encoded
  // as CE BC.
  EXPECT_EQ(FormatDuration(1500ns), "1.5\xc2\xb5s");
  EXPECT_EQ(FormatDuration(-2min), "-2m0s");
  EXPECT_EQ(FormatDuration(0s), "0s");
}

TEST(Duration, ParseMatchesGo) {
  for (const auto& c : Of("parsedur")) {
    auto r = ParseDuration(c[0]);
    if (c[2].empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(r.has_value()) << c[0] << ": " << r.error().message();
      EXPECT_EQ(r->count(), std::stoll(c[1])) << c[0];
    } else {
      ASSERT_FALSE(r.has_value()) << c[0];
      EXPECT_EQ(ErrOf(r.error()), c[2]);
    }
  }
}

TEST(Time, FormatMatchesGo) {
  for (const auto& c : Of("fmttime")) {
    // The row gives the instant as Unix seconds plus nanoseconds, then the zone's offset in
    // seconds east of UTC, then the two expected texts.
    Time t = absl::FromUnixSeconds(std::stoll(c[0])) + absl::Nanoseconds(std::stoll(c[1]));
    int off = std::stoi(c[2]);
    absl::TimeZone tz = absl::FixedTimeZone(off);
    EXPECT_EQ(FormatRFC3339(t, tz), c[3]);
    EXPECT_EQ(FormatRFC3339Nano(t, tz), c[4]);
  }
  EXPECT_EQ(FormatRFC3339(ZeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(IsZeroTime(ZeroTime()));
}

// UTC times of years 1 to 9999 are written without the zone lookup: the
// same text as the zone's own formatting, across leap days, centuries, the
// epoch and both ends of the range.
TEST(Time, UTCFormatMatchesTheZone) {
  std::vector<Time> times;
  // Among these are the first and last second of 2000-02-29, the last second of February 2100 (no
  // leap year), the start of 1900, and both ends of the range drawn from below.
  for (int64_t s : {int64_t{0}, int64_t{-1}, int64_t{951782400}, int64_t{951868799}, int64_t{4107542399},
                    int64_t{-2208988800}, int64_t{-30610224000}, int64_t{253402300799}, int64_t{1714521600}}) {
    // The fractions try the trimming of zeros: none for 0, ".5" for 500000000, ".00012" for
    // 120000, and all nine digits for 1 and 999999999.
    for (int64_t ns : {0, 1, 500000000, 999999999, 120000}) times.push_back(absl::FromUnixSeconds(s) + absl::Nanoseconds(ns));
  }
  // A xorshift generator with a fixed start, so each run draws the same times. The state must not
  // be zero, since shifts and xors of zero give zero for ever.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const int64_t span = 253402300799 - -30610224000;  // 1000-01-01 to 9999-12-31
    // The remainder runs from 0 to span - 1, so the very last second of 9999 is not drawn; the
    // fixed list above covers it.
    const int64_t s = -30610224000 + static_cast<int64_t>(x % static_cast<uint64_t>(span));
    times.push_back(absl::FromUnixSeconds(s) + absl::Nanoseconds(static_cast<int64_t>(x >> 40) % 1000000000));
  }
  const absl::TimeZone utc = absl::UTCTimeZone();
  for (Time t : times) {
    // %E*S writes as many fraction digits as the time needs and none for a whole second, which is
    // the RFC3339Nano form. %S on the next line drops the fraction.
    ASSERT_EQ(FormatRFC3339Nano(t), absl::FormatTime("%Y-%m-%dT%H:%M:%E*SZ", t, utc)) << absl::ToUnixNanos(t);
    ASSERT_EQ(FormatRFC3339(t), absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, utc)) << absl::ToUnixNanos(t);
  }
  // Below the year 1000 the zone writes fewer digits; before the year 1 and
  // after 9999 the zone is asked.
  EXPECT_EQ(FormatRFC3339Nano(absl::FromUnixSeconds(-62135596800) + absl::Nanoseconds(5)), "0001-01-01T00:00:00.000000005Z");
  EXPECT_EQ(FormatRFC3339(absl::FromUnixSeconds(-62104060801)), "0001-12-31T23:59:59Z");
  // One second before the zero time falls in year 0, and the next check is one second past year
  // 9999, where the year takes five digits.
  EXPECT_EQ(FormatRFC3339(absl::FromUnixSeconds(-62135596801)), "0000-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(absl::FromUnixSeconds(253402300800)), "10000-01-01T00:00:00Z");
}

TEST(Time, ParseMatchesGo) {
  for (const auto& c : Of("parsetime")) {
    auto r = ParseRFC3339WithOffset(c[0]);
    if (c[4].empty()) {
      ASSERT_TRUE(r.has_value()) << c[0] << ": " << r.error().message();
      EXPECT_EQ(absl::ToUnixSeconds(r->time), std::stoll(c[1])) << c[0];
      // ToUnixSeconds rounds toward the past, so the remainder is never negative: half a second
      // before 1970 is -1 s and 500000000 ns.
      EXPECT_EQ(absl::ToInt64Nanoseconds(r->time - absl::FromUnixSeconds(absl::ToUnixSeconds(r->time))),
                std::stoll(c[2]))
          << c[0];
      EXPECT_EQ(r->offset_seconds, std::stoi(c[3])) << c[0];
    } else {
      ASSERT_FALSE(r.has_value()) << c[0];
      EXPECT_EQ(ErrOf(r.error()), c[4]);
    }
  }
}

// The table stores a double as the decimal value of its 64 bits, so negative zero, NaN and the
// infinities arrive exactly. memcpy reinterprets the bits without breaking the aliasing rules.
double FromBits(const std::string& s) {
  uint64_t bits = std::stoull(s);
  double d;
  std::memcpy(&d, &bits, sizeof(d));
  return d;
}

TEST(Float, FormatMatchesGo) {
  for (const auto& c : Of("fmtfloat")) {
    double f = FromBits(c[0]);
    // Columns after the bits are the format letter, the precision (-1 for shortest), the width 32
    // or 64, and the expected text.
    EXPECT_EQ(FormatFloat(f, c[1][0], std::stoi(c[2]), std::stoi(c[3])), c[4])
        << f << " " << c[1] << " " << c[2] << " bits " << c[3];
  }
}

TEST(Float, JSONFormMatchesGo) {
  for (const auto& c : Of("jsonfloat")) {
    double f = FromBits(c[0]);
    EXPECT_EQ(FormatJSONFloat(f, 64), c[1]) << f;
    // An empty third column means the row has no float32 text to compare.
    if (!c[2].empty()) {
      EXPECT_EQ(FormatJSONFloat(f, 32), c[2]) << f;
    }
  }
}

// A name other than the first three falls through to kRawURL, so a new encoding in the table needs
// its own line here.
Base64 EncodingNamed(const std::string& n) {
  if (n == "std") return Base64::kStd;
  if (n == "url") return Base64::kURL;
  if (n == "rawstd") return Base64::kRawStd;
  return Base64::kRawURL;
}

TEST(Base64, EncodeMatchesGo) {
  for (const auto& c : Of("b64enc")) {
    EXPECT_EQ(Base64Encode(c[1], EncodingNamed(c[0])), c[2]) << c[0];
  }
}

TEST(Base64, DecodeMatchesGo) {
  for (const char* kind : {"b64dec", "b64strict"}) {
    // Both kinds share one row layout and differ only in strict_bits. "QR==" shows the effect: R
    // leaves the bits 0001 after the byte 'A', which the lenient form ignores and the strict one
    // refuses.
    bool strict = std::strcmp(kind, "b64strict") == 0;
    for (const auto& c : Of(kind)) {
      auto r = Base64Decode(c[1], EncodingNamed(c[0]), strict);
      if (c[3].empty()) {
        ASSERT_TRUE(r.has_value()) << kind << " " << c[0] << " " << c[1] << ": " << r.error().message();
        EXPECT_EQ(*r, c[2]);
      } else {
        ASSERT_FALSE(r.has_value()) << kind << " " << c[0] << " " << c[1];
        EXPECT_EQ(ErrOf(r.error()), c[3]) << kind << " " << c[0] << " " << c[1];
      }
    }
  }
}

TEST(Hex, MatchesGo) {
  for (const auto& c : Of("hexenc")) {
    EXPECT_EQ(HexEncode(c[0]), c[1]) << c[1];
    // The same bytes go through the span overload, which must agree with the string_view one.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c[0].data()), c[0].size());
    EXPECT_EQ(HexEncode(bytes), c[1]) << c[1];
  }
  for (const auto& c : Of("hexdec")) {
    auto got = HexDecode(c[0]);
    if (c[2].empty()) {
      ASSERT_TRUE(got) << c[0] << ": " << ErrOf(got.error());
      EXPECT_EQ(*got, c[1]);
    } else {
      ASSERT_FALSE(got) << c[0];
      EXPECT_EQ(ErrOf(got.error()), c[2]);
    }
  }
}

TEST(TrimSpace, MatchesGo) {
  for (const auto& c : Of("trimspace")) EXPECT_EQ(TrimSpace(c[0]), c[1]) << Quote(c[0]);
}

TEST(TrimASCIISpace, OnlyTheSixBytes) {
  struct Case {
    std::string_view in, want;
  };
  // The last two rows hold bytes that other definitions count as space: the UTF-8 forms of NBSP
  // and NEL, and the control characters 1C and 1F, which isspace leaves out in the C locale.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {" \t\n\v\f\r", ""},
           {" a b\r\n", "a b"},
           {"\xc2\xa0x\xc2\x85", "\xc2\xa0x\xc2\x85"},  // NBSP and NEL stay
           {"\x1cx\x1f", "\x1cx\x1f"},
       }) {
    EXPECT_EQ(TrimASCIISpace(c.in), c.want) << Quote(c.in);
  }
}

TEST(Case, MatchesGo) {
  for (const auto& c : Of("case")) {
    EXPECT_EQ(ToLower(c[0]), c[1]) << c[0];
    EXPECT_EQ(ToUpper(c[0]), c[2]) << c[0];
  }
  for (const auto& c : Of("fold")) {
    EXPECT_EQ(EqualFold(c[0], c[1]), c[2] == "true") << c[0] << " " << c[1];
    // Equality of the folded texts must give the same answer as EqualFold, so that a stored fold
    // can stand in for the pairwise comparison.
    EXPECT_EQ(CaseFold(c[0]) == CaseFold(c[1]), c[2] == "true") << c[0] << " " << c[1];
  }
}

// A search's fold: CaseFold's, the kelvin sign and the long s apart from
// k and s, so an ASCII text folds as its ASCII lower case.
TEST(Case, SearchFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Folding goes rune by rune: ß matches ẞ but not the two letters SS, and Σ, σ and the final ς
  // are all one. The dotted İ and dotless ı stay apart from plain i.
  for (const Case& c : std::vector<Case>{
           {"Hello", "hELLO", true},
           {"É", "é", true},
           {"ΟΔΟΣ", "οδος", true},
           {"οδοσ", "ΟΔΟς", true},
           {"straße", "STRAẞE", true},
           {"straße", "STRASSE", false},
           {"İstanbul", "istanbul", false},
           {"ıstanbul", "ISTANBUL", false},
           {"\u212Aelvin", "kelvin", false},
           {"\u212Aelvin", "\u212AELVIN", true},
           {"Meſſage", "message", false},
           {"12µs", "12μS", true},
           {"ＥＲＲＯＲ", "ｅｒｒｏｒ", true},
           {"ＥＲＲＯＲ", "error", false},
           {"Москва", "МОСКВА", true},
           {"東京😀", "東京😀", true},
           {"a", "ab", false},
       }) {
    EXPECT_EQ(EqualSearchFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(SearchFold(c.a) == SearchFold(c.b), c.equal) << c.a << " " << c.b;
  }
  std::string apart;
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    // Surrogates are no valid runes and EncodeRune turns them into U+FFFD, so they would only test
    // that rune again.
    if (!ValidRune(r)) continue;
    const std::string e = EncodeRune(r), f = SearchFold(e);
    if (f != CaseFold(e)) apart += e;
    // For each rune, folding twice changes nothing more, ASCII folds to ASCII and the rest never
    // folds into it. The orbit must contain the rune itself, hold at least two members when the
    // fold changes it, and list only runes with the same fold.
    ASSERT_EQ(SearchFold(f), f) << static_cast<uint32_t>(r);
    ASSERT_EQ(r < 0x80, static_cast<unsigned char>(f[0]) < 0x80) << static_cast<uint32_t>(r);
    const std::u32string o = SearchFoldOrbit(r);
    ASSERT_NE(o.find(r), std::u32string::npos) << static_cast<uint32_t>(r);
    if (f != e) ASSERT_GE(o.size(), 2u) << static_cast<uint32_t>(r);
    for (char32_t m : o) ASSERT_EQ(SearchFold(EncodeRune(m)), f) << static_cast<uint32_t>(r) << " " << uint32_t(m);
  }
  // Runes were visited in ascending order, so U+017F comes before U+212A. A further rune where the
  // two folds differ would show up in this text.
  EXPECT_EQ(apart, "ſ\u212A");
  // Orbits are compared as exact strings, so their ascending order is part of what is checked.
  // That of k leaves out the kelvin sign.
  EXPECT_EQ(SearchFoldOrbit(U'σ'), U"Σςσ");
  EXPECT_EQ(SearchFoldOrbit(U'k'), U"Kk");
}

// utf8proc may know an older Unicode than Go: runes it has not assigned are
// allowed to differ; every assigned rune must agree.
bool UnassignedHere(char32_t r) { return utf8proc_category(static_cast<int32_t>(r)) == UTF8PROC_CATEGORY_CN; }

TEST(Case, EveryRuneMapsAsGo) {
  std::map<char32_t, std::array<char32_t, 3>> go;
  for (const auto& c : Of("casemap")) {
    go[std::stoul(c[0])] = {static_cast<char32_t>(std::stoul(c[1])), static_cast<char32_t>(std::stoul(c[2])),
                            static_cast<char32_t>(std::stoul(c[3]))};
  }
  int bad = 0;
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    auto it = go.find(r);
    // The table needs rows only for runes that some mapping changes; one without a row must map to
    // itself in all three cases.
    std::array<char32_t, 3> want = it == go.end() ? std::array<char32_t, 3>{r, r, r} : it->second;
    std::array<char32_t, 3> got = {ToLowerRune(r), ToUpperRune(r), ToTitleRune(r)};
    // The expected runes are checked too, since an assigned rune may map to one that utf8proc does
    // not know yet. ++bad comes last, so it counts only real differences; the first nine are
    // printed and the final check gives the total.
    if (got != want && !UnassignedHere(r) && !UnassignedHere(want[0]) && !UnassignedHere(want[1]) &&
        !UnassignedHere(want[2]) && ++bad < 10) {
      ADD_FAILURE() << "rune " << std::hex << uint32_t(r) << ": got " << uint32_t(got[0]) << " "
                    << uint32_t(got[1]) << " " << uint32_t(got[2]) << " want " << uint32_t(want[0]) << " "
                    << uint32_t(want[1]) << " " << uint32_t(want[2]);
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST(Quote, PrintableAsGo) {
  // One more than kMaxRune, so that the last rune is itself an index. The rows are inclusive
  // ranges, hence <= below.
  std::vector<bool> print(kMaxRune + 1, false);
  for (const auto& c : Of("printrange")) {
    for (unsigned long r = std::stoul(c[0]); r <= std::stoul(c[1]); ++r) print[r] = true;
  }
  int bad = 0;
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    if (IsPrint(r) != print[r] && !UnassignedHere(r) && ++bad < 10) {
      ADD_FAILURE() << "rune " << std::hex << uint32_t(r) << " printable: " << IsPrint(r);
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST(UTF8, DecodeAndValidate) {
  struct Case {
    std::string s;
    char32_t rune;
    size_t width;
  };
  const Case cases[] = {
      {"a", 'a', 1},          {"\xc3\x83", 0xC3, 2},     {"\xc3", kRuneError, 1},
      {"\xe2\x82\xac", 0x20AC, 3}, {"\xed\xa0\x80", kRuneError, 1},  // surrogate
      {"\xc0\xaf", kRuneError, 1},  // overlong
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", 0x1F600, 4}, {"", kRuneError, 0},
  };
  for (const auto& c : cases) {
    // A start value that no row expects, so a DecodeRune that left the width unwritten would be
    // noticed. Invalid input has width 1, letting a caller step on by a byte; only empty input has
    // width 0.
    size_t w = 99;
    EXPECT_EQ(DecodeRune(c.s, &w), c.rune) << Quote(c.s);
    EXPECT_EQ(w, c.width) << Quote(c.s);
  }
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("caf\xc3"));
  // Each byte that starts no character, not each run, becomes U+FFFD.
  EXPECT_EQ(ReplaceInvalidUTF8("x\xffy\xe2\x82" "caf\xc3\xa9"), "x\uFFFDy\uFFFD\uFFFDcaf\u00e9");
  // Four characters, and the invalid FF counts as one more.
  EXPECT_EQ(RuneCount("caf\xc3\xa9\xff"), 5u);
  EXPECT_EQ(EncodeRune(0xD800), "\xef\xbf\xbd");
}

TEST(EscapeUnreserved, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""}, {"aZ09-._~", "aZ09-._~"}, {"a b/c+d:e", "a%20b%2Fc%2Bd%3Ae"}, {"\xc3\xa9", "%C3%A9"}};
  // Escaping works on bytes, so é becomes two escapes, and a blank becomes %20 rather than "+".
  for (const auto& c : cases) EXPECT_EQ(EscapeUnreserved(c.in), c.want) << c.in;
}

TEST(EscapeHTML, AsGo) {
  EXPECT_EQ(EscapeHTML(""), "");
  EXPECT_EQ(EscapeHTML("a<b>&\"c'"), "a&lt;b&gt;&amp;&#34;c&#39;");
  // An entity already in the text is escaped again, so the reader sees exactly the characters that
  // were passed in.
  EXPECT_EQ(EscapeHTML("&amp; é"), "&amp;amp; é");
}

TEST(CutUTF8, NeverSplitsACharacter) {
  struct Case {
    std::string s;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9z", 2, "a"},            // é is two bytes
      {"a\xC3\xA9z", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // €€
      {"\xF0\x9F\x98\x80", 3, ""},       // one four-byte character
      {"", 0, ""},
      {"ab", 0, ""},
  };
  // A limit inside a character moves back to its start: the two euro signs take six bytes, byte 4
  // lies in the second, and the cut falls at 3.
  for (const auto& c : cases) EXPECT_EQ(CutUTF8(c.s, c.max), c.want) << c.s << " " << c.max;
}

// The shell itself must read each quoted word back as the text it stands for.
TEST(ShellQuote, TheShellReadsItBack) {
  for (std::string s : {"", "plain", "it's", "''", "a b\tc", "$(id) `id` $HOME", "a;rm -rf /", "back\\slash", "new\nline", "*?[x]"}) {
    // The word is an argument to printf and not its format, so percent signs and backslashes in it
    // come out unchanged. "it's" is passed as 'it'\''s'.
    std::string cmd = "printf %s " + ShellQuote(s);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    // Reads to the end before pclose, whose zero status then shows that the shell parsed and ran
    // the command.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) got.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << s;
    EXPECT_EQ(got, s);
  }
}


// The millisecond text is the format's in every layout its callers use and
// in zones whose offsets are whole hours, half and quarter hours, local mean
// times of minutes and seconds, and UTC: times drawn near the epoch, the
// ends of days, of leap years and of the four-digit years, past them, with
// parts of a millisecond on both sides of 1970, and the infinite times. A
// failure is shrunk to the coarsest whole unit that still fails.
TEST(Time, FormatMillisIsTheFormats) {
  const auto gen = testutil::GenFromEnv(283, 20000);
  std::mt19937_64 rng(gen.seed);
  struct Layout {
    char sep;
    const char* suffix;
  } layouts[] = {{' ', ""}, {'T', "Z"}, {'T', ""}};
  std::vector<std::pair<std::string, absl::TimeZone>> zones = {{"UTC", absl::UTCTimeZone()},
                                                              {"+05:45", absl::FixedTimeZone(5 * 3600 + 45 * 60)},
                                                              {"-00:00:10", absl::FixedTimeZone(-10)}};
  for (const char* name : {"America/St_Johns", "Asia/Kathmandu", "Europe/Amsterdam", "Pacific/Kiritimati"}) {
    absl::TimeZone z;
    // A zone missing from the machine's database is skipped, not failed. The draw below depends on
    // the number of zones, so one seed can pick different zones on two machines.
    if (absl::LoadTimeZone(name, &z)) zones.emplace_back(name, z);
  }
  const absl::TimeZone utc = absl::UTCTimeZone();
  const Time edges[] = {absl::UnixEpoch(),
                        absl::FromCivil(absl::CivilSecond(2024, 2, 29, 23, 59, 59), utc),
                        absl::FromCivil(absl::CivilSecond(1000, 1, 1, 0, 0, 0), utc),
                        absl::FromCivil(absl::CivilSecond(9999, 12, 31, 23, 59, 59), utc),
                        absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), utc),
                        absl::FromCivil(absl::CivilSecond(1900, 1, 1, 0, 0, 0), utc),
                        kZeroTime,
                        absl::FromUnixMillis(1700000000000)};
  auto check = [&](Time t, const Layout& l, absl::TimeZone tz) -> bool {
    std::string layout = std::string("%Y-%m-%d") + l.sep + "%H:%M:%E3S" + l.suffix;
    return FormatMillis(t, l.sep, l.suffix, tz) == absl::FormatTime(layout, t, tz);
  };
  // Writes a failing case as a call that can be pasted into a test, with both texts. The zone must
  // be a name held in zones, as the result of the search is used without a check.
  auto say = [&](Time t, const Layout& l, const std::string& zone) {
    std::string layout = std::string("%Y-%m-%d") + l.sep + "%H:%M:%E3S" + l.suffix;
    const auto& tz = std::find_if(zones.begin(), zones.end(), [&](const auto& z) { return z.first == zone; })->second;
    const int64_t secs = absl::ToUnixSeconds(t);
    return "FormatMillis(absl::FromUnixSeconds(" + std::to_string(secs) + ") + absl::Nanoseconds(" +
           std::to_string(absl::ToInt64Nanoseconds(t - absl::FromUnixSeconds(secs))) + "), '" + l.sep + "', \"" +
           l.suffix + "\", " + zone + ") = " + FormatMillis(t, l.sep, l.suffix, tz) + ", the format gives " +
           absl::FormatTime(layout, t, tz);
  };
  for (Time t : {absl::InfiniteFuture(), absl::InfinitePast()}) {
    for (const auto& l : layouts) EXPECT_TRUE(check(t, l, utc)) << say(t, l, "UTC");
  }
  for (uint64_t c = 0; gen.More(c); c++) {
    const Time base = edges[rng() % std::size(edges)];
    absl::Duration d;
    // Four scales of distance from the edge: up to 2 s in nanoseconds, 100 s in milliseconds,
    // about three years in seconds, and about 1140 years in hours plus a fraction of a second. The
    // last crosses year 1 and year 9999 from the nearby edges. The casts come before the
    // subtraction because rng() is unsigned and would wrap instead of going negative.
    switch (rng() % 4) {
      case 0: d = absl::Nanoseconds(static_cast<int64_t>(rng() % 4000000000) - 2000000000); break;
      case 1: d = absl::Milliseconds(static_cast<int64_t>(rng() % 200000) - 100000); break;
      case 2: d = absl::Seconds(static_cast<int64_t>(rng() % 200000000) - 100000000); break;
      default: d = absl::Hours(static_cast<int64_t>(rng() % 20000000) - 10000000) + absl::Nanoseconds(rng() % 1000000000);
    }
    const Layout& l = layouts[rng() % std::size(layouts)];
    const auto& [zone, tz] = zones[rng() % zones.size()];
    Time t = base + d;
    if (check(t, l, tz)) continue;
    // Units run from coarse to fine and the first rounded time that still fails replaces t; if
    // none does, t stays as drawn. Floor rounds toward the past before 1970 as well, so -1.5 s
    // becomes -2 s in whole seconds.
    for (absl::Duration unit : {absl::Hours(24), absl::Hours(1), absl::Minutes(1), absl::Seconds(1),
                                absl::Milliseconds(1), absl::Microseconds(1)}) {
      if (Time coarse = absl::Floor(t - absl::UnixEpoch(), unit) + absl::UnixEpoch(); !check(coarse, l, tz)) {
        t = coarse;
        break;
      }
    }
    FAIL() << "seed " << gen.seed << ", case " << c << ": " << say(t, l, zone);
  }
}

}  // namespace
}  // namespace orvanel::base
