/*
 * Checks converted correlations as text, without running a search. Rules are read from files or
 * from kBase, resolved into refs and handed to ConvertCorrelation, whose searches, field list and
 * problems are compared with expected values. Two worked examples fix whole searches, the case
 * table fixes problem messages and the parts of a search that vary, and the remaining tests cover
 * index scope, the length limit, the name helpers, the rule corpus and concurrent calls.
 * Successful conversions mostly pass through ExpectSound as well, which parses the searches again.
 */
#include "internal/sigma/correlate.h"

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sigma/rulefiles_test.h"
#include "internal/spl/parse.h"

namespace orvanel::sigma {
namespace {

// What the first rule of whoami_burst.yml becomes, and so also the whole Events search of a
// correlation over that rule alone. In the raw strings the two backslashes are really two
// characters: the search's escape for one backslash.
const std::string kWhoamiSearch =
    R"(index=* sourcetype="windows:event:json" Channel="Microsoft-Windows-Sysmon/Operational" EventID=1 )"
    R"(Image="*\\whoami.exe" CommandLine="*/all*")";

// Every search of a result reads back, and its fields are sorted and once.
void ExpectSound(const Result& r) {
  // Meant for results without problems, since a result with problems has its searches empty. A
  // parse error is printed with the search it belongs to.
  for (const std::string* q : {&r.Query, &r.Test, &r.Events}) {
    auto p = spl::Parse(*q);
    EXPECT_TRUE(p) << *q << "\n" << (p ? "" : p.error().message());
  }
  EXPECT_TRUE(std::is_sorted(r.Fields.begin(), r.Fields.end()));
  // Finds equal neighbours only, so it proves there are no duplicates only together with the sort
  // check before it.
  EXPECT_EQ(std::adjacent_find(r.Fields.begin(), r.Fields.end()), r.Fields.end());
}

// Fixes all three searches for a count by one field. The timespan of 10 minutes appears as 600 and
// the period of 15 minutes as 900; the two must not be mixed up when the text changes.
TEST(Correlate, WorkedExampleEventCount) {
  auto rules = RulesOfFile(CorrelateFile("whoami_burst.yml"));
  ASSERT_EQ(rules.size(), 2u);
  Result r = ConvertCorrelation(rules[1], Resolve(rules[1], rules, Default()), 15);
  ASSERT_TRUE(r.Problems.empty()) << r.Problems[0];
  // The end shared by Query and Test: one row per user with the first and last row time that
  // passed the filter and the peak count. The start is taken from the first such time, so a burst
  // that passes at 540 and again at 600 has window_start -60 and window_end 600.
  const std::string tail =
      " | stats min(_time) AS first_end, max(_time) AS window_end, max(event_count) AS event_count "
      "by User | eval "
      "window_start=first_end-600 | table User, event_count, window_start, window_end";
  // Sorting by time comes before streamstats because the sliding window counts rows in the order
  // they arrive. The 0 lifts the row limit of sort, without which events beyond the limit would be
  // missing from the count.
  const std::string stream =
      kWhoamiSearch + " | sort 0 _time | streamstats time_window=600s count AS event_count by User";
  // With info_max_time 1800 the period starts at 900. A row at 840 with count 5 sets earlier_end
  // to 840; a row at 960 looks back to 360, gets reported_end 840 and is dropped, as the run
  // before has reported that burst. The second streamstats has to come before the where, which
  // removes the rows holding the earlier ends.
  EXPECT_EQ(r.Query, stream +
                         " | addinfo | eval earlier_end=if(event_count>=5 AND _time<info_max_time-900, _time, "
                         "null()) | streamstats time_window=600s max(earlier_end) AS reported_end by User | "
                         "where _time>=info_max_time-900 AND event_count>=5 AND isnull(reported_end)" +
                         tail);
  // Test has no period filter, so it reports every window in the range it is run over.
  EXPECT_EQ(r.Test, stream + " | where event_count>=5" + tail);
  EXPECT_EQ(r.Events, kWhoamiSearch);
  EXPECT_EQ(r.Metric, "event_count");
  EXPECT_EQ(r.GroupBy, std::vector<std::string>{"User"});
  EXPECT_EQ(r.Mapping, "event_count over Whoami All");
  // User is listed because the result is grouped by it, though the rule's search does not test it.
  // Channel and EventID appear in the search but not here.
  EXPECT_EQ(r.Fields, (std::vector<std::string>{"CommandLine", "Image", "User"}));
  ExpectSound(r);
}

// Builds the expected text from compile's own terms and labels, so a change in how a single rule
// is written does not break this test; only the way the correlation joins them is fixed here.
TEST(Correlate, WorkedExampleTemporal) {
  auto rules = RulesOfFile(CorrelateFile("recon_pair.yml"));
  ASSERT_EQ(rules.size(), 3u);
  Options o = Default();
  Result r = ConvertCorrelation(rules[2], Resolve(rules[2], rules, o), 5);
  ASSERT_TRUE(r.Problems.empty()) << r.Problems[0];
  compiled c1 = compile(rules[0], o), c2 = compile(rules[1], o);
  // Terms choose events in the base search, while the labels are the same conditions as eval
  // expressions, used to say afterwards which of the rules an event matched.
  const std::string t1 = c1.terms().first, t2 = c2.terms().first;
  const std::string l1 = *c1.label(false), l2 = *c2.label(false);
  // label(false) leaves out the index test. Both rules run under the same options here, so the
  // base search has already settled the index for both.
  EXPECT_EQ(l1.find("index"), std::string::npos) << l1;
  const std::string events =
      "(" + t1 + ") OR (" + t2 + ") | eval sigma_rule_1=if(" + l1 +
      ", 1, null()), sigma_rule_2=if(" + l2 +
      ", 1, null()) | where isnotnull(sigma_rule_1) OR isnotnull(sigma_rule_2)";
  // A flag is 1 or null, never 0, because count(field) counts whatever is not null. Per row,
  // seen_1 and seen_2 are the counts in the window, and each adds 1 to rules_seen when above zero:
  // three events of the first rule and none of the second give 1. Span and period are both 5
  // minutes here, so the 300 in time_window and the 300 after info_max_time have different
  // sources.
  EXPECT_EQ(r.Query, events +
                         " | sort 0 _time | streamstats time_window=300s count(sigma_rule_1) AS "
                         "seen_1, count(sigma_rule_2) AS "
                         "seen_2 by host | eval rules_seen=if(seen_1>0, 1, 0) + if(seen_2>0, 1, 0) "
                         "| addinfo | eval earlier_end=if(rules_seen>=2 AND _time<info_max_time-300, _time, "
                         "null()) | streamstats time_window=300s max(earlier_end) AS reported_end by host | where "
                         "_time>=info_max_time-300 AND rules_seen>=2 AND isnull(reported_end) | stats min(_time) AS "
                         "first_end, max(_time) AS window_end, "
                         "max(rules_seen) AS rules_seen by host | eval window_start=first_end-300 "
                         "| table host, rules_seen, "
                         "window_start, window_end");
  EXPECT_EQ(r.Events, events);
  // Events must be the exact beginning of Query, so that the events shown for a correlation are
  // those it counted.
  EXPECT_EQ(r.Query.substr(0, r.Query.find(" | sort 0 _time")), r.Events);
  EXPECT_EQ(r.Metric, "rules_seen");
  EXPECT_EQ(r.Mapping, "temporal over Recon Whoami, Recon Net");
  ExpectSound(r);

  // The alias variant: the net rule's events carry the host as dest_host.
  auto alias = RulesOfFile(CorrelateFile("recon_pair_alias.yml"));
  ASSERT_EQ(alias.size(), 3u);
  Result a = ConvertCorrelation(alias[2], Resolve(alias[2], alias, o), 5);
  ASSERT_TRUE(a.Problems.empty()) << a.Problems[0];
  // The copy picks the source field by the flag of the rule that matched. An event of the second
  // rule alone gets host from dest_host; one that matches both takes host first and falls back to
  // dest_host when host is null. It has to stand after the flags it reads and before the
  // streamstats that groups by host.
  EXPECT_EQ(a.Events, events +
                          " | eval host=coalesce(if(isnotnull(sigma_rule_1), host, null()), "
                          "if(isnotnull(sigma_rule_2), dest_host, null()))");
  EXPECT_NE(a.Query.find(a.Events + " | sort 0 _time"), std::string::npos);
  // Both the correlation's name and the name the second rule's events use are listed.
  EXPECT_EQ(a.Fields, (std::vector<std::string>{"Image", "dest_host", "host"}));
  ExpectSound(a);
}

// Base rules the table's correlations name.
const std::string kBase = R"(title: A
name: rule_a
logsource: {product: windows, category: process_creation}
detection:
  sel:
    Image|endswith: '\a.exe'
  condition: sel
---
title: B
name: rule_b
logsource: {product: windows, category: process_creation}
detection:
  sel:
    Image|endswith: '\b.exe'
  condition: sel
---
title: C
name: rule_c
logsource: {product: windows, category: process_creation}
detection:
  sel:
    Image|endswith: '\c.exe'
  condition: sel
---
title: Cased
name: cased
logsource: {product: windows, category: process_creation}
detection:
  sel:
    Image|endswith: '\a.exe'
  user:
    User|cased: 'Admin'
  condition: sel and user
---
title: Unmapped
name: unmapped
logsource: {product: nothing}
detection:
  sel:
    x: 1
  condition: sel
---
title: Piped
name: piped
logsource: {product: acme, category: piped}
detection:
  sel:
    x: 1
  condition: sel
---
title: Early
name: early
logsource: {product: acme, category: early}
detection:
  sel:
    x: 1
  condition: sel
---
title: Sub
name: sub
logsource: {product: acme, category: sub}
detection:
  sel:
    x: 1
  condition: sel
---
title: Acme Logon
name: acme_logon
logsource: {product: acme, category: logon}
detection:
  sel:
    result: failed
  condition: sel
---
title: Inner
name: corr_x
correlation:
  type: event_count
  rules: [rule_a]
  timespan: 5m
  condition: {gte: 1}
)";

// A row of the logsource table for product acme. The category links it to the base rule in kBase
// with the same one; field renames are left for the caller to set.
Mapping AcmeRow(const std::string& category, const std::string& search) {
  Mapping m;
  m.Product = "acme";
  m.Category = category;
  m.Search = search;
  return m;
}

// One row of the table test, filled by position. Cases that expect problems leave out the last
// members, and those that expect none give an empty list of problems; the order of the members
// must therefore stay as it is.
struct Case {
  std::string name;
  // Empty means the case passes a plain detection rule in place of a correlation.
  std::string corr;  // the correlation section, YAML indented two spaces
  // Goes into the options every named rule is resolved with: the name a rule uses on the left, the
  // name its events carry on the right.
  std::map<std::string, std::string> renames;
  int every = 15;
  // Runs on the parsed correlation before its rules are resolved. It must stay null when corr is
  // empty, because a plain rule has no Correlation to change.
  std::function<void(Correlation&)> change;  // for records the reader would not give
  std::vector<std::string> problems;
  // In the table it is empty when the correlation itself, a named rule that is missing or cannot
  // run, or the period is at fault. For problems with row searches, aliases, field names or
  // grouping names it is still filled in.
  std::string mapping;
  std::string events_end;  // with no problems: how Events ends
  std::string query_has;   // and a text inside Query
};

// Turns a case into a call: parse or take a plain rule, apply the change, set up the table and
// renames, resolve, convert. Text that does not parse is reported here and gives an empty Result.
Result ConvertCase(const Case& c, const std::vector<Rule>& base) {
  Rule corr;
  corr.Title = "Corr";
  if (!c.corr.empty()) {
    auto r = ParseRule("title: Corr\ncorrelation:\n" + c.corr, 1);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    corr = *r;
  } else {
    corr = base[0];  // a plain rule
  }
  if (c.change) c.change(*corr.Correlation);
  Options o;
  Mapping logon = AcmeRow("logon", "sourcetype=\"acme:auth\"");
  // This rename belongs to the logsource row, not to the options, so the User case for acme_logon
  // shows that a row's own renames are also copied back to the correlation's name.
  logon.Fields = Renames(Renames::Table{{"User", "TargetUserName"}});
  // The first three rows hold more than plain search terms: a pipe, an earliest time and a
  // subsearch. None of these can be put in brackets and joined by OR with another rule's terms, so
  // the temporal cases that use them expect a problem.
  o.Table = NewTable({AcmeRow("piped", "x=1 | head 1"), AcmeRow("early", "earliest=-1h x=1"),
                      AcmeRow("sub", "x=1 [search y=2]"), logon});
  o.Fields = c.renames;
  // Stays empty for a plain rule, which has no names to resolve; the conversion is expected to
  // refuse it before looking at refs.
  std::vector<Ref> refs;
  if (corr.Correlation) refs = Resolve(corr, base, o);
  return ConvertCorrelation(corr, refs, c.every);
}

TEST(Correlate, Table) {
  const auto base = RulesOfText(kBase);
  const std::string two =
      "  type: temporal\n  rules: [rule_a, rule_b]\n  group-by: [host]\n  timespan: 5m\n";
  const std::string count_user =
      "  type: event_count\n  rules: [rule_a]\n  group-by: [User]\n  timespan: 5m\n"
      "  condition: {gte: 3}\n";
  // Replaces the grouping names after parsing, so names such as "" or "count(" reach the
  // conversion whatever the reader thinks of them. The inner lambda captures the list by value
  // because it is kept in the case and called later.
  auto group = [](std::vector<std::string> g) { return [g](Correlation& c) { c.GroupBy = g; }; };
  // Problems are compared as whole lists, so their order counts: the correlation's own first, then
  // those of the named rules in the order written. A bad grouping name can appear twice, once as a
  // field of the rule and once as a name for the search. Renaming "a b" to "ab" makes the rule's
  // field readable, so that message goes and one about the copy takes its place. Without a
  // condition, a temporal rule needs all its rules: three give rules_seen>=3, while gte 2 gives
  // >=2.
  const std::vector<Case> cases = {
      {"a plain rule", "", {}, 15, nullptr, {"not a correlation rule"}},
      {"own problems first, then the named rules', no mapping",
       "  type: value_sum\n  rules: [rule_a, missing]\n  timespan: 5m\n  condition: {gte: 3, "
       "field: bytes}\n",
       {},
       15,
       nullptr,
       {"type value_sum: not supported; event_count, value_count and temporal are",
        "rules: no imported rule has the name or id \"missing\"; import it, in the same file or "
        "before"}},
      {"a missing name and a correlation, in order",
       "  type: temporal\n  rules: [missing, corr_x, rule_a]\n  timespan: 5m\n",
       {},
       15,
       nullptr,
       {"rules: no imported rule has the name or id \"missing\"; import it, in the same file or "
        "before",
        "rules: \"corr_x\" is a correlation rule; a correlation over another correlation is not "
        "supported"}},
      {"a named rule that cannot run",
       "  type: event_count\n  rules: [unmapped]\n  timespan: 5m\n  condition: {gte: 2}\n",
       {},
       15,
       nullptr,
       {"rule \"unmapped\" cannot run here: no row of the logsource table maps product nothing to "
        "events; add one "
        "under Logsources on the Detections page"}},
      {"no rules given",
       "  type: event_count\n  rules: [rule_a]\n  timespan: 5m\n  condition: {gte: 2}\n",
       {},
       15,
       [](Correlation& c) { c.Rules.clear(); },
       {"the correlation names no rules"}},
      {"a period of 0", count_user, {}, 0, nullptr, {"no schedule to report windows on"}},
      {"a negative period", count_user, {}, -5, nullptr, {"no schedule to report windows on"}},
      {"a row search with a pipe",
       "  type: temporal\n  rules: [rule_a, piped]\n  timespan: 5m\n",
       {},
       15,
       nullptr,
       {"rule \"piped\": the logsource row's search \"x=1 | head 1\": more than search terms"},
       "temporal over A, Piped"},
      {"a row search with an earliest time",
       "  type: temporal\n  rules: [early, rule_a]\n  timespan: 5m\n",
       {},
       15,
       nullptr,
       {"rule \"early\": the logsource row's search \"earliest=-1h x=1\": more than search terms"},
       "temporal over Early, A"},
      {"a row search with a subsearch",
       "  type: temporal\n  rules: [rule_a, sub]\n  timespan: 5m\n",
       {},
       15,
       nullptr,
       {"rule \"sub\": the logsource row's search \"x=1 [search y=2]\": a subsearch"},
       "temporal over A, Sub"},
      {"an alias without the second rule",
       "  type: temporal\n  rules: [rule_a, rule_b]\n  aliases:\n    user:\n      rule_a: "
       "TargetUserName\n"
       "  group-by: [user]\n  timespan: 5m\n",
       {},
       15,
       nullptr,
       {"aliases: user names no field for rule \"rule_b\""},
       "temporal over A, B"},
      {"a group-by field renamed to no field name",
       count_user,
       {{"User", "bad name"}},
       15,
       nullptr,
       {"rule \"rule_a\": field \"bad name\": not a field name this engine reads"},
       "event_count over A"},
      {"an empty group-by name",
       count_user,
       {},
       15,
       group({""}),
       {"rule \"rule_a\": field \"\": not a field name this engine reads",
        "\"\" cannot be named in a search"},
       "event_count over A"},
      {"a group-by name with a blank",
       count_user,
       {},
       15,
       group({"a b"}),
       {"rule \"rule_a\": field \"a b\": not a field name this engine reads",
        "\"a b\" cannot be named in a search"},
       "event_count over A"},
      {"group-by names the parser reads otherwise",
       count_user,
       {},
       15,
       group({"x=y", "count("}),
       {"rule \"rule_a\": field \"x=y\": not a field name this engine reads",
        "rule \"rule_a\": field \"count(\": not a field name this engine reads",
        "\"x=y\" cannot be named in a search", "\"count(\" cannot be named in a search"},
       "event_count over A"},
      {"a refused name the rules carry under another",
       count_user,
       {{"a b", "ab"}},
       15,
       group({"a b"}),
       {"\"a b\": the rules' events carry this field under other names, and it cannot be named in "
        "a search to copy it",
        "\"a b\" cannot be named in a search"},
       "event_count over A"},

      {"one rule with a where expression",
       "  type: event_count\n  rules: [cased]\n  timespan: 5m\n  condition: {gt: 1}\n",
       {},
       15,
       nullptr,
       {},
       "event_count over Cased",
       R"(Image="*\\a.exe" | where User=="Admin")",
       "streamstats time_window=300s count AS event_count | addinfo | eval earlier_end=if(event_count>1 AND "
       "_time<info_max_time-900, _time, null()) | streamstats time_window=300s max(earlier_end) AS reported_end | "
       "where _time>=info_max_time-900 AND event_count>1 AND isnull(reported_end)"},
      {"value_count of a renamed field",
       "  type: value_count\n  rules: [rule_a]\n  timespan: 1h\n  condition: {gte: 10, field: "
       "User}\n",
       {{"User", "TargetUserName"}},
       60,
       nullptr,
       {},
       "value_count over A",
       R"(Image="*\\a.exe" | eval User=TargetUserName)",
       "time_window=3600s dc(User) AS value_count | addinfo | eval earlier_end=if(value_count>=10 AND "
       "_time<info_max_time-3600, _time, null())"},
      {"value_count of a field the row renames",
       "  type: value_count\n  rules: [acme_logon]\n  timespan: 1h\n  condition: {gte: 10, field: "
       "User}\n",
       {},
       60,
       nullptr,
       {},
       "value_count over Acme Logon",
       R"(index=* sourcetype="acme:auth" result="failed" | eval User=TargetUserName)",
       "streamstats time_window=3600s dc(User) AS value_count | addinfo"},
      {"a renamed group-by name that is no identifier",
       "  type: event_count\n  rules: [rule_a]\n  group-by: [user.name]\n"
       "  timespan: 5m\n  condition: {gte: 3}\n",
       {{"user.name", "uname"}},
       15,
       nullptr,
       {},
       "event_count over A",
       " | eval 'user.name'=uname",
       "count AS event_count by user.name"},
      {"a counted field that is also grouped by, renamed once",
       "  type: value_count\n  rules: [rule_a]\n  group-by: [User, host]\n  timespan: 5m\n"
       "  condition: {gte: 2, field: User}\n",
       {{"User", "TargetUserName"}},
       15,
       nullptr,
       {},
       "value_count over A",
       R"(Image="*\\a.exe" | eval User=TargetUserName)",
       "dc(User) AS value_count by User, host"},
      {"temporal over three rules with gte 2",
       "  type: temporal\n  rules: [rule_a, rule_b, rule_c]\n  timespan: 5m\n  condition: {gte: "
       "2}\n",
       {},
       15,
       nullptr,
       {},
       "temporal over A, B, C",
       "isnotnull(sigma_rule_3)",
       "if(seen_1>0, 1, 0) + if(seen_2>0, 1, 0) + if(seen_3>0, 1, 0) | addinfo | eval "
       "earlier_end=if(rules_seen>=2 AND _time<info_max_time-900, _time, null())"},
      {"temporal over three rules without a condition",
       "  type: temporal\n  rules: [rule_a, rule_b, rule_c]\n  timespan: 5m\n",
       {},
       15,
       nullptr,
       {},
       "temporal over A, B, C",
       "isnotnull(sigma_rule_3)",
       "AND rules_seen>=3 AND isnull(reported_end) | stats"},
      {"temporal with gt 1",
       two + "  condition: {gt: 1}\n",
       {},
       15,
       nullptr,
       {},
       "temporal over A, B",
       "isnotnull(sigma_rule_2)",
       "AND rules_seen>1 AND isnull(reported_end) | stats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = ConvertCase(c, base);
    EXPECT_EQ(r.Problems, c.problems);
    EXPECT_EQ(r.Mapping, c.mapping);
    // A single problem empties everything but the mapping, so a caller never gets part of a search
    // to schedule.
    if (!c.problems.empty()) {
      EXPECT_TRUE(r.Query.empty() && r.Test.empty() && r.Events.empty() && r.Fields.empty() &&
                  r.Metric.empty() && r.GroupBy.empty());
      continue;
    }
    // Events is checked at its end because the renames and flag filters come last there, after
    // terms the worked examples already cover.
    EXPECT_TRUE(r.Events.ends_with(c.events_end)) << r.Events;
    EXPECT_NE(r.Query.find(c.query_has), std::string::npos) << r.Query;
    // With one rule each event is that rule's, so no flags are needed. The case is picked by the
    // start of its name, so a case renamed away from "one rule" loses this check.
    if (c.name.starts_with("one rule")) {
      EXPECT_EQ(r.Events.find("sigma_rule_"), std::string::npos);
    }
    ExpectSound(r);
  }
}

// Runs the same correlation twice, once with both rules in index web and once with the second in
// app. When the indexes differ, the joined search reads both, and an event from app could meet the
// first rule's other conditions; only an index test in the label keeps it from being flagged for
// that rule.
TEST(Correlate, LabelsTestTheScopeOnlyWhenTheRulesDoNotShareOne) {
  const auto base = RulesOfText(kBase);
  auto r = ParseRule(
      "title: Corr\ncorrelation:\n  type: temporal\n  rules: [rule_a, rule_b]\n  timespan: 5m\n",
      1);
  ASSERT_TRUE(r);
  for (bool shared : {true, false}) {
    Options web = Default(), app = Default();
    web.Index = "web";
    app.Index = shared ? "web" : "app";
    std::vector<Ref> refs = Resolve(*r, base, web);
    // Resolve gives every ref the same options, so the second one is replaced afterwards to let
    // the two rules differ.
    refs[1].Options = app;
    Result res = ConvertCorrelation(*r, refs, 15);
    ASSERT_TRUE(res.Problems.empty()) << res.Problems[0];
    // Looks only at the part from the first eval on. The base search names the index in both runs,
    // so including it would blur what the labels test.
    const std::string flags = res.Events.substr(res.Events.find(" | eval "));
    // The index test must be there exactly when the rules do not share an index; with a shared one
    // it would only lengthen the search.
    EXPECT_EQ(flags.find("lower(index)==\"web\"") != std::string::npos, !shared) << flags;
    EXPECT_EQ(flags.find("lower(index)==\"app\"") != std::string::npos, !shared) << flags;
    EXPECT_TRUE(res.Events.starts_with("(index=web ")) << res.Events;
    ExpectSound(res);
  }
}

TEST(Correlate, AQueryTooLongIsReportedForQueryAlone) {
  // A value long enough that Events, Test and Query all pass the limit.
  const std::string big(20100, 'x');
  auto rules = RulesOfText(
      "title: Big\nname: big\nlogsource: {product: windows, category: process_creation}\n"
      "detection:\n  sel:\n    Image: '" +
      big +
      "'\n  condition: sel\n---\n"
      "title: Corr\ncorrelation:\n  type: event_count\n  rules: [big]\n  timespan: 5m\n"
      "  condition: {gte: 5}\n");
  ASSERT_EQ(rules.size(), 2u);
  Result r = ConvertCorrelation(rules[1], Resolve(rules[1], rules, Default()), 15);
  const std::string events = compile(rules[0], Default()).terms().first;
  // Makes sure the plain events search is over the limit by itself. Query and Test contain it and
  // are longer still, so the single problem expected below shows that the length is reported once
  // and not per search.
  ASSERT_GT(events.size(), kMaxQueryBytes);
  // Works out the length of Query from the stages that follow the events search. A change to any
  // of those stages changes the number in the message, and this text has to follow it. There is no
  // "by" because the correlation has no grouping, and 300 and 900 are the span and the period in
  // seconds.
  const size_t query =
      events.size() + std::string(
                          " | sort 0 _time | streamstats time_window=300s count AS "
                          "event_count | addinfo | eval earlier_end=if(event_count>=5 AND "
                          "_time<info_max_time-900, _time, null()) | streamstats time_window=300s "
                          "max(earlier_end) AS reported_end | where _time>=info_max_time-900 AND "
                          "event_count>=5 AND isnull(reported_end) | stats min(_time) AS first_end, max(_time) AS "
                          "window_end, max(event_count) AS event_count | eval "
                          "window_start=first_end-300 | table event_count, window_start, "
                          "window_end")
                          .size();
  EXPECT_EQ(
      r.Problems,
      std::vector<std::string>{fmt::format(
          "the search would be {} characters, more than the 20000 a saved search holds", query)});
  EXPECT_EQ(r.Mapping, "event_count over Big");
  // The texts are cleared on this problem as on the others, although they had to be built to be
  // measured. The mapping stays.
  EXPECT_TRUE(r.Query.empty() && r.Fields.empty());
}

TEST(Correlate, SplFieldAndEvalTarget) {
  // Names with a dot or underscore can stand after "by". Blanks, also leading ones, and characters
  // such as =, (, comma and | are refused, since the parser would end the name there or read it as
  // something else.
  const std::vector<std::pair<std::string, bool>> fields = {
      {"User", true}, {"user.name", true}, {"src_ip", true}, {"", false},       {"a b", false},
      {"x=y", false}, {"count(", false},   {"a,b", false},   {"host|x", false}, {" User", false},
  };
  for (const auto& [name, want] : fields) EXPECT_EQ(splField(name), want) << "\"" << name << "\"";
  // Letters, digits and underscores stand plain unless a digit comes first; anything else is put
  // in single quotes. Unquoted, src-ip would be read in an eval as src minus ip.
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"User", "User"}, {"_x1", "_x1"},         {"user.name", "'user.name'"},
      {"1a", "'1a'"},   {"src-ip", "'src-ip'"},
  };
  for (const auto& [name, want] : targets) EXPECT_EQ(evalTarget(name), want) << name;
}

// The correlation files of the rule corpus with the base rules beside them.
TEST(Correlate, CorpusCorrelations) {
  namespace fs = std::filesystem;
  fs::path dir = testutil::SourcePath("internal/sigma/testdata/rules/correlation");
  // Holds the rules of all files together, so a correlation can name a rule from another file.
  // Resolving has to wait until the loop is done, because the directory is listed in no fixed
  // order.
  std::vector<Rule> all;
  std::vector<std::pair<std::string, Rule>> corrs;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".yml") continue;
    for (auto& r : RulesOfFile(e.path())) {
      // Copies the rule before the next line moves it into the full list; the other way round, the
      // copy would be taken from a moved-from rule.
      if (r.Correlation) corrs.emplace_back(e.path().filename().string(), r);
      all.push_back(std::move(r));
    }
  }
  // Guards against a wrong or emptied directory, where the loop below would check nothing and
  // pass.
  ASSERT_GE(corrs.size(), 10u);
  for (const auto& [file, rule] : corrs) {
    SCOPED_TRACE(file);
    Result r = ConvertCorrelation(rule, Resolve(rule, all, Default()), 15);
    const std::string& type = rule.Correlation->Type;
    if (type == "event_count" || type == "value_count" || type == "temporal") {
      EXPECT_TRUE(r.Problems.empty()) << r.Problems[0];
      EXPECT_FALSE(r.Query.empty());
      ExpectSound(r);
    } else {
      ASSERT_FALSE(r.Problems.empty());
      // For other types the conversion passes on the problems the reader stored with the rule and
      // adds none of its own.
      EXPECT_EQ(r.Problems, rule.Correlation->Problems);
      EXPECT_TRUE(r.Query.empty() && r.Test.empty() && r.Events.empty());
    }
  }
}

// Eight threads convert the same rule from the same refs, 50 times each, and compare with a result
// made beforehand on one thread. The rule and refs are only read.
TEST(Correlate, ConvertsOnManyThreadsAtOnce) {
  auto rules = RulesOfFile(CorrelateFile("logon_then_rdp.yml"));
  ASSERT_EQ(rules.size(), 3u);
  const auto refs = Resolve(rules[2], rules, Default());
  const Result want = ConvertCorrelation(rules[2], refs, 15);
  ASSERT_TRUE(want.Problems.empty()) << want.Problems[0];
  std::vector<std::jthread> threads;
  // One counter per thread. Elements of a vector of int are separate memory, so the threads can
  // write their own without a lock; a vector of bool would pack them together.
  std::vector<int> same(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Result r = ConvertCorrelation(rules[2], refs, 15);
        // Adds 1 only when all three comparisons hold, since += binds last. The threads just
        // count, and the check is made afterwards on the test's own thread.
        same[t] += r.Query == want.Query && r.Events == want.Events && r.Fields == want.Fields;
      }
    });
  }
  // Destroying a jthread joins it, so every thread has finished before the counters are read.
  // Without this line the comparison would race with the writes.
  threads.clear();
  EXPECT_EQ(same, std::vector<int>(8, 50));
}

}  // namespace
}  // namespace orvanel::sigma
