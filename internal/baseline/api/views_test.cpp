/*
 * Checks the JSON that the rule routes send and the helpers behind it, mostly without a server.
 * The view tests hand baselineView their own searches, states and time, and leave the scheduler
 * out of Deps, so the expected values can be worked out by hand. Templates are also read back into
 * rules and validated, and entityWhere and suggestFields run on small fixed inputs. The last test
 * alone serves real requests, to see the routes refuse when the feature is off.
 */
#include "internal/baseline/api/api.h"

#include <gtest/gtest.h>

#include "internal/routes/testengine_test.h"

namespace orvanel::baseline::api {
namespace {

TEST(BaselineView, CappedOnlyWhenSomeEntitiesAreLeftOut) {
  Manager m;
  // The manager lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // default one would delete memory that new did not allocate.
  Deps d{.Baselines = std::shared_ptr<Manager>(&m, [](Manager*) {})};
  struct Case {
    int64_t entities, seen;
    std::string want;  // empty: no notice
  };
  // A cap that bites, one that is exactly met, and a rule with nothing tracked yet. The first also
  // shows the two grouping fields joined by "and".
  const std::vector<Case> cases = {
      {2000, 5000,
       "Tracking the 2000 busiest of 5000 user and host values: raise the cap under Tuning, or narrow the search."},
      {5000, 5000, ""},
      {0, 5000, ""},
  };
  for (const auto& c : cases) {
    Rule r{.ID = "r", .Title = "t", .Query = "index=auth", .Mode = "band", .By = {"user", "host"}};
    r.Status.Entities = c.entities;
    r.Status.Seen = c.seen;
    json::Value v = baselineView(d, nullptr, r, {}, {}, false, absl::Now());
    const json::Value* capped = v.Find("capped");
    EXPECT_EQ(capped ? capped->AsString() : "", c.want) << c.entities;
    EXPECT_FALSE(v.Find("can_edit")->AsBool());
    EXPECT_EQ(v.Find("search")->Find("id")->AsString(), "baseline-r");
    EXPECT_FALSE(v.Find("search")->Find("exists")->AsBool());
    EXPECT_EQ(v.Find("next_build"), nullptr) << "only an enabled rule is built";
  }
}

TEST(BaselineView, NextBuildAndTheAlertSearchRuns) {
  Manager m;
  Deps d{.Baselines = std::shared_ptr<Manager>(&m, [](Manager*) {})};
  // This is 2027-01-15 08:00:00 UTC, the hour the expected times below are counted from.
  const absl::Time now = absl::FromUnixSeconds(1800000000);
  Rule r{.ID = "r", .Title = "t", .Query = "index=auth", .Mode = "band", .By = {"user"}, .Enabled = true};
  ASSERT_TRUE(Validate(r));
  EXPECT_EQ(baselineView(d, nullptr, r, {}, {}, false, now).Find("next_build")->AsString(), "2027-01-15T08:00:00Z");
  r.Status.Build = 3;
  r.Status.Shape = ShapeHash(r);
  // Built at 07:00 with a matching shape, so a band rule is next due 24 hours later, at 07:00 on
  // the 16th, instead of now.
  r.Status.BuiltAt = now - absl::Hours(1);
  EXPECT_EQ(baselineView(d, nullptr, r, {}, {}, false, now).Find("next_build")->AsString(), "2027-01-16T07:00:00Z");
  r.Mode = "new";
  r.Field = "country";
  EXPECT_EQ(baselineView(d, nullptr, r, {}, {}, false, now).Find("fields")->items().size(), 2u);

  std::map<std::string, saved::Search> searches;
  saved::Search s = Search(r, nullptr);
  s.ID = "baseline-r";
  // Five past each hour: from 08:00 the next run is 08:05.
  s.Schedule = saved::Schedule{.Cron = "5 * * * *", .Enabled = true};
  searches[s.ID] = s;
  std::map<std::string, saved::State> states;
  states[s.ID].LastCount = 2;
  states[s.ID].Runs = {{.Count = 2, .Fired = true}, {.Count = 0}, {.Count = 3, .Fired = true}};
  json::Value full = baselineView(d, nullptr, r, searches, states, true, now);
  const json::Value& sv = *full.Find("search");
  EXPECT_TRUE(sv.Find("exists")->AsBool());
  EXPECT_TRUE(sv.Find("enabled")->AsBool());
  EXPECT_EQ(sv.Find("fired")->AsInt64(), 2);
  EXPECT_EQ(sv.Find("hits")->AsInt64(), 5);
  EXPECT_EQ(sv.Find("runs_kept")->AsInt64(), 3);
  EXPECT_EQ(sv.Find("runs")->items().size(), 3u);
  EXPECT_EQ(sv.Find("next_run")->AsString(), "2027-01-15T08:05:00Z");
  EXPECT_EQ(sv.Find("last_run")->AsString(), "0001-01-01T00:00:00Z") << "given even when zero";
  EXPECT_EQ(baselineView(d, nullptr, r, searches, states, false, now).Find("search")->Find("runs"), nullptr);
}

TEST(BaselineTemplates, NineInOrderWithTheirNeeds) {
  json::Value t = templatesView();
  std::vector<std::string> ids;
  for (const auto& v : t.items()) {
    ids.push_back(v.Find("id")->AsString());
    EXPECT_EQ(v.Find("rule")->Find("title")->AsString(), v.Find("title")->AsString());
    EXPECT_FALSE(v.Find("rule")->Find("enabled")->AsBool());
    // An empty needs is left out of the JSON, so the key's presence alone marks the one template
    // that depends on something else.
    EXPECT_EQ(v.Find("needs") != nullptr, ids.back() == "new-country") << ids.back();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"signin-failures", "quiet-hosts", "bytes-out", "fan-out",
                                           "errors-per-service", "new-country", "new-source", "new-process",
                                           "rare-process"}));
  EXPECT_EQ(t.items()[5].Find("rule")->Find("query")->AsString(), "action=success user=* src=* | iplocation src");
  // fan-out is a band template, so its field must end up as metric_field; new-source, checked
  // next, follows a value and keeps it in field.
  EXPECT_EQ(t.items()[3].Find("rule")->Find("metric_field")->AsString(), "dest");
  EXPECT_EQ(t.items()[6].Find("rule")->Find("field")->AsString(), "src");
  // Every template is a rule that passes once pointed at data.
  for (const auto& v : t.items()) {
    Rule r;
    ASSERT_TRUE(json::FromValue(*v.Find("rule"), &r));
    EXPECT_TRUE(Validate(r)) << v.Find("id")->AsString();
  }
  EXPECT_EQ(json::Encode(presetsView().items()[1]),
            R"({"name":"medium","threshold":3.5,"min_volume":10,"warmup":"7d","warmup_s":604800,)"
            R"("max_entities":2000,"entities":3})");
}

// The key holds one value for each name in by, in the same order, with byte 0x1f between them. A
// value missing at the end compares with an empty string. Names that are not plain identifiers,
// through a space, a leading digit, a quote or being empty, are put in single quotes.
TEST(EntityWhere, QuotesNamesAndValues) {
  struct Case {
    std::vector<std::string> by;
    std::string key, want;
  };
  // A hex escape in a C++ string takes in all the hex digits after it. It ends before web1 because
  // w is not one; a value starting with a to f or a digit would need the literal split.
  const std::vector<Case> cases = {
      {{"user"}, "root", R"(user=="root")"},
      {{"user", "host"}, "root\x1fweb1", R"(user=="root" AND host=="web1")"},
      {{"user", "host"}, "root", R"(user=="root" AND host=="")"},
      {{"src ip", "9x", "it's", ""},
       "a\"b\x1f\\\x1f\n\x1f",
       R"('src ip'=="a\"b" AND '9x'=="\\" AND 'it\'s'=="\n" AND ''=="")"},
      {{"_x1"}, "\x01\x7f", R"(_x1=="\x01\x7f")"},
  };
  for (const auto& c : cases) EXPECT_EQ(entityWhere(c.by, c.key), c.want) << c.want;
}

TEST(SuggestFields, TenRows) {
  search::Result sample;
  // Over ten rows, user covers 6 with two values, rare covers 4, while one and port cover all. So
  // user leads as the only entity field despite its 0.6, one and port tie at 1.0 and go by name,
  // and rare comes last. _time and index are in each row yet must not be suggested.
  sample.Columns = {"_time", "user", "rare", "port", "index", "one"};
  for (int i = 0; i < 10; ++i) {
    exec::Row row;
    row.Set("_time", exec::Value(int64_t{i}));
    row.Set("index", exec::Value(std::string("auth")));
    row.Set("one", exec::Value(std::string("same")));
    if (i < 6) row.Set("user", exec::Value(std::string(i % 2 ? "ann" : "bob")));
    if (i < 4) row.Set("rare", exec::Value(std::string(i % 2 ? "x" : "y")));
    row.Set("port", exec::Value(int64_t{1000 + i}));
    sample.Rows.push_back(std::move(row));
  }
  std::vector<field> fields = suggestFields(sample);
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.Name);
  // Entity fields first, then by coverage; ties keep the name order.
  EXPECT_EQ(names, (std::vector<std::string>{"user", "one", "port", "rare"}));
  EXPECT_TRUE(fields[0].Entity);
  EXPECT_DOUBLE_EQ(fields[0].Coverage, 0.6);
  EXPECT_EQ(fields[0].Distinct, 2);
  EXPECT_FALSE(fields[1].Entity) << "one value names no entity";
  EXPECT_TRUE(fields[2].Numeric);
  EXPECT_FALSE(fields[2].Entity);
  // port has ten distinct values, of which six are listed.
  EXPECT_EQ(fields[2].Top.size(), 6u);
  EXPECT_FALSE(fields[3].Entity) << "coverage below a half";
  EXPECT_TRUE(suggestFields({}).empty());
}

// The manager is there but the saved searches are not, which is enough for baselinesOn to refuse.
// The body is compared as well as the status, because an unknown rule such as x would answer 404
// too.
TEST(BaselineRoutes, OffWithoutTheSavedSearches) {
  struct Engine : routes::testing::Engine {
    Engine() : routes::testing::Engine("orvanel-baseline-off") {
      routes::Areas areas;
      areas.Baselines = std::make_shared<Manager>();
      areas.Baselines->State = st;
      Serve(std::move(areas));
    }
  } e;
  for (auto [method, target] : {std::pair{"GET", "/api/baselines"}, {"GET", "/api/baselines/x"},
                                {"POST", "/api/baselines/x/build"}, {"GET", "/api/baselines/x/entities"}}) {
    auto r = e.Do(method, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_NE(r.body.find("Unusual activity alerts need a data directory and ClickHouse"), std::string::npos)
        << r.body;
  }
}

}  // namespace
}  // namespace orvanel::baseline::api
