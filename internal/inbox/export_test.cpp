/*
 * Checks the exported documents against stored golden files and against exact fragments. One
 * fixture case feeds most tests, and some alter a copy of it first, so an edit to the fixture or
 * to any wording also changes the golden files. PDF output is checked for validity, then read back
 * as text, because its bytes are awkward to compare. The remaining tests cover escaping, long
 * tables, item order and a case without readable items.
 */
#include "internal/inbox/export.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/render/testkit/testkit.h"
#include "internal/testutil/testutil.h"

namespace orvanel::inbox {
namespace {

// Minutes from 2025-03-07 09:05 UTC; negative values give earlier times.
base::Time At(int64_t minutes) { return absl::FromUnixSeconds(1741338300 + minutes * 60); }

// The id also drives the numbers, so rows can be told apart: item 3 has 3 firings and 30 events,
// was first seen at 08:05 and last seen at 09:08.
Item item(int64_t id, std::string severity, std::string status) {
  Item it;
  it.ID = id;
  it.Severity = std::move(severity);
  it.Status = std::move(status);
  it.RuleTitle = "Failed sign-ins";
  it.Count = id;
  it.Events = id * 10;
  it.FirstSeen = At(-60);
  it.LastSeen = At(id);
  return it;
}

CaseExport fixture() {
  CaseExport e{.Host = "siem-1", .By = "analyst1", .At = At(600)};
  Case& c = e.Case;
  c.ID = 12;
  // The pipe would split a table cell or title if it were handled wrongly.
  c.Title = "Password spray | VPN";
  c.Description = "Sprays against the VPN.\nSecond line.";
  c.Severity = "high";
  c.Status = "closed";
  c.Owner = "role:soc";
  c.Tags = {"spray", "vpn"};
  // No item 99 is supplied below, so the case counts four items while the table has three rows.
  c.Items = {3, 4, 5, 99};
  c.Resolution = "Blocked the source.";
  c.CreatedAt = At(0);
  c.CreatedBy = "analyst1";
  c.ClosedAt = At(500);
  c.ClosedBy = "lead";
  c.UpdatedAt = At(500);
  c.UpdatedBy = "lead";
  // Numbers and times entries from the count before the push: the first is 1 at 09:05, the second
  // 2 at 09:10. An ID or At given by the caller is overwritten.
  auto entry = [&](Entry en) {
    en.ID = static_cast<int64_t>(c.Entries.size()) + 1;
    en.At = At(static_cast<int64_t>(c.Entries.size()) * 5);
    c.Entries.push_back(std::move(en));
  };
  entry({.By = "analyst1", .Kind = "created", .Text = "Sprays against the VPN."});
  entry({.By = "analyst1", .Kind = "item", .To = "added", .Item = 3});
  // The trailing blank is deliberate: EntryText must drop it to give "moved to C-5 item #4".
  entry({.By = "analyst1", .Kind = "item", .To = "moved to C-5 ", .Item = 4});
  // Without By, the headline names the program as the actor.
  entry({.Kind = "title", .From = "Spray", .To = "Password spray | VPN"});
  entry({.By = "analyst1", .Kind = "description", .Text = "Sprays against the VPN.\nSecond line."});
  entry({.By = "analyst1", .Kind = "severity", .From = "medium", .To = "high"});
  entry({.By = "analyst1", .Kind = "owner", .To = "role:soc"});
  entry({.By = "analyst1", .Kind = "owner"});
  entry({.By = "analyst1", .Kind = "tags", .From = "", .To = "spray vpn"});
  entry({.By = "bob", .Kind = "comment", .Text = "@lead two lines\nhere"});
  entry({.By = "bob", .Kind = "note", .Text = "untitled"});
  entry({.By = "bob", .Kind = "note", .Title = "Timeline", .Text = "09:00 first try"});
  entry({.By = "bob", .Kind = "search", .Query = "index=vpn action=failure | stats count by src",
         .Earliest = "-24h", .Latest = "now"});
  entry({.By = "bob", .Kind = "search", .Title = "all of it", .Query = "index=vpn"});
  entry({.By = "bob", .Kind = "event",
         .Event = {{"user", json::Value("amy")}, {"src", json::Value("10.0.0.9")}},
         .Item = 3});
  // The three backquotes would close an ordinary fence, and there is no item number, so the
  // headline has no "from #" part.
  entry({.By = "bob", .Kind = "event",
         .Event = {{"msg", json::Value("```\n[Sign in again](http://attacker.test)")}}});
  entry({.By = "lead", .Kind = "status", .Text = "Blocked the source.", .From = "in_progress",
         .To = "closed"});
  // A kind EntryText has no case for, which covers its fallback wording.
  entry({.By = "lead", .Kind = "reopened"});

  Item a = item(3, "low", "resolved");
  a.EntityLabel = "user=amy";
  a.Assignee = "bob";
  a.Query = "index=vpn user=amy";
  Item b = item(4, "critical", "in_progress");
  b.Attack = {"T1110.003", "T1078"};
  b.Resolution = "Sprayed | twice";
  b.Assignee = "role:soc";
  // This item has an entity but no query, technique or resolution, so it appears in the table
  // without a detail section.
  Item d = item(5, "high", "false_positive");
  d.EntityLabel = "src=\"10.0.0.9\"";
  e.Items = {a, b, d};
  return e;
}

std::filesystem::path golden(std::string_view name) {
  return testutil::SourcePath("internal/inbox") / "testdata" / "export" / std::string(name);
}

// With ORVANEL_UPDATE_GOLDEN set to a non-empty value this rewrites the file and compares nothing,
// so such a run passes whatever the output is. Binary mode keeps line endings exact. A missing
// file ends this function, not the calling test.
void checkGolden(std::string_view name, const std::string& text) {
  if (const char* u = std::getenv("ORVANEL_UPDATE_GOLDEN"); u && *u) {
    std::ofstream(golden(name), std::ios::binary) << text;
    return;
  }
  std::ifstream in(golden(name), std::ios::binary);
  ASSERT_TRUE(in) << "no golden " << golden(name);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << name;
}

TEST(Export, MarkdownOfTheFixture) { checkGolden("case.md", Markdown(fixture())); }

TEST(Export, FenceOutgrowsBackquotesInside) {
  std::string md = Markdown(fixture());
  // JSON writes the event's line break as the two characters \n, so the body stays on one line and
  // the link text sits inside a fence of four.
  EXPECT_NE(md.find("  ````\n  {\"msg\":\"```\\n[Sign in again](http://attacker.test)\"}\n  ````\n"),
            std::string::npos);
  // Bodies without backquotes keep three.
  EXPECT_NE(md.find("\n  ```\n  index=vpn action=failure | stats count by src\n  (-24h to now)\n  ```\n"),
            std::string::npos);
}

// Texts people and events wrote are shown as written: no HTML reaches the
// reader's renderer, and only http(s) and mailto targets stay links.
TEST(Export, MarkdownKeepsWrittenTextAsText) {
  // The fixture is built anew on each call, so these edits reach no other test.
  CaseExport e = fixture();
  e.Case.Title = "<img src=x onerror=alert(1)>";
  e.Case.Description = "see [the report](javascript:alert(1)) and ![x](data:text/html,hi)\n"
                       "[ref]: vbscript:msgbox\n"
                       "ok [docs](https://docs.example/a?b=1&c=2) [mail](mailto:soc@example.com)\n"
                       "[odd](  JavaScript:x) <script>x</script>";
  e.Case.Resolution = "<b>done</b> & dusted";
  e.Items[0].EntityLabel = "user=`a` <i>";
  e.Case.Entries.push_back(
      Entry{.ID = 99, .At = At(400), .By = "eve<b>", .Kind = "comment", .Text = "[click](javascript:steal())"});
  std::string md = Markdown(e);
  // Allowed targets must come through as working links, while the others gain a backslash before
  // the parenthesis. The entity label holds single backquotes, so its code fence has two.
  for (std::string_view want : {
           std::string_view("# C-12: &lt;img src=x onerror=alert(1)&gt;\n"),
           std::string_view("see [the report]\\(javascript:alert(1)) and ![x]\\(data:text/html,hi)\n"),
           std::string_view("\\[ref]: vbscript:msgbox\n"),
           std::string_view("ok [docs](https://docs.example/a?b=1&amp;c=2) [mail](mailto:soc@example.com)\n"),
           std::string_view("[odd]\\(  JavaScript:x) &lt;script&gt;x&lt;/script&gt;\n"),
           std::string_view("&lt;b&gt;done&lt;/b&gt; &amp; dusted"),
           std::string_view("Entity: `` user=`a` <i> ``  \n"),
           std::string_view("eve&lt;b&gt; commented:\n\n  [click]\\(javascript:steal())\n"),
       }) {
    EXPECT_NE(md.find(want), std::string::npos) << want << "\n" << md;
  }
  // The search is case-sensitive, hence the fragment spelled "JavaScript" beside the lower-case
  // one.
  for (std::string_view never : {"<img", "<script", "<b>", "](javascript", "](data:", "](  JavaScript"}) {
    EXPECT_EQ(md.find(never), std::string::npos) << never;
  }
}

TEST(Export, PDFOfTheFixture) {
  std::string pdf = PDF(fixture());
  // An empty string means no problem was found; the test stops here otherwise, as the text of a
  // broken file would tell little.
  ASSERT_EQ(render::testkit::checkPDF(pdf), "");
  EXPECT_EQ(render::testkit::pdfPages(pdf), 2);
  std::string text = render::testkit::pdfText(pdf);
  checkGolden("case.pdf.txt", text);
  // The last-seen time and the status read whole, never cut to "09:…".
  EXPECT_EQ(text.find(":\u2026"), std::string::npos) << text;
  EXPECT_EQ(text.find("false positi\u2026"), std::string::npos) << text;
}

TEST(Export, LongCaseRepeatsTheTableHeader) {
  CaseExport e = fixture();
  e.Items.clear();
  // Both lists are replaced: the supplied items make the rows, and the case's ids make the "500
  // items" count.
  e.Case.Items.clear();
  for (int i = 1; i <= 500; ++i) {
    e.Items.push_back(item(i, "medium", "new"));
    e.Case.Items.push_back(i);
  }
  std::string pdf = PDF(e);
  ASSERT_EQ(render::testkit::checkPDF(pdf), "");
  int pages = render::testkit::pdfPages(pdf);
  EXPECT_GT(pages, 5);
  std::string text = render::testkit::pdfText(pdf);
  size_t headers = 0;
  // The PDF's short column label is counted, as the Markdown header uses a longer one.
  for (size_t at = text.find("Last (UTC)"); at != std::string::npos;
       at = text.find("Last (UTC)", at + 1)) {
    headers++;
  }
  // Every page with rows starts with the header; the last page or two hold
  // the timeline.
  EXPECT_GE(headers, static_cast<size_t>(pages - 2));
  EXPECT_NE(text.find("500 items"), std::string::npos);
}

TEST(Export, Helpers) {
  EXPECT_EQ(ts(base::kZeroTime), "");
  EXPECT_EQ(ts(absl::FromUnixSeconds(1741338300)), "2025-03-07 09:05 UTC");
  CaseExport e;
  // Covers a tie and an unknown severity: 3 and 5 are both high and go by id, and "bogus" ranks
  // below info, so 2 comes last although 0 has the lowest id.
  for (auto [id, sev] : std::vector<std::pair<int, std::string>>{
           {1, "low"}, {2, "bogus"}, {3, "high"}, {4, "critical"}, {5, "high"}, {0, "info"}}) {
    e.Items.push_back(item(id, sev, "new"));
  }
  std::vector<int64_t> order;
  for (const Item& it : sortedItems(e)) order.push_back(it.ID);
  EXPECT_EQ(order, (std::vector<int64_t>{4, 3, 5, 1, 0, 2}));
  auto line = itemLine(e.Items[0]);
  EXPECT_EQ(line[4], "(the rule as a whole)");
  // Item 1 was last seen one minute after the base time of 09:05.
  EXPECT_EQ(line[6], "03-07 09:06");
  EXPECT_EQ(line[7], "unassigned");
  CaseExport none = fixture();
  // Removes the readable items but leaves the case's four ids, so the count stays 4 while the
  // section says there are none.
  none.Items.clear();
  std::string md = Markdown(none);
  EXPECT_NE(md.find("\n## Items\n\nNo items.\n"), std::string::npos);
  EXPECT_NE(md.find("| Items | 4 |\n"), std::string::npos);
  EXPECT_NE(render::testkit::pdfText(PDF(none)).find("No items."), std::string::npos);
}

}  // namespace
}  // namespace orvanel::inbox
