// Lookups in searches and URL fetches.
//
//   build/bench/lookup_search_bench
//
// Reference, in the same run:
// - Search/Planned (index=lkb | lookup users uid OUTPUT owner | stats count by
//   owner over 1 M events, planned with the lookup resolver, then run; the
//   resolver takes the table on trust as a busy engine does, the process
//   having seen it current within lookup::kCurrentFor) against
//   Search/HandWritten (the LEFT JOIN on the same lookup_users table a person
//   would write). Goal: at most 1.1x. Search/HandWrittenMatched is the hand
//   statement of the same answer (the matched events only);
//   Search/PlannedChecked asks ClickHouse about the table every time, as the
//   first search after a quiet spell does.
// - Fetch/URLLookup (a 40 MB CSV fetched from a loopback feed server, parsed,
//   stored and pushed) against Fetch/Curl (curl -s -o /dev/null of the same
//   URL): the ratio is reported.
// Pair/PlannedThenHandWritten and Pair/URLLookupThenCurl run each against its
// reference in turns and print the ratios to quote (bench/interleave.h).
// Uses the stand-in of $ORVANEL_TEST_CLICKHOUSE (as
// $ORVANEL_TEST_CLICKHOUSE_USER) when set, else starts one. Run from the
// source tree (ORVANEL_SOURCE_DIR) for the feed server.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/ch/client.h"
#include "internal/egress/fetch.h"
#include "internal/lookup/url.h"
#include "internal/lookup/engine.h"
#include "internal/lookup/feed_testing.h"
#include "internal/lookup/search/search.h"
#include "internal/lookup/store.h"
#include "internal/lookup/sync.h"
#include "internal/lookup/table.h"
#include "internal/plan/plan.h"
#include "internal/schema/events.h"
#include "internal/search/search.h"
#include "internal/spl/parse.h"
#include "internal/state/files.h"
#include "bench/clickhouse_fixture.h"
#include "bench/die.h"
#include "bench/interleave.h"
#include "standins/clickhouse/testing.h"

namespace {

using namespace orvanel;

using benchfix::Die;

struct Fixture {
  std::unique_ptr<chstandin::testing::Standin> standin;
  std::optional<ch::Client> client;
  std::string db = "orvanel_lookup_search_bench";
  benchfix::TempDir dir{"lookup-search-bench"};
  std::unique_ptr<state::Files> files;
  std::shared_ptr<lookup::Store> store;
  base::Context ctx = base::Context::Background();

  Fixture() {
    auto opened = benchfix::OpenClickHouse();
    if (!opened) Die(opened.error().message());
    standin = std::move(opened->standin);
    client = opened->client;
    auto must = [&](const std::string& sql) {
      if (auto st = client->Exec(ctx, sql); !st) Die(sql.substr(0, 200) + ": " + st.error().message());
    };
    must("DROP DATABASE IF EXISTS " + lookup::q(db));
    for (const auto& sql : schema::Statements(db)) must(sql);
    must(fmt::format("INSERT INTO {}.`events` SELECT now64(3) - toIntervalSecond(number % 3600), now64(3), 'lkb', "
                     "'h', 's', 'st', 'x', CAST(concat('{{\"uid\":\"u', toString(number % 200000), '\"}}'), 'JSON') "
                     "FROM numbers(1000000)",
                     lookup::q(db)));
    auto st = state::OpenFiles(dir / "data");
    if (!st) Die(st.error().message());
    files = std::move(*st);
    store = std::shared_ptr<lookup::Store>(std::move(*lookup::OpenStore(*files)));
    std::string csv = "uid,owner\n";
    for (int i = 0; i < 100000; ++i) csv += fmt::format("u{},team-{}\n", i, i % 100);
    auto t = lookup::Parse("users", csv);
    auto m = store->Put(*t, "", "bench");
    if (!m) Die(m.error().message());
    lookup::Syncer sync(store.get(), *client, db);
    if (auto pushed = sync.Push(ctx, *t, m->Hash); !pushed) Die(pushed.error().message());
  }
  lookup::Engine engine() const { return {.Lookups = store, .Client = client, .Database = db}; }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void plannedOnce(Fixture& f, const spl::Pipeline& parsed, bool check) {
  if (check) lookup::Syncer(nullptr, *f.client, f.db).Forget("users");
  plan::Options o;
  o.Database = f.db;
  o.Indexes = {"*"};
  o.Lookups = lookup::search::NewResolver(f.engine(), f.ctx, false);
  auto p = plan::Build(parsed, o);
  if (!p) Die(p.error().message());
  if (p->SQL.find("lookup_users") == std::string::npos) Die("the lookup was not joined in SQL:\n" + p->SQL);
  auto r = f.client->QueryWith(f.ctx, p->SQL, "", 0, search::PlanSettings(f.ctx, *f.client, {}, *p, p->SQL));
  if (!r) Die(r.error().message());
  benchmark::DoNotOptimize(r->rows.size());
}

constexpr const char* kSearch = "index=lkb | lookup users uid OUTPUT owner | stats count by owner";

void planned(benchmark::State& state, bool check) {
  Fixture& f = F();
  auto parsed = spl::Parse(kSearch);
  if (!parsed) Die(parsed.error().message());
  for (auto _ : state) plannedOnce(f, *parsed, check);
}

void BM_Search_Planned(benchmark::State& state) { planned(state, false); }
BENCHMARK(BM_Search_Planned)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Search_PlannedChecked(benchmark::State& state) { planned(state, true); }
BENCHMARK(BM_Search_PlannedChecked)->Unit(benchmark::kMillisecond)->Iterations(5);

// The planned SQL alone, planned once: what the builder's SQL costs without
// the resolver's check (with the settings the engine sends it).
void BM_Search_PlannedSQLOnly(benchmark::State& state) {
  Fixture& f = F();
  plan::Options o;
  o.Database = f.db;
  o.Indexes = {"*"};
  o.Lookups = lookup::search::NewResolver(f.engine(), f.ctx, false);
  auto p = plan::Build(*spl::Parse("index=lkb | lookup users uid OUTPUT owner | stats count by owner"), o);
  if (!p) Die(p.error().message());
  const ch::Settings settings = search::PlanSettings(f.ctx, *f.client, {}, *p, p->SQL);
  for (auto _ : state) {
    auto r = f.client->QueryWith(f.ctx, p->SQL, "", 0, settings);
    if (!r) Die(r.error().message());
    benchmark::DoNotOptimize(r->rows.size());
  }
}
BENCHMARK(BM_Search_PlannedSQLOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

// The hand statement with the given join. LEFT ANY also counts the events
// without a match, under an empty owner; stats drops them, so LEFT SEMI is the
// hand statement of the planned one's answer.
std::string handSQL(const Fixture& f, std::string_view join) {
  return fmt::format(
      "SELECT l.owner AS owner, count() AS count FROM {0}.`events` AS e {1} (SELECT uid, owner FROM "
      "{0}.`lookup_users`) AS l ON toString(e.fields.uid) = l.uid WHERE e.index = 'lkb' AND e._time >= now() - "
      "INTERVAL 1 DAY GROUP BY owner",
      lookup::q(f.db), join);
}

void handOnce(Fixture& f, const std::string& sql) {
  auto r = f.client->Query(f.ctx, sql);
  if (!r) Die(r.error().message());
  benchmark::DoNotOptimize(r->rows.size());
}

void handWritten(benchmark::State& state, std::string_view join) {
  Fixture& f = F();
  const std::string sql = handSQL(f, join);
  for (auto _ : state) handOnce(f, sql);
}

void BM_Search_HandWritten(benchmark::State& state) { handWritten(state, "LEFT ANY JOIN"); }
BENCHMARK(BM_Search_HandWritten)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Search_HandWrittenMatched(benchmark::State& state) { handWritten(state, "LEFT SEMI JOIN"); }
BENCHMARK(BM_Search_HandWrittenMatched)->Unit(benchmark::kMillisecond)->Iterations(5);

// The planned search and the hand LEFT ANY JOIN in turns, on the wall clock.
void BM_Search_Pair(benchmark::State& state) {
  Fixture& f = F();
  auto parsed = spl::Parse(kSearch);
  if (!parsed) Die(parsed.error().message());
  const std::string sql = handSQL(f, "LEFT ANY JOIN");
  orvanel::bench::RunPair(state, "planned lookup search/hand written join", [&] { plannedOnce(f, *parsed, false); },
                          [&] { handOnce(f, sql); }, {.warmup = 1});
}
BENCHMARK(BM_Search_Pair)
    ->Name("Pair/PlannedThenHandWritten")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(9))
    ->UseRealTime();

struct Feed {
  lookup::testing::FeedServer srv;
  std::string csv;
  Feed() {
    if (!srv.ok()) Die(srv.why());
    csv = "host,ip,owner,site,note\n";
    csv.reserve(41u << 20);
    for (int i = 0; csv.size() < 40u << 20; ++i) {
      csv += fmt::format("host-{:07d}.example.com,10.{}.{}.{},team-{:03d},dc{:02d},a note of some forty characters here\n",
                         i, (i >> 16) & 255, (i >> 8) & 255, i & 255, i % 500, i % 40);
    }
    srv.Put("big.csv", csv);
  }
};

Feed& Big() {
  static Feed f;
  return f;
}

void BM_Fetch_URLLookup(benchmark::State& state) {
  Fixture& f = F();
  Feed& feed = Big();
  lookup::Engine e = f.engine();
  e.Allow = [](const egress::IP&) { return true; };
  lookup::Fetcher fetcher = e.fetcher();
  auto src = f.store->PrepareSource("feed", false, {.URL = feed.srv.URL("/f/big.csv")});
  if (!src) Die(src.error().message());
  bool made = false;
  double fetch_s = 0, push_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    lookup::Fetched got = made ? fetcher.Fetch(f.ctx, "feed", "bench") : fetcher.Create(f.ctx, "feed", "", *src, "bench");
    if (got.Err) Die(got.Err->message());
    made = true;
    auto t1 = std::chrono::steady_clock::now();
    e.pushLookup(f.ctx, *got.T, got.M.Hash);
    fetch_s += std::chrono::duration<double>(t1 - t0).count();
    push_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  }
  // The fetch (download, parse, store) and the push to ClickHouse apart.
  state.counters["fetch_ms"] = benchmark::Counter(fetch_s * 1e3 / state.iterations());
  state.counters["push_ms"] = benchmark::Counter(push_s * 1e3 / state.iterations());
}
BENCHMARK(BM_Fetch_URLLookup)->Unit(benchmark::kMillisecond)->Iterations(3);

// The download alone through the egress client the fetcher uses.
void BM_Fetch_Download(benchmark::State& state) {
  Feed& feed = Big();
  auto c = egress::FetchClient("lookups", "lookups", lookup::kFetchTimeout, [](const egress::IP&) { return true; });
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    egress::Request req;
    req.url = feed.srv.URL("/f/big.csv");
    req.max_body = lookup::kMaxFetchBytes + 1;
    auto r = c->Do(ctx, req);
    if (!r || r->status != 200) Die("download failed");
    benchmark::DoNotOptimize(r->body.size());
  }
}
BENCHMARK(BM_Fetch_Download)->Unit(benchmark::kMillisecond)->Iterations(3);

// The fetch's own steps past the download, on the same bytes: the parse, and
// the stored form with its content hash.
void BM_Fetch_Parse(benchmark::State& state) {
  Feed& feed = Big();
  for (auto _ : state) {
    auto t = lookup::Parse("feed", feed.csv);
    if (!t) Die(t.error().message());
    benchmark::DoNotOptimize(t->Rows.size());
  }
}
BENCHMARK(BM_Fetch_Parse)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Fetch_StoredForm(benchmark::State& state) {
  Feed& feed = Big();
  auto t = lookup::Parse("feed", feed.csv);
  if (!t) Die(t.error().message());
  for (auto _ : state) {
    std::string csv = t->CSV();
    benchmark::DoNotOptimize(lookup::ContentHash(csv));
  }
}
BENCHMARK(BM_Fetch_StoredForm)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Fetch_Curl(benchmark::State& state) {
  Feed& feed = Big();
  std::string cmd = "curl -s -o /dev/null " + feed.srv.URL("/f/big.csv");
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) Die("curl failed");
  }
}
BENCHMARK(BM_Fetch_Curl)->Unit(benchmark::kMillisecond)->Iterations(3);

// The URL lookup's fetch and push and curl's download in turns; the lookup
// made before the first round, as the row's later iterations fetch it.
void BM_Fetch_Pair(benchmark::State& state) {
  Fixture& f = F();
  Feed& feed = Big();
  lookup::Engine e = f.engine();
  e.Allow = [](const egress::IP&) { return true; };
  lookup::Fetcher fetcher = e.fetcher();
  auto src = f.store->PrepareSource("pair", false, {.URL = feed.srv.URL("/f/big.csv")});
  if (!src) Die(src.error().message());
  if (auto got = fetcher.Create(f.ctx, "pair", "", *src, "bench"); got.Err) Die(got.Err->message());
  const std::string cmd = "curl -s -o /dev/null " + feed.srv.URL("/f/big.csv");
  orvanel::bench::RunPair(
      state, "url lookup fetch and push/curl",
      [&] {
        lookup::Fetched got = fetcher.Fetch(f.ctx, "pair", "bench");
        if (got.Err) Die(got.Err->message());
        e.pushLookup(f.ctx, *got.T, got.M.Hash);
      },
      [&] {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
      });
}
BENCHMARK(BM_Fetch_Pair)
    ->Name("Pair/URLLookupThenCurl")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(5))
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
