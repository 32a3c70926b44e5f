/*
 * Checks the drawing helpers against worked examples and against independent references: fitSlow
 * for the one-pass fit, niceScaleLiteral for niceScale, and the testkit's number cases for the
 * formatters. The random tests use fixed seeds, so a failure comes back on the next run. Many
 * expected values are exact, down to the last bit of a scale, so reordering floating-point steps
 * in the helpers can fail a test even where the result looks the same.
 */
#include "internal/render/canvas/canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "internal/render/testkit/testkit.h"

namespace orvanel::render {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Canvas, Widths) {
  // The letters add up to 3169 units: 667 for P, 278 for the space and 556 for each of the other
  // four. Times 8 / 1000 that is 25.352; Bold adds 6 percent, and Mono is 6 * 0.6 * 8.
  EXPECT_DOUBLE_EQ(textWidth("Page 1", Font::Regular, 8), 25.352);
  EXPECT_DOUBLE_EQ(textWidth("Page 1", Font::Bold, 8), 26.87312);
  EXPECT_DOUBLE_EQ(textWidth("Page 1", Font::Mono, 8), 28.8);
  // A font value outside the enum must measure as Regular.
  EXPECT_DOUBLE_EQ(textWidth("Page 1", static_cast<Font>(7), 8), 25.352);
  // Telling entries of the table.
  EXPECT_EQ(kWidths['\'' - 32], 191);
  EXPECT_EQ(kWidths['`' - 32], 333);
  EXPECT_EQ(kWidths['@' - 32], 1015);
  EXPECT_EQ(kWidths['W' - 32], 944);
  EXPECT_EQ(kWidths['|' - 32], 260);
  EXPECT_EQ(kWidths['~' - 32], 584);
  for (char c : std::string_view(" ,.:;/[\\]")) EXPECT_EQ(kWidths[c - 32], 278) << c;
  for (char c : std::string_view("ijl")) EXPECT_EQ(kWidths[c - 32], 222) << c;
  // Non-ASCII, controls and an invalid byte are 556 each, one character each.
  EXPECT_DOUBLE_EQ(textWidth("\xc3\xa9\t\xff", Font::Regular, 1), 3 * 0.556);
  EXPECT_DOUBLE_EQ(textWidth("\xc3\xa9\t\xff", Font::Mono, 10), 3 * 0.6 * 10);
  EXPECT_EQ(textWidth("", Font::Bold, 10), 0);
}

TEST(Canvas, Fit) {
  // A text exactly as wide as the limit is kept whole, without an ellipsis.
  EXPECT_EQ(fit("Page 1", Font::Regular, 25.352, 8), "Page 1");
  std::string cut = fit("A long heading for a small box", Font::Bold, 60, 10);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  EXPECT_LE(textWidth(cut, Font::Bold, 60), 60 * 6);  // sanity on units
  EXPECT_LE(textWidth(cut, Font::Bold, 10), 60);
  EXPECT_EQ(fit("WWWW", Font::Regular, 10, 10), "");  // W + … is 15 wide
  // The empty text is 0 wide and so over a limit of -1, but there is no character to keep and the
  // answer is still empty.
  EXPECT_EQ(fit("", Font::Regular, -1, 10), "");
  // Every comparison with NaN is false, so neither the whole text nor any prefix fits.
  EXPECT_EQ(fit("abc", Font::Regular, kNaN, 10), "");
  // Never inside a UTF-8 sequence.
  EXPECT_EQ(fit("\xc3\xa9\xc3\xa9\xc3\xa9", Font::Mono, 17, 10), "\xc3\xa9\u2026");
}

// The longest-first search, as a reference for the one-pass fit.
std::string fitSlow(std::string_view text, Font font, double max, double size) {
  if (textWidth(text, font, size) <= max) return std::string(text);
  std::vector<size_t> ends;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence. This holds for well-formed UTF-8 only, which
    // is what the pieces below are made of.
    size_t w = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    i = std::min(text.size(), i + w);
    ends.push_back(i);
  }
  // k counts prefixes and not indexes, so the unsigned counter can stop below 1 without wrapping
  // round.
  for (size_t k = ends.size(); k >= 1; --k) {
    std::string cand = std::string(text.substr(0, ends[k - 1])) + "\u2026";
    if (textWidth(cand, font, size) <= max) return cand;
  }
  return "";
}

TEST(Canvas, FitMatchesLongestFirst) {
  std::mt19937 rng(80);
  // Mixes wide, narrow and two- or three-byte characters with a tab, which has no entry in the
  // width table, and with the ellipsis itself, which may already be in the text.
  const char* pieces[] = {"a", "W", " ", "\xc3\xa9", "\u2026", "i", "m", "\t", "."};
  for (int n = 0; n < 2000; ++n) {
    std::string s;
    int len = static_cast<int>(rng() % 30);
    for (int i = 0; i < len; ++i) s += pieces[rng() % 9];
    auto font = static_cast<Font>(rng() % 3);
    // Limits from 0 to 199.9 against at most 29 pieces reach all three outcomes: kept whole, cut
    // and empty.
    double max = static_cast<double>(rng() % 2000) / 10;
    ASSERT_EQ(fit(s, font, max, 9.5), fitSlow(s, font, max, 9.5)) << s << " " << max;
  }
}

TEST(Canvas, Colours) {
  EXPECT_EQ(parseHex("2563eb"), (RGB{0x25, 0x63, 0xeb}));
  EXPECT_EQ(parseHex("#2563EB"), (RGB{0x25, 0x63, 0xeb}));
  for (const char* bad : {"#abc", "", "#zzzzzz", "zzzzzz", "#2563eb0", "##2563e", "#"})
    EXPECT_EQ(parseHex(bad), RGB{}) << bad;
  // 127.5 rounds away from zero to 128, hence 80 and not 7f.
  EXPECT_EQ(mix("#000000", "#ffffff", 0.5), "#808080");
  EXPECT_EQ(mix("#000000", "#FFFFFF", 0), "#ffffff");
  EXPECT_EQ(mix("#000000", "#ffffff", 1), "#000000");
  // Both colours are malformed and read as black, so the mix is black too.
  EXPECT_EQ(mix("zzz", "", 0.5), "#000000");
  // The bottom stop is 12 percent blue on white: red is 37 * 0.12 + 255 * 0.88 = 228.84, which
  // rounds to 229, e5.
  EXPECT_EQ(ramp(-1), "#e5ecfd");
  EXPECT_EQ(ramp(0), "#e5ecfd");
  EXPECT_EQ(ramp(0.5), "#7f6d79");
  EXPECT_EQ(ramp(1), "#dc2626");
  EXPECT_EQ(ramp(7), "#dc2626");
  EXPECT_EQ(ramp(kNaN), "#e5ecfd");
  EXPECT_EQ(seriesColor(10), "#2563eb");
  EXPECT_EQ(seriesColor(3), "#dc2626");
  EXPECT_EQ(seriesColor(-1), "#4f46e5");
}

// 1234.5 without decimals and 0.125 with two are exact ties and go to the even digit, giving 1,234
// and 0.12. Trailing zeros are dropped even when decimals are asked for, so 3 with two places is
// "3".
TEST(Canvas, NumberFormats) {
  struct Case {
    double x;
    int decimals;
    const char* unit;
    const char* want;
  } cases[] = {
      {-1234.5, -1, "", "-1,234.5"}, {1234.5, 0, "", "1,234"},      {0.125, 2, "", "0.12"},
      {12, -1, "ms", "12 ms"},       {kNaN, -1, "ms", "\u2014"},     {kInf, 2, "", "\u2014"},
      {1234567, 0, "", "1,234,567"}, {2.5, 2, "", "2.5"},            {3, 2, "", "3"},
      {-0.001, -1, "", "-0"},        {1, 0, "rows", "1 rows"},      {-0.0, -1, "", "0"},
      {999, 0, "", "999"},           {100000, 0, "", "100,000"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtNum(c.x, c.decimals, c.unit), c.want) << c.x;
  // Stays in thousands because the unit is chosen before rounding; 9999 below is still under the
  // limit for "k" and is written out with its comma.
  EXPECT_EQ(compact(999999), "1000k");
  EXPECT_EQ(compact(1000000), "1M");
  EXPECT_EQ(compact(-25000), "-25k");
  EXPECT_EQ(compact(9999), "9,999");
  EXPECT_EQ(compact(12.5), "12.5");
  EXPECT_EQ(compact(-2500000), "-2.5M");
  EXPECT_EQ(compact(kInf), "\u2014");
  EXPECT_EQ(trimNum(12.34), "12.3");
  EXPECT_EQ(trimNum(12.04), "12");
}

// Expected texts written by testdata/numbers_gen.go with Go's strconv as the
// reference for correct rounding.
TEST(Canvas, NumberOracle) {
  int n = 0;
  for (const auto& c : testkit::numberCases()) {
    std::string got;
    if (c.fn == "fmtNum") {
      got = fmtNum(c.x, c.decimals, c.unit);
    } else if (c.fn == "trimNum") {
      got = trimNum(c.x);
    } else if (c.fn == "compact") {
      got = compact(c.x);
    } else {
      continue;  // num is checked by the SVG writer's tests, where it lives
    }
    ASSERT_EQ(got, c.want) << c.fn << " " << c.bits;
    ++n;
  }
  // Guards against a case list that is empty or mostly skipped, with which the loop would pass
  // without checking anything.
  EXPECT_GT(n, 7000);
}

// The steps exactly as written, before the mends for huge and equal ends.
Scale niceScaleLiteral(double lo, double hi, int n) {
  // Unlike niceScale, this leaves hi equal to lo when adding one is lost to rounding, and lets a
  // huge range overflow; callers must check the result with sound.
  if (!(lo < hi)) hi = lo + 1;
  double raw = (hi - lo) / n;
  double p = std::pow(10.0, std::floor(std::log10(raw)));
  double step = p * 10;
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if ((hi - lo) / (p * m) <= n) {
      step = p * m;
      break;
    }
  }
  return {std::floor(lo / step) * step, std::ceil(hi / step) * step, step};
}

// A copy of the check in canvas.cpp, which sits in an unnamed namespace there and cannot be called
// from here.
bool sound(const Scale& s) {
  return std::isfinite(s.min) && std::isfinite(s.max) && std::isfinite(s.step) && s.step > 0 &&
         s.min < s.max;
}

TEST(Canvas, NiceScale) {
  struct Case {
    double lo, hi;
    Scale want;
  } cases[] = {
      {0, 0, {0, 1, 0.25}},    {3, 3, {3, 4, 0.25}},      {-7, 7, {-10, 10, 5}},
      {0, 95, {0, 100, 25}},   {kNaN, 1, {0, 1, 0.25}},   {0, kInf, {0, 1, 0.25}},
      {5, 1, {5, 6, 0.25}},
  };
  for (const auto& c : cases) EXPECT_EQ(niceScale(c.lo, c.hi, 4), c.want) << c.lo << " " << c.hi;
  // Above 2^53 a step of one rounds back to lo; the range stays open.
  for (double lo : {1e17, -1e17, 9007199254740992.0, 1e300, -1e300,
                    std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()}) {
    Scale s = niceScale(lo, lo, 4);
    EXPECT_TRUE(sound(s)) << lo;
    EXPECT_LE(s.min, lo);
  }
  // The range, 2e308, is beyond the largest double, so this takes the path through halves: -5e307
  // to 5e307 by 2.5e307, then doubled.
  Scale wide = niceScale(-1e308, 1e308, 4);
  EXPECT_TRUE(sound(wide));
  EXPECT_LE(wide.min, -1e308);
  EXPECT_GE(wide.max, 1e308);
  EXPECT_EQ(wide, (Scale{-1e308, 1e308, 5e307}));
  EXPECT_TRUE(sound(niceScale(0, 1.7e308, 4)));
  EXPECT_TRUE(sound(niceScale(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), 4)));
}

TEST(Canvas, NiceScaleFuzz) {
  std::mt19937_64 rng(80);
  // Draws from raw bit patterns, which include NaN and infinities, small integers, fractions, the
  // whole exponent range, and values near 1e17, where doubles lie 16 apart and different draws
  // often coincide.
  auto pick = [&]() -> double {
    switch (rng() % 6) {
      case 0: return std::bit_cast<double>(rng());
      case 1: return static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000);
      case 2: return (static_cast<double>(rng() % 1000000) - 500000) / 7;
      case 3: return std::ldexp(static_cast<double>(rng() % 1000) - 500, static_cast<int>(rng() % 2100) - 1074);
      case 4: return 1e17 + static_cast<double>(rng() % 64);
      default: return 0;
    }
  };
  for (int i = 0; i < 200000; ++i) {
    // At least a quarter of the rounds use equal ends, the case in which the range must be opened.
    double lo = pick(), hi = rng() % 4 == 0 ? lo : pick();
    int n = 1 + static_cast<int>(rng() % 10);
    Scale got = niceScale(lo, hi, n);
    if (std::isfinite(lo) && std::isfinite(hi)) {
      ASSERT_TRUE(sound(got)) << lo << " " << hi << " " << n;
      Scale lit = niceScaleLiteral(lo, hi, n);
      // Where the plain formula already gives a usable scale, the handling of extreme input must
      // not change it by a single bit.
      if (sound(lit)) {
        ASSERT_EQ(got, lit) << lo << " " << hi << " " << n;
      }
    } else {
      ASSERT_EQ(got, (Scale{0, 1, 0.25}));
    }
  }
}

TEST(Canvas, BadInputDoesNotCrash) {
  // Ten mebibytes of spaces, of which only 33 fit: 33 * 278 + 556 is 9730 units, and one more
  // space would pass the 10000 allowed.
  std::string big(10 << 20, ' ');
  std::string cut = fit(big, Font::Regular, 100, 10);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  EXPECT_LE(textWidth(cut, Font::Regular, 10), 100);
  // The explicit length keeps the NUL in the string; it must be measured like other characters
  // outside the table and not end the text.
  std::string nul("a\0b", 3);
  EXPECT_DOUBLE_EQ(textWidth(nul, Font::Regular, 1), (556 + 556 + 556) / 1000.0);
}

}  // namespace
}  // namespace orvanel::render
