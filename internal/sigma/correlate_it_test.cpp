// Converted correlations run as searches on the ClickHouse stand-in, over the
// development sample with planted events of the rules: each finds exactly
// its planted windows, and consecutive scheduled runs report each window once.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/devdata/events.h"
#include "internal/search/search.h"
#include "internal/sigma/correlate.h"
#include "internal/sigma/rulefiles_test.h"
#include "internal/testutil/clickhouse.h"

namespace orvanel::sigma {
namespace {

// Midday of the sample's second day, among the sample's own events.
const absl::Time kT0 = devdata::kDatasetStart + absl::Hours(36);
// Unix seconds of a moment given as an offset from kT0. Search bounds and expected window times
// both come from here, so they stay on the same clock.
int64_t At(absl::Duration d) { return absl::ToUnixSeconds(kT0 + d); }
// Takes minutes as a double so the loops over planted times can pass their values directly; Min(9)
// is 540 seconds.
absl::Duration Min(double m) { return absl::Seconds(m * 60); }

// Builds one event at an offset from kT0. The fields become a JSON object in the order given, and
// values keep their type, so a numeric EventID stays a number next to text fields.
devdata::Event Ev(absl::Duration at, std::string host, std::string sourcetype,
                  std::initializer_list<std::pair<const char*, json::Value>> fields) {
  json::Value::Object o;
  for (const auto& [k, v] : fields) o.emplace_back(k, v);
  return devdata::Event{kT0 + at,
                        "main",
                        std::move(host),
                        "planted",
                        std::move(sourcetype),
                        "planted",
                        json::Value(std::move(o))};
}

// The sourcetype and, below it, the channel that the whoami rule's search tests. A planted event
// with other values would not be found by it.
const std::string kWin = "windows:event:json";
const std::string kSysmon = "Microsoft-Windows-Sysmon/Operational";

devdata::Event Whoami(absl::Duration at, const std::string& user,
                      const std::string& cmd = "whoami /all") {
  return Ev(at, "ws-1", kWin,
            {{"Channel", kSysmon},
             {"EventID", 1},
             {"Image", "C:\\Windows\\System32\\whoami.exe"},
             {"CommandLine", cmd},
             {"User", user}});
}

// The id decides which rule an event can belong to: the spray test counts 4625 and leaves out
// 4624, while the logon and RDP test plants 4624.
devdata::Event Logon(absl::Duration at, int id, const std::string& host, const std::string& user,
                     const std::string& src) {
  return Ev(at, host, kWin,
            {{"Channel", "Security"}, {"EventID", id}, {"TargetUserName", user}, {"src", src}});
}

// The event's own host is the firewall, fw-1; the machine connected to is in dest_host. It can
// join a logon's group only if the conversion copies dest_host into host.
devdata::Event RDP(absl::Duration at, const std::string& dest_host) {
  return Ev(at, "fw-1", "cisco:asa",
            {{"dest_port", 3389}, {"action", "allowed"}, {"dest_host", dest_host}});
}

using Row = std::map<std::string, std::string>;

// Each test plants its events with Load, converts a rule file with Convert and reads the result
// back with Search. Load has to come before the first Search, since the searches read the tables
// it fills.
class CorrelateIT : public testutil::StandInTest {
 protected:
  CorrelateIT() : StandInTest("it_sigma_corr") {}

  // Loads the development sample first, then inserts the planted rows into the same events table.
  // An ASSERT here leaves only this function, so after a failed load the test body still goes on
  // and reports its searches as well.
  void Load(const std::vector<devdata::Event>& planted) {
    auto loaded = devdata::Load(ctx_, *client_, db_, true);
    ASSERT_TRUE(loaded.status) << loaded.status.error().message();
    std::vector<std::string> rows;
    for (const auto& e : planted) rows.push_back(devdata::eventRow(e));
    auto st = client_->Insert(ctx_, devdata::eventsTable(db_), rows);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Relies on the correlation being the last rule of its file, with the rules it names in the same
  // file. Checks are EXPECT with an early return because ASSERT cannot be used in a function that
  // returns a value.
  Result Convert(const std::string& file, int every) {
    auto rules = RulesOfFile(CorrelateFile(file));
    EXPECT_FALSE(rules.empty());
    if (rules.empty()) return {};
    Result r = ConvertCorrelation(rules.back(), Resolve(rules.back(), rules, Default()), every);
    // The streamed part is evaluated only when the check fails, which is when Problems has a first
    // element to read.
    EXPECT_TRUE(r.Problems.empty()) << r.Problems[0];
    return r;
  }

  // The rows of a search over [earliest, latest), as texts.
  std::vector<Row> Search(const std::string& q, int64_t earliest, int64_t latest,
                          std::vector<std::string> cols) {
    search::Options so;
    so.Database = db_;
    // The clock is set to the end of the range, as for a scheduled run that fires at that moment.
    // Query measures its period back from the same end through info_max_time.
    so.Now = absl::FromUnixSeconds(latest);
    so.Earliest = std::to_string(earliest);
    so.Latest = std::to_string(latest);
    so.Indexes = {"*"};
    auto r = search::Run(ctx_, *client_, q, so);
    EXPECT_TRUE(r) << q << "\n" << (r ? "" : r.error().message());
    std::vector<Row> out;
    if (!r) return out;
    for (const auto& row : r->Rows) {
      Row m;
      for (const auto& c : cols) {
        const auto* v = row.Find(c);
        m[c] = v ? exec::ToStringOrEmpty(*v) : "<none>";
      }
      out.push_back(std::move(m));
    }
    return out;
  }
};

std::string S(int64_t v) { return std::to_string(v); }

TEST_F(CorrelateIT, EventCountFindsTheOneGroupThatReachesTheThreshold) {
  std::vector<devdata::Event> ev;
  // The window is 600 seconds and the threshold 5. Alice's count goes 1, 2, 3, 4 and reaches 5 at
  // minute 9, with minute 0 still inside the window; bob stops at 4.
  for (double m : {0.0, 2.0, 4.0, 6.0, 9.0}) ev.push_back(Whoami(Min(m), "alice"));
  for (double m : {1.0, 3.0, 5.0, 7.0}) ev.push_back(Whoami(Min(m), "bob"));
  // Not the rule's (no /all): had it counted, alice would reach 5 at minute 8.
  ev.push_back(Whoami(Min(8), "alice", "whoami"));
  Load(ev);
  Result r = Convert("whoami_burst.yml", 15);
  const std::vector<std::string> cols = {"User", "event_count", "window_start", "window_end"};
  auto rows = Search(r.Test, At(-Min(60)), At(Min(60)), cols);
  // Compares the full list of rows, so a group formed by the sample's own events would fail the
  // test too. The start is the end minus the span: minute 9 less 10 minutes is minute -1.
  EXPECT_EQ(rows, (std::vector<Row>{{{"User", "alice"},
                                     {"event_count", "5"},
                                     {"window_start", S(At(Min(9)) - 600)},
                                     {"window_end", S(At(Min(9)))}}}))
      << r.Test;
}

TEST_F(CorrelateIT, ConsecutiveRunsReportEachWindowOnce) {
  std::vector<devdata::Event> ev;
  for (double m : {0.0, 2.0, 4.0, 6.0, 9.0})
    ev.push_back(Whoami(Min(m), "alice"));  // ends in period 1
  for (double m : {16.0, 17.0, 18.0, 19.0, 20.0})
    ev.push_back(Whoami(Min(m), "carol"));  // ends in period 2
  Load(ev);
  Result r = Convert("whoami_burst.yml", 15);
  const std::vector<std::string> cols = {"User", "event_count", "window_end"};
  // Each scheduled run reads the time span plus one period back.
  auto run = [&](const std::string& q, double end_min, double back_min) {
    // The end of the range is also the end of the run's period. With a 10 minute span and a 15
    // minute period, 25 minutes back lets a window ending early in the period still see all its
    // events.
    return Search(q, At(Min(end_min - back_min)), At(Min(end_min)), cols);
  };
  const Row alice{{"User", "alice"}, {"event_count", "5"}, {"window_end", S(At(Min(9)))}};
  const Row carol{{"User", "carol"}, {"event_count", "5"}, {"window_end", S(At(Min(20)))}};
  EXPECT_EQ(run(r.Query, 15, 25), std::vector<Row>{alice});
  // This run reads minutes 5 to 30, so it sees only alice's events at 6 and 9, a count of 2, and
  // all five of carol's.
  EXPECT_EQ(run(r.Query, 30, 25), std::vector<Row>{carol});
  // Over a range holding both, Query keeps the window that ends in its last
  // period and Test reports both.
  EXPECT_EQ(run(r.Query, 30, 40), std::vector<Row>{carol});
  auto both = run(r.Test, 30, 40);
  // Sorting makes the comparison independent of the order in which the search returns the groups.
  // "User" is the first key of both maps, so alice sorts before carol.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<Row>{alice, carol}));
}

// A burst that reaches the threshold in one run's period and goes on into
// the next is reported once, by the first run; a new burst later in the
// group is reported again.
TEST_F(CorrelateIT, ABurstAcrossTwoRunsIsReportedOnce) {
  std::vector<devdata::Event> ev;
  // The fifth event, at minute 14, completes the burst one minute before the first run ends; the
  // event at 16 carries it over into the second run's period.
  for (double m : {10.0, 11.0, 12.0, 13.0, 14.0, 16.0}) ev.push_back(Whoami(Min(m), "dave"));
  for (double m : {40.0, 41.0, 42.0, 43.0, 44.0}) ev.push_back(Whoami(Min(m), "dave"));
  Load(ev);
  Result r = Convert("whoami_burst.yml", 15);
  const std::vector<std::string> cols = {"User", "event_count", "window_end"};
  auto run = [&](double end_min) { return Search(r.Query, At(Min(end_min - 25)), At(Min(end_min)), cols); };
  EXPECT_EQ(run(15), (std::vector<Row>{{{"User", "dave"}, {"event_count", "5"}, {"window_end", S(At(Min(14)))}}}))
      << r.Query;
  // This run covers minutes 5 to 30 with a period starting at 15. The row at 14 has count 5 and
  // becomes an earlier end; the row at 16 has count 6 but finds that end within its 10 minutes and
  // is dropped.
  EXPECT_EQ(run(30), std::vector<Row>{}) << r.Query;
  // Reads minutes 20 to 45, where the first burst is out of range. The new one reaches 5 at minute
  // 44 with no earlier end in its window.
  EXPECT_EQ(run(45), (std::vector<Row>{{{"User", "dave"}, {"event_count", "5"}, {"window_end", S(At(Min(44)))}}}));
}

TEST_F(CorrelateIT, ValueCountCountsDistinctValuesOfTheRulesEventsOnly) {
  std::vector<devdata::Event> ev;
  // Runs on through both loops: the first source's failures fall in minutes 1 to 4, the second's
  // in 5 to 8.
  int i = 0;
  for (const char* u : {"u1", "u2", "u1", "u3"})
    ev.push_back(Logon(Min(++i), 4625, "dc-1", u, "10.9.9.9"));
  // A successful logon is not the rule's: with it the count would be 4.
  ev.push_back(Logon(Min(5), 4624, "dc-1", "u4", "10.9.9.9"));
  // Four failures but only two distinct users, so this source stays out of the result. A count of
  // events instead of values would let it in.
  for (const char* u : {"u1", "u2", "u2", "u1"})
    ev.push_back(Logon(Min(++i), 4625, "dc-1", u, "10.8.8.8"));
  Load(ev);
  Result r = Convert("spray.yml", 15);
  auto rows = Search(r.Test, At(-Min(60)), At(Min(60)), {"src", "value_count", "window_end"});
  EXPECT_EQ(rows, (std::vector<Row>{
                      {{"src", "10.9.9.9"}, {"value_count", "3"}, {"window_end", S(At(Min(4)))}}}))
      << r.Test;
}

TEST_F(CorrelateIT, TemporalOverTwoLogsourcesWithAnAlias) {
  // Each pair tests one condition of the temporal rule: ws-7 meets them all, ws-9 lacks an event
  // of the first rule, and ws-5 has both events but six minutes apart.
  Load({
      Logon(Min(1), 4624, "ws-7", "Admin", "10.1.1.1"),
      RDP(Min(3), "ws-7"),
      // Rule 1's search part takes this one, its where expression (case
      // kept) refuses it: ws-9 sees only rule 2.
      Logon(Min(1), 4624, "ws-9", "admin", "10.1.1.1"),
      RDP(Min(2), "ws-9"),
      // Too far apart for a 5 minute window.
      Logon(Min(10), 4624, "ws-5", "Admin", "10.1.1.1"),
      RDP(Min(16), "ws-5"),
  });
  Result r = Convert("logon_then_rdp.yml", 15);
  auto rows = Search(r.Test, At(-Min(60)), At(Min(60)),
                     {"host", "rules_seen", "window_start", "window_end"});
  // The window ends at the RDP event, minute 3, where both rules have been seen, and starts 300
  // seconds before, at minute -2. It does not start at the logon in minute 1.
  EXPECT_EQ(rows, (std::vector<Row>{{{"host", "ws-7"},
                                     {"rules_seen", "2"},
                                     {"window_start", S(At(Min(3)) - 300)},
                                     {"window_end", S(At(Min(3)))}}}))
      << r.Test;
  // The flags of the events search: the refused logon carries no flag of
  // rule 1 and so is not there at all.
  auto events =
      Search(r.Events, At(-Min(60)), At(Min(60)), {"host", "sigma_rule_1", "sigma_rule_2"});
  std::sort(events.begin(), events.end());
  const std::string none = "";  // a null flag reads as empty text
  // Five of the six planted events remain. The RDP rows show the ws names under host although they
  // were sent by fw-1, so the alias is already applied in Events. Empty text sorts before "1",
  // which puts the second rule's row first for each host.
  EXPECT_EQ(events,
            (std::vector<Row>{{{"host", "ws-5"}, {"sigma_rule_1", none}, {"sigma_rule_2", "1"}},
                              {{"host", "ws-5"}, {"sigma_rule_1", "1"}, {"sigma_rule_2", none}},
                              {{"host", "ws-7"}, {"sigma_rule_1", none}, {"sigma_rule_2", "1"}},
                              {{"host", "ws-7"}, {"sigma_rule_1", "1"}, {"sigma_rule_2", none}},
                              {{"host", "ws-9"}, {"sigma_rule_1", none}, {"sigma_rule_2", "1"}}}))
      << r.Events;
}

// Each row search's label flags what the row's search terms select: quotes,
// backslashes and stars in values, negations, comparisons and numbers kept
// as text.
TEST_F(CorrelateIT, LabelsFlagWhatTheirRowSearchesSelect) {
  struct Case {
    std::string row;
    std::vector<json::Value::Object> hits, misses;
  };
  auto F = [](std::initializer_list<std::pair<const char*, json::Value>> kv) {
    json::Value::Object o;
    for (const auto& [k, v] : kv) o.emplace_back(k, v);
    return o;
  };
  const std::vector<Case> cases = {
      {R"(user IN ("a\"b", "c\\d", "e*f"))",
       {F({{"user", "a\"b"}}), F({{"user", "C\\D"}}), F({{"user", "eXYf"}})},
       {F({{"user", "ab"}}), F({{"user", "cd"}}), F({{"user", "e"}})}},
      {R"(msg="it's \"quoted\"" path="C:\\x\\*")",
       {F({{"msg", "It's \"quoted\""}, {"path", "c:\\x\\y"}})},
       {F({{"msg", "it's quoted"}, {"path", "C:\\x\\y"}}),
        F({{"msg", "it's \"quoted\""}, {"path", "C:\\y"}})}},
      {"EventID=4624",
       {F({{"EventID", "4624"}}), F({{"EventID", 4624}})},
       {F({{"EventID", "4625"}})}},
      {"NOT status=ok sev>=3",
       {F({{"status", "bad"}, {"sev", 5}})},
       {F({{"status", "OK"}, {"sev", 5}}), F({{"status", "bad"}, {"sev", 2}})}},
  };
  // Every case gets its own logsource row, a rule r0, r1 and so on that maps to it, and a tag
  // value. The hits and misses of a case both carry the tag, so only the row's search terms can
  // tell them apart.
  std::vector<Mapping> rows;
  std::vector<devdata::Event> planted;
  std::string rules;
  for (size_t i = 0; i < cases.size(); ++i) {
    Mapping m;
    m.Product = "acme";
    m.Category = fmt::format("c{}", i);
    m.Search = cases[i].row;
    rows.push_back(m);
    rules += fmt::format(
        "title: R{0}\nname: r{0}\nlogsource: {{product: acme, category: c{0}}}\n"
        "detection:\n  sel:\n    tag: 'case{0}'\n  condition: sel\n---\n",
        i);
    // Counts on from the hits into the misses, so hits are named from 0 and each event of a case
    // gets a minute of its own: for case 0 the first hit is hit0_0 at minute 1.
    int n = 0;
    for (const auto* list : {&cases[i].hits, &cases[i].misses}) {
      for (auto fields : *list) {
        fields.emplace_back("tag", json::Value(fmt::format("case{}", i)));
        const std::string name =
            fmt::format("{}{}_{}", list == &cases[i].hits ? "hit" : "miss", i, n++);
        fields.emplace_back("name", json::Value(name));
        // Ev takes its fields only as a braced list, so the event is made without any and the
        // object built above is put in afterwards.
        planted.push_back(Ev(Min(n), "h", "acme", {}));
        planted.back().fields = json::Value(std::move(fields));
      }
    }
  }
  // Follows the last "---" the loop wrote. Its tag value is on no planted event, so it only serves
  // as the second rule of each correlation.
  rules +=
      "title: None\nname: none\nlogsource: {product: acme, category: c0}\ndetection:\n  sel:\n"
      "    tag: nothing\n  condition: sel\n";
  Load(planted);
  Options o = Default();
  o.Table = NewTable(rows);
  const auto all = RulesOfText(rules);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].row);
    // Two rules are named because a correlation over a single rule writes no sigma_rule_ flags,
    // and the flags are what is tested.
    auto corr =
        ParseRule(fmt::format("title: C\ncorrelation:\n  type: temporal\n  rules: [r{}, none]\n"
                              "  timespan: 5m\n",
                              i));
    ASSERT_TRUE(corr);
    Result r = ConvertCorrelation(*corr, Resolve(*corr, all, o), 15);
    ASSERT_TRUE(r.Problems.empty()) << r.Problems[0];
    std::vector<std::string> flagged, want;
    for (const auto& row : Search(r.Events, At(-Min(60)), At(Min(60)), {"name", "sigma_rule_1"})) {
      if (row.at("sigma_rule_1") == "1") flagged.push_back(row.at("name"));
    }
    // Built in sorted order, as no case has ten hits, so it can be compared with the sorted names.
    // A lost hit or a flagged miss then shows up by name.
    for (size_t n = 0; n < cases[i].hits.size(); ++n) want.push_back(fmt::format("hit{}_{}", i, n));
    std::sort(flagged.begin(), flagged.end());
    EXPECT_EQ(flagged, want) << r.Events;
  }
}

}  // namespace
}  // namespace orvanel::sigma
