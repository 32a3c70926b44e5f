// The ingest health queries over a day of self-metrics. A database of its
// own on the stand-in holds 24 h of Vector component samples for 200
// components every 10 s (about 1.7 M rows in index _metrics, the rates in
// the JSON fields as the collector writes them, and in the typed table its
// view fills from them) and 10 M events over two days, a few of them refused
// senders. BM_SamplesAndVolumes runs inputSamples and sourcetypeVolumes,
// the two at once (samplesAndVolumes; the page shows the samples only);
// BM_SamplesOnly inputSamples alone (the split asked each time),
// BM_SamplesFromEvents the same figures
// from the JSON fields of `events` only (the engines before the typed
// table); BM_TypedGroupBy is the plain aggregation of the same samples over
// a typed copy; BM_Pair runs samplesAndVolumes and it in turns and prints
// their ratio. Goal: within 3x. BM_SamplesPair runs inputSamples alone
// (what the Health page asks) and it in turns. Goal: within 3x.
// BM_ReservedRefusals reports the refusals query over the two days.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "bench/clickhouse_fixture.h"
#include "bench/interleave.h"
#include "internal/selfmetrics/ingestrates.h"
#include "internal/ingest/refusals.h"
#include "internal/schema/events.h"

namespace orvanel {
namespace {

constexpr char kDB[] = "bench_inghealth";
const base::Context bg = base::Context::Background();

benchfix::ClickHouse& Fixture() {
  static benchfix::ClickHouse* fx = [] {
    auto* f = benchfix::OpenClickHouseOrExit();
    const ch::Client& c = *f->client;
    auto run = [&](const std::string& sql) { benchfix::ExecOrExit(c, sql); };
    // A fixture of an earlier run today is kept: building it takes minutes.
    if (auto kept = c.Query(bg, fmt::format("SELECT least((SELECT count() FROM {0}.typed), (SELECT count() FROM "
                                            "{0}.component_samples))",
                                            kDB));
        kept && !kept->rows.empty() && kept->rows[0][0].is_int() && kept->rows[0][0].integer() > 0 &&
        std::getenv("ORVANEL_BENCH_REBUILD") == nullptr) {
      return f;
    }
    run(fmt::format("DROP DATABASE IF EXISTS {} SYNC", kDB));
    for (const auto& s : schema::Statements(kDB)) run(s);
    if (auto made = selfmetrics::ensureSamplesTable(bg, c, kDB); !made || !*made) {
      std::cerr << "the typed samples table is not made\n";
      std::exit(1);
    }
    // 8640 rounds of 200 components: number / 200 is the round, % 200 the component.
    run(fmt::format(
        "INSERT INTO {}.events (_time, index, host, source, sourcetype, _raw, fields) SELECT "
        "now64(3) - toIntervalSecond(intDiv(number, 200) * 10), '_metrics', 'h1', 'vector_component', "
        "'orvanel:metrics', 'm', concat('{{\"component\":\"in_c', toString(number % 200), "
        "'\",\"kind\":\"source\",\"type\":\"http_server\",\"events_in_ps\":', toString((number % 7) * 0.5), "
        "',\"bytes_in_bps\":', toString((number % 7) * 50), '}}') FROM numbers(1728000)",
        kDB));
    run(fmt::format(
        "INSERT INTO {}.events (_time, index, host, source, sourcetype, _raw, fields) SELECT "
        "now64(3) - toIntervalMillisecond(number * 17), if(number % 100000 = 0, 'main', 'web'), 'h1', 'app', "
        "concat('st', toString(number % 40)), concat('GET /x/', toString(number)), if(number % 100000 = 0, "
        "'{{\"input_id\":\"web\",\"hec_token\":\"ci\",\"index_denied\":\"_audit\"}}', '{{}}') FROM numbers(10000000)",
        kDB));
    run(fmt::format("CREATE TABLE {0}.typed (component String, events_in_ps Float64, `_time` DateTime64(3, 'UTC')) "
                    "ENGINE = MergeTree ORDER BY (component, `_time`)",
                    kDB));
    run(fmt::format("INSERT INTO {0}.typed SELECT toString(fields.component), "
                    "toFloat64OrZero(toString(fields.events_in_ps)), `_time` FROM {0}.events WHERE index = '_metrics'",
                    kDB));
    return f;
  }();
  return *fx;
}

void BM_SamplesAndVolumes(benchmark::State& state) {
  auto& fx = Fixture();
  size_t n = 0;
  for (auto _ : state) {
    auto [samples, volumes] = selfmetrics::samplesAndVolumes(bg, *fx.client, kDB);
    if (!samples || !volumes) {
      state.SkipWithError((!samples ? samples.error() : volumes.error()).message().c_str());
      break;
    }
    n = samples->size();
  }
  state.counters["components"] = static_cast<double>(n);
}
BENCHMARK(BM_SamplesAndVolumes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_SamplesOnly(benchmark::State& state) {
  auto& fx = Fixture();
  for (auto _ : state) {
    auto samples = selfmetrics::inputSamples(bg, *fx.client, kDB);
    if (!samples) {
      state.SkipWithError(samples.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SamplesOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_SamplesFromEvents(benchmark::State& state) {
  auto& fx = Fixture();
  const std::string sql = selfmetrics::eventsSamplesSQL(kDB);
  for (auto _ : state) {
    auto r = fx.client->Query(bg, sql);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SamplesFromEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

std::string typedGroupBySQL() {
  return fmt::format(
      "SELECT component, avgIf(events_in_ps, `_time` >= now() - INTERVAL 5 MINUTE), maxIf(events_in_ps, `_time` >= "
      "now() - INTERVAL 15 MINUTE), max(events_in_ps), avgIf(events_in_ps, `_time` >= now() - INTERVAL 1 HOUR), "
      "avg(events_in_ps), max(`_time`), min(`_time`), uniqExact(toStartOfHour(`_time`)) FROM {}.typed WHERE "
      "`_time` >= now() - INTERVAL 24 HOUR GROUP BY component",
      kDB);
}

void BM_TypedGroupBy(benchmark::State& state) {
  auto& fx = Fixture();
  const std::string sql = typedGroupBySQL();
  for (auto _ : state) {
    auto r = fx.client->Query(bg, sql);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_TypedGroupBy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The page's figures and the typed GROUP BY in turns, with their ratio;
// the split kept across calls, as the page's route keeps it.
void BM_Pair(benchmark::State& state) {
  auto& fx = Fixture();
  const std::string sql = typedGroupBySQL();
  selfmetrics::keptSplit kept;
  bench::RunPair(
      state, "samples and volumes/typed GROUP BY",
      [&] {
        auto [samples, volumes] = selfmetrics::samplesAndVolumes(bg, *fx.client, kDB, &kept);
        if (!samples || !volumes) state.SkipWithError((!samples ? samples.error() : volumes.error()).message().c_str());
      },
      [&] {
        if (auto r = fx.client->Query(bg, sql); !r) state.SkipWithError(r.error().message().c_str());
      });
}
BENCHMARK(BM_Pair)->Unit(benchmark::kMillisecond)->Apply(bench::PairRows);

// The samples alone, as the page asks them, and the typed GROUP BY in turns.
void BM_SamplesPair(benchmark::State& state) {
  auto& fx = Fixture();
  const std::string sql = typedGroupBySQL();
  selfmetrics::keptSplit kept;
  bench::RunPair(
      state, "input samples/typed GROUP BY",
      [&] {
        if (auto samples = selfmetrics::inputSamples(bg, *fx.client, kDB, &kept); !samples) {
          state.SkipWithError(samples.error().message().c_str());
        }
      },
      [&] {
        if (auto r = fx.client->Query(bg, sql); !r) state.SkipWithError(r.error().message().c_str());
      },
      {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_SamplesPair)->Unit(benchmark::kMillisecond)->Apply(bench::PairRows);

void BM_ReservedRefusals(benchmark::State& state) {
  auto& fx = Fixture();
  size_t n = 0;
  for (auto _ : state) {
    auto g = ingest::ReservedRefusals(bg, &*fx.client, kDB, std::chrono::hours(48));
    if (!g) {
      state.SkipWithError(g.error().message().c_str());
      break;
    }
    n = g->size();
  }
  state.counters["groups"] = static_cast<double>(n);
}
BENCHMARK(BM_ReservedRefusals)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace orvanel

BENCHMARK_MAIN();
