// GET /api/intel, everything the Threat Intel page reloads every 5 seconds,
// with 100 feeds (the most a manager holds), each with a history of 30
// runs, a build of 1,000,000 indicators (10,000 a feed) and 14 days of
// sightings, against the same reads done directly on the manager in the
// same process: Intel/Page against Intel/ManagerReads (feeds, the active
// document, settings, allowlist and FeedMatches of 14 days). Goal: at most
// 1.3x. Intel/Page also counts the ClickHouse statements of one reload from
// the stand-in's query log ("ch_statements"; goal: 1 statement). Pair/PageThenReads
// runs the page and the reads in turns.
//
//   build/bench/intel_api_bench   (ORVANEL_INTEL_BENCH_ROWS: 1000000; the
//                                  stand-in of $ORVANEL_TEST_CLICKHOUSE, or
//                                  one started here)
#include <benchmark/benchmark.h>

#include <absl/time/clock.h>

#include "bench/engine_fixture.h"
#include "bench/intel/intel_fixture.h"
#include "bench/interleave.h"
#include "internal/intel/build.h"
#include "internal/intel/lifecycle.h"
#include "internal/intel/manager.h"
#include "internal/intel/sightings.h"
#include "internal/intel/tables.h"
#include "internal/secrets/secrets.h"
#include "internal/state/files.h"

namespace {

using namespace orvanel;

constexpr int kFeeds = 100;

int64_t Rows() { return static_cast<int64_t>(benchfix::EnvRows("ORVANEL_INTEL_BENCH_ROWS", 1000000)); }

struct Fixture {
  Fixture() : dir("orvanel-intel-api-bench") {
    auto files = state::OpenFiles(dir.path());
    if (!files) benchfix::Die(files.error().message());
    st = std::move(*files);
    e = std::make_unique<benchfix::Engine>("intel_api_bench");
    m = std::make_shared<intel::Manager>();
    benchfix::PointAt(*m, st.get(), e->db(), *e->client);
    m->Key = secrets::Generate();
    m->Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
    load();
    e->srv = e->makeServer([this](routes::Areas& areas) { areas.Intel = m; });
  }

  // 100 feeds whose batches are written straight into ClickHouse, one forced
  // build over all of them, and sightings of the last 14 days.
  void load() {
    auto ctx = base::Context::Background();
    const ch::Client& c = *e->client;
    if (auto s = intel::ensureTables(ctx, c, m->DB, false); !s) benchfix::Die(s.error().message());
    const int64_t per = Rows() / kFeeds;
    const base::Time now = absl::Now();
    for (int i = 0; i < kFeeds; ++i) {
      intel::Feed f;
      f.Name = fmt::format("Feed {:03}", i);
      f.Kind = "url";
      f.URL = fmt::format("https://feed{}.example/list.txt", i);
      f.Format = "text";
      f.Every = 3600;
      f.Enabled = true;
      auto made = m->Create("bench", f);
      if (!made) benchfix::Die(made.error().message());
      std::vector<intel::Indicator> inds(per);
      for (int64_t k = 0; k < per; ++k) {
        const int64_t n = i * per + k;
        inds[k].Type = "ip";
        inds[k].Value = fmt::format("10.{}.{}.{}", n >> 16 & 255, n >> 8 & 255, n & 255);
        inds[k].Confidence = 50 + n % 50;
        inds[k].FirstSeen = inds[k].LastSeen = now;
      }
      if (auto s = intel::writeBatch(ctx, c, m->DB, made->ID, 1, inds); !s) benchfix::Die(s.error().message());
      auto up = m->updateFeed(made->ID, [&](intel::Feed& doc) {
        doc.Status.State = "ok";
        doc.Status.Batch = 1;
        doc.Status.Count = per;
        doc.Status.LastRun = doc.Status.LastOK = now;
        doc.LastBatch = 1;
        doc.History.clear();
        for (int r = 0; r < 30; ++r) {
          doc.History.push_back({.At = now - absl::Hours(30 - r), .OK = true, .Count = per, .DurationMS = 900});
        }
        return base::kOk;
      });
      if (!up) benchfix::Die(up.error().message());
    }
    auto built = m->Build(ctx, "bench", true);
    if (!built) benchfix::Die(built.error().message());
    std::vector<intel::Sighting> seen;
    for (int i = 0; i < 5000; ++i) {
      const base::Time t = now - absl::Minutes(i * 4);
      seen.push_back({.Time = t,
                      .Indicator = fmt::format("10.0.{}.{}", i / 250, i % 250),
                      .Type = "ip",
                      .Field = "src_ip",
                      .Entity = fmt::format("host{}", i % 40),
                      .Index = "fw",
                      .Sourcetype = "fw",
                      .Host = "h1",
                      .Feeds = fmt::format("feed-{:03},feed-{:03}", i % kFeeds, (i + 1) % kFeeds),
                      .Confidence = 80,
                      .Count = 1 + i % 3,
                      .First = t,
                      .Last = t,
                      .Rule = "intel-match"});
    }
    if (auto s = m->Record(ctx, seen); !s) benchfix::Die(s.error().message());
  }

  // Statements of the stand-in's query log that name the intel database.
  int64_t Statements() {
    auto ctx = base::Context::Background();
    (void)e->client->Exec(ctx, "SYSTEM FLUSH LOGS");
    auto r = e->client->Query(ctx, fmt::format("SELECT count() FROM system.query_log WHERE position(query, {}) > 0",
                                               chsql::Literal(m->DB)));
    if (!r || r->rows.empty()) benchfix::Die(r ? "no count" : r.error().message());
    return intel::toInt(r->rows[0][0]);
  }

  benchfix::TempDir dir;
  std::shared_ptr<state::Store> st;
  std::unique_ptr<benchfix::Engine> e;
  std::shared_ptr<intel::Manager> m;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_Page(benchmark::State& state) {
  auto& f = fixture();
  size_t bytes = 0;
  const int64_t before = f.Statements();
  int64_t calls = 0;
  for (auto _ : state) {
    auto a = f.e->Call("GET", "/api/intel");
    if (a.status != 200) benchfix::Die(a.body);
    bytes = a.body.size();
    ++calls;
    benchmark::DoNotOptimize(a);
  }
  // The count's own statement is not one of the page's.
  state.counters["ch_statements"] = static_cast<double>(f.Statements() - before - 1) / static_cast<double>(calls);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Page)->Name("Intel/Page")->Unit(benchmark::kMillisecond)->UseRealTime();

// The page's reads done directly on the manager.
void managerReads(Fixture& f) {
  const std::optional<std::vector<std::string>> all = std::vector<std::string>{"*"};
  auto feeds = f.m->Feeds();
  auto active = f.m->ActiveDoc();
  auto matches = f.m->FeedMatches(base::Context::Background(), 14, all);
  auto settings = f.m->Settings();
  auto allow = f.m->Allowlist();
  if (!feeds || !active || !matches || !settings || !allow) benchfix::Die("a read failed");
  if (feeds->size() != kFeeds || active->Rows != Rows()) benchfix::Die("the fixture is not loaded");
  benchmark::DoNotOptimize(matches);
}

void BM_ManagerReads(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) managerReads(f);
}
BENCHMARK(BM_ManagerReads)->Name("Intel/ManagerReads")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pair(benchmark::State& state) {
  auto& f = fixture();
  orvanel::bench::RunPair(
      state, "GET /api/intel/the manager's reads",
      [&] {
        auto a = f.e->Call("GET", "/api/intel");
        if (a.status != 200) benchfix::Die(a.body);
      },
      [&] { managerReads(f); },
      {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_Pair)->Name("Pair/PageThenReads")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
