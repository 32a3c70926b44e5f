/*
 * Checks the writer at three levels: the operators a drawing call appends to a page, the bytes and
 * offsets of the assembled file, and the pixels a renderer makes of it. The operator cases go
 * through drawn, which gives a fresh page's content without its white background. Whole files go
 * through expectLayout, which follows the cross-reference table, and through the testkit's
 * checker. The last two tests compare the output with the SVG writer's and feed in random drawings
 * from a fixed seed.
 */
#include "internal/render/pdf/pdf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>
#include <random>

#include "internal/render/svg/svg.h"
#include "internal/render/testkit/testkit.h"

namespace orvanel::render {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every xref entry points at its "N 0 obj", and startxref at "xref".
void expectLayout(const std::string& file, size_t objects) {
  // The search runs from the end, since compressed page data earlier in the file could hold the
  // same word by chance; the number starts after its 10 characters.
  size_t x = file.rfind("startxref\n");
  ASSERT_NE(x, std::string::npos);
  size_t xref = std::stoul(file.substr(x + 10));
  ASSERT_EQ(file.substr(xref, 5), "xref\n");
  std::string head = fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects + 1);
  ASSERT_EQ(file.substr(xref, head.size()), head);
  for (size_t i = 1; i <= objects; ++i) {
    // Entries are 20 bytes each, 10 digits of offset and 10 more for generation, flag and line
    // end, so entry i starts (i - 1) * 20 after the free entry.
    std::string line = file.substr(xref + head.size() + (i - 1) * 20, 20);
    ASSERT_EQ(line.substr(10), " 00000 n \n");
    size_t off = std::stoul(line.substr(0, 10));
    EXPECT_EQ(file.substr(off, fmt::format("{} 0 obj\n", i).size()), fmt::format("{} 0 obj\n", i)) << i;
  }
  EXPECT_TRUE(file.ends_with(fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects + 1, xref)));
}

TEST(PDF, BackgroundPage) {
  PDF pdf(595, 842);
  pdf.AddPage();
  EXPECT_EQ(pdf.page(0), "0 0 595 842 re 1 1 1 rg f\n");
  std::string file = pdf.Bytes();
  EXPECT_EQ(file.substr(0, 15), "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  std::string z;
  {
    // Compressing the page here with the same settings gives the exact stream to expect. z is
    // first sized for the worst case, then cut to the length compress2 reports.
    uLongf len = compressBound(pdf.page(0).size());
    z.resize(len);
    compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(pdf.page(0).data()),
              pdf.page(0).size(), Z_DEFAULT_COMPRESSION);
    z.resize(len);
  }
  std::string want = std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n") +
                     "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                     "2 0 obj\n<< /Type /Pages /Kids [6 0 R] /Count 1 >>\nendobj\n"
                     "3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>\nendobj\n"
                     "4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>\nendobj\n"
                     "5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>\nendobj\n"
                     "6 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R "
                     "/F2 4 0 R /F3 5 0 R >> >> /Contents 7 0 R >>\nendobj\n" +
                     fmt::format("7 0 obj\n<< /Length {} /Filter /FlateDecode >>\nstream\n", z.size()) + z +
                     "\nendstream\nendobj\n";
  ASSERT_EQ(file.substr(0, want.size()), want);
  expectLayout(file, 7);
  EXPECT_NE(file.find("/Size 8"), std::string::npos);
  EXPECT_EQ(testkit::checkPDF(file), "");
  // The plain form shows the one content line as written.
  std::string plain = testkit::plainPDF(file);
  EXPECT_NE(plain.find("0 0 595 842 re 1 1 1 rg f\n"), std::string::npos);
}

TEST(PDF, TwoPagesAndNone) {
  PDF pdf(842, 595);
  pdf.AddPage();
  pdf.AddPage();
  std::string file = pdf.Bytes();
  // Pages take the even numbers from 6 and their contents the odd ones from 7, so the second
  // page's content is object 9, the last.
  EXPECT_NE(file.find("/Kids [6 0 R 8 0 R] /Count 2"), std::string::npos);
  EXPECT_NE(file.find("/MediaBox [0 0 842 595]"), std::string::npos);
  EXPECT_NE(file.find("/Contents 9 0 R"), std::string::npos);
  expectLayout(file, 9);
  EXPECT_EQ(pdf.Bytes(), file);
  EXPECT_EQ(testkit::checkPDF(file), "");
  EXPECT_EQ(testkit::pdfPages(file), 2);

  PDF empty(595, 842);
  empty.Rect(0, 0, 10, 10, "#000000", "", 0);  // no page yet: dropped
  std::string none = empty.Bytes();
  EXPECT_NE(none.find("/Kids [] /Count 0"), std::string::npos);
  // Without pages only the catalogue, the page tree and the three fonts remain.
  expectLayout(none, 5);
}

std::string drawn(const std::function<void(PDF&)>& draw) {
  PDF pdf(595, 842);
  pdf.AddPage();
  draw(pdf);
  // The background is cut off by length alone, so its text here must match what AddPage writes for
  // a page of this size.
  return pdf.page(0).substr(std::string("0 0 595 842 re 1 1 1 rg f\n").size());
}

// Expected numbers are in PDF's upward y: on a page 842 high, 802 becomes 40. A path of one point
// and an empty text write nothing at all. In the last two cases NaN and infinite coordinates come
// out as 0, and huge finite ones stop at a thousand million, also after the flip, where 842 - 1e12
// becomes -1000000000.
TEST(PDF, Operators) {
  struct Case {
    std::function<void(PDF&)> draw;
    std::string want;
    bool suffix = false;  // only the painting operator is checked
  } cases[] = {
      {[](PDF& p) {
         std::vector<Pt> pts = {{48, 802}, {547, 802}};
         p.Path(pts, false, "#ffffff", "#d9dde3", 0.5);
       },
       "48 40 m 547 40 l 0.85 0.87 0.89 RG 0.5 w 1 J 1 j S\n"},
      {[](PDF& p) {
         std::vector<Pt> pts = {{0, 0}, {10, 0}, {10, 10}};
         p.Path(pts, true, "#5f6873", "", 0);
       },
       "0 842 m 10 842 l 10 832 l h 0.37 0.41 0.45 rg f\n"},
      {[](PDF& p) { p.Path(std::vector<Pt>{{1, 1}}, true, "#000000", "#000000", 1); }, ""},
      {[](PDF& p) { p.Rect(10, 20, 30, 40, "", "", 1); }, "10 782 30 40 re n\n"},
      {[](PDF& p) { p.Rect(10, 20, 30, 40, "#ffffff", "#000000", 0); }, "10 782 30 40 re 1 1 1 rg f\n"},
      {[](PDF& p) { p.Rect(10, 20, 30, 40, "#ffffff", "#000000", 2); }, "10 782 30 40 re 1 1 1 rg 0 0 0 RG 2 w B\n"},
      {[](PDF& p) { p.Circle(100, 742, 10, "#ffffff", ""); },
       "110 100 m 110 105.52 105.52 110 100 110 c 94.48 110 90 105.52 90 100 c 90 94.48 94.48 90 100 90 c "
       "105.52 90 110 94.48 110 100 c h 1 1 1 rg f\n"},
      {[](PDF& p) { p.Circle(100, 742, 10, "#ffffff", "#000000"); }, "1 1 1 rg 0 0 0 RG 0.8 w B\n", true},
      {[](PDF& p) { p.Circle(100, 742, 10, "", "#000000"); }, "0 0 0 RG 0.8 w 1 J 1 j S\n", true},
      {[](PDF& p) { p.Text(547, 814, "Page 1", 8, "#5f6873", Anchor::End, Font::Regular); },
       "BT /F1 8 Tf 0.37 0.41 0.45 rg 521.65 28 Td (Page 1) Tj ET\n"},
      {[](PDF& p) { p.Text(100, 800, "ab", 10, "", Anchor::Middle, Font::Bold); },
       "BT /F2 10 Tf 0 0 0 rg 94.11 42 Td (ab) Tj ET\n"},
      {[](PDF& p) { p.Text(100, 800, "ab", 10, "zz", static_cast<Anchor>(5), Font::Mono); },
       "BT /F3 10 Tf 0 0 0 rg 100 42 Td (ab) Tj ET\n"},
      {[](PDF& p) { p.Text(1, 2, "a(b)\\", 10, "#000000", Anchor::Start, static_cast<Font>(9)); },
       "BT /F1 10 Tf 0 0 0 rg 1 840 Td (a\\(b\\)\\\\) Tj ET\n"},
      {[](PDF& p) { p.Text(1, 2, "", 10, "#000000", Anchor::Start, Font::Regular); }, ""},
      {[](PDF& p) { p.Rect(kNaN, kInf, -kInf, 1, "#abc", "", 0); }, "0 0 0 1 re 0 0 0 rg f\n"},
      {[](PDF& p) { p.Rect(1e308, 0, -1e308, 1e12, "", "#000000", 1e300); },
       "1000000000 -1000000000 -1000000000 1000000000 re 0 0 0 RG 1000000000 w 1 J 1 j S\n"},
  };
  for (const auto& c : cases) {
    std::string got = drawn(c.draw);
    if (c.suffix)
      EXPECT_TRUE(got.ends_with(c.want)) << got;
    else
      EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(pdfColor("#ffffff"), "1 1 1");
  // 0x5f is 95, and 95 / 255 = 0.3725 is written with two decimals as 0.37.
  EXPECT_EQ(pdfColor("#5f6873"), "0.37 0.41 0.45");
  EXPECT_EQ(pdfColor(""), "0 0 0");
  // Three-digit colours aren't expanded; they count as unreadable and give black.
  EXPECT_EQ(pdfColor("#abc"), "0 0 0");
}

// A line feed has no printable code and gives '?', while a tab gives a space. The malformed UTF-8
// here gives one '?' for each bad byte, but a four-byte emoji gives a single one. The string with
// a zero byte needs its length, 10, spelt out, or it would end at the zero.
TEST(PDF, Strings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a(b)", "a\\(b\\)"},
      {"x\ny\tz", "x?y z"},
      {"\xe2\x9c\x93", "?"},
      {"\xe2\x82\xac", "\\200"},
      {"\xc3\xa9", "\\351"},
      {"\xe2\x80\xa6", "\\205"},
      {"\xe2\x80\x9cx\xe2\x80\x9d", "\\223x\\224"},
      {"\xc5\xa0\xc5\xa1\xc5\xbd\xc5\xbe\xc5\xb8", "\\212\\232\\216\\236\\237"},
      {"\xc5\x82\xc5\x91\xc4\x8d\xc4\x9f", "????"},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "??????"},
      {std::string("\x7f\0\xc2\x80\xc2\x9f\xc2\xa0\xc3\xbf", 10), "????\\240\\377"},
      {"\xff\xc3", "??"},
      {"\xf0\x9f\x98\x80", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(pdfString(c.in), c.want) << c.in;
  EXPECT_EQ(kCP1252.size(), 27u);
  for (const auto& [u, code] : kCP1252) {
    EXPECT_GE(code, 128);
    EXPECT_LE(code, 159);
    // Five of the 32 places from 128 to 159 stay unassigned, which leaves the 27 of the table.
    for (int gap : {129, 141, 143, 144, 157}) EXPECT_NE(code, gap);
  }
}

// Shapes only, on both writers: the pixels inside the white panels agree.
TEST(PDF, ShapesAgreeWithSVG) {
  // Page and image share one size, so a unit is one pixel in both renderings and pixels can be
  // compared by position.
  PDF pdf(580, 400);
  pdf.AddPage();
  auto panels = testkit::drawShapes(pdf);
  SVG svg(580, 400);
  testkit::drawShapes(svg);
  ASSERT_EQ(testkit::checkPDF(pdf.Bytes()), "");
  ASSERT_EQ(testkit::checkSVG(svg.Bytes()), "");
  testkit::Image a = testkit::renderPDF(pdf.Bytes());
  testkit::Image b = testkit::renderSVG(svg.Bytes(), 580, 400);
  ASSERT_EQ(a.w, 580);
  ASSERT_EQ(a.h, 400);
  ASSERT_EQ(b.w, 580);
  ASSERT_EQ(b.h, 400);
  long compared = 0, far = 0;
  double total = 0;
  for (const auto& p : panels) {
    // Inside the frame, clear of its anti-aliased edge.
    for (int y = static_cast<int>(p.y) + 3; y < static_cast<int>(p.y + p.h) - 3; ++y) {
      for (int x = static_cast<int>(p.x) + 3; x < static_cast<int>(p.x + p.w) - 3; ++x) {
        int d = 0;
        // A pixel's difference is that of its worst channel, so a change of hue counts even where
        // the other channels agree.
        for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(a.at(x, y)[c] - b.at(x, y)[c]));
        total += d;
        ++compared;
        if (d > 96) ++far;
      }
    }
  }
  // Edges differ by anti-aliasing and the circles' outline widths (0.8
  // against 1); a flipped, unclosed or unfilled shape would differ in whole
  // areas.
  EXPECT_LT(static_cast<double>(far) / compared, 0.01) << far << " of " << compared;
  // The mean catches what the limit of 96 lets through, such as a slight change of shade over a
  // whole area.
  EXPECT_LT(total / compared, 3.0);
  // Spot checks: a bar's foot is at the baseline, the open path stays unfilled.
  EXPECT_NEAR(a.at(53, 175)[0], 0x25, 3);
  EXPECT_EQ(a.at(430, 120)[0], 0xff);
  EXPECT_NEAR(b.at(53, 175)[0], 0x25, 3);
}

TEST(PDF, FuzzStaysValid) {
  std::mt19937 rng(80);
  const char* colours[] = {"#abc", "zzzzzz", "", "#2563eb", "#FFFFFF"};
  for (int round = 0; round < 10; ++round) {
    PDF pdf(595, 842);
    for (int page = 0; page < 2; ++page) {
      pdf.AddPage();
      testkit::drawRandom(pdf, rng, colours, 40);
    }
    for (size_t i = 0; i < pdf.pageCount(); ++i) {
      // PDF has no spelling for NaN or infinity, so either word in the content would be a broken
      // number.
      ASSERT_EQ(pdf.page(i).find("nan"), std::string::npos);
      ASSERT_EQ(pdf.page(i).find("inf"), std::string::npos);
    }
    std::string file = pdf.Bytes();
    ASSERT_EQ(testkit::checkPDF(file), "") << pdf.page(0);
  }
}

}  // namespace
}  // namespace orvanel::render
