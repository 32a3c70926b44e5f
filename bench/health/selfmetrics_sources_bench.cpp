// The self-metrics samplers that ask other programs, each against a plain
// fetch of the same figures in the same run:
//
//   build/bench/selfmetrics_sources_bench   (ORVANEL_TEST_CLICKHOUSE, else a stand-in of its own)
//
// ClickHouse/sample: one cycle's six queries (gauges, counters, search
// latency, parts, disks, errors) against ClickHouse/one_select: one SELECT of
// the same figures as scalar subqueries, posted with libcurl (curl's own
// library, so no process start is counted). Goal: at most 2.5x real time.
// Vector/sample: one cycle's read of a 5,000-line body of 100 components
// against Vector/fetch: a plain GET of the same body. Goal: at most 2x.
// Vector/engine_scrape: the extra scrape of the engine statistics (Vector's
// refusals), reported alone. Pair/ClickHouseSampleThenOneSelect and
// Pair/VectorSampleThenFetch run each pair in turns: the figures to quote.
#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/clickhouse_fixture.h"
#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/selfmetrics/collector.h"
#include "internal/selfmetrics/engine.h"
#include "internal/testutil/exporter.h"
#include "internal/testutil/testutil.h"
#include "internal/vector/metrics.h"

namespace {

using namespace orvanel;

size_t Keep(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One request with a fresh handle, as the samplers' clients make them, its
// answer in out (its room kept when the caller keeps the string).
void FetchInto(const std::string& url, std::string& out, const std::string& body = "",
               const std::string& userpwd = "") {
  CURL* h = curl_easy_init();
  out.clear();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  if (!body.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  if (!userpwd.empty()) curl_easy_setopt(h, CURLOPT_USERPWD, userpwd.c_str());
  curl_easy_perform(h);
  curl_easy_cleanup(h);
}

std::string Fetch(const std::string& url, const std::string& body = "", const std::string& userpwd = "") {
  std::string out;
  FetchInto(url, out, body, userpwd);
  return out;
}

// The database the collector reads: the benchmark's own on a shared
// stand-in, which keeps what a run leaves, so dropped at exit and by Die.
struct Sources {
  benchfix::ClickHouse* ch = nullptr;  // kept for the process: its stand-in outlives every benchmark
  std::string db = testutil::UniqueName("bench_sources_");
  benchfix::Leftover drop{[this] { Drop(); }};
  Sources() {
    auto c = benchfix::OpenClickHouse("orvanel", "pw");
    if (!c) benchfix::Die("no ClickHouse: " + c.error().message());
    ch = new benchfix::ClickHouse(std::move(*c));
    benchfix::ExecOrExit(*ch->client, fmt::format("CREATE DATABASE IF NOT EXISTS `{}`", db));
  }
  ~Sources() { Drop(); }
  void Drop() {
    if (ch) (void)ch->client->Exec(base::Context::Background(), fmt::format("DROP DATABASE IF EXISTS `{}`", db));
  }
};

Sources& Src() {
  static Sources s;
  return s;
}

benchfix::ClickHouse& CH() { return *Src().ch; }

const std::string& EmptyProc() {
  static const benchfix::TempDir dir{"selfmetrics-sources"};  // removed at exit and by Die
  return dir.path();
}

void ClickHouseSample(benchmark::State& state) {
  selfmetrics::Collector c = selfmetrics::New({.Client = CH().client, .DB = Src().db, .Proc = EmptyProc()});
  const base::Context ctx = base::Context::Background();
  (void)c.Sample(ctx);  // sets the search watermark
  for (auto _ : state) benchmark::DoNotOptimize(c.Sample(ctx));
}

constexpr std::string_view kOneSelect =
    "SELECT (SELECT toFloat64(value) FROM system.metrics WHERE metric = 'MemoryTracking'), "
    "(SELECT toFloat64(value) FROM system.metrics WHERE metric = 'Query'), "
    "(SELECT value FROM system.asynchronous_metrics WHERE metric = 'MaxPartCountForPartition'), "
    "(SELECT groupArray((event, value)) FROM system.events WHERE event IN ('Query', 'SelectQuery', 'InsertQuery', "
    "'FailedQuery', 'SelectQueryTimeMicroseconds', 'InsertedRows', 'InsertedBytes', 'SelectedRows')), "
    "(SELECT (count(), quantilesExact(0.5, 0.95, 0.99)(query_duration_ms), max(event_time_microseconds)) FROM "
    "system.query_log WHERE event_date >= yesterday() AND event_time_microseconds > now64(6) - 10 AND type = "
    "'QueryFinish' AND user = 'orvanel_search'), "
    "(SELECT (count(), sum(rows), sum(bytes_on_disk)) FROM system.parts WHERE active AND database = '{}' "
    "AND table = 'events'), "
    "(SELECT groupArray((name, path)) FROM system.disks WHERE type = 'Local'), "
    "(SELECT groupArray((name, code, value, last_error_time, last_error_message)) FROM system.errors WHERE remote = "
    "0 AND value > 0) FORMAT JSONCompactEachRowWithNamesAndTypes";

// The statement over the benchmark's database.
std::string OneSelect() { return fmt::format(fmt::runtime(kOneSelect), Src().db); }

void ClickHouseOneSelect(benchmark::State& state) {
  const std::string url = CH().base + "/";
  // No account named: ClickHouse's default user, as the samplers' client.
  const std::string auth = CH().user.empty() ? "" : CH().user + ":" + CH().pass;
  // A refused statement answers at once: the reference must be the figures
  // (names, types and one row), never an error.
  const std::string sql = OneSelect();
  const std::string first = Fetch(url, sql, auth);
  if (std::count(first.begin(), first.end(), '\n') != 3 || !first.starts_with("[\"")) {
    return state.SkipWithError(("the one SELECT failed: " + first.substr(0, 300)).c_str());
  }
  for (auto _ : state) benchmark::DoNotOptimize(Fetch(url, sql, auth));
}

// 100 components of 50 series each: 5,000 sample lines.
std::string Body() {
  std::string out;
  for (int c = 0; c < 100; ++c) {
    const std::string labels = fmt::format("component_id=\"c{:03d}\",component_kind=\"{}\",component_type=\"remap\"", c,
                                           c < 10 ? "source" : c < 90 ? "transform" : "sink");
    for (int s = 0; s < 10; ++s) {
      for (const char* name : {"vector_component_received_events_total", "vector_component_sent_events_total",
                               "vector_component_errors_total", "vector_buffer_events",
                               "vector_component_sent_bytes_total"}) {
        out += fmt::format("{}{{{},stage=\"{}\"}} {}\n", name, labels, s, c * 1000 + s);
      }
    }
  }
  return out;
}

testutil::FakeExporter& Exporter() {
  static auto* ex = [] {
    auto* e = new testutil::FakeExporter();
    e->Set(Body());
    return e;
  }();
  return *ex;
}

void VectorSample(benchmark::State& state) {
  selfmetrics::Collector c = selfmetrics::New({.VectorMetrics = Exporter().Address(), .Proc = EmptyProc()});
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(c.Sample(ctx));
}

// The body into a string kept from one request to the next, as the sampler
// keeps its own: a fresh string of this size is mapped and faulted in each
// time or not, as the allocator's threshold stands after the benchmarks
// before, and the reference swung between 0.6 and 2.4 ms with it.
void VectorFetch(benchmark::State& state) {
  const std::string url = vector::MetricsURL(Exporter().Address());
  std::string out;
  for (auto _ : state) {
    FetchInto(url, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// What the sampler's reading costs without the request.
void VectorReadOnly(benchmark::State& state) {
  const std::string body = Body();
  for (auto _ : state) {
    double sum = 0;
    vector::EachSample(body, [&sum](const vector::SampleView& m) {
      if (!m.Label("component_id").empty()) sum += m.Value;
    });
    benchmark::DoNotOptimize(sum);
  }
}

void VectorEngineScrape(benchmark::State& state) {
  selfmetrics::EngineSources src{
      .FirewallCounts = [] { return std::map<std::string, selfmetrics::FirewallCount>{{"all", {1, 0, 0}}}; },
      .VectorRefusals = [](const base::Context& ctx) -> base::Result<std::map<std::string, int64_t>> {
        auto m = vector::Scrape(ctx, Exporter().Address());
        if (!m) return base::Fail(std::move(m).error());
        return std::map<std::string, int64_t>{{"all", static_cast<int64_t>(m->size())}};
      }};
  for (auto _ : state) benchmark::DoNotOptimize(selfmetrics::ReadEngineStats(src));
}

void ClickHousePair(benchmark::State& state) {
  selfmetrics::Collector c = selfmetrics::New({.Client = CH().client, .DB = Src().db, .Proc = EmptyProc()});
  const base::Context ctx = base::Context::Background();
  (void)c.Sample(ctx);
  const std::string url = CH().base + "/";
  const std::string auth = CH().user.empty() ? "" : CH().user + ":" + CH().pass;
  const std::string sql = OneSelect();
  orvanel::bench::RunPair(
      state, "ClickHouse sample/one SELECT", [&] { benchmark::DoNotOptimize(c.Sample(ctx)); },
      [&] { benchmark::DoNotOptimize(Fetch(url, sql, auth)); },
      {.reps = 3, .warmup = 1, .alternate = true});
}

void VectorPair(benchmark::State& state) {
  selfmetrics::Collector c = selfmetrics::New({.VectorMetrics = Exporter().Address(), .Proc = EmptyProc()});
  const base::Context ctx = base::Context::Background();
  const std::string url = vector::MetricsURL(Exporter().Address());
  std::string out;
  orvanel::bench::RunPair(
      state, "Vector sample/fetch", [&] { benchmark::DoNotOptimize(c.Sample(ctx)); },
      [&] {
        FetchInto(url, out);
        benchmark::DoNotOptimize(out.data());
      },
      {.reps = 20, .warmup = 1, .alternate = true});
}

BENCHMARK(ClickHouseSample)->Name("ClickHouse/sample")->UseRealTime();
BENCHMARK(ClickHouseOneSelect)->Name("ClickHouse/one_select")->UseRealTime();
BENCHMARK(VectorSample)->Name("Vector/sample")->UseRealTime();
BENCHMARK(VectorFetch)->Name("Vector/fetch")->UseRealTime();
BENCHMARK(VectorReadOnly)->Name("Vector/read_only")->UseRealTime();
BENCHMARK(VectorEngineScrape)->Name("Vector/engine_scrape")->UseRealTime();
BENCHMARK(ClickHousePair)->Name("Pair/ClickHouseSampleThenOneSelect")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);
BENCHMARK(VectorPair)->Name("Pair/VectorSampleThenFetch")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
