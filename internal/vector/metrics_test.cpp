/*
 * Checks the exposition reader, the journal line filter and the reload watcher against fixed cases
 * and against two slower label readers kept here as references. Text goes through ParseMetrics,
 * which copies, and EachSample, which hands out views; both must agree with each other and with
 * the expected samples. The references decide about one byte at a time where a value opens or
 * closes, so they share none of the engine's mask code. The reload tests serve counters from a
 * fake exporter and swap the process-wide unitErrors hook, which has to be put back after each
 * test.
 */
#include "internal/vector/metrics.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include <absl/time/clock.h>
#include <gtest/gtest.h>

#include "internal/testutil/exporter.h"

namespace orvanel::vector {
namespace {

using namespace std::chrono_literals;

// Whether a backslash escapes text[i]: an odd run of them comes before it.
bool EscapedAt(std::string_view text, size_t i) {
  // Counts backwards from i and stops at the start of text. In a\\" the run is 2, so the quote is
  // real; in a\\\" it is 3, so the quote is escaped.
  size_t run = 0;
  while (run < i && text[i - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

// The reader as it was before labels were read from masks, a byte at a
// time (but a quote after an even run of backslashes closes a value, as the
// exposition escapes them): the oracle for the one the engine has now.
namespace before {

// Has to equal the engine's limit, which sits in an unnamed namespace and can't be shared;
// otherwise the two readers would stop at different lines.
constexpr size_t kMaxLine = 1 << 20;

std::string_view Trim(std::string_view s) {
  auto plain = [](char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  return base::TrimSpace(s);
}

// Walks the list once, tracking the start of the piece, its first "=" and whether a value is open.
// A piece is handed out when a comma outside quotes, or the end of the text, closes it.
template <typename Fn>
void forEachLabel(std::string_view text, Fn&& fn) {
  const size_t n = text.size();
  size_t start = 0, eq = std::string_view::npos;
  bool inside = false;
  // The extra turn at i == n closes the last piece, which has no comma after it.
  for (size_t i = 0; i <= n; ++i) {
    if (i < n) {
      const char c = text[i];
      if (c == '"') {
        // Quotes flip the state in keys too, so a comma after an unpaired quote in a key doesn't
        // end the piece.
        if (!EscapedAt(text, i)) inside = !inside;
        // A value is skipped to its closing quote at once, unless an "="
        // the piece's key would end at lies inside it.
        while (inside && eq != std::string_view::npos) {
          const size_t q = text.find('"', i + 1);
          if (q == std::string_view::npos) {
            // An unterminated value takes the rest of the list: the loop's own step then makes i
            // equal n, and the last piece is closed there. So a="x,b="y gives the key a with the
            // value x,b="y.
            i = n - 1;
            break;
          }
          // An escaped quote leaves inside set, so the search goes on from it to the next quote.
          i = q;
          if (!EscapedAt(text, q)) inside = false;
        }
        continue;
      }
      // The first "=" counts, even within quotes; later ones belong to the value. b=="z" gives the
      // key b and the value ="z.
      if (c == '=' && eq == std::string_view::npos) eq = i;
      if (c != ',' || inside) continue;
    }
    // A piece without "=" is dropped, but one with nothing before its "=" is kept under the empty
    // key.
    if (eq != std::string_view::npos) {
      std::string_view key = Trim(text.substr(start, eq - start));
      // The trim comes first so that blanks outside the quotes don't hide them. Quotes are then
      // taken off both ends as long as there are some: "\"" ends up as a lone backslash, because
      // the escaped quote goes as well.
      std::string_view val = Trim(text.substr(eq + 1, i - eq - 1));
      while (!val.empty() && val.front() == '"') val.remove_prefix(1);
      while (!val.empty() && val.back() == '"') val.remove_suffix(1);
      fn(key, val);
    }
    start = i + 1;
    eq = std::string_view::npos;
  }
}
// Reads the first word after the name or labels and ignores what follows, so "7 1700000000000"
// gives 7 and the timestamp is lost. Returns nullopt when there is no word or it isn't wholly a
// number, and the caller then drops the line.
std::optional<double> ParseValue(std::string_view rest) {
  // The blank after the name or labels, without the Unicode trim.
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  rest = Trim(rest);
  size_t end = 0;
  while (end < rest.size() && !base::IsASCIISpace(rest[end])) ++end;
  std::string_view plain = rest.substr(0, end);
  if (plain.empty()) return std::nullopt;
  // Counters are whole numbers as a rule: up to 15 digits are exact in a
  // double, so they need no float parse.
  if (plain.size() <= 15) {
    int64_t n = 0;
    size_t i = 0;
    for (; i < plain.size() && plain[i] >= '0' && plain[i] <= '9'; ++i) n = n * 10 + (plain[i] - '0');
    // A sign, point or exponent stops the digit loop early, and the word goes on to the float
    // parse.
    if (i == plain.size()) return static_cast<double>(n);
  }
  // The common decimal form without a copy; anything else as strtod reads it.
  if (plain.front() != '+') {
    // from_chars accepts no leading plus, hence the test above. It must also consume the whole
    // word: with 0x10 it stops at the x, and strtod below reads the word as 16. An out-of-range
    // number falls through to strtod as well.
    double v = 0;
    auto [stop, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
    if (ec == std::errc() && stop == plain.data() + plain.size()) return v;
  }
  // strtod needs a terminating null, which a view into the line doesn't have.
  std::string word(plain);
  if (word == "NaN") return std::nan("");
  if (word == "+Inf" || word == "Inf") return HUGE_VAL;
  if (word == "-Inf") return -HUGE_VAL;
  char* stop = nullptr;
  double v = std::strtod(word.c_str(), &stop);
  // A partly read word such as 12abc is no value at all rather than 12.
  if (stop != word.c_str() + word.size()) return std::nullopt;
  return v;
}

template <typename Fn>
void EachSample(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // The length is taken before the trim, so padding counts. An overlong line ends the reading
    // altogether; the lines after it are not looked at.
    if (end - start > kMaxLine) break;
    std::string_view line = Trim(text.substr(start, end - start));
    // Moves on before the first continue below, or a skipped line would be read again forever.
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    Metric m;
    std::string_view rest;
    if (size_t open = line.find('{'); open != std::string_view::npos) {
      // The last "}" closes the list, so braces inside values need no care. The price is that a
      // "}" in text after the value is taken instead: a{b="1"} 12 # } has nothing left to read as
      // a value and is dropped.
      size_t close = line.rfind('}');
      if (close == std::string_view::npos || close < open) continue;
      // The name is not trimmed again, so a blank before the brace stays part of it.
      m.Name = std::string(line.substr(0, open));
      forEachLabel(line.substr(open + 1, close - open - 1), [&m](std::string_view k, std::string_view v) {
        // Assignment rather than insertion, so the last of a repeated key wins, as
        // SampleView::Label promises.
        m.Labels[std::string(k)] = std::string(v);
      });
      rest = line.substr(close + 1);
    } else {
      // Only a space ends a bare name; a name followed by a tab and a number is dropped.
      size_t sp = line.find(' ');
      if (sp == std::string_view::npos) continue;
      m.Name = std::string(line.substr(0, sp));
      rest = line.substr(sp + 1);
    }
    auto v = ParseValue(rest);
    if (!v) continue;
    m.Value = *v;
    fn(m);
  }
}

std::vector<Metric> ParseMetrics(std::string_view text) {
  std::vector<Metric> out;
  EachSample(text, [&out](Metric m) { out.push_back(std::move(m)); });
  return out;
}

}  // namespace before


// Four of the lines give samples. The comment, the name without a value and the value that is a
// word are passed over without ending the read.
TEST(Metrics, Parse) {
  auto m = ParseMetrics(
      "# HELP x\n"
      "vector_x{component_id=\"in_web\",kind=\"a,b\"} 1027 1700000000000\n"
      "esc{v=\"say \\\"hi\\\", ok\"} 2\n"
      "plain 1\n"
      "lonely\n"
      "nan_one NaN\n"
      "bad{x=\"1\"} word\n");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].Name, "vector_x");
  EXPECT_EQ(m[0].Labels, (std::map<std::string, std::string>{{"component_id", "in_web"},
                                                                {"kind", "a,b"}}));
  EXPECT_EQ(m[0].Value, 1027);
  EXPECT_EQ(m[1].Labels.at("v"), "say \\\"hi\\\", ok");
  EXPECT_EQ(m[2].Name, "plain");
  EXPECT_TRUE(m[2].Labels.empty());
  EXPECT_TRUE(std::isnan(m[3].Value));

  // The line of x bytes is ten and more past the limit, so reading stops there and "b 3" is never
  // reached.
  std::string big = "a 1\n" + std::string((1 << 20) + 10, 'x') + " 2\nb 3\n";
  EXPECT_EQ(ParseMetrics(big).size(), 1u);
}

// Whole numbers take a path of their own; each text reads as strtod reads it.
TEST(Metrics, Values) {
  struct Case {
    const char* text;
    double want;  // NaN: the line is dropped
  } cases[] = {
      {"0", 0}, {"007", 7}, {"123456789012345", 123456789012345.0}, {"9007199254740993", 9007199254740992.0},
      {"1.5", 1.5}, {"-2", -2}, {"+4", 4}, {"1e3", 1000}, {"+Inf", HUGE_VAL}, {"-Inf", -HUGE_VAL},
      {"12abc", NAN}, {"1_000", NAN},
  };
  // 123456789012345 has 15 digits and is the longest form the digit path takes. 9007199254740993
  // is 2^53 + 1 with 16 digits, so it goes to the float parse, which rounds it to the even
  // neighbour ending in 2.
  for (const auto& c : cases) {
    auto m = ParseMetrics(std::string("x ") + c.text + "\n");
    if (std::isnan(c.want)) {
      EXPECT_TRUE(m.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(m.size(), 1u) << c.text;
    EXPECT_EQ(m[0].Value, c.want) << c.text;
    EXPECT_EQ(std::signbit(m[0].Value), std::signbit(c.want)) << c.text;
  }
}

TEST(Metrics, ErrorLines) {
  // The repeated error counts once, the level must match ERROR in case, and the message loses its
  // full stop before the error text is joined on.
  std::string journal =
      "{\"level\":\"ERROR\",\"message\":\"Configuration error.\",\"error\":\"bad key\"}\n"
      "{\"level\":\"ERROR\",\"message\":\"Configuration error.\",\"error\":\"bad key\"}\n"
      "{\"level\":\"WARN\",\"message\":\"w\"}\n"
      "{\"level\":\"error\",\"message\":\"lower\"}\n"
      "not json\n";
  // Six more distinct errors compete for the four places left, so e0 to e3 are kept and e4 and e5
  // are not.
  for (int i = 0; i < 6; ++i) {
    journal += "{\"level\":\"ERROR\",\"message\":\"e" + std::to_string(i) + "\"}\n";
  }
  auto lines = ErrorLines(journal);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Configuration error: bad key");
  EXPECT_EQ(lines[1], "e0");
  EXPECT_EQ(lines[4], "e3");
}

// The label split as it was first written, a character at a time: the
// oracle for the one-pass reader.
std::map<std::string, std::string> SplitOneByOne(std::string_view text) {
  // Trims plain spaces only, unlike the engine, so lists given to this function must not have tabs
  // or Unicode spaces at the ends of keys or values.
  auto trim = [](std::string_view v) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return v;
  };
  std::map<std::string, std::string> out;
  // Works in two passes: first cut at the commas outside quotes, then split each piece at its
  // first "=".
  std::vector<std::string_view> pieces;
  bool inside = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"' && !EscapedAt(text, i)) inside = !inside;
    if (text[i] == ',' && !inside) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  for (auto p : pieces) {
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(p.substr(0, eq)), val = trim(p.substr(eq + 1));
    while (!val.empty() && val.front() == '"') val.remove_prefix(1);
    while (!val.empty() && val.back() == '"') val.remove_suffix(1);
    out[std::string(key)] = std::string(val);
  }
  return out;
}

// The in-place reader gives what ParseMetrics gives, labels looked up one
// by one included, and both split labels as the oracle does.
TEST(Metrics, EachSampleAgreesWithParseMetrics) {
  const std::string text =
      "a{x=\"1\",y=\"say \\\"hi\\\", ok\"} 1\n"
      "b{ k = \"v=w\" , k=\"last\",q=\"a,b\",=\"nokey\",flag} 2\n"
      "c{x=\"\\\"\",z=unquoted} 3e2\n"
      "d{esc=\"\\\\\",after=\"2\"} +4\n"
      "e 5\n"
      "f{x=\"unterminated} 6\n"
      "g{a=\"x\\\"=y\",b=\"=\",c=\"\"\"} 7\n"
      "h{=,,a=\"1\",a=2,b=\"q\\\"\"} 8\n"
      // A leading key, read without the walk unless a later piece could name it again.
      "i{k=\"first\",k=\"second\"} 9\n"
      "j{k=\"first\",  k=\"after blanks\"} 10\n"
      "k{k=\"a\"b,c=\"d\"} 11\n"
      "l{k=\"a\\\"b\",c=\"1\"} 12\n"
      "m{k=\"\",kk=\"2\"} 13\n"
      "n{k=\"v\",x=\"k\"} 14\n"
      "o{k=\"v\",x=\"a,k=b\"} 15\n"
      "p{k=\"v\"} 16\n";
  const auto parsed = ParseMetrics(text);
  size_t i = 0;
  EachSample(text, [&](const SampleView& s) {
    // In a lambda ASSERT leaves only the lambda; it keeps parsed[i] in bounds while EachSample
    // carries on with the remaining samples.
    ASSERT_LT(i, parsed.size());
    const Metric& m = parsed[i++];
    EXPECT_EQ(s.Name, m.Name);
    EXPECT_EQ(s.Value, m.Value);
    EXPECT_EQ(m.Labels, SplitOneByOne(s.LabelText)) << s.LabelText;
    for (const auto& [k, v] : m.Labels) EXPECT_EQ(s.Label(k), v) << m.Name << " " << k;
    EXPECT_EQ(s.Label("absent"), "");
  });
  // Catches EachSample giving fewer samples than ParseMetrics, which the checks inside the
  // callback can't see.
  EXPECT_EQ(i, parsed.size());
  EXPECT_EQ(parsed[1].Labels.at("k"), "last");
  EXPECT_EQ(parsed[1].Labels.at("q"), "a,b");
  ASSERT_EQ(parsed.size(), 16u);
  EXPECT_EQ(parsed[8].Labels.at("k"), "second");
  EXPECT_EQ(parsed[9].Labels.at("k"), "after blanks");
  // The quote after a closes the value, so the comma after b ends the piece; only quotes at the
  // ends are taken off, and the inner one stays.
  EXPECT_EQ(parsed[10].Labels.at("k"), "a\"b");
  EXPECT_EQ(parsed[15].Labels.at("k"), "v");
  // A key given again behind a Unicode space, which the walk trims.
  SampleView nbsp{.Name = "q", .LabelText = "k=\"first\", \xc2\xa0k=\"again\""};
  // Label needs nothing but LabelText, so a view built by hand will do. This list stays away from
  // SplitOneByOne, which wouldn't trim the Unicode space.
  EXPECT_EQ(nbsp.Label("k"), "again");
  EXPECT_EQ(ParseMetrics("q{k=\"first\", \xc2\xa0k=\"again\"} 1\n").at(0).Labels.at("k"), "again");
}

// One expected sample. A NaN here means the sample must read as NaN, not that its line is dropped
// as in the Values test.
struct Want {
  std::string name;
  std::map<std::string, std::string> labels;
  double value;
};

// Runs one text through both readers and compares names, labels and values, then looks each label
// up through its view. A failed ASSERT returns from here only, so the caller's next cases still
// run.
void ExpectSamples(std::string_view text, const std::vector<Want>& want) {
  const auto got = ParseMetrics(text);
  ASSERT_EQ(got.size(), want.size()) << text;
  // The views are kept past the callback, which holds only because they point into text and text
  // outlives this call.
  std::vector<SampleView> views;
  EachSample(text, [&views](const SampleView& s) { views.push_back(s); });
  ASSERT_EQ(views.size(), want.size()) << text;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].name) << text;
    EXPECT_EQ(got[i].Labels, want[i].labels) << text;
    EXPECT_EQ(views[i].Name, want[i].name) << text;
    for (double v : {got[i].Value, views[i].Value}) {
      if (std::isnan(want[i].value)) {
        EXPECT_TRUE(std::isnan(v)) << text;
      } else {
        EXPECT_EQ(v, want[i].value) << text;
        // Needed for "-0", since -0.0 and 0.0 compare equal.
        EXPECT_EQ(std::signbit(v), std::signbit(want[i].value)) << text;
      }
    }
    for (const auto& [k, v] : want[i].labels) EXPECT_EQ(views[i].Label(k), v) << text << " " << k;
    EXPECT_EQ(views[i].Label("absent"), "") << text;
  }
}

// Exposition text a reader meets or must survive, and its samples as the
// reader gave them before labels were read from masks (escapes kept as
// written; a quote behind an odd run of backslashes never closes a value).
TEST(Metrics, AwkwardExposition) {
  // The backslash cases turn on odd and even runs. In v="a\\\"" the three backslashes escape the
  // first quote and the second one closes the value; taking quotes off the end then removes both
  // and leaves a\\\.
  const struct {
    std::string text;
    std::vector<Want> want;
  } cases[] = {
      {"# HELP vector_x Events in.\n# TYPE vector_x counter\nvector_x{component_id=\"a\"} 1\n#\n# a{b=\"c\"} 9\n",
       {{"vector_x", {{"component_id", "a"}}, 1}}},
      {"esc{v=\"say \\\"hi\\\", ok\",w=\"x\"} 2\n",
       {{"esc", {{"v", "say \\\"hi\\\", ok"}, {"w", "x"}}, 2}}},
      {"bs{v=\"a\\\\\",w=\"b\"} 3\n",
       {{"bs", {{"v", "a\\\\"}, {"w", "b"}}, 3}}},
      {"bs3{v=\"\\\\\\\\\",w=\"b\"} 3\n",
       {{"bs3", {{"v", "\\\\\\\\"}, {"w", "b"}}, 3}}},
      {"bs2{v=\"a\\\\\\\"\",w=\"b\"} 3\n",
       {{"bs2", {{"v", "a\\\\\\"}, {"w", "b"}}, 3}}},
      {"nl{v=\"line1\\nline2\",w=\"\\\\n\"} 4\n",
       {{"nl", {{"v", "line1\\nline2"}, {"w", "\\\\n"}}, 4}}},
      {"commas{a=\"x,y,z\",b=\",\",c=\",,\"} 5\n",
       {{"commas", {{"a", "x,y,z"}, {"b", ","}, {"c", ",,"}}, 5}}},
      {"empty{} 6\nempty2{ } 6\n",
       {{"empty", {}, 6}, {"empty2", {}, 6}}},
      {"ts{a=\"1\"} 7 1700000000000\nts2 8 1700000000000\nts3{a=\"1\"} 9 -1\n",
       {{"ts", {{"a", "1"}}, 7}, {"ts2", {}, 8}, {"ts3", {{"a", "1"}}, 9}}},
      {"nan{a=\"1\"} NaN\ninf +Inf\nminf{le=\"+Inf\"} -Inf\ninf2 Inf\nnan2 nan\n",
       {{"nan", {{"a", "1"}}, NAN}, {"inf", {}, HUGE_VAL}, {"minf", {{"le", "+Inf"}}, -HUGE_VAL}, {"inf2", {}, HUGE_VAL}, {"nan2", {}, NAN}}},
      {"hist_bucket{le=\"0.5\"} 1\nhist_bucket{le=\"+Inf\"} 3\nhist_sum 2.5\nhist_count 3\n",
       {{"hist_bucket", {{"le", "0.5"}}, 1}, {"hist_bucket", {{"le", "+Inf"}}, 3}, {"hist_sum", {}, 2.5}, {"hist_count", {}, 3}}},
      {"bad{a=\"1\" 3\nbad2{a=\"1\"} word\nlonely\n}{ 1\nbad3{a=\"1\"}\nbad4 {a=\"1\"} 2\n",
       {{"bad4 ", {{"a", "1"}}, 2}}},
      {"brace{a=\"}\"} 9\nbrace2{a=\"{\",b=\"}\"} 10\nbrace3{a=\"1\"}} 11\nbrace4{a=\"1\"} 12 # }\n",
       {{"brace", {{"a", "}"}}, 9}, {"brace2", {{"a", "{"}, {"b", "}"}}, 10}, {"brace3", {{"a", "1\"}"}}, 11}}},
      {"  padded{a=\"1\"}   11  \n\t\ttabbed 12\nsp  13\n",
       {{"padded", {{"a", "1"}}, 11}, {"tabbed", {}, 12}, {"sp", {}, 13}}},
      {"tab\t14\ncrlf{a=\"1\"} 15\r\ncrlf2 16\r\n",
       {{"crlf", {{"a", "1"}}, 15}, {"crlf2", {}, 16}}},
      {"uni{a=\"\xc3\xa9t\xc3\xa9\",b=\"\xe2\x80\x83\"} 17\n\xc2\xa0nbsp 18\xc2\xa0\n",
       {{"uni", {{"a", "\303\251t\303\251"}, {"b", "\342\200\203"}}, 17}, {"nbsp", {}, 18}}},
      {"spaced{ a = \"1\" , b=\"2\" ,c =\"3\"} 19\n",
       {{"spaced", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, 19}}},
      {"rep{a=\"1\",b=\"x\",a=\"2\"} 20\nrep2{a=\"1\",a=2} 21\n",
       {{"rep", {{"a", "2"}, {"b", "x"}}, 20}, {"rep2", {{"a", "2"}}, 21}}},
      {"unq{a=1,b=two words,c} 22\nnokey{=\"v\",=x} 23\n",
       {{"unq", {{"a", "1"}, {"b", "two words"}}, 22}, {"nokey", {{"", "x"}}, 23}}},
      {"eqs{a=\"x=y\",b==\"z\",c=\"=\"} 24\n",
       {{"eqs", {{"a", "x=y"}, {"b", "=\"z"}, {"c", "="}}, 24}}},
      {"quotes{a=\"\"\"\",b=\"\\\"\",c=\"x\"y\"} 25\n",
       {{"quotes", {{"a", ""}, {"b", "\\"}, {"c", "x\"y"}}, 25}}},
      {"keyq{\"a\"=\"1\",b\"c=\"2\"} 26\n",
       {{"keyq", {{"\"a\"", "1"}, {"b\"c", "2"}}, 26}}},
      {"unterminated{a=\"x,b=\"y} 27\n",
       {{"unterminated", {{"a", "x,b=\"y"}}, 27}}},
      {"trailing{a=\"1\",} 28\ntrail2{a=\"1\",,} 29\nlead{,a=\"1\"} 30\n",
       {{"trailing", {{"a", "1"}}, 28}, {"trail2", {{"a", "1"}}, 29}, {"lead", {{"a", "1"}}, 30}}},
      {"vals 0x10\nvals2 1e3\nvals3 -0\nvals4 .5\nvals5 +.5e-1\nvals6 1_0\nvals7 \n",
       {{"vals", {}, 16}, {"vals2", {}, 1000}, {"vals3", {}, -0.0}, {"vals4", {}, 0.5}, {"vals5", {}, 0.05}}},
      {"\n\n   \nblank_lines 31\n\n",
       {{"blank_lines", {}, 31}}},
      {"last_no_newline{a=\"1\"} 32",
       {{"last_no_newline", {{"a", "1"}}, 32}}},
  };
  for (const auto& c : cases) ExpectSamples(c.text, c.want);

  // Long lines: a value across many 64-byte words, and a line past 1 MiB,
  // where reading stops.
  const std::string long_value = [] {
    std::string v;
    // Each seven rounds add 27 bytes, so the marks fall at shifting places in the 64-byte words,
    // and the whole is about 77 KB, well under the line limit. The commas and equals signs all lie
    // inside the value and must not split it. It begins with a backslash and ends in a comma, so
    // taking off the outer quotes doesn't shorten it.
    for (int i = 0; i < 20000; ++i) v += i % 7 == 0 ? "\\\"," : "ab=,";
    return v;
  }();
  ExpectSamples("long{a=\"" + long_value + "\",b=\"2\"} 33\n",
                {{"long", {{"a", long_value}, {"b", "2"}}, 33}});
  ExpectSamples("a 1\n" + std::string((1 << 20) + 10, 'x') + " 2\nb 3\n", {{"a", {}, 1}});
}

// The reader gives what the one before it gave on lines made of the bytes
// that matter to it (quotes, backslashes, commas, equals signs, braces,
// blanks, a Unicode space), lists past 64 and 128 bytes among them.
TEST(Metrics, SameSamplesAsBefore) {
  // The seed is fixed, so each run builds the same text and a failure can be repeated.
  std::mt19937 rng(20261230);
  const auto pick = [&rng](const auto& from) { return from[rng() % std::size(from)]; };
  // Several of these trim to the same key or begin alike, which tests repeats and prefixes.
  // Label's shortcut for a leading key needs two bytes or more, so kk and component_id can take it
  // while k goes through the full walk.
  const std::string_view keys[] = {"k", "kk", "component_id", "component_kind", " k", "k ", "\xc2\xa0k", "", "a\"b"};
  const std::string_view bytes[] = {"a", "b", "\"", "\\", ",", "=", "{", "}", " ", "\t", "\xc2\xa0", "n", "\\\"", "\\\\"};
  const std::string_view values[] = {"1", "007", "-2", "1.5", "NaN", "+Inf", "-Inf", "x", "1e3", " 5", "5 1700000000000",
                                     "12345678901234567", "", "0x10", "7\r", "8\xc2\xa0"};
  std::string text;
  for (int line = 0; line < 4000; ++line) {
    std::string l = std::string(pick(std::array<std::string_view, 4>{"m", "vector_x", " m", "m "}));
    if (rng() % 8 != 0) {
      l += '{';
      const int pieces = static_cast<int>(rng() % 9);
      for (int p = 0; p < pieces; ++p) {
        if (p > 0) l += rng() % 6 == 0 ? ", " : ",";
        l += pick(keys);
        if (rng() % 10 != 0) l += '=';
        const bool quoted = rng() % 6 != 0;
        if (quoted) l += '"';
        // One value in four may run to 89 bytes, enough to cross a 64-byte word by itself; the
        // others stay under 8.
        const int len = static_cast<int>(rng() % 4 == 0 ? rng() % 90 : rng() % 8);
        for (int i = 0; i < len; ++i) l += rng() % 3 == 0 ? pick(bytes) : "v";
        if (quoted && rng() % 8 != 0) l += '"';
      }
      // Without this brace the line is dropped, unless a "}" among the random bytes closes the
      // list earlier.
      if (rng() % 12 != 0) l += '}';
    }
    l += ' ';
    l += pick(values);
    l += rng() % 10 == 0 ? "\r\n" : "\n";
    text += l;
  }
  const auto want = before::ParseMetrics(text);
  const auto got = ParseMetrics(text);
  ASSERT_EQ(got.size(), want.size());
  size_t i = 0;
  EachSample(text, [&](const SampleView& s) {
    ASSERT_LT(i, want.size());
    const Metric& w = want[i];
    const Metric& g = got[i++];
    const std::string where = std::string(s.Name) + "{" + std::string(s.LabelText) + "}";
    EXPECT_EQ(g.Name, w.Name) << where;
    EXPECT_EQ(s.Name, w.Name) << where;
    EXPECT_EQ(g.Labels, w.Labels) << where;
    EXPECT_TRUE(g.Value == w.Value || (std::isnan(g.Value) && std::isnan(w.Value))) << where;
    EXPECT_TRUE(s.Value == w.Value || (std::isnan(s.Value) && std::isnan(w.Value))) << where;
    for (std::string_view k : keys) {
      // Parsed keys are already trimmed, so " k" has to be looked up as "k".
      auto it = w.Labels.find(std::string(base::TrimSpace(k)));
      // An absent key and an empty value look the same through Label; both give an empty view.
      EXPECT_EQ(s.Label(base::TrimSpace(k)), it == w.Labels.end() ? "" : it->second) << where << " " << k;
    }
  });
  EXPECT_EQ(i, want.size());
  // Guards against a hollow pass: both readers could agree simply because nearly all of the 4000
  // lines were dropped.
  EXPECT_GT(want.size(), 2000u);
}

using testutil::FakeExporter;

// The second reload series stays 0, so the sum over both equals reloaded. Uptime is the same
// unless given, so AwaitReload sees a change through the counters alone.
std::string Counters(int reloaded, int refused, int uptime = 100) {
  return "vector_started_total 1\nvector_reloaded_total{a=\"1\"} " + std::to_string(reloaded) +
         "\nvector_reloaded_total{a=\"2\"} 0\nvector_reload_errors_total " +
         std::to_string(refused) + "\nvector_uptime_seconds " + std::to_string(uptime) + "\n";
}

class Await : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = unitErrors();
    unitErrors() = [](const base::Context&, std::string_view unit, base::Time) {
      return std::vector<std::string>{"from " + std::string(unit)};
    };
  }
  // unitErrors refers to a static that lives as long as the process, so without this the
  // replacement would leak into later tests.
  void TearDown() override { unitErrors() = saved_; }
  UnitErrorsFunc saved_;
  FakeExporter ex_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(Await, ReadsAndSums) {
  ex_.Set("vector_reloaded_total{a=\"1\"} 2\nvector_reloaded_total{a=\"2\"} 3\n");
  auto r = ReadReloads(ctx_, ex_.Address());
  EXPECT_TRUE(r.Known);
  EXPECT_EQ(r.Reloaded, 5);
  // With empty text set, the exporter answers HTTP 500, and the failed scrape leaves Known false
  // instead of reporting zero counters.
  ex_.Set("");
  EXPECT_FALSE(ReadReloads(ctx_, ex_.Address()).Known);
  EXPECT_EQ(Scrape(ctx_, ex_.Address()).error().message(), "vector metrics: HTTP 500");
}

TEST_F(Await, Outcomes) {
  ex_.Set(Counters(1, 0));
  // The baseline for the next four waits: one reload, no refusals, uptime 100.
  Reloads before = ReadReloads(ctx_, ex_.Address());
  ex_.Set(Counters(1, 1));
  // The refusal count is already above the baseline, so the first poll returns without any
  // settling time.
  auto refused = AwaitReload(ctx_, ex_.Address(), before, "u.service", 5s, absl::Now());
  EXPECT_EQ(refused.state, "refused");
  EXPECT_EQ(refused.detail, "from u.service");

  ex_.Set(Counters(2, 0));
  auto start = std::chrono::steady_clock::now();
  auto ok = AwaitReload(ctx_, ex_.Address(), before, "u.service", 10s, absl::Now());
  EXPECT_EQ(ok.state, "reloaded");
  // A changed counter isn't enough: the poll that first sees it only notes the time, and
  // "reloaded" comes from a later poll at least 3 s after it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);

  ex_.Set(Counters(1, 0));
  // Nothing differs from the baseline, so the wait runs to its limit and can't tell whether the
  // files were taken.
  auto same = AwaitReload(ctx_, ex_.Address(), before, "u.service", 1500ms, absl::Now());
  EXPECT_EQ(same.state, "unknown");

  ex_.Set("");
  // No change was ever seen, so failed scrapes are put up with until the limit and only then
  // reported as down.
  auto gone = AwaitReload(ctx_, ex_.Address(), before, "u.service", 1500ms, absl::Now());
  EXPECT_EQ(gone.state, "down");
  EXPECT_EQ(gone.detail, "from u.service");

  // With no baseline there is one more read after a second; that fails too, so the answer is
  // unknown, not down, and the polling loop is never entered.
  auto never = AwaitReload(ctx_, ex_.Address(), Reloads{}, "u.service", 1s, absl::Now());
  EXPECT_EQ(never.state, "unknown");

  // Unknown before, readable a second later: taken once it stays free of refusals.
  ex_.Set(Counters(7, 0));
  start = std::chrono::steady_clock::now();
  // The late read becomes the baseline with one reload taken off, 6 against the 7 served, so the
  // first poll already counts as a change.
  auto late = AwaitReload(ctx_, ex_.Address(), Reloads{}, "u.service", 10s, absl::Now());
  EXPECT_EQ(late.state, "reloaded");
  // One second of sleep before the baseline is read, plus the 3 s of settling.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace orvanel::vector
