/*
 * Pins the exact markup of the SVG writer and its number format. Numbers are checked against a
 * table, against fmt's exact two-decimal output and against a file of expected texts. Elements are
 * compared as strings, with `after` cutting away the part that every image shares. Random and
 * fixed drawings then go through testkit's checker and renderer, to show that the output is well
 * formed and paints the expected pixels.
 */
#include "internal/render/svg/svg.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "internal/render/testkit/testkit.h"
#include "internal/testutil/testutil.h"

namespace orvanel::render {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 0.125 is exact in binary and so a true tie, which rounds to the even digit: "0.12". 1e21 lies
// beyond the integer path and must keep its zeros. -0.004 rounds to zero but keeps its sign.
TEST(SVG, Num) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {{2, "2"},        {842, "842"},   {1.6569, "1.66"}, {595, "595"},  {1.5, "1.5"},
               {0.10588, "0.11"}, {0.004, "0"}, {-0.004, "-0"},   {100, "100"},  {0.125, "0.12"},
               {kNaN, "0"},     {kInf, "0"},    {-kInf, "0"},     {1e21, "1000000000000000000000"}};
  for (const auto& c : cases) EXPECT_EQ(num(c.x), c.want) << c.x;
}

// The integer path for small numbers agrees with exact two-decimal
// formatting, ties and near-ties included.
TEST(SVG, NumSmallAgreesWithExactFormat) {
  // The fixed seed makes a failure repeatable. Half of the values lie within -2 to 2, where the
  // cents matter most, and half spread over the whole range of the integer path.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> any(-1e6, 1e6), unit(-2, 2);
  // The reference: fmt's correctly rounded text, stripped of trailing zeros and point the same way
  // `appendNum` does it.
  auto exact = [](double x) {
    std::string s = fmt::format("{:.2f}", x);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  for (int i = 0; i < 200000; i++) {
    double x = (i % 2) ? any(rng) : unit(rng);
    ASSERT_EQ(num(x), exact(x)) << std::bit_cast<uint64_t>(x);
  }
  for (int k = -400000; k <= 400000; k++) {
    // k = 12 gives 0.125, a true tie, but k = 0 gives 0.005, which binary can only approximate, so
    // its stored value decides the rounding. The nearest doubles on both sides are tried too,
    // where a rounded product with 100 could fall on the wrong side. These values must leave the
    // integer path and still agree.
    double tie = (k + 0.5) / 100;
    for (double x : {tie, std::nextafter(tie, -1e9), std::nextafter(tie, 1e9)})
      ASSERT_EQ(num(x), exact(x)) << std::bit_cast<uint64_t>(x);
  }
}

// Expected texts written by internal/render/canvas/testdata/numbers_gen.go.
TEST(SVG, NumOracle) {
  int n = 0;
  for (const auto& c : testkit::numberCases()) {
    if (c.fn != "num") continue;
    ASSERT_EQ(num(c.x), c.want) << c.bits;
    ++n;
  }
  // Guards against an empty or mostly skipped case file, with which the loop would pass without
  // testing anything.
  EXPECT_GT(n, 2000);
}

TEST(SVG, Root) {
  SVG img(1200, 400);
  EXPECT_EQ(img.Bytes(),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"400\" viewBox=\"0 0 1200 400\""
            " font-family=\"Helvetica, Arial, sans-serif\">"
            "<rect x=\"0\" y=\"0\" width=\"1200\" height=\"400\" fill=\"#f6f7f9\"/></svg>\n");
  // Closing the root must not change the image, so a second call has to return the same text.
  EXPECT_EQ(img.Bytes(), img.Bytes());
  EXPECT_EQ(testkit::checkSVG(img.Bytes()), "");
}

// Returns only what was drawn onto img. An empty image of the same size has the same head and ends
// in "</svg>" and a newline, 7 characters. So the drawn part starts at base.size() - 7 and is as
// long as the difference between the two texts.
std::string after(const SVG& img) {
  SVG empty(img.W, img.H);
  std::string all = img.Bytes(), base = empty.Bytes();
  return all.substr(base.size() - 7, all.size() - base.size());
}

// Covers the rules that are easy to break: no stroke attributes at width 0 or without a colour, no
// fill on an open path, nothing for an empty text, defaults for enum values out of range, and
// non-finite numbers written as 0. The quote in the last case's fill must come out escaped inside
// the attribute.
TEST(SVG, Elements) {
  struct Case {
    std::function<void(SVG&)> draw;
    std::string want;
  } cases[] = {
      {[](SVG& s) { s.Rect(1, 2, 3, 4, "#ffffff", "#d9dde3", 0.8); },
       "<rect x=\"1\" y=\"2\" width=\"3\" height=\"4\" fill=\"#ffffff\" stroke=\"#d9dde3\" stroke-width=\"0.8\""
       " stroke-linejoin=\"round\" stroke-linecap=\"round\"/>"},
      {[](SVG& s) { s.Rect(1, 2, 3, 4, "#ffffff", "#d9dde3", 0); },
       "<rect x=\"1\" y=\"2\" width=\"3\" height=\"4\" fill=\"#ffffff\"/>"},
      {[](SVG& s) { s.Rect(1, 2, 3, 4, "", "", 1); }, "<rect x=\"1\" y=\"2\" width=\"3\" height=\"4\" fill=\"none\"/>"},
      {[](SVG& s) {
         std::vector<Pt> p = {{10, 20}, {30, 40.5}};
         s.Path(p, false, "#ff0000", "#000000", 2);
       },
       "<path d=\"M10 20L30 40.5\" fill=\"none\" stroke=\"#000000\" stroke-width=\"2\" stroke-linejoin=\"round\""
       " stroke-linecap=\"round\"/>"},
      {[](SVG& s) {
         std::vector<Pt> p = {{10, 20}, {30, 40.5}, {5, 5}};
         s.Path(p, true, "#ff0000", "", 2);
       },
       "<path d=\"M10 20L30 40.5L5 5Z\" fill=\"#ff0000\"/>"},
      {[](SVG& s) {
         // One point and no points both write nothing, so the two calls together leave the image
         // empty.
         std::vector<Pt> p = {{10, 20}};
         s.Path(p, true, "#ff0000", "#000", 2);
         s.Path({}, true, "#ff0000", "#000", 2);
       },
       ""},
      {[](SVG& s) { s.Circle(5, 6, 7, "#2563eb", "#ffffff"); },
       "<circle cx=\"5\" cy=\"6\" r=\"7\" fill=\"#2563eb\" stroke=\"#ffffff\" stroke-width=\"1\""
       " stroke-linejoin=\"round\" stroke-linecap=\"round\"/>"},
      {[](SVG& s) { s.Circle(5, 6, 7, "#2563eb", ""); }, "<circle cx=\"5\" cy=\"6\" r=\"7\" fill=\"#2563eb\"/>"},
      {[](SVG& s) { s.Text(1, 2, "a < b & \"c\"\nd", 10, "#111111", Anchor::Start, Font::Regular); },
       "<text x=\"1\" y=\"2\" font-size=\"10\" fill=\"#111111\">a &lt; b &amp; &quot;c&quot; d</text>"},
      {[](SVG& s) { s.Text(1, 2, "x", 10, "", Anchor::Middle, Font::Bold); },
       "<text x=\"1\" y=\"2\" font-size=\"10\" fill=\"\" text-anchor=\"middle\" font-weight=\"600\">x</text>"},
      {[](SVG& s) { s.Text(1, 2, "x", 10, "#000", Anchor::End, Font::Mono); },
       "<text x=\"1\" y=\"2\" font-size=\"10\" fill=\"#000\" text-anchor=\"end\""
       " font-family=\"Menlo, Consolas, monospace\">x</text>"},
      {[](SVG& s) { s.Text(1, 2, "x", 10, "#000", static_cast<Anchor>(9), static_cast<Font>(-3)); },
       "<text x=\"1\" y=\"2\" font-size=\"10\" fill=\"#000\">x</text>"},
      {[](SVG& s) { s.Text(1, 2, "", 10, "#000", Anchor::End, Font::Mono); }, ""},
      {[](SVG& s) { s.Rect(kNaN, kInf, -kInf, 1e308, "\"/><script>", "", 0); },
       "<rect x=\"0\" y=\"0\" width=\"0\" height=\"" + num(1e308) +
           "\" fill=\"&quot;/&gt;&lt;script&gt;\"/>"},
  };
  for (const auto& c : cases) {
    SVG img(10, 10);
    c.draw(img);
    EXPECT_EQ(after(img), c.want);
  }
  EXPECT_EQ(paint("#fff", "#000", 1),
            " fill=\"#fff\" stroke=\"#000\" stroke-width=\"1\" stroke-linejoin=\"round\" stroke-linecap=\"round\"");
  EXPECT_EQ(paint("", "#000", 0), " fill=\"none\"");
}

// The string with the NUL is built with an explicit length of 6, since a plain literal would end
// at the NUL; each of its four control characters becomes one space. Invalid bytes are replaced
// one by one, so the three bytes of an encoded surrogate give three U+FFFD, while the valid but
// forbidden U+FFFE is replaced once as a whole.
TEST(SVG, EscapeXML) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a < b & \"c\"", "a &lt; b &amp; &quot;c&quot;"},
      {"it's\tok", "it's\tok"},
      {std::string("a\0b\r\n\x1f", 6), "a b   "},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xd0\x9f", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xd0\x9f"},
      {"\xff\xc3", "\uFFFD\uFFFD"},
      {"\xef\xbf\xbe|\xef\xbf\xbf", "\uFFFD|\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is no character
  };
  for (const auto& c : cases) EXPECT_EQ(escapeXML(c.in), c.want);
}

TEST(SVG, FuzzStaysWellFormed) {
  std::mt19937 rng(80);
  // Broken colours are included on purpose: a lone quote and markup characters would end the
  // attribute or open a tag if written unescaped.
  const char* colours[] = {"#abc", "zzzzzz", "", "#2563eb", "\"", "<&>"};
  for (int round = 0; round < 12; ++round) {
    SVG img(400, 300);
    testkit::drawRandom(img, rng, colours, 40);
    std::string out = img.Bytes();
    for (const char* bad : {"nan", "inf"}) ASSERT_EQ(out.find(bad), std::string::npos) << out;
    ASSERT_EQ(testkit::checkSVG(out), "") << out;
  }
}

TEST(SVG, ShapesRender) {
  SVG img(580, 400);
  testkit::drawShapes(img);
  ASSERT_EQ(testkit::checkSVG(img.Bytes()), "");
  // Rendered at the image's own size, so pixel positions equal drawing units. Channel 0 is red,
  // and 0xf6 is the red part of the background #f6f7f9.
  testkit::Image pic = testkit::renderSVG(img.Bytes(), 580, 400);
  EXPECT_EQ(pic.w, 580);
  // The background is the light grey; a panel is white.
  EXPECT_EQ(pic.at(5, 5)[0], 0xf6);
  EXPECT_EQ(pic.at(150, 30)[0], 0xff);
}

}  // namespace
}  // namespace orvanel::render
