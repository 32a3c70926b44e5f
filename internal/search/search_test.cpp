/*
 * Exercises the steps around a search one at a time (settings, error classification, stopping,
 * table building, field summaries) without running a whole search. No live ClickHouse is needed:
 * results and errors are built by hand, and where a server matters the client points at a port
 * that refuses connections or at a fake that accepts and hangs. Many tests loop over a table of
 * cases and stream the case into the failure message. Cases share no state across tests, but the
 * kill test depends on real time and a second thread.
 */
#include "internal/search/search.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/search/internal.h"
#include "internal/testutil/exporter.h"
#include "internal/testutil/testutil.h"

namespace orvanel::search {
namespace {

TEST(Stages, CountAndNewStage) {
  EXPECT_EQ(Count(1, "command"), "1 command");
  EXPECT_EQ(Count(0, "command"), "0 commands");
  EXPECT_EQ(Count(3, "command"), "3 commands");
  Stage s = NewStage("plan", "x", -1, std::chrono::nanoseconds(1234567));
  EXPECT_FALSE(s.Rows);
  // 1234567 ns is cut to 1234 whole microseconds, then divided by 1000, so the last 567 ns vanish
  // instead of rounding up to 1.235.
  EXPECT_DOUBLE_EQ(s.MS, 1.234);
  EXPECT_EQ(*json::Marshal(s), R"({"name":"plan","detail":"x","ms":1.234})");
  // Zero rows is a real answer and stays in the JSON, because the optional holds 0; the -1 above
  // leaves the optional empty, so its key goes. An empty detail is omitted in both senses of
  // empty.
  EXPECT_EQ(*json::Marshal(NewStage("clickhouse", "", 0, {})), R"({"name":"clickhouse","rows":0,"ms":0})");
}

TEST(QuerySettings, ClusterAddsReplicaSettings) {
  Options o;
  // Texts read as numbers as the engine reads them, whatever else is set.
  const ch::Settings precise{{"precise_float_parsing", "1"}};
  EXPECT_EQ(QuerySettings(o), precise);
  // The caller's prefer_localhost_replica of 1 must survive while no cluster is set, and be
  // overridden with 0 once Cluster is named below; log_comment passes through both times.
  o.Settings = {{"log_comment", "alice"}, {"prefer_localhost_replica", "1"}};
  ch::Settings want = o.Settings;
  want.insert(precise.begin(), precise.end());
  EXPECT_EQ(QuerySettings(o), want);
  o.Cluster = "orvanel";
  ch::Settings s = QuerySettings(o);
  EXPECT_EQ(s["prefer_localhost_replica"], "0");
  EXPECT_EQ(s["max_replica_delay_for_distributed_queries"], "30");
  EXPECT_EQ(s["fallback_to_stale_replicas_for_distributed_queries"], "0");
  EXPECT_EQ(s["log_comment"], "alice");
}

// The text and AST sizes follow the statement, within the cap; the time
// limit goes with every statement.
TEST(QuerySettings, SizedToTheStatement) {
  Options o;
  o.Timeout = std::chrono::seconds(90);
  // The statement's length is doubled, and a size is sent only when that exceeds ClickHouse's
  // default. 30000 bytes give 60000: over the 50000 AST elements, under the 262144 query size, so
  // only the AST limit goes. 200000 give 400000, over both. 100 MiB would give 200 MiB and is held
  // at the 64 MiB cap.
  struct Case {
    size_t bytes;
    std::string size, ast;  // empty: not sent
  } cases[] = {
      {100, "", ""},
      {30000, "", "60000"},
      {200000, "400000", "400000"},
      {size_t{100} << 20, std::to_string(kMaxQuerySize), std::to_string(kMaxQuerySize)},
  };
  for (const auto& c : cases) {
    ch::Settings s = QuerySettings(o, std::string(c.bytes, 'x'));
    EXPECT_EQ(s["max_execution_time"], "90") << c.bytes;
    // contains comes first because operator[] would add the missing key with an empty value,
    // hiding the difference between a setting not sent and one sent empty.
    EXPECT_EQ(s.contains("max_query_size") ? s["max_query_size"] : "", c.size) << c.bytes;
    EXPECT_EQ(s.contains("max_ast_elements") ? s["max_ast_elements"] : "", c.ast) << c.bytes;
  }
}

// The runtime join filter goes off only for a matched-lookup join on a
// server known to have the setting; a server without it, or one the probe
// cannot reach, gets the statement's other settings alone.
TEST(PlanSettings, JoinFiltersOffOnlyWhereTheServerHasTheSetting) {
  testutil::HeldPort held;  // nothing answers there: the probe fails
  auto c = ch::Client::Open(fmt::format("http://127.0.0.1:{}", held.port()), "default");
  ASSERT_TRUE(c) << c.error().message();
  const std::string name(kJoinRuntimeFilters);
  // These two copies carry the answer about the setting already, so they need no reachable server;
  // the plain client has to probe, and its probe fails on the held port.
  const ch::Client knows = c->WithKnownSetting(name, true), lacks = c->WithKnownSetting(name, false);
  const auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(5));
  Options o;
  o.Timeout = std::chrono::seconds(30);
  struct Case {
    const ch::Client* client;
    bool matched, sent;
  } cases[] = {
      {&knows, true, true}, {&knows, false, false}, {&lacks, true, false}, {&*c, true, false},
  };
  for (const auto& k : cases) {
    plan::Plan pl;
    pl.KeepsMatchedLookup = k.matched;
    ch::Settings s = PlanSettings(ctx, *k.client, o, pl, "SELECT 1");
    EXPECT_EQ(s.contains(name) ? s[name] : "", k.sent ? "0" : "") << k.matched << k.sent;
    // With the join setting taken out, what remains must equal QuerySettings exactly, so
    // PlanSettings may add nothing else. Erasing an absent key does nothing, which lets the cases
    // that never sent it share this check.
    s.erase(name);
    EXPECT_EQ(s, QuerySettings(o, "SELECT 1"));
  }
}

// Builds an error shaped like a failed query's: the ClickHouse answer attached as a detail, then
// wrapped once more. limitError therefore has to find the detail through the wrapping and cannot
// rely on the outer message.
base::Error chError(std::string name, std::string message) {
  auto d = std::make_shared<ch::Error>();
  d->status = 500;
  d->name = std::move(name);
  d->message = message;
  base::Error e("ClickHouse returned HTTP 500: " + message);
  e.Attach(d);
  return e.Wrapped("query");
}

// The error name decides the limit, except for TOO_MANY_ROWS_OR_BYTES, which covers both reading
// and results: there the message text separates "scan" from "result". A name that is no limit,
// such as UNKNOWN_TABLE, gives no LimitError.
TEST(LimitError, ByName) {
  struct Case {
    std::string name, message, limit;
  } cases[] = {
      {"TOO_MANY_ROWS", "", "scan"},
      {"TOO_MANY_BYTES", "", "scan"},
      {"TIMEOUT_EXCEEDED", "", "time"},
      {"MEMORY_LIMIT_EXCEEDED", "", "memory"},
      {"TOO_MANY_ROWS_OR_BYTES", "Limit for rows or bytes to read exceeded", "scan"},
      {"TOO_MANY_ROWS_OR_BYTES", "Limit for result exceeded", "result"},
      {"SETTING_CONSTRAINT_VIOLATION", "", "setting"},
      {"ALL_REPLICAS_ARE_STALE", "", "replica_delay"},
      {"UNKNOWN_TABLE", "", ""},
  };
  for (const auto& c : cases) {
    auto le = limitError(chError(c.name, c.message), "SELECT 1");
    if (c.limit.empty()) {
      EXPECT_FALSE(le) << c.name;
      continue;
    }
    ASSERT_TRUE(le) << c.name;
    const auto* d = le->As<LimitError>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Limit, c.limit) << c.name << " " << c.message;
    EXPECT_EQ(d->SQL, "SELECT 1");
    // Turning the error into a LimitError must add a detail, not replace the ones it had.
    EXPECT_TRUE(le->As<ch::Error>()) << "the ClickHouse answer stays reachable";
  }
  EXPECT_EQ(limitError(chError("TIMEOUT_EXCEEDED", ""), "")->message(), "the search ran past its time limit");
  // An error without a ClickHouse detail is never a limit, whatever its text.
  EXPECT_FALSE(limitError(base::Error("plain"), ""));
}

TEST(Stop, ReasonFromTheCause) {
  Options o;
  auto base = base::Context::Background();
  // The context is made inside the loop, one per case. A bare ErrCancelled gives the short
  // message; a wrapped one puts its own text after "search", with the reason still "cancelled"
  // because wrapping keeps the kind. A cancel without a cause counts as the client leaving.
  struct Case {
    std::function<base::Context()> make;
    std::string reason, message;
  } cases[] = {
      {[&] {
         auto [c, cancel] = base.WithCancelCause();
         cancel(base::Error(ErrCancelled));
         return c;
       },
       "cancelled", "search cancelled"},
      {[&] {
         auto [c, cancel] = base.WithCancelCause();
         cancel(base::Error(ErrCancelled).Wrapped("shed by the resource guard"));
         return c;
       },
       "cancelled", "search shed by the resource guard: cancelled"},
      {[&] { return base.WithTimeout(std::chrono::nanoseconds(1)); }, "timeout", "search timed out"},
      {[&] {
         auto [c, cancel] = base.WithCancel();
         cancel();
         return c;
       },
       "client_closed", "search abandoned: the client went away"},
  };
  for (const auto& c : cases) {
    base::Context ctx = c.make();
    // Even a 1 ns timeout may not have fired yet, and stop reads the reason from a context that
    // has ended, so spin until it has.
    while (!ctx.Done()) {
    }
    // The empty query id means there is nothing to kill, so stop only classifies the cause and
    // Killed stays false.
    base::Error e = stop(ctx, o, "");
    const auto* d = e.As<StoppedError>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Reason, c.reason);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(d->QueryID, "");
    EXPECT_FALSE(d->Killed);
  }
}

// A kill waits for ClickHouse to show the statement gone, up to 10 s; once
// the engine stops it sends its KILL once, briefly, and waits for nothing,
// whether ClickHouse is gone (the port refuses) or takes the KILL and never
// answers, and whether the stop came before the kill or during it.
TEST(Stop, TheEngineStopEndsTheKillsWait) {
  testutil::HeldPort dead;  // bound, not listening: refused
  testutil::FakeExporter hung;
  hung.Hang(true);
  struct Case {
    std::string name, base;
    bool stopped_before;
  } cases[] = {
      {"gone, stop during the wait", "http://127.0.0.1:" + std::to_string(dead.port()), false},
      {"silent, stop before", "http://" + hung.Address(), true},
      {"silent, stop during the KILL", "http://" + hung.Address(), false},
  };
  for (const auto& c : cases) {
    auto killer = ch::Client::Open(c.base, "default");
    ASSERT_TRUE(killer);
    auto [stopping, stop_now] = base::Context::Background().WithCancel();
    Options o;
    o.Killer = *killer;
    o.Stopping = stopping;
    bool lingered = false;
    o.Linger = [&](std::function<bool()>) { lingered = true; };
    if (c.stopped_before) stop_now();
    // The stop lands 300 ms in, while stop below is still trying to kill. In the case that stopped
    // beforehand this second call changes nothing.
    std::thread stopper([&, stop_now = stop_now] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop_now();
    });
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    // Cancelled before stop is called, so the search counts as abandoned at once and the time
    // measured is the kill's alone.
    cancel();
    auto start = std::chrono::steady_clock::now();
    // The pointer difference is the case's index, giving the ids q-0, q-1 and q-2.
    base::Error e = stop(ctx, o, "q-" + std::to_string(&c - cases));
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before any ASSERT can return early, since destroying a joinable thread ends the
    // process. The elapsed time is taken above, so the stopper's sleep is not added to it.
    stopper.join();
    // The stop's own try of the KILL takes a second at most; a stop that did
    // not end the wait would run out the kill's 10 s, which begin inside
    // the stop: no sooner than this bound, whatever the load.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    const auto* d = e.As<StoppedError>();
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(e.message(), "search abandoned: the client went away") << c.name;
    EXPECT_FALSE(d->Killed) << c.name;
    EXPECT_TRUE(d->KillErr) << c.name;
    // Neither server ever reported the statement as present, so the kill is recorded as failed,
    // not as still running, and Linger is not called.
    EXPECT_FALSE(d->StillRunning) << c.name;
    EXPECT_FALSE(lingered) << c.name;
  }
}

TEST(ToTable, SpreadsFields) {
  ch::Result r;
  r.columns = {"_time", "host", "fields"};
  ch::Value::Map inner{{"c", ch::Value("x")}};
  // The inner host clashes with the real column: the column's web-01 must win and no second host
  // may appear. The nested map becomes the dotted name b.c.
  ch::Value::Map fields{{"a", ch::Value(int64_t{1})}, {"b", ch::Value(inner)}, {"host", ch::Value("other")}};
  r.rows.push_back(ch::Row{ch::Value(int64_t{5}), ch::Value("web-01"), ch::Value(fields)});
  // A fields value that is not a map must add no columns and must not fail the table; the row
  // simply lacks them.
  r.rows.push_back(ch::Row{ch::Value(int64_t{6}), ch::Value(), ch::Value("not a map")});
  exec::Table t = ToTable(r, true);
  EXPECT_EQ(t.Columns, (std::vector<std::string>{"_time", "host", "a", "b.c"}));
  ASSERT_EQ(t.Rows.size(), 2u);
  EXPECT_EQ(t.Rows[0].Get("host"), ch::Value("web-01"));
  EXPECT_EQ(t.Rows[0].Get("b.c"), ch::Value("x"));
  EXPECT_EQ(t.Rows[0].Get("a"), ch::Value(int64_t{1}));
  EXPECT_FALSE(t.Rows[1].Has("a"));

  exec::Table plain = ToTable(r, false);
  EXPECT_EQ(plain.Columns, (std::vector<std::string>{"_time", "host", "fields"}));
}

TEST(ToTable, DeepFieldsDoNotRecurse) {
  ch::Value v("leaf");
  // Each pass wraps the previous value in another map, leaving one leaf 3000 levels down.
  for (int i = 0; i < 3000; ++i) v = ch::Value(ch::Value::Map{{"k", v}});
  ch::Result r;
  r.columns = {"fields"};
  r.rows.push_back(ch::Row{v});
  exec::Table t = ToTable(r, true);
  ASSERT_EQ(t.Columns.size(), 1u);
  // The single column's name is 3000 letters k joined by 2999 dots, 5999 characters; the maps on
  // the way down produce no columns of their own.
  EXPECT_EQ(t.Columns[0].size(), 3000u * 2 - 1);
}

// The indexes a search names are asked about whatever follows them or
// stands beside them; a pattern, an OR with another term or no index term
// names none; an index that events of the answer show is not asked again.
TEST(CheckedIndexes, NamedIndexesWhateverTheAnswer) {
  using names = std::vector<std::string>;
  // Names come back sorted and without repeats, so IN (b, a, a) gives a, b. The keyword matches in
  // any case, but the name keeps its own: INDEX=Web gives Web. Text that does not parse, such as
  // index=(, gives an empty list, not an error.
  struct Case {
    std::string q;
    names want;
  } cases[] = {
      {"index=nosuchindex", {"nosuchindex"}},
      {"search index=nosuchindex", {"nosuchindex"}},
      {"INDEX=Web", {"Web"}},
      {"index=\"quoted\"", {"quoted"}},
      {"index=b OR index=a", {"a", "b"}},
      {"index IN (b, a, a)", {"a", "b"}},
      {"index=a index=b", {"a", "b"}},
      {"index=nosuchindex | head 5 | fields host | sort host", {"nosuchindex"}},
      {"index=webb | stats count", {"webb"}},
      {"index=webb | timechart count", {"webb"}},
      {"index=web error", {"web"}},
      {"index=web | where host=\"a\"", {"web"}},
      {"index=web*", {}},
      {"index=web* error", {}},
      {"index=web OR host=a", {}},
      {"host=a", {}},
      {"| makeresults", {}},
      {"index=(", {}},
  };
  for (const auto& c : cases) {
    Result r;
    r.Query = c.q;
    // A count row is not an event and shows no index, so it must not excuse any name from being
    // asked about.
    r.Rows.push_back(exec::Row{{"count", ch::Value(int64_t{0})}});
    EXPECT_EQ(CheckedIndexes(r), c.want) << c.q;
  }
  Result found;
  found.Query = "index=web OR index=webb";
  found.Events = true;
  // This event proves that web exists, which leaves only webb to ask about.
  found.Rows.push_back(exec::Row{{"_raw", ch::Value("x")}, {"index", ch::Value("web")}});
  EXPECT_EQ(CheckedIndexes(found), names{"webb"});
}

TEST(Summarize, Counts) {
  Result r;
  // _raw must stay out of the summary although a row holds it, while _x stays in, so a leading
  // underscore alone does not hide a field. The column named empty has only empty strings and is
  // dropped too.
  r.Columns = {"_raw", "_time", "_indextime", "_x", "mv", "user", "items", "empty"};
  ch::Value::List items{ch::Value(ch::Value::Map{{"id", ch::Value("1")}})};
  r.Rows.push_back(exec::Row{{"_raw", ch::Value("raw")},
                             {"_x", ch::Value("u")},
                             {"mv", ch::Value(ch::Value::List{ch::Value("a"), ch::Value("a"), ch::Value("b")})},
                             {"user", ch::Value(ch::Value::Map{{"name", ch::Value("ann")}})},
                             {"items", ch::Value(items)},
                             {"empty", ch::Value("")}});
  r.Rows.push_back(exec::Row{{"mv", ch::Value("y")}, {"empty", ch::Value("")}});
  r.Rows.push_back(exec::Row{{"mv", ch::Value("x")}});
  auto s = Summarize(r, 10);
  std::vector<std::string> names;
  for (const auto& f : s) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"_x", "items{}.id", "mv", "user.name"}));
  const FieldSummary& mv = s[2];
  // Count is the number of rows holding the field, 3, not the number of values. Total is the
  // number of distinct values: a, b, x and y.
  EXPECT_EQ(mv.Count, 3);
  EXPECT_EQ(mv.Total, 4);
  ASSERT_EQ(mv.Values.size(), 4u);
  EXPECT_EQ(mv.Values[0].Value, "a");
  // The first row lists a twice, yet it counts once per row. All four values therefore tie at 1,
  // and the tie is broken by value order.
  EXPECT_EQ(mv.Values[0].Count, 1);
  EXPECT_EQ(mv.Values[2].Value, "x");
  EXPECT_EQ(mv.Values[3].Value, "y");

  // A max of 0 removes the listed values but not the field, and the distinct total is still
  // counted in full.
  auto none = Summarize(r, 0);
  EXPECT_TRUE(none[2].Values.empty());
  EXPECT_EQ(none[2].Total, 4);
}

TEST(SearchTimeDefs, SkipsEmptyRules) {
  ingest::Sourcetype a, b, c;
  a.Name = "a";
  b.Name = "b";
  // Rules that are present but empty count the same as no rules, so b is skipped along with a and
  // only c, with its alias, yields a definition.
  b.SearchTime = ingest::SearchTime{};
  c.Name = "c";
  c.SearchTime = ingest::SearchTime{.Aliases = {{"x", "y"}}};
  auto defs = SearchTimeDefs({a, b, c});
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].Sourcetype, "c");
}

}  // namespace
}  // namespace orvanel::search
