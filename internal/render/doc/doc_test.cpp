/*
 * Checks line breaking and page layout in three ways: against values worked out by hand, against a
 * second and simpler line breaker on random text, and by examining the finished PDF. Cursor
 * positions and page streams are read through the accessors of Doc, while whole files go through
 * testkit::checkPDF. The random tests use a fixed seed, so a failing input comes back on the next
 * run. Layout numbers here follow from the constants in doc.cpp and have to change with them.
 */
#include "internal/render/doc/doc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "internal/render/testkit/testkit.h"
#include "internal/testutil/testutil.h"

namespace orvanel::render {
namespace {

using Lines = std::vector<std::string>;

TEST(Doc, Wrap) {
  double one = textWidth("one", Font::Regular, 10);
  // One point more than "one" needs is too little for a space and a second word.
  EXPECT_EQ(Wrap("one two", Font::Regular, one + 1, 10), (Lines{"one", "two"}));
  EXPECT_EQ(Wrap("one two", Font::Regular, 1000, 10), (Lines{"one two"}));
  EXPECT_EQ(Wrap("a\n\nb", Font::Regular, 499, 10), (Lines{"a", "", "b"}));
  // The last carriage return has no line feed after it, so it counts as white space and adds no
  // line.
  EXPECT_EQ(Wrap("a\r\nb\r", Font::Regular, 499, 10), (Lines{"a", "b"}));
  // Mixed runs of white space, the no-break and the ideographic space included, shrink to one
  // plain space, and those at both ends vanish.
  EXPECT_EQ(Wrap("  a \t\xc2\xa0 b\u3000c  ", Font::Regular, 499, 10), (Lines{"a b c"}));
  EXPECT_EQ(Wrap("", Font::Regular, 499, 10), (Lines{""}));
  EXPECT_EQ(Wrap("   ", Font::Regular, 499, 10), (Lines{""}));
  // A word too wide: pieces as long as fit, the last continuing the line.
  EXPECT_EQ(Wrap("x aaaaaaaaaa b c", Font::Mono, 4 * 6, 10), (Lines{"x", "aaaa", "aaaa", "aa b", "c"}));
  // Never inside a UTF-8 sequence; at least one character per line.
  EXPECT_EQ(Wrap("\xc3\xa9\xc3\xa9\xc3\xa9", Font::Mono, 12, 10), (Lines{"\xc3\xa9\xc3\xa9", "\xc3\xa9"}));
  EXPECT_EQ(Wrap("ab", Font::Mono, 1, 10), (Lines{"a", "b"}));
  // Widths that can hold nothing, negative or NaN, still have to end, with one character on each
  // line.
  EXPECT_EQ(Wrap("ab", Font::Mono, -1, 10), (Lines{"a", "b"}));
  EXPECT_EQ(Wrap("ab", Font::Mono, std::numeric_limits<double>::quiet_NaN(), 10), (Lines{"a", "b"}));
}

// The Part's breaker measuring every joined line and every prefix afresh.
Lines wrapSlow(std::string_view text, Font font, double width, double size) {
  Lines out;
  std::string t(text);
  // Searches again from the start after each replacement, until no pair is left.
  for (size_t p; (p = t.find("\r\n")) != std::string::npos;) t.replace(p, 2, "\n");
  std::stringstream paras(t);
  std::string para;
  std::vector<std::string> ps;
  size_t start = 0;
  while (true) {
    size_t nl = t.find('\n', start);
    // Text after the last line feed is kept even when empty, so a trailing line feed gives a blank
    // last line as Wrap does.
    ps.push_back(t.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  for (const std::string& pa : ps) {
    std::vector<std::string> words;
    std::string w;
    for (char c : pa) {
      // Knows just the white space that the random pieces contain. A new kind of space among them
      // has to be added here too.
      if (c == ' ' || c == '\t' || c == '\r') {
        if (!w.empty()) words.push_back(w);
        w.clear();
      } else {
        w += c;
      }
    }
    if (!w.empty()) words.push_back(w);
    if (words.empty()) {
      out.emplace_back();
      continue;
    }
    std::string cur;
    bool open = false;
    for (std::string word : words) {
      // Measures the joined string as a whole, which checks the running sum of units that Wrap
      // keeps.
      if (open && textWidth(cur + " " + word, font, size) <= width) {
        cur += " " + word;
        continue;
      }
      if (open) out.push_back(cur);
      open = false;
      while (!word.empty() && textWidth(word, font, size) > width) {
        // The whole word is known to be too wide, so the search starts one byte shorter and goes
        // down, but not below one. Cutting by bytes is right for ASCII pieces alone.
        size_t k = word.size() - 1;
        if (k == 0) k = 1;
        while (k > 1 && textWidth(word.substr(0, k), font, size) > width) --k;
        out.push_back(word.substr(0, k));
        word = word.substr(k);
      }
      cur = word;
      open = !word.empty();
    }
    if (open) out.push_back(cur);
  }
  return out;
}

TEST(Doc, WrapMatchesSlowBreaker) {
  std::mt19937 rng(80);
  const char* pieces[] = {"a", "W", " ", "  ", "i", "m", "\t", ".", "\n", "\r\n", "longword"};
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) s += pieces[rng() % 11];
    auto font = static_cast<Font>(rng() % 3);
    // Widths run from 5 to 64.9. The lowest are narrower than one Mono character, 6 points at this
    // size, so the rule of one character per line is met as well.
    double width = 5 + static_cast<double>(rng() % 600) / 10;
    ASSERT_EQ(Wrap(s, font, width, 10), wrapSlow(s, font, width, 10)) << s << " " << width;
  }
}

// Moves the cursor to a chosen height: a field with a one-line value takes 14 points and an entry
// without a body 20.
Doc fieldsAndEntries(int fields, int entries) {
  Doc doc("footer");
  std::vector<std::pair<std::string, std::string>> rows(fields, {"label", "value"});
  doc.Fields(rows);
  for (int i = 0; i < entries; ++i) doc.Entry("12:00", "t", "", false);
  return doc;
}

TEST(Doc, Cursor) {
  {
    // 48 + 47 * 14 + 2 * 20 = 746, and the 40 points a heading asks for end exactly at the limit
    // of 786. It then uses 28, which gives 774.
    Doc doc = fieldsAndEntries(47, 2);
    ASSERT_EQ(doc.cursor(), 746);
    doc.Heading("stays");
    EXPECT_EQ(doc.pages(), 1);
    EXPECT_EQ(doc.cursor(), 774);
  }
  {
    // 48 + 43 * 14 + 5 * 20 = 750, and 750 + 40 passes 786, so the heading opens page two.
    Doc doc = fieldsAndEntries(43, 5);
    ASSERT_EQ(doc.cursor(), 750);
    doc.Heading("moves");
    EXPECT_EQ(doc.pages(), 2);
    EXPECT_EQ(doc.cursor(), 48 + 28);
    EXPECT_NE(doc.pdf().page(1).find("(moves)"), std::string::npos);
  }
  {
    Doc doc("f");
    doc.Para("a\n\nb", "", Font::Regular, 10);
    EXPECT_DOUBLE_EQ(doc.cursor(), 48 + 3 * 14.0);
    doc.Entry("w", "t", "", true);
    EXPECT_DOUBLE_EQ(doc.cursor(), 48 + 3 * 14.0 + 20);
    // An empty value still takes one line of 14 points, so its label is drawn.
    std::pair<std::string, std::string> empty[] = {{"label", ""}};
    doc.Fields(empty);
    EXPECT_DOUBLE_EQ(doc.cursor(), 48 + 3 * 14.0 + 20 + 14);
    // A first page has no footer until the document ends.
    EXPECT_EQ(doc.pdf().page(0).find("Page 1"), std::string::npos);
    std::string file = doc.Bytes();
    // PDF measures y from the bottom edge: the rule at 802 becomes 842 - 802 = 40, and the footer
    // text at 814 becomes 28.
    EXPECT_NE(doc.pdf().page(0).find("48 40 m 547 40 l 0.85 0.87 0.89 RG 0.5 w 1 J 1 j S\n"), std::string::npos);
    EXPECT_NE(doc.pdf().page(0).find("521.65 28 Td (Page 1) Tj ET"), std::string::npos);
    EXPECT_NE(doc.pdf().page(0).find("48 28 Td (f) Tj ET"), std::string::npos);
  }
}

TEST(Doc, TableRowsAndPages) {
  Doc doc("f");
  std::vector<std::string> headers = {"A", "B", "C"};
  std::vector<double> weights = {1, 1};  // fewer weights than headers
  // One cell for three columns, so the missing cells of a short row are covered too.
  std::vector<std::vector<std::string>> rows(60, {"x"});
  rows[0] = {"a1", "b1", "c1", "d1"};  // the extra cell is not drawn
  doc.Table(headers, weights, rows);
  // The band ends at 72 and 44 rows reach 776, so the other 16 go to the second page.
  EXPECT_EQ(doc.pages(), 2);
  const std::string& p1 = doc.pdf().page(0);
  EXPECT_NE(p1.find("(a1)"), std::string::npos);
  EXPECT_NE(p1.find("(b1)"), std::string::npos);
  EXPECT_EQ(p1.find("(c1)"), std::string::npos);  // a column of weight 0 has no room
  EXPECT_EQ(p1.find("(d1)"), std::string::npos);
  // The second page opens with the header band and the row right under it.
  const std::string& p2 = doc.pdf().page(1);
  // The page background comes first, then the band: its top is at 48 + 6 = 54 and it is 18 high,
  // so its lower edge is at 842 - 72 = 770.
  std::string band = "0 0 595 842 re 1 1 1 rg f\n48 770 499 18 re 0.96 0.97 0.98 rg f\nBT /F2 8.5 Tf";
  EXPECT_EQ(p2.substr(0, band.size()), band);
  EXPECT_NE(p2.find("52 758.5 Td (x) Tj ET"), std::string::npos);  // 842 - (72 + 11.5)

  Doc zero("f");
  std::vector<double> none;
  // Without weights the total is 0 and each column has width 0. The file must still be well
  // formed.
  zero.Table(headers, none, rows);
  std::string file = zero.Bytes();
  EXPECT_EQ(testkit::checkPDF(file), "");
}

// Has to give the same text on each run, as the result is compared with a stored copy. A change
// here needs a new fixture.txt.
std::string fixture() {
  Doc doc("Case 42 \xc2\xb7 exported by alice");
  doc.Title("Case 42: brute force against the VPN gateway", "Opened 2026-12-01 08:00 UTC");
  doc.Heading("Summary");
  doc.Para("\xc3\xa9 \xe2\x82\xac \xe2\x80\x9cx\xe2\x80\x9d \xe2\x9c\x93", "", Font::Regular, 10);
  doc.Para("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "#5f6873", Font::Regular, 10);
  doc.Heading("Timeline");
  doc.Entry("08:00", "Alert raised", "rule=vpn_bruteforce count=120", true);
  doc.Heading("Events");
  std::vector<std::string> headers = {"Time", "Host", "Message"};
  std::vector<double> weights = {2, 2, 5};
  std::vector<std::vector<std::string>> rows;
  // A page holds at most 44 rows under its band, so 120 rows cannot end before the third page.
  for (int i = 1; i <= 120; ++i)
    rows.push_back({fmt::format("08:{:02d}:{:02d}", i / 60, i % 60), fmt::format("vpn-{}", i % 3),
                    fmt::format("failed login {} for admin", i)});
  doc.Table(headers, weights, rows);
  return doc.Bytes();
}

TEST(Doc, FixtureFile) {
  std::string file = fixture();
  ASSERT_EQ(testkit::checkPDF(file), "");
  EXPECT_EQ(testkit::pdfPages(file), 3);
  std::string text = testkit::pdfText(file);
  std::ifstream in(testutil::SourcePath("internal/render/doc") / "testdata" / "fixture.txt");
  std::stringstream want;
  want << in.rdbuf();
  // EXPECT rather than ASSERT, so that the block below still runs and saves the new text for
  // comparison. A fixture that cannot be opened reads as empty and fails here.
  EXPECT_EQ(text, want.str());
  if (text != want.str()) {
    std::ofstream(testkit::scratch() / "fixture.txt") << text;
    ADD_FAILURE() << "got text in " << (testkit::scratch() / "fixture.txt");
  }
}

TEST(Doc, BadInput) {
  std::mt19937 rng(80);
  // Control bytes, broken UTF-8 and the characters with a meaning inside PDF strings, mixed with
  // plain text and a long word.
  const char* pieces[] = {"a", " ", "\xef\xbf\xbe", "\x01", "\n", "\xff", "\xc3", "\t", "(", "\\", "verylongword"};
  for (int round = 0; round < 4; ++round) {
    Doc doc("f\xff\n");
    for (int i = 0; i < 30; ++i) {
      std::string s;
      int len = static_cast<int>(rng() % 200);
      for (int k = 0; k < len; ++k) s += pieces[rng() % 11];
      switch (rng() % 5) {
        case 0: doc.Title(s, s); break;
        // The colour is not a valid one on purpose, and the font number goes one higher than in
        // the comparison test above.
        case 1: doc.Para(s, "zzzzzz", static_cast<Font>(rng() % 4), 10); break;
        case 2: doc.Heading(s); break;
        case 3: doc.Entry(s, s, s, rng() % 2 == 0); break;
        default: {
          std::pair<std::string, std::string> f[] = {{s, s}};
          doc.Fields(f);
        }
      }
    }
    std::string file = doc.Bytes();
    ASSERT_EQ(testkit::checkPDF(file), "");
  }
  Doc big("f");
  // Ten mebibytes of spaces hold no word, so they come out as a single blank line and stay on one
  // page.
  big.Para(std::string(10 << 20, ' '), "", Font::Regular, 10);
  EXPECT_EQ(big.pages(), 1);
  // The explicit length keeps the zero byte, where a plain literal would end at it.
  std::string nul("a\0b", 3);
  big.Para(nul, "", Font::Regular, 10);
  EXPECT_EQ(testkit::checkPDF(big.Bytes()), "");
}

}  // namespace
}  // namespace orvanel::render
