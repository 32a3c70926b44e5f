/*
 * Checks the planner without a ClickHouse server. The date, name and summary helpers are compared
 * with exact results, and dropStep gets a day built by hand. Run and Plan are called with no
 * client set, so their answers come from the checks made ahead of any statement. Wording is
 * compared in full, so changing a message means changing it here too.
 */
#include "internal/guard/planner.h"

#include <gtest/gtest.h>

namespace orvanel::guard {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// The difference is signed and follows the calendar: 20240228 to 20240301 is 2 because 2024 has a
// 29 February. Text of the wrong length, letters and impossible dates such as 20240231 give 0, the
// same answer as for equal days.
TEST(Planner, AgeDays) {
  struct Case {
    std::string from, to;
    int64_t want;
  } cases[] = {
      {"20261217", "20261218", 1}, {"20261218", "20261218", 0}, {"20240228", "20240301", 2},
      {"20231231", "20240101", 1}, {"20240301", "20240228", -2}, {"2024030", "20240301", 0},
      {"20240231", "20240301", 0}, {"abcdefgh", "20240301", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ageDays(c.from, c.to), c.want) << c.from << " " << c.to;
}

// Quotes and backticks inside a name are escaped with a backslash, and an empty node name falls
// back to the "local" journal.
TEST(Planner, NamesInSQL) {
  EXPECT_EQ(dayOf("20240301"), "2024-03-01");
  EXPECT_EQ(indexList({"web", "it's"}), "'web', 'it\\'s'");
  EXPECT_EQ(journalDoc(""), "guard/journal/local.json");
  EXPECT_EQ(journalDoc("n1"), "guard/journal/n1.json");
  Planner p;
  p.DB = "o`rv";
  EXPECT_EQ(p.table("events"), "`o\\`rv`.`events`");
}

TEST(Planner, Summary) {
  Plan p;
  p.Frees = 3 * kGiB;
  p.Need = 10 * kGiB;
  const char* days[] = {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-06"};
  // Two moves, then three drops: the summary counts them by Action, while the range runs from the
  // first step's day to the last one's.
  for (int i = 0; i < 5; ++i) p.Steps.push_back({.Day = days[i], .Action = i < 2 ? "move" : "drop"});
  EXPECT_EQ(p.Summary(),
            "move 2 day(s) to the cold tier and delete 3 day(s) (2024-01-02 to 2024-01-06), freeing about 3.0 GiB of "
            "the 10.0 GiB needed; that is not enough to reach the target, and ingestion stays halted until there is "
            "room");
  // With Enough set the closing warning goes, and without the two moves their phrase goes too and
  // the range starts at 2024-01-04.
  p.Enough = true;
  p.Steps.erase(p.Steps.begin(), p.Steps.begin() + 2);
  EXPECT_EQ(p.Summary(), "delete 3 day(s) (2024-01-04 to 2024-01-06), freeing about 3.0 GiB of the 10.0 GiB needed");
  Plan none;
  EXPECT_EQ(none.Summary(), "nothing may be rolled off");
  none.Note = "the events table has no day before today on /data";
  EXPECT_EQ(none.Summary(), none.Note);
  // Pins the JSON names and their order; a plan without steps gives an empty array, not null.
  EXPECT_EQ(json::Marshal(none).value(),
            R"({"fs":"","mount":"","today":"","used":0,"avail":0,"target":0,"target_pct":0,"need":0,"steps":[],)"
            R"("frees":0,"enough":false,"note":"the events table has no day before today on /data"})");
}

TEST(Planner, DropStepKeepsWhatTheSettingsKeep) {
  Planner p;
  p.Exported = {"app"};
  Settings s = Defaults();
  // The day is 8 days old on 20261218, so a minimum of 10 days keeps fw.
  s.IndexMinDays = {{"fw", 10}};
  partInfo day{.id = "20261210", .onFS = 1000, .size = 2000, .rows = 100,
               .counts = {{"web", 50}, {"app", 25}, {"_internal", 25}}};
  auto got = p.dropStep(day, "20261218", 1, s);
  ASSERT_TRUE(got.step);
  const Step& st = *got.step;
  EXPECT_EQ(st.Rows, 50);
  // The two sizes have different bases: half the rows free half of onFS (500), while the kept half
  // is counted on size (1000).
  EXPECT_EQ(st.Bytes, 500);
  EXPECT_EQ(st.KeptRows, 50);
  EXPECT_EQ(st.KeptBytes, 1000);
  ASSERT_EQ(st.Indexes.size(), 3u);
  EXPECT_EQ(st.Indexes[0].Index, "_internal");
  EXPECT_EQ(st.Indexes[0].Why, "the platform's own, which go last");
  EXPECT_EQ(st.Indexes[1].Why, "exported as its days expire");
  EXPECT_FALSE(st.Indexes[2].Keep);
  // Kept on the day whether or not the counts found them.
  EXPECT_EQ(st.Keep, (std::vector<std::string>{"_alerts", "_audit", "_metrics", "fw"}));

  // Passing 2 instead of 1 gives up _internal as well: 50 + 25 = 75 rows. The _audit index is
  // still kept.
  got = p.dropStep(day, "20261218", 2, s);
  ASSERT_TRUE(got.step);
  EXPECT_EQ(got.step->Rows, 75);
  EXPECT_EQ(got.step->Keep, (std::vector<std::string>{"_audit", "fw"}));

  // A general minimum of 9 days now covers web and _internal, so there is no step, and the reason
  // names what holds each index.
  s.MinDays = 9;
  got = p.dropStep(day, "20261218", 2, s);
  EXPECT_FALSE(got.step);
  EXPECT_EQ(got.reason, "every index of the day is kept (_internal keeps 9 day(s); app exported as its days expire; "
                        "web keeps 9 day(s))");
}

TEST(Planner, BadInputBeforeAnyStatement) {
  Planner p;  // no client: anything that got past the checks would say so
  // The drop cases do not complain of this volume name; the move case does.
  p.ColdVolume = "co'ld";
  struct Case {
    Step step;
    std::string want;
  } cases[] = {
      {{.Partition = "2024030", .Action = "drop"}, "\"2024030\" is not a day's partition"},
      {{.Partition = "20240301' OR 1", .Action = "drop"}, "\"20240301' OR 1\" is not a day's partition"},
      {{.Partition = "20240301", .Action = "drop", .Indexes = {{.Index = "Web'", .Rows = 1, .Keep = true}}},
       "\"Web'\" is not an index name"},
      {{.Partition = "20240301", .Action = "drop", .Keep = {"a b"}}, "\"a b\" is not an index name"},
      {{.Partition = "20240301", .Action = "move"}, "the cold tier's volume \"co'ld\" is not a volume name"},
  };
  for (const auto& c : cases) {
    auto r = p.Run(base::Context::Background(), c.step);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  p.ColdVolume = "";
  auto r = p.Run(base::Context::Background(), {.Partition = "20240301", .Action = "move"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no cold tier to move to");

  FS fs{.Key = "dev:8:1", .Mount = "/data", .Used = 90 * kGiB, .Avail = 10 * kGiB};
  auto planned = p.Plan(base::Context::Background(), fs, Defaults(), 85);
  EXPECT_EQ(planned.err.error().message(), "ClickHouse is not reachable from this engine");
  EXPECT_EQ(planned.plan.Note, "ClickHouse is not reachable from this engine");
  // Target and need are filled in even though planning fails: 85% of 90 + 10 GiB is 85 GiB, which
  // leaves 5 GiB to free.
  EXPECT_EQ(planned.plan.Target, 85 * kGiB);
  EXPECT_EQ(planned.plan.Need, 5 * kGiB);
}

}  // namespace
}  // namespace orvanel::guard
