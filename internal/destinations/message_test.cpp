/*
 * Pins down, by exact comparison, the text that the message helpers produce and the message that
 * FromFiring builds from a firing. Each test makes its own inputs, so the tests share no state and
 * their order does not matter. Most checks sit on an edge: a length just at or over the cut, a
 * tie, a null or missing value, a limit that falls between two rows. The expected strings are what
 * the body builders put in front of readers, so a change of wording or spacing in a helper shows
 * up here first.
 */
#include "internal/destinations/message.h"

#include <gtest/gtest.h>

#include "internal/base/unicode.h"
#include "internal/testutil/testutil.h"

namespace orvanel::destinations {
namespace {

saved::Row row(std::initializer_list<std::pair<const std::string, json::Value>> kv) { return saved::Row(kv); }

TEST(Summary, ReadsAsTheAlertInOneLine) {
  Message m{.Kind = "firing", .Title = "Failed logins", .Severity = "high", .Text = "3 results", .Group = "user=bob"};
  EXPECT_EQ(m.Summary(), "[HIGH] Failed logins (user=bob): 3 results");

  // A repeat puts its prefix after the severity tag, and a notice carries no tag. The group wins
  // over an item's label, and a label is used only when there is exactly one item. An empty
  // severity leaves empty brackets here, although sevWord reads it as "Medium".
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {{.Kind = "repeat", .Title = "Failed logins", .Severity = "high"}, "[HIGH] Fired again: Failed logins"},
      {{.Kind = "notice", .Title = "Assigned to you", .Severity = "high", .Text = "#4"}, "Assigned to you: #4"},
      {{.Kind = "firing", .Title = "T", .Severity = "low", .Group = "host=a", .Items = {{.ID = 1, .Label = "bob"}}},
       "[LOW] T (host=a)"},
      {{.Kind = "firing", .Title = "T", .Severity = "low", .Items = {{.ID = 1, .Label = "bob"}}}, "[LOW] T (bob)"},
      {{.Kind = "firing", .Title = "T", .Severity = "low", .Items = {{.ID = 1, .Label = "a"}, {.ID = 2, .Label = "b"}}},
       "[LOW] T"},
      {{.Kind = "test", .Title = "T", .Severity = ""}, "[] Test: T"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.Summary(), c.want);

  // Each "é" is two bytes in UTF-8, so this shows that the cut counts characters. "[LOW] x: "
  // takes 9, then 990 of the "é" and the "…" make 1000.
  Message big{.Kind = "firing", .Title = "x", .Severity = "low", .Text = testutil::Repeat("é", 1500)};
  std::string s = big.Summary();
  EXPECT_EQ(base::RuneCount(s), 1000u);
  EXPECT_TRUE(s.ends_with("…"));
  EXPECT_EQ(base::RuneCount(clip(testutil::Repeat("a", 1500), 1000)), 1000u);
}

TEST(Texts, DetailPeopleClipAndWords) {
  // The detail is empty when the text only repeats the count: "4 results" is dropped with Count 4
  // but kept with Count 5.
  EXPECT_EQ((Message{.Text = "1 result", .Count = 1}).detail(), "");
  EXPECT_EQ((Message{.Text = "4 results", .Count = 4}).detail(), "");
  EXPECT_EQ((Message{.Text = "4 results", .Count = 5}).detail(), "4 results");
  EXPECT_EQ((Message{.Kind = "ack", .By = "bob"}).people(), "By bob");
  EXPECT_EQ((Message{.Kind = "resolve", .Note = "the alert's condition no longer holds"}).people(),
            "the alert's condition no longer holds");
  EXPECT_EQ((Message{.Kind = "notice", .By = "ann", .Note = "look"}).people(), "By ann look");
  // A firing names nobody, even when By and Note are filled in.
  EXPECT_EQ((Message{.Kind = "firing", .By = "ann", .Note = "look"}).people(), "");

  // A text of exactly n characters passes whole. One more and the "…" takes the last place, so
  // "abcd" cut to 3 keeps two letters.
  EXPECT_EQ(clip("abc", 3), "abc");
  EXPECT_EQ(clip("abcd", 3), "ab…");
  EXPECT_EQ(clip("ééééé", 4), "ééé…");
  EXPECT_EQ(sevWord(""), "Medium");
  EXPECT_EQ(sevWord("info"), "Info");
  EXPECT_EQ(resultsWord(0), "0 results");
  EXPECT_EQ(resultsWord(1), "1 result");
  EXPECT_EQ(severityColor("critical"), "#e11d48");
  EXPECT_EQ(severityColor("info"), "#64748b");
  // An empty severity takes the colour of "info", not one of its own.
  EXPECT_EQ(severityColor(""), "#64748b");
  EXPECT_EQ(itemName({.ID = 7}), "#7");
  EXPECT_EQ(itemName({.ID = 7, .Label = "host=a"}), "#7 host=a");
  // Square brackets in a link's text turn into parentheses, since they would end the Markdown
  // label early. That happens without a URL too.
  EXPECT_EQ(mdLink("https://x/", "[x]"), "[(x)](https://x/)");
  EXPECT_EQ(mdLink("", "[x]"), "(x)");
  // Input counts as raw text, so an entity already in it is escaped once more.
  EXPECT_EQ(slackEscape("a&b<c>&amp;"), "a&amp;b&lt;c&gt;&amp;amp;");
}

TEST(Cell, OneLineAndTheValuesTextForm) {
  json::Value list = json::Value::Array{"a", 2, true};
  json::Value num = json::Value(0.5);
  json::Value whole = json::Value::Number("3.0");
  json::Value text = json::Value("two\nlines");
  json::Value long_ = json::Value(testutil::Repeat("x", 100));
  // A default-made value is null. Like a missing column, passed as nullptr, it gives an empty
  // cell.
  json::Value null;
  EXPECT_EQ(cell(nullptr), "");
  EXPECT_EQ(cell(&null), "");
  EXPECT_EQ(cell(&list), "[a 2 true]");
  EXPECT_EQ(cell(&num), "0.5");
  EXPECT_EQ(cell(&whole), "3");
  EXPECT_EQ(cell(&text), "two lines");
  EXPECT_EQ(cell(&long_), testutil::Repeat("x", 79) + "…");
}

TEST(Mentions, SlackAndTeamsSyntax) {
  struct Case {
    // Pieces are parted by spaces and commas, and the empty piece between two commas vanishes; a
    // tab parts nothing. Matching is case-sensitive, so "@Here" and "u0123abcd" stay as typed. A
    // finished "<@W999>" passes through, while a lone "<" is escaped.
    std::string in, want;
  } slack[] = {
      {"@here, U0123ABCD S0123ABCD bob <@W999>", "<!here> <@U0123ABCD> <!subteam^S0123ABCD> bob <@W999>"},
      {"here,,channel  @everyone", "<!here> <!channel> <!everyone>"},
      {"a<b", "a&lt;b"},
      {"@Here", "@Here"},
      {"u0123abcd", "u0123abcd"},
      {"@bob", "@bob"},
      {"a\tb", "a\tb"},
      {"", ""},
  };
  for (const auto& c : slack) EXPECT_EQ(SlackMention(c.in), c.want) << c.in;

  // A leading "@" is dropped from an address, and "a@b" is left as ordinary text. Only the two
  // recognised addresses come back in the list.
  auto [text, addrs] = TeamsMentions("@ann@example.com, bob@example.com ops a@b");
  EXPECT_EQ(text, "<at>ann@example.com</at> <at>bob@example.com</at> ops a@b");
  EXPECT_EQ(addrs, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
  auto [none, empty] = TeamsMentions("a<b");
  EXPECT_EQ(none, "a<b");
  EXPECT_TRUE(empty.empty());
}

TEST(RowsTable, PadsCutsAndStopsAtTheLimit) {
  std::vector<std::string> cols = {"host", "user"};
  std::vector<saved::Row> rows = {row({{"host", "abc"}, {"user", "bob"}}), row({{"host", "a"}})};
  // Columns are as wide as their longest header or cell, two spaces apart, and a row's trailing
  // blanks are trimmed: the second row has no user and ends after "a".
  EXPECT_EQ(rowsTable(cols, rows, 3000), "host  user\nabc   bob\na");
  EXPECT_EQ(rowsTable({"hosts", "u"}, {row({{"hosts", "abc"}, {"u", "x"}})}, 3000), "hosts  u\nabc    x");
  EXPECT_EQ(rowsTable(cols, rows, 3), "host  user\n…") << "the header whatever the limit";
  // The header (10 bytes), a line break and the first row (9) make exactly 20, so that row still
  // fits. The second does not, and "…" stands in for it beyond the limit.
  EXPECT_EQ(rowsTable(cols, rows, 20), "host  user\nabc   bob\n…");
  // Without rows or without columns there is no table at all, not even a header; the body builders
  // test for this empty string.
  EXPECT_EQ(rowsTable(cols, {}, 100), "");
  EXPECT_EQ(rowsTable({}, rows, 100), "");
  std::string table = rowsTable({"v"}, {row({{"v", testutil::Repeat("y", 100)}})}, 3000);
  // A table cell is cut at 40 characters, half of what cell() allows.
  EXPECT_EQ(table, "v\n" + testutil::Repeat("y", 39) + "…");
}

TEST(TopValues, CountsTiesAndCuts) {
  // The two texts first differ at character 120, which the cut to 119 and "…" removes. They still
  // count as two values, because counting comes before cutting.
  std::string long1 = testutil::Repeat("L", 119) + "1" + testutil::Repeat("z", 30);
  std::string long2 = testutil::Repeat("L", 119) + "2" + testutil::Repeat("z", 30);
  std::vector<saved::Row> rows = {
      row({{"u", "b"}, {"v", long1}, {"w", "1"}, {"e", ""}}),
      row({{"u", "a"}, {"v", long2}, {"w", "2"}, {"e", nullptr}}),
      row({{"u", "b"}, {"w", "3"}}),
      row({{"u", "a"}, {"w", "4"}}),
      row({{"u", "c"}, {"w", "5"}}),
  };
  auto tops = TopValues(rows, {"u", "v", "w", "missing", "e"});
  ASSERT_EQ(tops.size(), 5u);
  EXPECT_EQ(topText(tops[0]), "a (2), b (2), c (1)") << "ties by text";
  EXPECT_EQ(tops[1].Distinct, 2) << "counted under the whole text";
  ASSERT_EQ(tops[1].Top.size(), 2u);
  EXPECT_EQ(tops[1].Top[0].Value, testutil::Repeat("L", 119) + "…");
  EXPECT_EQ(tops[1].Top[1].Value, testutil::Repeat("L", 119) + "…");
  EXPECT_EQ(topText(tops[2]), "1 (1), 2 (1), 3 (1), 2 more");
  // A field found in no row keeps its place in the result, so the entries line up with the names
  // asked for.
  EXPECT_EQ(tops[3].Distinct, 0);
  EXPECT_EQ(topText(tops[3]), "(none)");
  EXPECT_EQ(tops[4].Distinct, 0) << "empty texts and nulls count nothing";
}

TEST(ShownColumns, DropsHiddenAndKeepsSix) {
  std::vector<saved::Row> rows = {row({{"_time", 1}, {"_raw", "x"}, {"_indextime", 2}, {"host", "a"}, {"user", "b"}})};
  EXPECT_EQ(shownColumns({}, rows), (std::vector<std::string>{"_raw", "_time", "host", "user"}));
  // Hidden names go before the cap is applied: "_cd" takes none of the six places, so "f" still
  // gets in.
  EXPECT_EQ(shownColumns({"a", "b", "_cd", "c", "d", "e", "f", "g", "h", "i"}, rows),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_TRUE(shownColumns({}, {}).empty());
}

TEST(FromFiring, CopiesThePayloadAndCutsRows) {
  saved::Firing f;
  f.Payload.Alert = "failed-logins";
  f.Payload.Title = "Failed logins";
  f.Payload.Severity = "high";
  f.Payload.Message = "3 results";
  f.Payload.Count = 3;
  f.Payload.Link = "https://o.example/#search";
  // Given as user then host, the group is written in key order.
  f.Payload.Group = {{"user", "bob"}, {"host", "a"}};
  f.Payload.Columns = {"host", "user"};
  f.Payload.Results = {row({{"host", "p"}}), row({{"host", "q"}})};
  f.Items = {{.ID = 4, .New = true}};

  auto m = FromFiring(saved::Action{.Mention = "@here", .Fields = {"host"}, .Rows = 5}, f);
  EXPECT_EQ(m.Kind, "firing");
  EXPECT_EQ(m.Group, "host=a user=bob");
  EXPECT_EQ(m.Search, "https://o.example/#search");
  EXPECT_EQ(m.Mention, "@here");
  EXPECT_EQ(m.Rows.size(), 2u) << "five asked, two there: the payload's results";
  EXPECT_EQ(m.Columns, (std::vector<std::string>{"host", "user"}));
  ASSERT_EQ(m.Fields.size(), 1u);
  EXPECT_EQ(m.Fields[0].Distinct, 2);

  f.Rows = {row({{"host", "own"}})};
  // Asking for zero rows leaves out the columns as well, even though the payload names some.
  auto own = FromFiring(saved::Action{.Rows = 0}, f);
  EXPECT_TRUE(own.Rows.empty());
  EXPECT_TRUE(own.Columns.empty());
  auto group = FromFiring(saved::Action{.Rows = 3}, f);
  ASSERT_EQ(group.Rows.size(), 1u) << "the group's own rows win";
  EXPECT_EQ(group.Rows[0].at("host").AsString(), "own");
}

}  // namespace
}  // namespace orvanel::destinations
