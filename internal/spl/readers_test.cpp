// The small readers: sed expressions, spath paths, round places, bucket counts.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/spl/parser_internal.h"
#include "internal/spl/spl.h"

namespace orvanel::spl {
namespace {

TEST(Sed, Accepted) {
  struct Case {
    std::string_view text;
    SedExpr want;
  };
  const Case cases[] = {
      {"s/a\\/b/c/g", {'s', "a/b", "c", true, false}},
      {"s#x#y#", {'s', "x", "y", false, false}},
      {"s/x/y/1", {'s', "x", "y", false, false}},
      {"s/x/y/gi", {'s', "x", "y", true, true}},
      {"s/x/y/I", {'s', "x", "y", false, true}},
      {"s/\\d+/\\1/", {'s', "\\d+", "\\1", false, false}},
      {"y/abc/xyz/", {'y', "abc", "xyz", false, false}},
      {"y/\xc3\xa9/e/", {'y', "\xc3\xa9", "e", false, false}},
  };
  for (const auto& c : cases) {
    auto r = ParseSed(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(Sed, Refused) {
  struct Case {
    std::string_view text, msg;
  };
  const Case cases[] = {
      {"x/a/b/", "a sed expression starts with s/ or y/, got \"x/a/b/\""},
      {"s", "a sed expression starts with s/ or y/, got \"s\""},
      {"s a b ", "bad delimiter ' ' in sed expression \"s a b \""},
      {"s\\a\\b\\", "bad delimiter '\\\\' in sed expression \"s\\\\a\\\\b\\\\\""},
      {"s/x/y", "sed expression \"s/x/y\" needs three '/' delimiters"},
      {"s/x/y/2", "s/// replacing only the 2nd match is not supported yet"},
      {"s/x/y/3", "s/// replacing only the 3rd match is not supported yet"},
      {"s/x/y/4", "s/// replacing only the 4th match is not supported yet"},
      {"s/x/y/11", "s/// replacing only the 11th match is not supported yet"},
      {"s/x/y/12", "s/// replacing only the 12th match is not supported yet"},
      {"s/x/y/13", "s/// replacing only the 13th match is not supported yet"},
      {"s/x/y/21", "s/// replacing only the 21st match is not supported yet"},
      {"s/x/y/22", "s/// replacing only the 22nd match is not supported yet"},
      {"s/x/y/23", "s/// replacing only the 23rd match is not supported yet"},
      {"s/x/y/q", "unknown s/// flag 'q'"},
      {"s/x/y/g/", "unknown s/// flag '/'"},
      {"y/ab/xyz/", "y/// needs the same number of characters on both sides, got \"ab\" and \"xyz\""},
      {"y/a/b/g", "y/// takes no flags, got \"g\""},
      {"s//y/", "s/// needs a regular expression"},
  };
  for (const auto& c : cases) {
    auto r = ParseSed(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.msg) << c.text;
  }
}

TEST(Spath, Paths) {
  auto r = ParseSpathPath("a.b{}.c{0}");
  ASSERT_TRUE(r);
  std::vector<PathStep> want = {{.Key = "a"}, {.Key = "b"}, {.Each = true}, {.Key = "c"},
                                {.Indexed = true, .Index = 0}};
  EXPECT_EQ(*r, want);
  r = ParseSpathPath("item{@id}");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<PathStep>{{.Key = "item"}, {.Attr = "id"}}));
  r = ParseSpathPath("a{2}{3}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);

  struct Case {
    std::string_view path, msg;
  };
  const Case cases[] = {
      {"", "spath path is empty"},
      {"item{@id}.x", "spath path \"item{@id}.x\": an attribute {@...} ends the path"},
      {"{@id}", "spath path \"{@id}\": an attribute {@...} follows an element's name and ends its step"},
      {"a{@id}{0}", "spath path \"a{@id}{0}\": an attribute {@...} follows an element's name and ends its step"},
      {"a{@1x}", "spath path \"a{@1x}\": {@1x} is not an XML attribute"},
      {"a..b", "spath path \"a..b\" has an empty step"},
      {"a.", "spath path \"a.\" has an empty step"},
      {"a{x}", "spath path \"a{x}\": {x} is not an array index; use {N} counting from 0, or {} for every element"},
      {"a{-1}", "spath path \"a{-1}\": {-1} is not an array index; use {N} counting from 0, or {} for every element"},
      {"a{0", "spath path \"a{0\" has an unbalanced {"},
      {"a{0}x", "spath path \"a{0}x\" has an unbalanced {"},
      {"a}", "spath path \"a}\" has an unbalanced }"},
  };
  for (const auto& c : cases) {
    auto e = ParseSpathPath(c.path);
    ASSERT_FALSE(e) << c.path;
    EXPECT_EQ(e.error().message(), c.msg) << c.path;
  }
}

// The name is quoted by exactly \.+*?()|[]{}^$, so the text is the same
// where the SQL and the engine build it; and the patterns read what they say.
TEST(Spath, XMLPatterns) {
  EXPECT_EQ(XMLElement("a.b-c:d"), R"((?s)<a\.b-c:d(\s[^>]*?)?(?:/>|>(.*?)</a\.b-c:d\s*>))");
  EXPECT_EQ(XMLAttr("x+y"), R"re(\sx\+y\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
  std::string quoted = XMLAttr(R"(\.+*?()|[]{}^$#-_)");
  EXPECT_EQ(quoted.substr(2, 31), R"(\\\.\+\*\?\(\)\|\[\]\{\}\^\$#-_)");
  RE2 el(XMLElement("b"));
  std::string attrs, content;
  ASSERT_TRUE(RE2::PartialMatch("<a><b k='1'>x<c/></b><b/></a>", el, &attrs, &content));
  EXPECT_EQ(attrs, " k='1'");
  EXPECT_EQ(content, "x<c/>");
  RE2 at(XMLAttr("k"));
  std::string dq, sq;
  ASSERT_TRUE(RE2::PartialMatch(attrs, at, &dq, &sq));
  EXPECT_EQ(sq, "1");
  EXPECT_FALSE(RE2::PartialMatch(" kk='1'", at, &dq, &sq));
}

TEST(Round, Places) {
  struct Case {
    std::string_view arg;
    int want;  // 99: refused
  };
  const Case cases[] = {{"2", 2},   {"-15", -15}, {"15", 15},   {"\"3\"", 3}, {"16", 99},
                        {"1.5", 99}, {"y", 99},   {"-\"3\"", 99}, {"--1", 99}, {"0", 0}};
  for (const auto& c : cases) {
    auto p = Parse("| eval x = round(x, " + std::string(c.arg) + ")");
    ASSERT_TRUE(p) << c.arg;
    auto* ev = dynamic_cast<const EvalCmd*>(p->Commands[0].get());
    const Call* call = ev->Assigns[0].Expr->As<Call>();
    auto r = RoundPlaces(*call->Args[1]);
    if (c.want == 99) {
      ASSERT_FALSE(r) << c.arg;
      EXPECT_EQ(r.error().message(), "round(): the number of places is a whole number from -15 to 15");
    } else {
      ASSERT_TRUE(r) << c.arg;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Buckets, Counts) {
  const base::Time t0 = absl::FromUnixSeconds(1700000000);
  using std::chrono::hours;
  EXPECT_EQ(TimechartBuckets(t0, t0 + absl::Hours(24), 0, "", hours(1)), 25);
  EXPECT_EQ(TimechartBuckets(t0, t0, 0, "", hours(1)), 0);
  EXPECT_EQ(TimechartBuckets(t0 + absl::Hours(1), t0, 0, "", hours(1)), 0);
  EXPECT_EQ(TimechartBuckets(t0, t0 + absl::Hours(24 * 56), 1, "MONTH", base::Duration(0)), 3);
  EXPECT_EQ(TimechartBuckets(t0, t0 + absl::Hours(24 * 89), 1, "QUARTER", base::Duration(0)), 2);
  EXPECT_EQ(TimechartBuckets(t0, t0 + absl::Hours(24 * 365), 2, "YEAR", base::Duration(0)), 1);
  EXPECT_EQ(TimechartBuckets(t0, t0 + absl::Hours(24), 0, "MONTH", base::Duration(0)), 0);
  EXPECT_EQ(TimechartBuckets(t0, t0 + absl::Hours(24), 1, "WEEK", base::Duration(0)), 0);

  EXPECT_TRUE(CheckBuckets(100001, 1, 0));
  auto st = CheckBuckets(100002, 0, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "timechart would draw 100002 buckets; use a larger span or a shorter range");
  st = CheckBuckets(int64_t{1} << 40, int64_t{1} << 40, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "timechart would draw 9223372036854775807 buckets; use a larger span or a shorter range");
  EXPECT_TRUE(CheckBuckets(10, 10, 100));
  EXPECT_FALSE(CheckBuckets(10, 11, 100));
}

TEST(Span, Reads) {
  using std::chrono::seconds;
  struct Case {
    std::string_view text;
    Span want;
  };
  const Case cases[] = {
      {"5m", {5, "MINUTE", seconds(300)}},
      {" 5 m ", {5, "MINUTE", seconds(300)}},
      {"5MIN", {5, "MINUTE", seconds(300)}},
      {"5minutes", {5, "MINUTE", seconds(300)}},
      {"m", {1, "MINUTE", seconds(60)}},
      {"2 days", {2, "DAY", seconds(172800)}},
      {"1w", {1, "WEEK", seconds(604800)}},
      {"1mon", {1, "MONTH", seconds(0)}},
      {"3qtr", {3, "QUARTER", seconds(0)}},
      {"2Y", {2, "YEAR", seconds(0)}},
      {"007s", {7, "SECOND", seconds(7)}},
      {"9223372036s", {9223372036, "SECOND", seconds(9223372036)}},
  };
  for (const auto& c : cases) {
    auto r = ParseSpan(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  EXPECT_TRUE(ParseSpan("1y")->Calendar());
  EXPECT_FALSE(ParseSpan("1h")->Zoned());
  EXPECT_TRUE(ParseSpan("1d")->Zoned());
}

TEST(Span, Refused) {
  struct Case {
    std::string_view text, msg;
  };
  const Case cases[] = {
      {"3600", "bad span \"3600\""},
      {"1.5h", "bad span \"1.5h\""},
      {"-5m", "bad span \"-5m\""},
      {"0m", "bad span \"0m\""},
      {"", "bad span \"\""},
      {" 5\vm", "bad span \" 5\\vm\""},
      {"9223372037s", "bad span \"9223372037s\""},
      {"99999999999999999999s", "bad span \"99999999999999999999s\""},
      {"300000w", "bad span \"300000w\""},
      {"5x", "unknown span unit \"x\""},
      {"5Ms", "unknown span unit \"Ms\""},
      {"1qtrs", "unknown span unit \"qtrs\""},
  };
  for (const auto& c : cases) {
    auto r = ParseSpan(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.msg) << c.text;
  }
}

TEST(Span, Ladder) {
  using std::chrono::hours;
  EXPECT_EQ(BinsSpan(hours(24), 100).Text(), "30m");
  EXPECT_EQ(BinsSpan(hours(24 * 365 * 3), 100).Text(), "30d");
  EXPECT_EQ(BinsSpan(hours(24 * 7 * 100), 100).Text(), "7d");
  EXPECT_EQ(BinsSpan(std::chrono::seconds(100), 100).Text(), "1s");
  EXPECT_EQ(BinsSpan(hours(-5), 10).Text(), "1s");
  EXPECT_EQ(SpanLadder().size(), 14u);
}

}  // namespace
}  // namespace orvanel::spl

namespace orvanel::spl {
namespace {

// The word checks read several bytes at once: every length up to 17 with
// each byte at every place, against the plain byte-by-byte answer.
TEST(AsciiChecks, EveryLengthAndPlace) {
  const unsigned char probes[] = {'a', 'z', '@', 'A', 'M', 'Z', '[', '_', '0', 0x7f, 0x80, 0xc4, 0xff};
  for (size_t n = 0; n <= 17; n++) {
    for (size_t at = 0; at < std::max<size_t>(n, 1); at++) {
      for (unsigned char c : probes) {
        std::string s(n, 'k');
        if (n > 0) s[at] = static_cast<char>(c);
        bool upper = false, high = false;
        for (unsigned char x : s) {
          upper = upper || (x >= 'A' && x <= 'Z');
          high = high || x >= 0x80;
        }
        EXPECT_EQ(IsASCIILower(s), !upper && !high) << n << " " << at << " " << int(c);
        EXPECT_EQ(HasHighByte(s), high) << n << " " << at << " " << int(c);
      }
    }
  }
}

// LowerIs answers as Lower(s) == word, also where Unicode lowers to ASCII.
TEST(AsciiChecks, LowerIsIsLowerEquals) {
  const std::string_view texts[] = {"", "a", "A", "asc", "ASC", "aSc", "desc", "DESCX", "earliest",
                                    "EARLIEST", "earl\xc4\xb0" "est", "EARL\xc4\xb0" "EST", "latest",
                                    "lat\xc3\xa9st", "\xe2\x84\xaa", "t", "T", "true", "tru",
                                    "yes", "YES", "y"};
  const std::string_view words[] = {"a", "asc", "d", "desc", "earliest", "latest", "k", "t", "true", "y",
                                    "yes", ""};
  for (std::string_view s : texts) {
    for (std::string_view w : words) {
      EXPECT_EQ(LowerIs(s, w), Lower(s) == w) << s << " / " << w;
    }
  }
}

TEST(EqualFoldASCII, AsciiFastPathAndUnicodeFolding) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"by", "BY", true},
      {"by", "b", false},
      {"byx", "BY", false},
      {"", "", true},
      {"Search", "sEARCH", true},
      {"searcH", "searcx", false},
      {"\xe2\x84\xaa", "k", true},  // the Kelvin sign folds to k: lengths differ
      {"k", "\xe2\x84\xaa", true},
      {"abcdefgh\xc3\xa9", "ABCDEFGH\xc3\x89", true},  // é past the first word
      {"abcdefgh\xc3\xa9", "abcdefghe", false},
      {"abcdefghij", "abcdefghi\xe2\x84\xaa", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace orvanel::spl
