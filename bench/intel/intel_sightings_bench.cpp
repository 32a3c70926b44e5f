// Sightings of a threat-intel firing on the ClickHouse stand-in.
//
//   build/bench/intel_sightings_bench   (ORVANEL_INTEL_SIGHTING_ROWS: 100000 result rows)
//
// Reference, in the same run: Sightings/Record (recordIntelSightings of one
// firing: the entity of every row, its inbox item found by the entity map,
// the rows the last firing did not have, the sightings and their one insert)
// against Sightings/Plain (SightingsOf over the same rows with an entity step
// that gives the same entity texts and no item, and Record of what it gives).
// Goal: at most 3x. Record is handed the rows' prints as the inbox sink makes
// them, once for the inbox and the sightings; Sightings/Print is that
// printing alone, paid once by the firing, and Sightings/Firing the sink's
// whole firing (the items on a files store, then the sightings). The rows hit 2,000 indicators from
// 500 users; the firing filed 2,000 items. Uses $ORVANEL_TEST_CLICKHOUSE when
// set, else starts a stand-in. Sightings/RecordThenPlain runs the two in turns
// and prints the ratio to quote.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <absl/time/clock.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
#include "bench/intel/intel_fixture.h"
#include "bench/interleave.h"
#include "internal/inbox/record.h"
#include "internal/inbox/sink/sink.h"
#include "internal/inbox/store.h"
#include "internal/intel/api/detection.h"
#include "internal/intel/sightings.h"

namespace {

using namespace orvanel;

struct Fixture : benchfix::IntelManager {
  saved::Search search{.ID = "intel-match", .Detection = "threat-intel"};
  saved::Run run;
  saved::Result result;
  std::vector<std::string> groupBy = {"ioc_value", "user", "src_ip"};
  std::vector<inbox::RecordedItem> items;
  std::vector<std::string> prints;  // as the sink hands them over

  Fixture() : IntelManager("orvanel_intel_sightings_bench", "intel-sightings-bench") {
    const size_t n = benchfix::EnvRows("ORVANEL_INTEL_SIGHTING_ROWS", 100000);
    run.At = absl::Now();
    result.Rows.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const size_t ind = i % 2000, user = i % 500;
      saved::Row r;
      r["ioc_value"] = json::Value(fmt::format("10.{}.{}.{}", ind / 65536, ind / 256 % 256, ind % 256));
      r["ioc_field"] = json::Value("src_ip");
      r["ioc_type"] = json::Value("ip");
      r["ioc_feeds"] = json::Value("feed-a,feed-b");
      r["ioc_confidence"] = json::Value(int64_t{80});
      r["src_ip"] = r["ioc_value"];
      r["user"] = json::Value(fmt::format("user{}", user));
      r["index"] = json::Value("fw");
      r["sourcetype"] = json::Value("firewall");
      r["host"] = json::Value(fmt::format("fw-{}", i % 4));
      r["_time"] = json::Value(base::FormatRFC3339(run.At - absl::Seconds(static_cast<int64_t>(i % 300))));
      result.Rows.push_back(std::move(r));
    }
    result.Columns = {"_time", "index", "sourcetype", "host", "user", "src_ip", "ioc_value", "ioc_field", "ioc_type",
                      "ioc_feeds", "ioc_confidence"};
    result.Count = static_cast<int64_t>(n);
    // The items the inbox filed: one per indicator and entity among the rows.
    for (size_t i = 0; i < std::min<size_t>(n, 2000); ++i) {
      const auto& r = result.Rows[i];
      items.push_back({.ID = static_cast<int64_t>(i + 1),
                       .Entity = {{"ioc_value", r.at("ioc_value").AsString()},
                                  {"user", r.at("user").AsString()},
                                  {"src_ip", r.at("src_ip").AsString()}}});
    }
    prints = inbox::rowPrints(result.Rows);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Record(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    intel::api::recordIntelSightings(&f.m, f.ctx, f.groupBy, f.items, f.search, f.run, f.result, f.prints);
  }
}

void BM_Print(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(inbox::rowPrints(f.result.Rows));
}

// The same keys, without the look-up of items.
void PlainOnce(benchmark::State& state, Fixture& f) {
  static const intel::EntityFn none = [](const intel::ResultRow& r) {
    return std::pair<std::string, int64_t>{"user=" + r.at("user").AsString() + " src_ip=" + r.at("src_ip").AsString(),
                                           0};
  };
  auto s = intel::SightingsOf(f.result.Rows, f.run.At, f.search.ID, none);
  if (auto st = f.m.Record(f.ctx, s); !st) state.SkipWithError(st.error().message().c_str());
}

void BM_Plain(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) PlainOnce(state, f);
}

// The two in turns: the ratio to quote.
void BM_Pair(benchmark::State& state) {
  auto& f = F();
  orvanel::bench::RunPair(
      state, "sightings record/plain",
      [&] { intel::api::recordIntelSightings(&f.m, f.ctx, f.groupBy, f.items, f.search, f.run, f.result, f.prints); },
      [&] { PlainOnce(state, f); });
}

void BM_Firing(benchmark::State& state) {
  auto& f = F();
  static benchfix::TempDir dir("intel-sightings-inbox");
  static std::unique_ptr<state::Store> st = std::move(*state::OpenFiles(dir.path()));
  static std::unique_ptr<inbox::Store> store = inbox::Store::Open(*st);
  static std::shared_ptr<intel::Manager> m(&f.m, [](intel::Manager*) {});  // the fixture's own
  static inbox::sink::inboxSink sink({.Store = store.get(), .Intel = intel::api::sightingsSink(m), .Host = "bench"});
  saved::Search s = f.search;
  s.Alert = saved::Alert{.Condition = "always", .Severity = "high", .Inbox = saved::InboxOptions{.On = true}};
  for (auto _ : state) benchmark::DoNotOptimize(sink.Firing(f.ctx, s, f.run, f.result));
}

BENCHMARK(BM_Record)->Name("Sightings/Record")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Print)->Name("Sightings/Print")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Firing)->Name("Sightings/Firing")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Plain)->Name("Sightings/Plain")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Pair)->Name("Sightings/RecordThenPlain")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
