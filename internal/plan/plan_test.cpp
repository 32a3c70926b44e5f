#include "internal/plan/plan.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/exec/steps.h"
#include "internal/spl/parse.h"

namespace orvanel::plan {
namespace {

Options fixed() {
  Options o;
  o.Now = absl::FromUnixSeconds(1714557600);  // 2024-05-01T10:00:00Z
  o.Indexes = {"*"};
  return o;
}

base::Result<Plan> plan(std::string_view q, Options o = fixed()) {
  auto p = spl::Parse(q);
  if (!p) return std::unexpected(p.error());
  return Build(*p, std::move(o));
}

TEST(Build, Refusals) {
  struct Case {
    std::string query, err;
  } cases[] = {
      {"| stats count", "a search must start with search terms, not the stats command"},
      {"| outputlookup x", "outputlookup needs results to write"},
      {"| outputlookup \"a b\"",
       "outputlookup: a lookup name is 1 to 63 of a-z, 0-9, _ and -, starting with a letter, digit or _ "
       "(\"a b\")"},
      {"index=web | frobnicate x", "command 2 (frobnicate): the frobnicate command is not supported yet"},
      {"index=web earliest=-1h latest=-2h", ""},
  };
  for (const auto& c : cases) {
    auto p = plan(c.query);
    ASSERT_FALSE(p) << c.query;
    if (!c.err.empty()) {
      EXPECT_EQ(p.error().message(), c.err) << c.query;
    }
  }
  EXPECT_EQ(Build(spl::Pipeline{}, fixed()).error().message(), "empty pipeline");
}

TEST(Build, InProcessStepFailureNamesWhatStoppedTheSQL) {
  auto p = plan("index=web | eval a=1 | join host [search index=dns] | stats count");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("command join after join: ")) << p.error().message();
}

TEST(Build, Zone) {
  Options o = fixed();
  absl::TimeZone local;
  ASSERT_TRUE(absl::LoadTimeZone("localtime", &local));
  o.TimeZone = local;
  EXPECT_EQ(plan("index=web", o).error().message(),
            "the time zone must be named, such as Europe/Berlin, not Local");
}

TEST(Build, DefaultRangeAndLimits) {
  auto p = plan("index=web");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Earliest, absl::FromUnixSeconds(1714557600 - 86400));
  EXPECT_EQ(p->Latest, absl::FromUnixSeconds(1714557600));
  EXPECT_TRUE(p->Events);
  EXPECT_TRUE(p->SQLEvents);

  Options o = fixed();
  EXPECT_EQ(maxBuckets(o), 100001);
  o.ResultLimit = 50001;
  EXPECT_EQ(maxBuckets(o), 100003);
  o.DefaultEarliest = "bogus";
  EXPECT_TRUE(plan("index=web", o).error().message().starts_with("default earliest: "));
}

TEST(Build, OutputLookupIsSplitOff) {
  auto p = plan("index=web | outputlookup Hosts.csv");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->OutputLookup, "hosts");
  ASSERT_TRUE(p->Output);
  EXPECT_EQ(p->Output->Table, "Hosts");
}

TEST(Describe, Golden) {
  Options o = fixed();
  auto p = plan("index=web | outputlookup hosts", o);
  ASSERT_TRUE(p) << p.error().message();
  std::string want = "-- range: 2024-04-30T10:00:00Z to 2024-05-01T10:00:00Z\n-- output: events\n-- schema: " +
                     p->Schema->String() + "\n-- sql:\n" + p->SQL + "\n-- outputlookup: hosts\n";
  EXPECT_EQ(p->Describe(), want);

  absl::TimeZone berlin;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
  o.TimeZone = berlin;
  o.Cluster = "orvanel";
  p = plan("index=web", o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->Describe().starts_with("-- range: 2024-04-30T10:00:00Z to 2024-05-01T10:00:00Z\n"
                                        "-- time zone: Europe/Berlin\n-- cluster: orvanel\n-- output: events\n"))
      << p->Describe();

  Plan none;
  none.Earliest = none.Latest = absl::FromUnixSeconds(0);
  EXPECT_EQ(none.Describe(),
            "-- range: 1970-01-01T00:00:00Z to 1970-01-01T00:00:00Z\n-- output: results\n"
            "-- sql: none, every dataset runs as a search of its own\n");
}

TEST(SearchTimeDefOf, KeepsLookupsThatParse) {
  ingest::SearchTime st;
  st.Extract = {"(?<status>\\d+)"};
  st.Aliases = {{"src", "clientip"}};
  st.Lookups = {"users uid OUTPUT name", "not a lookup |"};
  SearchTimeDef d = SearchTimeDefOf("nginx", st);
  EXPECT_EQ(d.Sourcetype, "nginx");
  EXPECT_EQ(d.Lookups.size(), 1u);
  EXPECT_EQ(d.Fields, (std::vector<std::string>{"name", "src", "status"}));
}

}  // namespace
}  // namespace orvanel::plan

namespace orvanel::plan {
namespace {

TEST(Build, PostStepsAndTables) {
  auto stats = plan("index=web | stats count by host");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_FALSE(stats->Events);
  EXPECT_FALSE(stats->SQLEvents);
  EXPECT_TRUE(stats->Residual.empty());
  EXPECT_EQ(stats->Describe().find("-- residual:"), std::string::npos);

  auto tc = plan("index=web | timechart span=1h count by host");
  ASSERT_TRUE(tc) << tc.error().message();
  ASSERT_EQ(tc->Residual.size(), 1u);
  EXPECT_TRUE(dynamic_cast<const exec::Pivot*>(tc->Residual[0].get()));
  std::string d = tc->Describe();
  EXPECT_NE(d.find("-- output: results\n"), std::string::npos);
  EXPECT_TRUE(d.ends_with("-- residual:\n  " + tc->Residual[0]->Describe() + "\n")) << d;
}

}  // namespace
}  // namespace orvanel::plan

namespace orvanel::plan {
namespace {

TEST(Build, MakeresultsAndEventcountStartTheSQL) {
  for (std::string q : {"| makeresults count=3", "| eventcount", "| eventcount summarize=false index=web"}) {
    auto p = plan(q);
    ASSERT_TRUE(p) << q << ": " << p.error().message();
    EXPECT_FALSE(p->SQL.empty()) << q;
    EXPECT_FALSE(p->SQLEvents) << q;
  }
}

// A long pipeline: the SQL stops at the nesting budget, the description
// says where and why, and the rest runs in the engine.
// Renames of dynamic fields are applied once: twice would undo a swap.
TEST(Build, RenamesOfDynamicFieldsRunOnce) {
  auto p = plan("index=web | rename a AS b, b AS a");
  ASSERT_TRUE(p) << p.error().message();
  int steps = 0;
  for (const auto& s : p->Residual) steps += dynamic_cast<const exec::SearchTimeFields*>(s.get()) != nullptr;
  EXPECT_EQ(steps, 1) << p->Describe();
}

TEST(Build, DeepPipelineStopsAtTheBudget) {
  std::string q = "index=web";
  for (int i = 0; i < 40; i++) {
    switch (i % 3) {
      case 0: q += fmt::format(" | eval a{} = status + {}", i, i); break;
      case 1: q += fmt::format(" | where status > {}", i); break;
      default: q += fmt::format(" | rename a{} AS b{}", i - 2, i);
    }
  }
  auto p = plan(q);
  ASSERT_TRUE(p) << p.error().message();
  const int pushed = chsql::kMaxLevels - 2;  // the base and the final ordering take one each
  const std::string word = pushed % 3 == 0 ? "eval" : pushed % 3 == 1 ? "where" : "rename";
  // The post steps of the renames come first, then every refused command.
  ASSERT_GE(p->Residual.size(), static_cast<size_t>(40 - pushed));
  EXPECT_TRUE(p->Residual[p->Residual.size() - (40 - pushed)]->Describe().starts_with(word));
  const std::string d = p->Describe();
  EXPECT_NE(d.find(fmt::format("\n-- sql stops at command {} ({}): not pushable: {}: the query is "
                               "nested too deep for ClickHouse\n-- residual:\n",
                               pushed + 2, word, word)),
            std::string::npos)
      << d;
  size_t selects = 0;
  for (size_t at = 0; (at = p->SQL.find("SELECT ", at)) != std::string::npos; at++) selects++;
  EXPECT_EQ(selects, static_cast<size_t>(chsql::kMaxLevels)) << p->SQL;

  auto short_one = plan("index=web | eval a = 1 | where a > 0");
  ASSERT_TRUE(short_one);
  EXPECT_EQ(short_one->Describe().find("-- sql stops"), std::string::npos);
}

}  // namespace
}  // namespace orvanel::plan
