/*
 * Checks rules from validation through to the texts and records derived from them. Most tests
 * start from minimal, change a few fields and pass the rule through valid, so they see what
 * Validate leaves behind; the schedule cases skip validation on purpose. Expected searches,
 * messages, hashes and JSON are compared as exact text, so a change of wording or field order
 * fails here. Generated searches also go through the real parser, which shows that quoting and
 * option order are accepted.
 */
#include "internal/baseline/baseline.h"

#include <functional>

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/spl/parse.h"

namespace orvanel::baseline {
namespace {

Rule minimal() { return Rule{.Title = "Failed sign-ins", .Query = "index=auth action=failure", .By = {"user"}}; }

// The edit runs before validation, so tests can pass raw input such as " NEW " and read the
// normalised result. EXPECT is used because an ASSERT cannot return from a function that returns a
// value.
Rule valid(std::function<void(Rule&)> edit = nullptr) {
  Rule r = minimal();
  if (edit) edit(r);
  auto st = Validate(r);
  EXPECT_TRUE(st) << st.error().message();
  return r;
}

// Joins values in the way SplitKey takes them apart. The first value must not be empty, since the
// separator is added only once k holds something.
std::string key(std::initializer_list<std::string> parts) {
  std::string k;
  for (const auto& p : parts) {
    if (!k.empty()) k += kKeySep;
    k += p;
  }
  return k;
}

TEST(Validate, DefaultsOfAMinimalRule) {
  Rule r = valid();
  EXPECT_EQ(r.Mode, "band");
  EXPECT_EQ(r.Metric, "count");
  EXPECT_EQ(r.Span, "1h");
  EXPECT_EQ(r.Season, "auto");
  EXPECT_EQ(r.Weeks, 4);
  EXPECT_EQ(r.Sensitivity, "medium");
  EXPECT_EQ(r.Severity, "medium");
  // The rule sets no cap; 2000 comes from the preset of the medium sensitivity.
  EXPECT_EQ(SummaryQuery(r),
            "index=auth action=failure | baseline count by user span=1h season=auto weeks=4 max_entities=2000 "
            "summary=true");
}

TEST(Validate, Sentences) {
  struct Case {
    const char* name;
    std::function<void(Rule&)> edit;
    std::string want;
  };
  const std::string long_title(201, 'a');
  // Each case spoils one thing in an otherwise valid rule, because Validate stops at the first
  // failure. Sizes and numbers sit one past their limits: 54, 201, 2001 and 10001 characters ("x="
  // plus 9999), 91 days, 13 weeks and 2592001 seconds. The mean case expects avg in the message,
  // since the metric is renamed before its field is checked.
  const std::vector<Case> cases = {
      {"bad id", [](Rule& r) { r.ID = "-x"; }, "id \"-x\": lower-case letters, digits and dashes, up to 53"},
      {"upper id", [](Rule& r) { r.ID = "Abc"; }, "id \"Abc\": lower-case letters, digits and dashes, up to 53"},
      {"long id", [](Rule& r) { r.ID = std::string(54, 'a'); },
       "id \"" + std::string(54, 'a') + "\": lower-case letters, digits and dashes, up to 53"},
      {"no title", [](Rule& r) { r.Title = "   "; }, "a title is required"},
      {"long title", [&](Rule& r) { r.Title = long_title; }, "the title is longer than 200 characters"},
      {"long description", [](Rule& r) { r.Description = std::string(2001, 'd'); },
       "the description is longer than 2000 characters"},
      {"no query", [](Rule& r) { r.Query = ""; },
       "what to watch is required: search terms such as index=auth action=failure"},
      {"long query", [](Rule& r) { r.Query = "x=" + std::string(9999, 'q'); },
       "the search is longer than 10000 characters"},
      {"no by", [](Rule& r) { r.By.clear(); }, "name the field (or up to three) an entity is: user, host, src_ip"},
      {"bad by", [](Rule& r) { r.By = {"9lives"}; }, "entity field \"9lives\": a field name"},
      {"by twice", [](Rule& r) { r.By = {" user ", "", "user"}; }, "the entity field user is named twice"},
      {"all blank", [](Rule& r) { r.By = {" ", ""}; }, "an entity is one to 3 fields"},
      {"four by", [](Rule& r) { r.By = {"a", "b", "c", "d"}; }, "an entity is one to 3 fields"},
      {"new no field", [](Rule& r) { r.Mode = "new"; },
       "name the field whose values to watch: country, process, src_ip"},
      {"new field is by", [](Rule& r) { r.Mode = "new"; r.Field = "user"; },
       "user is the entity and the value; pick another"},
      {"look-back 91", [](Rule& r) { r.Mode = "rare"; r.Field = "country"; r.LookbackDays = 91; },
       "the look-back is 1 to 90 days"},
      {"median", [](Rule& r) { r.Metric = "median"; }, "the metric is count, dc, sum or avg, not \"median\""},
      {"sum no field", [](Rule& r) { r.Metric = "sum"; }, "sum needs the field it measures"},
      {"mean no field", [](Rule& r) { r.Metric = "mean"; }, "avg needs the field it measures"},
      {"90m span", [](Rule& r) { r.Span = "90m"; },
       "baseline span 90m: a span of hours must divide a day (1h, 2h, 3h, 4h, 6h, 12h)"},
      {"weeks 13", [](Rule& r) { r.Weeks = 13; }, "the history is 1 to 12 weeks"},
      {"mode", [](Rule& r) { r.Mode = "Spiky"; }, "the kind is band, new or rare, not \"spiky\""},
      {"sensitivity", [](Rule& r) { r.Sensitivity = "Extreme"; },
       "the sensitivity is low, medium or high, not \"extreme\""},
      {"severity", [](Rule& r) { r.Severity = "urgent"; },
       "severity \"urgent\": one of info, low, medium, high, critical"},
      {"hold -1", [](Rule& r) { r.ThrottleS = -1; }, "the hold is 0 to 30 days"},
      {"hold 30d+1", [](Rule& r) { r.ThrottleS = 2592001; }, "the hold is 0 to 30 days"},
  };
  for (const auto& c : cases) {
    Rule r = minimal();
    c.edit(r);
    auto st = Validate(r);
    // Must stop the test here, since the next line reads the error and a success has none.
    ASSERT_FALSE(st) << c.name;
    const ValidationError* v = AsValidationError(st.error());
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(v->Msg, c.want) << c.name;
    // The plain message and the typed detail must both carry the sentence, as callers may read
    // either.
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

TEST(Validate, TheParserEnforcesTheOptionBounds) {
  Rule r = minimal();
  // Validate has no limit of its own for this option; the refusal comes from parsing the generated
  // search.
  r.MaxEntities = 30000;
  auto st = Validate(r);
  ASSERT_FALSE(st);
  // Looks only for the option's name, as the rest of the sentence belongs to the parser.
  EXPECT_NE(st.error().message().find("max_entities"), std::string::npos) << st.error().message();
  // A parser failure must arrive as the same error type as the other checks.
  EXPECT_NE(AsValidationError(st.error()), nullptr);
}

TEST(Validate, NormalisesPerMode) {
  Rule r = valid([](Rule& r) {
    r.Metric = " Distinct_Count ";
    r.MetricField = " src_ip ";
    r.Field = "ignored";
    r.LookbackDays = 5;
    r.Entities = 9;
    // Zero means unset, so the expected result is the default of 4, not a range error.
    r.Weeks = 0;
  });
  EXPECT_EQ(r.Metric, "dc");
  EXPECT_EQ(r.MetricField, "src_ip");
  // A band rule has no value field, look-back or entity limit, so these inputs are dropped without
  // an error.
  EXPECT_EQ(r.Field, "");
  EXPECT_EQ(r.LookbackDays, 0);
  EXPECT_EQ(r.Entities, 0);
  EXPECT_EQ(r.Weeks, 4);

  // Here c is accepted as a spelling of count, which measures no field, so the field is cleared.
  EXPECT_EQ(valid([](Rule& r) { r.Metric = "c"; r.MetricField = "x"; }).MetricField, "");
  EXPECT_EQ(valid([](Rule& r) { r.Metric = "mean"; r.MetricField = "bytes"; }).Metric, "avg");

  // Fields of the band mode are cleared before anything checks them. The warm-up survives because
  // thresholds writes it in all three modes.
  Rule n = valid([](Rule& r) {
    r.Mode = " NEW ";
    r.Field = "country";
    r.Span = "5m";
    r.Threshold = 3;
    r.MinVolume = 4;
    r.Entities = 7;
    r.Warmup = "2d";
  });
  EXPECT_EQ(n.Mode, "new");
  EXPECT_EQ(n.LookbackDays, 30);
  EXPECT_EQ(n.Span, "");
  EXPECT_EQ(n.Metric, "");
  EXPECT_EQ(n.Threshold, 0);
  EXPECT_FALSE(n.MinVolume.has_value());
  EXPECT_EQ(n.Entities, 0);
  EXPECT_EQ(n.Warmup, "2d");

  Rule rare = valid([](Rule& r) { r.Mode = "rare"; r.Field = "country"; r.Entities = 7; });
  // Only the rare mode keeps this limit; the new rule above lost the same 7.
  EXPECT_EQ(rare.Entities, 7);
  // Validation has to accept its own output, since a stored rule passes through it again.
  EXPECT_TRUE(Validate(rare)) << "a stored rule validates again";
}

TEST(Searches, Texts) {
  Rule band = valid();
  // No max_entities appears, because the preview writes only a cap the rule itself sets, while the
  // summary of the same rule shows 2000.
  EXPECT_EQ(PreviewQuery(band, "root", base::Duration{0}, {}),
            "index=auth action=failure | where user==\"root\" | baseline count by user span=1h season=auto "
            "weeks=4 sensitivity=medium");
  // An empty entity adds no filter, and the extra options come last, after recent.
  EXPECT_EQ(PreviewQuery(band, "", std::chrono::hours(1), {"only=true"}),
            "index=auth action=failure | baseline count by user span=1h season=auto weeks=4 sensitivity=medium "
            "recent=1h only=true");
  // A key that does not fit the by-fields sets no filter.
  EXPECT_EQ(PreviewQuery(band, key({"a", "b"}), base::Duration{0}, {}),
            PreviewQuery(band, "", base::Duration{0}, {}));

  Rule sum = valid([](Rule& r) {
    r.Metric = "sum";
    r.MetricField = "bytes";
    r.By = {"user.name", "host"};
    r.Threshold = 2.5;
    r.Factor = 3;
    r.Direction = "Up";
    r.MinVolume = 1e6;
    r.Warmup = "3d";
    r.MaxEntities = 100;
  });
  // The dotted name is quoted and the plain one is not.
  EXPECT_EQ(shape(sum), "sum(bytes) by \"user.name\", host span=1h season=auto weeks=4");
  // One text with both kinds of quoting: 'user.name' inside the filter, "user.name" as an argument
  // of baseline. 90 minutes stays 90m because it is no whole number of hours, and "Up" arrives in
  // lower case.
  EXPECT_EQ(PreviewQuery(sum, key({"a\"b", "web1"}), std::chrono::minutes(90), {}),
            "index=auth action=failure | where 'user.name'==\"a\\\"b\" AND host==\"web1\" | baseline sum(bytes) by "
            "\"user.name\", host span=1h season=auto weeks=4 sensitivity=medium threshold=2.5 factor=3 "
            "direction=up min_volume=1e+06 warmup=3d max_entities=100 recent=90m");
  // The threshold, factor, direction, volume and warm-up of this rule are missing here on purpose,
  // since they do not shape the model.
  EXPECT_EQ(SummaryQuery(sum),
            "index=auth action=failure | baseline sum(bytes) by \"user.name\", host span=1h season=auto weeks=4 "
            "max_entities=100 summary=true");

  Rule n = valid([](Rule& r) { r.Mode = "new"; r.Field = "country"; });
  EXPECT_EQ(shape(n), "new country by user");
  EXPECT_EQ(thresholds(n), "sensitivity=medium");
  Rule rare = valid([](Rule& r) { r.Mode = "rare"; r.Field = "process"; r.By = {"host"}; r.Entities = 4; });
  EXPECT_EQ(thresholds(rare), "sensitivity=medium entities=4");

  // Negative thresholds and factors are not written.
  Rule neg = valid([](Rule& r) { r.Threshold = -1; r.Factor = -2; });
  EXPECT_EQ(thresholds(neg), "sensitivity=medium");

  // Every text the rules make parses.
  for (const Rule* r : {&band, &sum, &n, &rare}) {
    EXPECT_TRUE(spl::Parse(SummaryQuery(*r))) << SummaryQuery(*r);
    // The one-value key adds a filter for the rules with one by-field and none for sum, which has
    // two, so both forms are parsed. The 24 hours come out as recent=1d.
    EXPECT_TRUE(spl::Parse(PreviewQuery(*r, key({"x"}), std::chrono::hours(24), {}))) << PreviewQuery(*r, "x", {}, {});
  }
}

TEST(Searches, ResetClause) {
  Rule r = valid();
  const absl::Time t = absl::FromUnixSeconds(1700000000);
  // The middle key has two values for a rule with one by-field, so it must vanish without leaving
  // an empty group. The last one shows that inside double quotes the backslash is doubled and the
  // apostrophe stays.
  r.Resets = {{.Entity = "root", .At = t}, {.Entity = key({"a", "b"}), .At = t}, {.Entity = "o'x\\", .At = t}};
  EXPECT_EQ(resetClause(r), " | where NOT ((user==\"root\" AND _time<1700000000) OR (user==\"o'x\\\\\" AND "
                            "_time<1700000000))");
  EXPECT_EQ(SummaryQuery(r),
            "index=auth action=failure | where NOT ((user==\"root\" AND _time<1700000000) OR (user==\"o'x\\\\\" AND "
            "_time<1700000000)) | baseline count by user span=1h season=auto weeks=4 max_entities=2000 summary=true");
  EXPECT_TRUE(spl::Parse(SummaryQuery(r)));
  // When no reset fits, the whole clause goes, not just its groups.
  r.Resets = {{.Entity = key({"a", "b"}), .At = t}};
  EXPECT_EQ(resetClause(r), "");
}

TEST(Quoting, FieldsAndValues) {
  EXPECT_EQ(quoteField("user"), "user");
  EXPECT_EQ(quoteField("_x9"), "_x9");
  EXPECT_EQ(quoteField("user.name"), "\"user.name\"");
  EXPECT_EQ(quoteField("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  // Control bytes and bytes that are not valid UTF-8 are written as hex escapes, so the result
  // stays printable.
  EXPECT_EQ(quoteField(std::string("a\x1f\xff", 3)), "\"a\\x1f\\xff\"");
  EXPECT_EQ(quoteEvalField("user"), "user");
  EXPECT_EQ(quoteEvalField("src-ip"), "'src-ip'");
  EXPECT_EQ(quoteEvalField("o'k\\"), "'o\\'k\\'");
}

TEST(Schedule, BySpanAndMode) {
  struct Case {
    std::string mode, span;
    AlertSchedule want;
  };
  // These rules are not validated, which lets 90m reach Schedule and show the hourly fallback. 15m
  // gets that schedule too, while 2h and 6h put their own length into both the cron step and the
  // window.
  const std::vector<Case> cases = {
      {"band", "1h", {"5 * * * *", "-1h@h", "@h"}},   {"band", "15m", {"5 * * * *", "-1h@h", "@h"}},
      {"band", "6h", {"5 */6 * * *", "-6h@h", "@h"}}, {"band", "2h", {"5 */2 * * *", "-2h@h", "@h"}},
      {"band", "1d", {"10 0 * * *", "-1d@d", "@d"}},  {"band", "90m", {"5 * * * *", "-1h@h", "@h"}},
      {"new", "", {"5 * * * *", "-8h@h", "@h"}},      {"rare", "", {"5 * * * *", "-8h@h", "@h"}},
  };
  for (const auto& c : cases) {
    Rule r = minimal();
    r.Mode = c.mode;
    r.Span = c.span;
    AlertSchedule got = Schedule(r);
    EXPECT_EQ(got.Cron, c.want.Cron) << c.mode << " " << c.span;
    EXPECT_EQ(got.Earliest, c.want.Earliest) << c.mode << " " << c.span;
    EXPECT_EQ(got.Latest, c.want.Latest) << c.mode << " " << c.span;
  }
}

TEST(ShapeHash, WhatChangesIt) {
  const Rule base = valid();
  const std::string h = ShapeHash(base);
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Starts each variant from a fresh copy, so edits do not add up. They are made after validation
  // and hashed as they are.
  auto with = [&](std::function<void(Rule&)> edit) {
    Rule r = base;
    edit(r);
    return ShapeHash(r);
  };
  const absl::Time t = absl::FromUnixSeconds(1700000000);
  // Changes the model.
  EXPECT_NE(with([](Rule& r) { r.Query = "index=auth"; }), h);
  EXPECT_NE(with([](Rule& r) { r.By = {"user", "host"}; }), h);
  // The rule sets no cap, so a new sensitivity brings another preset cap, and that cap is hashed.
  EXPECT_NE(with([](Rule& r) { r.Sensitivity = "high"; }), h);
  EXPECT_NE(with([&](Rule& r) { r.Resets = {{.Entity = "root", .At = t}}; }), h);
  // Both sides share the sensitivity, so the cap alone, 2000 against 1999, makes the difference.
  EXPECT_NE(with([](Rule& r) { r.MaxEntities = 2000; r.Sensitivity = "low"; }),
            with([](Rule& r) { r.MaxEntities = 1999; r.Sensitivity = "low"; }));
  // Acts only when the alert search runs.
  EXPECT_EQ(with([](Rule& r) { r.Title = "other"; r.Severity = "high"; r.Threshold = 9; r.ThrottleS = 60; }), h);
  EXPECT_EQ(with([&](Rule& r) { r.Suppressed = {{.Entity = "root", .At = t}}; }), h);
  // A key with two values does not fit the single by-field, so the reset clause, and with it the
  // hash, stays the same.
  EXPECT_EQ(with([&](Rule& r) { r.Resets = {{.Entity = key({"a", "b"}), .At = t}}; }), h);
  // Sensitivity moves the cap only while the rule sets none.
  EXPECT_EQ(with([](Rule& r) { r.MaxEntities = 300; r.Sensitivity = "high"; }),
            with([](Rule& r) { r.MaxEntities = 300; }));
  // The order of the by-fields fixes the order of the values in an entity key, so swapping them
  // makes a different model.
  EXPECT_NE(with([](Rule& r) { r.By = {"host", "user"}; }), with([](Rule& r) { r.By = {"user", "host"}; }));
}

TEST(ShapeHash, PinnedValues) {
  // The hash is compared with stored builds, so it must not move between
  // releases; these values were checked with an independent SHA-256 of the
  // compact JSON array.
  Rule band = valid();
  Rule n = valid([](Rule& r) { r.Mode = "new"; r.Field = "country"; });
  Rule reset = valid();
  reset.Resets = {{.Entity = "root", .At = absl::FromUnixSeconds(1700000000)}};
  // The three cover a band rule, a new rule and a rule with a reset, so the last also pins the
  // text of the reset clause. None sets a cap, so a change of the preset's cap moves these values
  // as well.
  const std::string golden[] = {ShapeHash(band), ShapeHash(n), ShapeHash(reset)};
  EXPECT_EQ(golden[0], "e7f8a7778d3e99f4");
  EXPECT_EQ(golden[1], "1a82ef2793f9e77b");
  EXPECT_EQ(golden[2], "6d90497dca4878df");
}

TEST(Label, Forms) {
  EXPECT_EQ(Label({"user", "host"}, key({"root", "web1"})), "user=root host=web1");
  EXPECT_EQ(Label({"user"}, "root"), "root");
  // One value for two fields cannot be matched to names, so the bare value is shown.
  EXPECT_EQ(Label({"user", "host"}, "root"), "root");
  EXPECT_EQ(Label({"user"}, key({"a", "b"})), "a b");
}

TEST(Describe, Phrases) {
  EXPECT_EQ(Describe(valid()), "a spike or drop in count per user and 1h, against the last 4 weeks");
  // The dotted field stays unquoted, since this phrase is for people and is never parsed.
  EXPECT_EQ(Describe(valid([](Rule& r) { r.Direction = "down"; r.Metric = "sum"; r.MetricField = "user.bytes"; })),
            "a drop in sum(user.bytes) per user and 1h, against the last 4 weeks");
  EXPECT_EQ(Describe(valid([](Rule& r) { r.Mode = "new"; r.Field = "country"; })),
            "a country a user has not had in 30 days");
  EXPECT_EQ(Describe(valid([](Rule& r) { r.Mode = "rare"; r.Field = "country"; r.By = {"user", "host"}; })),
            "a country few user and host values have (30 days)");
}

TEST(Search, NewAndCarried) {
  Rule r = valid([](Rule& r) {
    r.ID = "failed-logins";
    r.Owner = "ann";
    r.ThrottleS = 3600;
    r.Enabled = true;
  });
  saved::Search s = Search(r, nullptr);
  EXPECT_EQ(s.ID, "baseline-failed-logins");
  EXPECT_EQ(s.Owner, "ann");
  EXPECT_TRUE(s.Shared);
  EXPECT_EQ(s.Query, "index=auth action=failure | baseline model=failed-logins only=true");
  EXPECT_EQ(s.Description, "Unusual activity: a spike or drop in count per user and 1h, against the last 4 weeks");
  EXPECT_EQ(s.Tags, std::vector<std::string>{"unusual-activity"});
  ASSERT_TRUE(s.Schedule);
  EXPECT_EQ(s.Schedule->Cron, "5 * * * *");
  // The rule is enabled, but its build number is still 0.
  EXPECT_FALSE(s.Schedule->Enabled) << "no model yet";
  ASSERT_TRUE(s.Alert);
  EXPECT_EQ(s.Alert->Condition, "results");
  EXPECT_EQ(s.Alert->ThrottleS, 3600);
  ASSERT_EQ(s.Alert->Actions.size(), 1u);
  EXPECT_EQ(s.Alert->Actions[0].Type, "index");
  ASSERT_TRUE(s.Alert->Inbox);
  // The inbox groups by the same fields that the throttle uses.
  EXPECT_EQ(s.Alert->Inbox->GroupBy, std::vector<std::string>{"user"});
  EXPECT_EQ(s.Baseline, "failed-logins");
  EXPECT_TRUE(s.Validate()) << "the alert search is a valid saved search";

  // The current search keeps its actions, its switched-off inbox and what the rule does not set.
  r.Status.Build = 2;
  // Changes what a user may have set on the saved search, to separate what Search keeps from what
  // it overwrites.
  saved::Search cur = s;
  cur.Owner = "bob";
  cur.Alert->Actions = {saved::Action{.Type = "email", .To = {"a@example.com"}}};
  cur.Alert->Inbox = saved::InboxOptions{.Off = true};
  cur.Detection = "x";
  saved::Search next = Search(r, &cur);
  EXPECT_EQ(next.Owner, "bob");
  EXPECT_TRUE(next.Schedule->Enabled);
  EXPECT_EQ(next.Alert->Actions[0].Type, "email");
  EXPECT_TRUE(next.Alert->Inbox->Off);
  // A switched-off inbox is carried over without any grouping.
  EXPECT_TRUE(next.Alert->Inbox->GroupBy.empty());
  // The detection is cleared even though the current search had one, unlike the owner.
  EXPECT_EQ(next.Detection, "");
  // Emptied actions come back as the one index action.
  cur.Alert->Actions.clear();
  EXPECT_EQ(Search(r, &cur).Alert->Actions[0].Type, "index");

  Rule n = valid([](Rule& r) { r.ID = "new-country"; r.Query = "index=auth"; r.Mode = "new"; r.Field = "country"; });
  saved::Search ns = Search(n, nullptr);
  // Only rules outside the band mode get recent=1h, matching the eight-hour window checked below.
  EXPECT_EQ(ns.Query, "index=auth | baseline model=new-country only=true recent=1h");
  // The watched field joins the entity field, so each user and country pair is held on its own.
  EXPECT_EQ(ns.Alert->ThrottleFields, (std::vector<std::string>{"user", "country"}));
  EXPECT_EQ(ns.Earliest, "-8h@h");
}

TEST(Def, SuppressionsInForceAndResetsAfterTheBuild) {
  // The cap and the weeks are set only to show below that they do not reach the thresholds.
  Rule r = valid([](Rule& r) { r.ID = "x"; r.Threshold = 4; r.MaxEntities = 10; r.Weeks = 2; });
  const absl::Time now = absl::FromUnixSeconds(1700000000);
  r.Status.Build = 3;
  r.Status.BuildEnd = now - absl::Hours(2);
  r.Status.HistoryStart = now - absl::Hours(24 * 14);
  // Covers the edges: a has no end, b ends exactly now and is already over, c has one second left.
  r.Suppressed = {{.Entity = "a"}, {.Entity = "b", .Until = now}, {.Entity = "c", .Until = now + absl::Seconds(1)}};
  // The build ended two hours ago. The reset of d, an hour earlier, is already part of it; the
  // reset of e, an hour later, is not and has to be listed.
  r.Resets = {{.Entity = "d", .At = now - absl::Hours(3)}, {.Entity = "e", .At = now - absl::Hours(1)}};
  chsql::BaselineDef d = Def(r, now);
  EXPECT_EQ(d.Rule, "x");
  EXPECT_EQ(d.Build, 3);
  EXPECT_EQ(d.Model, "baseline_model");
  EXPECT_EQ(d.Values, "baseline_values");
  EXPECT_EQ(d.Agg.Func, "count");
  EXPECT_EQ(d.Suppressed, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(d.Reset, std::vector<std::string>{"e"});
  EXPECT_EQ(d.Thresholds.Threshold, 4);
  EXPECT_EQ(d.Thresholds.MaxEntities, 0) << "the cap is the build's, not the alert's";
  EXPECT_EQ(d.Thresholds.Weeks, 0);
  EXPECT_EQ(d.BuildEnd, now - absl::Hours(2));
}

TEST(Rule, JSONLeavesOutWhatTheModeDoesNotUse) {
  Rule r = valid([](Rule& r) { r.ID = "new-country"; r.Mode = "new"; r.Field = "country"; });
  auto text = json::Marshal(r);
  ASSERT_TRUE(text);
  // Fixes which empty fields stay: owner, throttle_s, enabled and the three counts are written
  // even when empty or zero, while metric, span and the other unused ones are left out.
  EXPECT_EQ(*text,
            "{\"id\":\"new-country\",\"title\":\"Failed sign-ins\",\"owner\":\"\",\"query\":\"index=auth "
            "action=failure\",\"mode\":\"new\",\"field\":\"country\",\"by\":[\"user\"],\"lookback_days\":30,"
            "\"sensitivity\":\"medium\",\"severity\":\"medium\",\"throttle_s\":0,\"enabled\":false,"
            "\"created_at\":\"0001-01-01T00:00:00Z\",\"updated_at\":\"0001-01-01T00:00:00Z\",\"status\":{\"build\":0,"
            "\"rows\":0,\"entities\":0,\"seen\":0}}");
  Rule back;
  ASSERT_TRUE(json::Unmarshal(*text, &back));
  // Encoding the decoded rule again and comparing the texts checks the round trip without needing
  // an equality operator on Rule.
  EXPECT_EQ(json::Marshal(back).value(), *text);
}

}  // namespace
}  // namespace orvanel::baseline
