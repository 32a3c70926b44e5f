// The retention preview over a large events table.
//
//   build/bench/retention_preview_bench     (ORVANEL_RETENTION_BENCH_EVENTS: 10000000)
//
// Reference, in the same run:
// - Preview/RunPreview (a policy of 5 rules and 10 named indexes over events
//   spread across 40 days and 12 indexes) against Preview/PlainCount (SELECT
//   count() FROM events on the same table). Goal: at most 3x.
//   Preview/GroupByIndex (SELECT `index`, count() ... GROUP BY `index`) reads
//   the column the preview must read, for comparison: ClickHouse answers a
//   plain count from the parts' metadata without reading a row.
//   Preview/SameColumns reads all four columns the preview reads, with one
//   plain condition instead of the policy's.
// - Pair/PreviewThenPlainCount and Pair/PreviewThenSameColumns: the preview
//   against each, in turns (the figures to quote).
// - Clause/HundredRules: Clause and Hash of 100 rules and 500 indexes (no goal).
// Uses the stand-in of $ORVANEL_TEST_CLICKHOUSE (as
// $ORVANEL_TEST_CLICKHOUSE_USER) when set, else starts one.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench/interleave.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/clickhouse_fixture.h"
#include "internal/ch/client.h"
#include "internal/retention/policy.h"
#include "internal/retention/preview.h"
#include "internal/schema/events.h"

namespace {

using namespace orvanel;

using benchfix::Die;

int64_t Events() {
  const char* v = std::getenv("ORVANEL_RETENTION_BENCH_EVENTS");
  return v && *v ? std::atoll(v) : 10'000'000;
}

retention::Policy BenchPolicy() {
  retention::Policy p;
  p.DefaultDays = 30;
  for (int i = 0; i < 10; ++i) p.Indexes[fmt::format("idx{}", i)] = 5 + 3 * i;
  for (int i = 0; i < 5; ++i) {
    p.Rules.push_back({.Index = fmt::format("idx{}", i), .Host = fmt::format("host{}", i), .Days = 2 + i});
  }
  return p;
}

struct Fixture {
  benchfix::ClickHouse ch;
  std::string db = "orvanel_retention_bench";
  base::Context ctx = base::Context::Background();
  int64_t events = Events();

  void must(const std::string& sql) {
    if (auto st = ch.client->Exec(ctx, sql); !st) Die(sql.substr(0, 200) + ": " + st.error().message());
  }

  Fixture() {
    auto opened = benchfix::OpenClickHouse();
    if (!opened) Die(opened.error().message());
    ch = std::move(*opened);
    must("DROP DATABASE IF EXISTS `" + db + "`");
    for (const auto& sql : schema::Statements(db)) must(sql);
    // Whole batches so that no insert spans more partitions than ClickHouse allows.
    constexpr int64_t kBatch = 2'000'000;
    for (int64_t from = 0; from < events; from += kBatch) {
      int64_t n = std::min(kBatch, events - from);
      must(fmt::format(
          "INSERT INTO `{0}`.`events` (`_time`, `index`, `host`, `source`, `sourcetype`, `_raw`, `fields`) "
          "SELECT now64(3) - toIntervalSecond(number % 3456000), concat('idx', toString(number % 12)), "
          "concat('host', toString(number % 7)), 's', if(number % 2 = 0, 'syslog', 'json'), 'x', '{{}}' "
          "FROM numbers({1}, {2})",
          db, from, n));
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void Preview_RunPreview(benchmark::State& state) {
  Fixture& f = fixture();
  retention::Policy p = BenchPolicy();
  for (auto _ : state) {
    auto r = retention::RunPreview(f.ctx, *f.ch.client, f.db, "", p);
    if (!r) Die(r.error().message());
    if (r->Events != f.events) Die(fmt::format("counted {} of {}", r->Events, f.events));
    benchmark::DoNotOptimize(r->Due);
  }
  state.counters["events"] = double(f.events);
}
BENCHMARK(Preview_RunPreview)->Unit(benchmark::kMillisecond)->UseRealTime();

void query(benchmark::State& state, const std::string& sql) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto r = f.ch.client->Query(f.ctx, sql);
    if (!r) Die(r.error().message());
    benchmark::DoNotOptimize(r->rows.size());
  }
}

void previewThen(benchmark::State& state, const std::string& what, const std::string& sql) {
  Fixture& f = fixture();
  retention::Policy p = BenchPolicy();
  orvanel::bench::RunPair(
      state, "preview/" + what,
      [&] {
        auto r = retention::RunPreview(f.ctx, *f.ch.client, f.db, "", p);
        if (!r) Die(r.error().message());
        benchmark::DoNotOptimize(r->Due);
      },
      [&] {
        auto r = f.ch.client->Query(f.ctx, sql);
        if (!r) Die(r.error().message());
        benchmark::DoNotOptimize(r->rows.size());
      },
      {.warmup = 1, .alternate = true});
}
void Pair_PreviewThenPlainCount(benchmark::State& state) {
  previewThen(state, "count()", fmt::format("SELECT count() FROM `{}`.`events`", fixture().db));
}
void Pair_PreviewThenSameColumns(benchmark::State& state) {
  previewThen(state, "the same columns",
              fmt::format("SELECT `index`, count(), countIf(`host` = 'host0' AND `sourcetype` = 'syslog'), "
                          "toString(min(toDateTime(_time))) FROM `{}`.`events` GROUP BY `index`",
                          fixture().db));
}
BENCHMARK(Pair_PreviewThenPlainCount)->Name("Pair/PreviewThenPlainCount")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);
BENCHMARK(Pair_PreviewThenSameColumns)->Name("Pair/PreviewThenSameColumns")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

void Preview_PlainCount(benchmark::State& state) {
  query(state, fmt::format("SELECT count() FROM `{}`.`events`", fixture().db));
}
BENCHMARK(Preview_PlainCount)->Unit(benchmark::kMillisecond)->UseRealTime();

void Preview_GroupByIndex(benchmark::State& state) {
  query(state, fmt::format("SELECT `index`, count() FROM `{}`.`events` GROUP BY `index`", fixture().db));
}
BENCHMARK(Preview_GroupByIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void Preview_SameColumns(benchmark::State& state) {
  query(state, fmt::format("SELECT `index`, count(), countIf(`host` = 'host0' AND `sourcetype` = 'syslog'), "
                           "toString(min(toDateTime(_time))) FROM `{}`.`events` GROUP BY `index`",
                           fixture().db));
}
BENCHMARK(Preview_SameColumns)->Unit(benchmark::kMillisecond)->UseRealTime();

void Clause_HundredRules(benchmark::State& state) {
  retention::Policy p;
  p.DefaultDays = 90;
  p.HotDays = 7;
  for (int i = 0; i < 500; ++i) p.Indexes[fmt::format("index{:03}", i)] = 1 + i % 40;
  for (int i = 0; i < 100; ++i) {
    p.Rules.push_back({.Index = fmt::format("index{:03}", i * 5), .Sourcetype = "syslog",
                       .Host = fmt::format("host{}", i), .Days = 1 + i % 9});
  }
  for (auto _ : state) {
    std::string clause = p.Clause("cold");
    std::string hash = p.Hash();
    benchmark::DoNotOptimize(clause.size() + hash.size());
  }
}
BENCHMARK(Clause_HundredRules)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
