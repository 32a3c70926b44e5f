/*
 * Checks what a review reports for rule texts: the order of its rows, errors, converted queries,
 * correlation lookups and the new, replace or unchanged verdict. The tests run on detections and a
 * mapping table held in memory, so no store is opened. The three texts at the top are the raw
 * material: cases join them with a "---" line or edit one word of them. Two are plain rules and
 * the third is a correlation over both, which shows how rows of one review depend on each other.
 */
#include "internal/detections/review.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace orvanel::detections {
namespace {

// Has no id line, so a stored copy is found by title, while a correlation finds it by its name
// field. The text must end in a newline, because tests append "---\n" directly.
const std::string kWhoami = R"(title: Recon Whoami
name: recon_whoami
logsource: {product: windows, category: process_creation}
detection:
  selection:
    Image|endswith: '\whoami.exe'
  condition: selection
level: low
)";
// Tests edit this text with replace(find("net.exe"), 7, ...), so that word has to stay in it: find
// would give npos and replace would throw.
const std::string kNet = R"(title: Recon Net
name: recon_net
logsource: {product: windows, category: process_creation}
detection:
  selection:
    Image|endswith: '\net.exe'
  condition: selection
level: informational
)";
// Lists the other two by their name fields, not by their titles.
const std::string kPair = R"(title: Recon Pair
correlation:
  type: temporal
  rules: [recon_whoami, recon_net]
  group-by: [host]
  timespan: 5m
level: high
)";

Detection stored(std::string id, const std::string& yaml) {
  Detection d{.ID = std::move(id)};
  auto p = Parse(yaml);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function returns a
  // Detection. After a failed parse the result carries just its id.
  EXPECT_TRUE(p) << p.error().message();
  if (p) fill(d, p->Rule, p->Text);
  return d;
}

// No own mapping rows are needed: the table still takes the Windows process_creation logsource to
// a sourcetype, so kWhoami and kNet convert.
std::vector<previewRule> review(const std::vector<previewFile>& files, const std::vector<Detection>& all = {}) {
  return previewRules(all, sigma::NewTable({}), files);
}

// Matches a piece of the problem's wording. If that wording changes, the EXPECT_FALSE uses would
// still pass, but the test of a correlation alone fails and shows it.
bool missesRules(const previewRule& r) {
  for (const std::string& p : r.Problems) {
    if (p.find("no imported rule has the name") != std::string::npos) return true;
  }
  return false;
}

// The key is matched in any case and with spaces around "=", and a quoted value may hold a space.
// A wildcard value names no single sourcetype, and my_sourcetype is a different key.
TEST(Review, SourcetypesOfARow) {
  struct Case {
    std::string search;
    std::vector<std::string> want;
  } cases[] = {
      {R"(sourcetype="windows:event:json" Channel="Security")", {"windows:event:json"}},
      {"sourcetype=linux_secure", {"linux_secure"}},
      {"(SourceType=a OR sourcetype = \"b c\")", {"a", "b c"}},
      {"index=fw action=blocked", {}},
      {"sourcetype=win* EventID=1", {}},
      {"my_sourcetype=x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sourcetypesOf(c.search), c.want) << c.search;
}

// A rule that converts but whose logsource names a sourcetype with no parsed
// events is not ready to run: the review says why, once per sourcetype
// asked; a correlation is reviewed through its rules.
TEST(Review, ARuleWhoseEventsAreNotParsedYet) {
  std::map<std::string, int> asked;
  std::string reason = "no events of sourcetype windows:event:json are parsed yet: import it from the library";
  UnparsedFunc unparsed = [&](std::string_view st) {
    ++asked[std::string(st)];
    return reason;
  };
  std::string text = kWhoami + "---\n" + kNet + "---\n" + kPair;
  // Called directly because review() passes no unparsed function.
  auto rows = previewRules({}, sigma::NewTable({}), {{.Name = "pasted", .Text = text}}, unparsed);
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(rows[i].Query.empty());
    EXPECT_EQ(rows[i].Problems, std::vector<std::string>{reason}) << rows[i].Title;
  }
  EXPECT_FALSE(missesRules(rows[2]));
  EXPECT_EQ(std::count(rows[2].Problems.begin(), rows[2].Problems.end(), reason), 0);
  // Both plain rules map to the one sourcetype, so a count of 1 shows that the answer is reused
  // between rows.
  EXPECT_EQ(asked, (std::map<std::string, int>{{"windows:event:json", 1}}));

  // The lambda holds reason by reference, so the same function now answers "", meaning the events
  // are parsed.
  reason = "";
  rows = previewRules({}, sigma::NewTable({}), {{.Name = "pasted", .Text = kWhoami}}, unparsed);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Problems.empty()) << rows[0].Problems.front();
}

TEST(Review, SeverityFromLevel) {
  std::pair<std::string, std::string> cases[] = {{"informational", "info"}, {"low", "low"},   {"medium", "medium"},
                                                 {"high", "high"},          {"critical", "critical"},
                                                 {"", "medium"},            {"urgent", "medium"}};
  for (const auto& [level, want] : cases) EXPECT_EQ(severityOf(level), want) << level;
}

TEST(Review, ACorrelationFindsItsRulesInEitherOrder) {
  // With kPair first, its rules come later in the text, so a correlation can be converted only
  // after the other documents are read.
  std::vector<std::string> orders[] = {{kPair, kWhoami, kNet}, {kWhoami, kNet, kPair}, {kWhoami, kPair, kNet}};
  for (const auto& order : orders) {
    std::string text = order[0] + "---\n" + order[1] + "---\n" + order[2];
    auto rows = review({{.Name = "pasted", .Text = text}});
    ASSERT_EQ(rows.size(), 3u);
    for (const previewRule& r : rows) {
      SCOPED_TRACE(r.Title);
      EXPECT_EQ(r.Source, "pasted");
      EXPECT_EQ(r.Action, "new");
      if (r.Title != "Recon Pair") {
        // front() is evaluated only when the expectation fails, which is when Problems has an
        // entry.
        EXPECT_TRUE(r.Problems.empty()) << r.Problems.front();
        EXPECT_FALSE(r.Query.empty());
        continue;
      }
      EXPECT_FALSE(r.Correlation.empty());
      EXPECT_EQ(r.Severity, "high");
      EXPECT_FALSE(missesRules(r)) << r.Problems.front();
      EXPECT_TRUE(r.Problems.empty()) << r.Problems.front();
      EXPECT_FALSE(r.Events.empty());
    }
  }
  // Alone, the correlation misses both rules.
  auto alone = review({{.Name = "p.yml", .Text = kPair}});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_TRUE(missesRules(alone[0]));
  EXPECT_FALSE(alone[0].Problems.empty());
}

TEST(Review, RowsInFileAndDocumentOrderWithTheirErrors) {
  // The 70000 characters of description alone pass the limit of 64 KiB, 65536 bytes.
  std::string big = kWhoami + "description: '" + std::string(70000, 'x') + "'\n";
  auto rows = review({{.Name = "a.yml", .Text = kWhoami + "---\nnot: a rule\n"},
                      {.Name = "b.yml", .Text = "title: [\n"},
                      {.Name = "c.yml", .Text = big}});
  // Two rows from a.yml and one from each of the other files.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Source, "a.yml");
  EXPECT_EQ(rows[0].Line, 1);
  // The row's text stops before the "---" separator.
  EXPECT_EQ(rows[0].YAML, kWhoami);
  EXPECT_EQ(rows[0].Severity, "low");
  EXPECT_EQ(rows[0].Logsource.Product, "windows");
  EXPECT_TRUE(rows[0].Error.empty());
  EXPECT_EQ(rows[1].Source, "a.yml");
  // Lines count within the file: kWhoami fills the first 8 and the separator is the 9th.
  EXPECT_GT(rows[1].Line, 1);
  EXPECT_FALSE(rows[1].Error.empty());
  EXPECT_TRUE(rows[1].Query.empty());
  EXPECT_EQ(rows[2].Source, "b.yml");
  EXPECT_FALSE(rows[2].Error.empty());
  EXPECT_EQ(rows[3].Error, "the rule is larger than 64 KiB");
  // A row refused for its size does not carry the text back.
  EXPECT_TRUE(rows[3].YAML.empty());
  EXPECT_TRUE(rows[3].Query.empty());
}

TEST(Review, NewReplaceOrUnchanged) {
  std::string with_id = "id: 5b4c2f1e-0000-4000-8000-000000000001\n" + kWhoami;
  std::string changed = with_id;
  changed.replace(changed.find("title: Recon Whoami"), 19, "title: Recon Whoamy");
  // The first has a rule id and is matched by it, the second has none and is matched by title.
  std::vector<Detection> all = {stored("whoami", with_id), stored("net", kNet)};
  all[0].Settings.Index = "win";
  std::string net_other = kNet;
  net_other.replace(net_other.find("net.exe"), 7, "net1.exe");
  std::string net_case = net_other;
  net_case.replace(net_case.find("Recon Net"), 9, "RECON NET");
  struct Case {
    std::string text, action, existing;
  } cases[] = {
      {with_id, "unchanged", "whoami"},
      {changed, "replace", "whoami"},  // the same id, another title
      {net_case, "replace", "net"},    // no id: by title regardless of case
      {kPair, "new", ""},
  };
  for (const Case& c : cases) {
    auto rows = review({{.Name = "f.yml", .Text = c.text}}, all);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Action, c.action) << c.text;
    EXPECT_EQ(rows[0].Existing, c.existing) << c.text;
  }
  // A replacement converts under the stored detection's settings.
  auto rows = review({{.Name = "f.yml", .Text = changed}}, all);
  EXPECT_NE(rows[0].Query.find("win"), std::string::npos) << rows[0].Query;
}

// As the import takes them: of two id-less rules with one title, the first
// replaces the stored one and the second is new.
TEST(Review, ASecondRuleOfOneTitleIsNew) {
  std::vector<Detection> all = {stored("net", kNet)};
  std::string other = kNet;
  other.replace(other.find("net.exe"), 7, "net1.exe");
  // The added status line makes the second text differ from the stored one too, so its "new" comes
  // from the title being taken by the first file.
  auto rows = review({{.Name = "a.yml", .Text = other}, {.Name = "b.yml", .Text = kNet + "status: test\n"}}, all);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Action, "replace");
  EXPECT_EQ(rows[0].Existing, "net");
  EXPECT_EQ(rows[1].Action, "new");
  EXPECT_EQ(rows[1].Existing, "");
}

TEST(Review, StopsAfterThreeThousandRows) {
  std::vector<previewFile> files;
  // 16 files of 200 rules make 3200. The first 15 files fill the 3000 rows exactly, so the extra
  // row with the error falls on the first rule of f15.yml.
  for (int f = 0; f < 16; ++f) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      // Doubled braces are literal ones in fmt. The text ends in a separator, and the empty
      // document after it must give no row, or the limit would be reached before f15.yml.
      text += fmt::format("title: r{}-{}\nlogsource: {{product: windows}}\ndetection: {{s: {{a: {}}}, condition: s}}\n---\n",
                          f, i, i);
    }
    files.push_back({.Name = fmt::format("f{}.yml", f), .Text = text});
  }
  auto rows = review(files);
  ASSERT_EQ(rows.size(), kMaxReviewRules + 1);
  EXPECT_EQ(rows.back().Source, "f15.yml");
  EXPECT_EQ(rows.back().Line, 1);
  EXPECT_EQ(rows.back().Error, "more than 3000 rules in one review; import these first, then the rest");
  // The last row within the limit, rule 199 of f14.yml, is still reviewed in full.
  EXPECT_TRUE(rows[kMaxReviewRules - 1].Error.empty()) << rows[kMaxReviewRules - 1].Error;
  EXPECT_FALSE(rows[kMaxReviewRules - 1].Query.empty());
}

}  // namespace
}  // namespace orvanel::detections
