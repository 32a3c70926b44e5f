/*
 * Checks the preview without a ClickHouse server: the generated SQL, the entries and conditions
 * behind it, the printed table and the JSON form. The tests build entries with previewEntries or
 * previewSQL, fill in counts by hand where they need them and mostly compare whole strings, so a
 * change of spacing, wording or key order fails here. The last test calls RunPreview itself, to
 * show that validation comes before the query.
 */
#include "internal/retention/preview.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/retention/retention_fixture_test.h"

namespace orvanel::retention {
namespace {

// With no rule or named index, who is the constant 0 and needs no multiIf. ClickHouse arrays count
// from 1, hence [7][who + 1] for entry 0. The d > 0 tests keep entries of 0 days, which means
// forever, out of both counts.
TEST(Preview, OnlyADefaultHasOneEntryAndNoCondition) {
  auto [sql, entries] = previewSQL(Policy{.DefaultDays = 7}, "db", "events");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Kind, "default");
  EXPECT_EQ(sql,
            "SELECT who, count(), countIf(d > 0 AND addDays(t, d) <= now()), countIf(d > 0 AND addDays(t, d) > now() "
            "AND addDays(t, d) <= now() + INTERVAL 1 DAY), toString(min(t))\n"
            "FROM (SELECT toUInt32(0) AS who, toUInt32([7][who + 1]) AS d, toDateTime(_time) AS t FROM `db`.`events`)\n"
            "GROUP BY who ORDER BY who");
}

TEST(Preview, EntriesAndTheirConditions) {
  Policy p = example2();
  auto [entries, conds] = previewEntries(p);
  std::vector<std::string> kinds, describe;
  std::vector<int64_t> days;
  for (const auto& e : entries) {
    kinds.push_back(e.Kind);
    describe.push_back(e.Describe);
    days.push_back(e.Days);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"rule", "rule", "index", "index", "index", "default"}));
  EXPECT_EQ(describe, (std::vector<std::string>{"fw host x", "fw sourcetype syslog", "_audit", "main", "web",
                                                "every other index"}));
  // web is exported without days of its own: the default's 30 and the export's 3.
  EXPECT_EQ(days, (std::vector<int64_t>{0, 7, 365, 0, 33, 30}));
  EXPECT_EQ(entries[1].Rule, 1);
  EXPECT_EQ(conds, (std::vector<std::string>{"(`index` = 'fw' AND `host` = 'x')",
                                             "(`index` = 'fw' AND `sourcetype` = 'syslog')", "`index` = '_audit'",
                                             "`index` = 'main'", "`index` = 'web'"}));
  // multiIf takes the first condition that holds, so a syslog event of fw from host x is entry 0,
  // not 1. Events that match no rule go through transform: web gives 4, and element 4 + 1 of the
  // days is 33. An index not in the list gives 5, the default.
  auto [sql, numbered] = previewSQL(p, "db", "t");
  EXPECT_NE(sql.find("toUInt32(multiIf((`index` = 'fw' AND `host` = 'x'), 0, (`index` = 'fw' AND `sourcetype` = "
                     "'syslog'), 1, transform(`index`, ['_audit', 'main', 'web'], CAST([2, 3, 4] AS Array(UInt32)), "
                     "toUInt32(5)))) AS who, toUInt32([0, 7, 365, 0, 33, 30][who + 1]) AS d"),
            std::string::npos)
      << sql;
  // An exported index without days of its own under a default of forever.
  auto forever = previewEntries(Policy{.Export = {"web"}}).first;
  // The export's 3 days are not added to 0, which would turn forever into three days.
  EXPECT_EQ(forever[0].Days, 0);
}

TEST(Preview, PrintOfAnEmptyTable) {
  Preview p;
  p.Entries = previewEntries(Policy{.DefaultDays = 30, .Indexes = {{"web", 1}}}).first;
  std::string out;
  p.Print(&out);
  EXPECT_EQ(out,
            "                                             keeps            events      past it within a day  oldest\n"
            "index web                                    1 days                0            0            0  -\n"
            "every other index                            30 days               0            0            0  -\n"
            "\n"
            "Nothing in the table is past its retention, and nothing reaches it within a day.\n");
}

// The closing sentences use the totals of the Preview, not a sum over its entries: the only entry
// with events has a Due of 0, yet the text says 2. Rule counts from 0 and is printed from 1.
TEST(Preview, PrintWithEvents) {
  Preview p;
  p.Entries = previewEntries(Policy{.DefaultDays = 30, .Rules = {{.Index = "app", .Host = "fw", .Days = 0}}}).first;
  p.Entries[0].Events = 5;
  p.Entries[0].Oldest = "2026-11-01 00:00:00";
  p.Events = 5;
  p.Due = 2;
  p.NextDay = 1;
  p.WholeDays = true;
  std::string out;
  p.Print(&out);
  EXPECT_EQ(out,
            "                                             keeps            events      past it within a day  oldest\n"
            "rule 1: app host fw                          forever               5            0            0  "
            "2026-11-01 00:00:00\n"
            "\n"
            "2 events are past their retention and leave at ClickHouse's next merge of their part; 1 more reach it "
            "within a day.\n"
            "The table drops a day once all of it has expired, so the first events of a day may stay up to a day "
            "longer.\n");
}

// Empty strings are left out, so the default has no index key and neither entry has oldest, while
// counts and days of 0 are still written.
TEST(Preview, JSON) {
  Preview p;
  p.Entries = previewEntries(Policy{.Rules = {{.Index = "app", .Host = "fw", .Days = 2}}}).first;
  p.At = absl::FromUnixSeconds(1793491200);
  EXPECT_EQ(json::Marshal(p).value(),
            R"({"entries":[{"kind":"rule","describe":"app host fw","index":"app","rule":0,"days":2,"events":0,"due":0,)"
            R"("next_day":0},{"kind":"default","describe":"every other index","rule":0,"days":0,"events":0,"due":0,)"
            R"("next_day":0}],"events":0,"due":0,"next_day":0,"whole_days":false,"at":"2026-11-01T00:00:00Z"})");
}

TEST(Preview, AnInvalidPolicyRunsNoQuery) {
  // Nothing listens on port 1: a query would fail with another message.
  auto client = ch::Client::Open("http://127.0.0.1:1", "");
  ASSERT_TRUE(client);
  Policy p{.Rules = {{.Index = "web", .Host = "h", .Days = 1}}, .Export = {"web"}};
  auto r = RunPreview(base::Context::Background(), *client, "db", "", p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("export: web has rules (web host h)")) << r.error().message();
}

}  // namespace
}  // namespace orvanel::retention
