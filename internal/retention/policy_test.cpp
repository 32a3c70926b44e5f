/*
 * Pins the policy's value functions: the exact sentences of Validate and ParseDays, the one-line
 * descriptions, the hash, and the arithmetic of export days and hot windows. Most tests are tables
 * whose rows build a small policy or text and compare one result, with an empty expected message
 * standing for success. The wording, the JSON keys and one known hash are compared literally, so a
 * change to any of them shows up here.
 */
#include "internal/retention/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanel::retention {
namespace {

// Turns the status into plain text, so that valid and invalid policies fit one table: "" means the
// policy passed.
std::string validation(const Policy& p) {
  auto st = p.Validate();
  return st ? "" : st.error().message();
}

TEST(Policy, TheEmptyPolicy) {
  Policy p;
  EXPECT_EQ(validation(p), "");
  EXPECT_EQ(p.Describe(), "default forever");
  EXPECT_EQ(p.DescribeHot(), "");
  EXPECT_FALSE(p.Moves());
  // A default of 0 keeps events forever, so there is no day the table could drop whole.
  EXPECT_FALSE(p.DropsWholeParts());
  EXPECT_EQ(p.EffectiveHot(), 0);
}

TEST(Policy, ValidateMessages) {
  auto rules = [](std::vector<Rule> r) {
    Policy p;
    p.Rules = std::move(r);
    return p;
  };
  std::vector<Rule> hundred;
  // Each rule has its own host, h0 to h99, so the duplicate check cannot fire and only the count
  // is under test.
  for (int i = 0; i < 100; ++i) hundred.push_back({.Index = "app", .Host = "h" + std::to_string(i), .Days = 1});
  std::vector<Rule> hundred_one = hundred;
  // The 101st rule is valid by itself too; the refusal can come only from the limit.
  hundred_one.push_back({.Index = "app", .Host = "last", .Days = 1});
  struct Case {
    std::string name;
    Policy p;
    std::string want;
  };
  // Rows with two faults pin the order of the checks: index "W" at -1 day is reported for its
  // name. Limits are tried on both sides, such as 18250 and 18251 days, 63 and 64 characters for
  // an index, and 200 and 201 bytes for a sourcetype. The NUL row builds its host with an explicit
  // length of 3, as a plain literal would stop after "a" and be valid. The duplicate rules differ
  // in their days, which must not save the second one.
  std::vector<Case> cases = {
      {"negative default", {.DefaultDays = -1}, "default_days must be 0 (forever) to 18250"},
      {"default over", {.DefaultDays = 18251}, "default_days must be 0 (forever) to 18250"},
      {"default at most", {.DefaultDays = 18250}, ""},
      {"bad index name", {.Indexes = {{"Web", 1}}},
       "bad index name \"Web\": lowercase letters, digits, _ and -, up to 63 characters"},
      {"leading dash", {.Indexes = {{"-web", 1}}},
       "bad index name \"-web\": lowercase letters, digits, _ and -, up to 63 characters"},
      {"64 characters", {.Indexes = {{std::string(64, 'a'), 1}}},
       "bad index name \"" + std::string(64, 'a') + "\": lowercase letters, digits, _ and -, up to 63 characters"},
      {"underscore and default are names", {.Indexes = {{"_audit", 1}, {"default", 2}, {std::string(63, 'a'), 3}}},
       ""},
      {"index days", {.Indexes = {{"web", -1}}}, "index web: days must be 0 (forever) to 18250"},
      {"name before days", {.Indexes = {{"W", -1}}},
       "bad index name \"W\": lowercase letters, digits, _ and -, up to 63 characters"},
      {"hot days", {.HotDays = 18251}, "hot_days must be 0 (never moves) to 18250"},
      {"hot name", {.Hot = {{"a b", 1}}},
       "bad index name \"a b\": lowercase letters, digits, _ and -, up to 63 characters"},
      {"hot index days", {.Hot = {{"web", -2}}}, "index web: hot days must be 0 (never moves) to 18250"},
      {"export name", {.Export = {"Web"}}, "export: bad index name \"Web\""},
      {"export twice", {.Export = {"web", "app", "web"}}, "export: web is there twice"},
      {"export without days", {.Export = {"web"}}, ""},
      {"rule on an exported index",
       {.Rules = {{.Index = "app", .Host = "x", .Days = 1}, {.Index = "web", .Sourcetype = "json", .Host = "fw"}},
        .Export = {"web"}},
       "export: web has rules (web sourcetype json host fw); an exported index takes no rules yet, since a day is "
       "exported at the index's retention"},
      {"100 rules", rules(hundred), ""},
      {"101 rules", rules(hundred_one), "more than 100 rules"},
      {"rule index", rules({{.Index = "A", .Host = "x"}}), "rule 1: bad index name \"A\""},
      {"rule names nothing", rules({{.Index = "app", .Host = "x"}, {.Index = "app"}}),
       "rule 2 (app): name a sourcetype, a host or both"},
      {"host only", rules({{.Index = "app", .Host = "x"}}), ""},
      {"sourcetype of 200 bytes", rules({{.Index = "app", .Sourcetype = std::string(200, 's')}}), ""},
      {"sourcetype of 201 bytes", rules({{.Index = "app", .Sourcetype = std::string(201, 's')}}),
       "rule 1 (app): \"" + std::string(201, 's') + "\" is not a sourcetype or host name"},
      {"leading blank", rules({{.Index = "app", .Sourcetype = " syslog"}}),
       "rule 1 (app): \" syslog\" is not a sourcetype or host name"},
      {"trailing blank host", rules({{.Index = "app", .Sourcetype = "syslog", .Host = "fw "}}),
       "rule 1 (app): \"fw \" is not a sourcetype or host name"},
      {"line feed", rules({{.Index = "app", .Host = "a\nb"}}), "rule 1 (app): \"a\\nb\" is not a sourcetype or host name"},
      {"carriage return", rules({{.Index = "app", .Host = "a\rb"}}),
       "rule 1 (app): \"a\\rb\" is not a sourcetype or host name"},
      {"NUL", rules({{.Index = "app", .Host = std::string("a\0b", 3)}}),
       "rule 1 (app): \"a\\x00b\" is not a sourcetype or host name"},
      {"rule days", rules({{.Index = "app", .Host = "fw", .Days = -1}}),
       "rule 1 (app host fw): days must be 0 (forever) to 18250"},
      {"rule twice", rules({{.Index = "app", .Host = "fw", .Days = 1}, {.Index = "app", .Host = "fw", .Days = 2}}),
       "rule 2 (app host fw) is there twice"},
  };
  // The row's name is printed on failure, since many messages differ only in small parts.
  for (const auto& c : cases) EXPECT_EQ(validation(c.p), c.want) << c.name;
}

TEST(Policy, DescribeAndWords) {
  // Names are given out of order on purpose: the maps and the export list must come out sorted,
  // the two rules as they are listed.
  Policy p{.DefaultDays = 90,
           .Indexes = {{"web", 0}, {"app", 30}},
           .HotDays = 7,
           .Hot = {{"web", 3}, {"main", 0}},
           .Rules = {{.Index = "app", .Host = "fw", .Days = 7}, {.Index = "app", .Sourcetype = "syslog", .Days = 1}},
           .Export = {"zz", "web"}};
  EXPECT_EQ(p.Describe(),
            "default 90 days; app 30 days, web forever; rules: app host fw 7 days, app sourcetype syslog 1 day; "
            "exported: web, zz");
  EXPECT_EQ(p.DescribeHot(), "hot window 7 days (main never moves, web 3 days)");
  // The map is not empty, so text is expected although nothing here would ever move.
  EXPECT_EQ((Policy{.Hot = {{"web", 0}}}).DescribeHot(), "hot window never moves (web never moves)");
  EXPECT_EQ((Rule{.Index = "app", .Sourcetype = "syslog", .Host = "fw"}).Describe(), "app sourcetype syslog host fw");
  // Validate refuses a negative number, but the wording has to cope with one and reads it as no
  // limit.
  EXPECT_EQ(DaysText(-1), "forever");
  EXPECT_EQ(HotText(0), "never moves");
  EXPECT_EQ(HotText(2), "2 days");
}

TEST(Policy, HashIgnoresExportAndMapOrderButNotRuleOrder) {
  Policy a{.DefaultDays = 30,
           .Indexes = {{"app", 1}, {"web", 2}},
           .Rules = {{.Index = "app", .Host = "a", .Days = 1}, {.Index = "app", .Host = "b", .Days = 2}},
           .Export = {"web", "main"}};
  Policy b = a;
  // The same exports in another order must hash alike, because Hash works on the normalized
  // policy.
  b.Export = {"main", "web"};
  Policy swapped = a;
  // Swapping rules can change which one matches an event first, so it has to change the hash.
  std::swap(swapped.Rules[0], swapped.Rules[1]);
  EXPECT_EQ(a.Hash().size(), 16u);
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_NE(a.Hash(), swapped.Hash());
  EXPECT_EQ(a.hashFor(""), a.Hash());
  EXPECT_EQ(a.hashFor("cold"), a.Hash()) << "nothing moves";
  Policy moving = a;
  // Giving the policy a hot window makes Moves true, and from here on the cold volume's name
  // counts.
  moving.HotDays = 7;
  EXPECT_EQ(moving.hashFor(""), moving.Hash());
  EXPECT_NE(moving.hashFor("cold"), moving.Hash());
  // Two volumes must give two hashes, or a change of volume would look like a policy already
  // applied.
  EXPECT_NE(moving.hashFor("cold"), moving.hashFor("cold2"));
  // The compact JSON escapes the way the stored hashes were taken.
  Policy html{.Rules = {{.Index = "app", .Host = "<&>", .Days = 1}}};
  Policy plain{.Rules = {{.Index = "app", .Host = "x", .Days = 1}}};
  EXPECT_NE(html.Hash(), plain.Hash());
}

TEST(Policy, HashOfAKnownPolicy) {
  // sha256 of {"default_days":0,"indexes":{"_metrics":30}}
  Policy p{.Indexes = {{"_metrics", 30}}};
  // The text that is hashed is checked first, so a failure tells whether the JSON or the digest
  // changed. Hot windows, rules and exports are left out when empty; default_days and indexes are
  // written even so.
  EXPECT_EQ(json::Marshal(p.Normalized()).value(), "{\"default_days\":0,\"indexes\":{\"_metrics\":30}}");
  // The first 16 hex digits of that digest. A new field that is written even when empty would
  // change the hash of every policy and fail here.
  EXPECT_EQ(p.Hash(), "96f3240ed7b641c5");
}

TEST(Policy, Bounded) {
  // Default, web and the hot window are all over 18250, app is not.
  Policy p{.DefaultDays = 20000, .Indexes = {{"web", 30000}, {"app", 5}}, .HotDays = 20000, .Export = {"b", "a"}};
  auto [b, over] = p.Bounded();
  EXPECT_EQ(b.DefaultDays, 0);
  EXPECT_EQ(b.Indexes.at("web"), 0);
  EXPECT_EQ(b.Indexes.at("app"), 5);
  // Hot windows are not capped by Bounded, so the 20000 comes back as it went in and is not named
  // in the list.
  EXPECT_EQ(b.HotDays, 20000);
  EXPECT_EQ(b.Export, (std::vector<std::string>{"a", "b"}));
  // "default" is added first and the names are sorted afterwards; here that order happens to be
  // alphabetical as well.
  EXPECT_EQ(over, (std::vector<std::string>{"default", "web"}));
  // Zero is forever already and must not be reported as over the limit.
  EXPECT_TRUE(Policy{}.Bounded().second.empty());
}

TEST(Policy, EffectiveHot) {
  struct Case {
    int64_t hot_days;
    std::map<std::string, int64_t> hot;
    int64_t want;
  };
  // A shorter window of 3 cannot pull the 7 down, a longer one of 10 raises it, and a 0 in the map
  // or as the default means the day never moves.
  for (const auto& c : std::vector<Case>{{7, {{"web", 3}}, 7},
                                         {7, {{"web", 10}}, 10},
                                         {7, {{"main", 0}}, 0},
                                         {0, {{"web", 3}}, 0},
                                         {5, {}, 5}}) {
    Policy p{.HotDays = c.hot_days, .Hot = c.hot};
    EXPECT_EQ(p.EffectiveHot(), c.want) << c.hot_days;
  }
}

TEST(Policy, DropsWholeParts) {
  struct Case {
    std::string name;
    Policy p;
    bool want;
  };
  // In the first row the index and the rule repeat the default's 30 days, so one retention still
  // holds for all events. The rule at 0 days breaks it, because forever is a different retention
  // too.
  std::vector<Case> cases = {
      {"one retention", {.DefaultDays = 30, .Indexes = {{"app", 30}}, .Rules = {{.Index = "app", .Host = "x", .Days = 30}}},
       true},
      {"exported", {.DefaultDays = 30, .Export = {"web"}}, false},
      {"other days", {.DefaultDays = 30, .Indexes = {{"app", 7}}}, false},
      {"rule of other days", {.DefaultDays = 30, .Rules = {{.Index = "app", .Host = "x", .Days = 0}}}, false},
      {"default forever", {}, false},
      {"hot windows play no part", {.DefaultDays = 30, .HotDays = 3, .Hot = {{"a", 1}}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.DropsWholeParts(), c.want) << c.name;
}

TEST(Policy, DaysAndKeptDays) {
  // web is exported with days of its own, ex is exported and takes the default, and main is kept
  // forever by an explicit 0.
  Policy p{.DefaultDays = 30, .Indexes = {{"web", 10}, {"main", 0}}, .Export = {"web", "ex"}};
  EXPECT_EQ(p.Days("web"), 10);
  EXPECT_EQ(p.Days("ex"), 30);
  // The explicit 0 must win over the default of 30.
  EXPECT_EQ(p.Days("main"), 0);
  // 10 days plus the 3 for the export.
  EXPECT_EQ(p.keptDays("web", 10), 13);
  // Forever gets no export days, even for an exported index.
  EXPECT_EQ(p.keptDays("ex", 0), 0);
  // app is not exported, so its days come back unchanged.
  EXPECT_EQ(p.keptDays("app", 10), 10);
  EXPECT_TRUE(p.Exports("ex"));
  EXPECT_FALSE(p.Exports("main"));
}

TEST(Policy, ParseDays) {
  struct Case {
    std::string text;
    int64_t days;
    std::string err;
  };
  // Upper case and outer blanks are accepted. Error texts quote what is left after trimming and
  // after one "d" is taken off: "30dd" is shown as "30d", and "d" as an empty text.
  for (const auto& c : std::vector<Case>{
           {" 30D ", 30, ""},
           {"0d", 0, ""},
           {"Never", 0, ""},
           {"forever", 0, ""},
           {"0", 0, ""},
           {"18250", 18250, ""},
           {"7d", 7, ""},
           {"030", 0, "\"030\" is not a number of days (30, 30d, or forever)"},
           {"+30", 0, "\"+30\" is not a number of days (30, 30d, or forever)"},
           {"-1", 0, "\"-1\" is not a number of days (30, 30d, or forever)"},
           {"30 days", 0, "\"30 days\" is not a number of days (30, 30d, or forever)"},
           {"30dd", 0, "\"30d\" is not a number of days (30, 30d, or forever)"},
           {"", 0, "\"\" is not a number of days (30, 30d, or forever)"},
           {"d", 0, "\"\" is not a number of days (30, 30d, or forever)"},
           {"18251", 0, "18251 days is over the most, 18250"},
       }) {
    // The value is read only after the result is known to hold one, hence ASSERT rather than
    // EXPECT in both branches.
    auto got = ParseDays(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.days) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.err) << c.text;
    }
  }
}

TEST(Policy, JSONKeys) {
  Policy p{.DefaultDays = 1, .Rules = {{.Index = "a", .Host = "h", .Days = 2}}};
  // An empty indexes map is written as {}, while the rule's empty sourcetype and the policy's
  // empty hot and export are left out.
  EXPECT_EQ(json::Marshal(p).value(), R"({"default_days":1,"indexes":{},"rules":[{"index":"a","host":"h","days":2}]})");
  Policy in;
  // Null for a map reads as empty, and an unknown key does not make the reading fail.
  ASSERT_TRUE(json::Unmarshal(R"({"default_days":5,"indexes":null,"hot":null,"extra":1,"export":["w"]})", &in));
  EXPECT_EQ(in.DefaultDays, 5);
  EXPECT_TRUE(in.Indexes.empty());
  EXPECT_EQ(in.Export, std::vector<std::string>{"w"});
}

}  // namespace
}  // namespace orvanel::retention
