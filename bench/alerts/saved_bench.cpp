// Saved searches: the next run of a schedule, and listing the store.
//
//   build/bench/saved_bench
//
// Cron: Next/* finds the next due minute; Civil/* is, in the same run, one
// absl::FromCivil + absl::ToCivilMinute pair for each minute that Next looked
// at (the counter "examined"). The figure is the ratio of the two per minute
// examined (goal: at most 1.5). "0 0 29 2 *" from March 2026 searches a whole
// year and finds nothing; "*/5 * * * *" is read in Europe/Berlin.
//
// Store: Store/List reads 500 searches with 3 sealed webhooks each (1500
// secrets opened, sorted by title); Raw/ReadJSON is the state store's plain
// ReadJSON of the same document. The ratio is the figure (goal: at most 2).
//
// Pair/NextThenCivil/* and Pair/ListThenReadJSON run each of the two with its
// reference in turns and print the ratios to quote (bench/interleave.h).
#include <array>
#include <string>
#include <vector>

#include <absl/time/time.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/saved/cron.h"
#include "internal/saved/store.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

absl::TimeZone Berlin() {
  absl::TimeZone z;
  if (!absl::LoadTimeZone("Europe/Berlin", &z)) benchfix::Die("failed");
  return z;
}

struct CronCase {
  const char* expr;
  absl::TimeZone zone;
  absl::Time from;
};

CronCase Case(int which) {
  if (which == 0) return {"0 0 29 2 *", absl::UTCTimeZone(), absl::FromUnixSeconds(1772323200)};  // 2026-03-01
  return {"*/5 * * * *", Berlin(), absl::FromUnixSeconds(1772323200 + 7 * 60 + 13)};
}

void BM_Next(benchmark::State& state) {
  CronCase c = Case(static_cast<int>(state.range(0)));
  auto cron = saved::ParseCron(c.expr);
  if (!cron) benchfix::Die("failed");
  int64_t examined = 0;
  for (auto _ : state) {
    int64_t n = 0;
    benchmark::DoNotOptimize(cron->Next(c.from, c.zone, &n));
    examined += n;
  }
  state.counters["examined"] = benchmark::Counter(static_cast<double>(examined) / state.iterations());
  state.counters["per_minute_ns"] = benchmark::Counter(static_cast<double>(examined), benchmark::Counter::kIsRate |
                                                                                       benchmark::Counter::kInvert);
  state.SetLabel(c.expr);
}
BENCHMARK(BM_Next)->Name("Next")->Arg(0)->Arg(1);

// The reference: the civil conversions of as many minutes as Next examined.
void BM_Civil(benchmark::State& state) {
  CronCase c = Case(static_cast<int>(state.range(0)));
  auto cron = saved::ParseCron(c.expr);
  int64_t per = 0;
  cron->Next(c.from, c.zone, &per);
  int64_t examined = 0;
  for (auto _ : state) {
    absl::Time t = c.from;
    for (int64_t i = 0; i < per; ++i) {
      absl::CivilMinute m = absl::ToCivilMinute(t, c.zone);
      t = absl::FromCivil(m + 1, c.zone);
    }
    benchmark::DoNotOptimize(t);
    examined += per;
  }
  state.counters["examined"] = benchmark::Counter(static_cast<double>(per));
  state.counters["per_minute_ns"] = benchmark::Counter(static_cast<double>(examined), benchmark::Counter::kIsRate |
                                                                                       benchmark::Counter::kInvert);
  state.SetLabel(c.expr);
}
BENCHMARK(BM_Civil)->Name("Civil")->Arg(0)->Arg(1);

// Next and the civil conversions of the minutes it examines in turns, each
// side about a millisecond a round: the ratio per minute examined, as the
// two walk as many.
void BM_CronPair(benchmark::State& state) {
  CronCase c = Case(static_cast<int>(state.range(0)));
  auto cron = saved::ParseCron(c.expr);
  if (!cron) benchfix::Die("failed");
  int64_t per = 0;
  cron->Next(c.from, c.zone, &per);
  orvanel::bench::RunPair(
      state, fmt::format("next/civil \"{}\"", c.expr),
      [&] {
        int64_t n = 0;
        benchmark::DoNotOptimize(cron->Next(c.from, c.zone, &n));
      },
      [&] {
        absl::Time t = c.from;
        for (int64_t i = 0; i < per; ++i) {
          absl::CivilMinute m = absl::ToCivilMinute(t, c.zone);
          t = absl::FromCivil(m + 1, c.zone);
        }
        benchmark::DoNotOptimize(t);
      },
      per > 100 ? 20 : 10000, orvanel::bench::PairClock::kThreadCPU);
  state.SetLabel(c.expr);
}
BENCHMARK(BM_CronPair)
    ->Name("Pair/NextThenCivil")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Apply(orvanel::bench::PairRows);

secrets::Key BenchKey() {
  std::array<uint8_t, secrets::kKeySize> raw;
  raw.fill(5);
  return secrets::Key::FromBytes(raw);
}

struct StoreFixture {
  benchfix::TempDir dir{"saved-bench"};
  std::unique_ptr<state::Files> st;
  std::unique_ptr<saved::Store> store;

  StoreFixture() {
    st = std::move(*state::OpenFiles(dir.path()));
    secrets::Key key = BenchKey();
    std::vector<saved::Search> all;
    for (int i = 0; i < 500; ++i) {
      saved::Search s;
      s.ID = fmt::format("search-{:03}", i);
      s.Title = fmt::format("Search {}", (i * 7919) % 500);
      s.Owner = "ann";
      s.Query = "index=web status>=500 | stats count by host";
      s.Earliest = "-15m";
      s.Latest = "now";
      s.Schedule = saved::Schedule{.Cron = "*/5 * * * *", .Enabled = true};
      s.Alert = saved::Alert{.Condition = "results", .Severity = "high"};
      for (int h = 0; h < 3; ++h) {
        auto sealed = key.Seal(saved::kWebhookLabel, fmt::format("https://hooks.example.com/{}/{}?k=s3cret", i, h));
        if (!sealed) benchfix::Die("failed");
        s.Alert->Actions.push_back(saved::Action{.Type = "webhook", .URL = *sealed});
      }
      s.CreatedAt = s.UpdatedAt = absl::FromUnixMillis(1767225600123);
      all.push_back(std::move(s));
    }
    if (!state::Put(*st, saved::kSearchesDoc, all)) benchfix::Die("failed");
    if (!st->Write(saved::kSeededDoc, "{\"version\":5}", "")) benchfix::Die("failed");
    auto opened = saved::OpenStore(st.get(), key);
    if (!opened) benchfix::Die("failed");
    store = std::move(*opened);
  }
};

StoreFixture& Shared() {
  static StoreFixture f;
  return f;
}

void BM_Raw_ReadJSON(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    std::vector<saved::Search> list;
    if (!state::Get(*f.st, saved::kSearchesDoc, &list)) benchfix::Die("failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Raw_ReadJSON)->Name("Raw/ReadJSON")->Unit(benchmark::kMillisecond);

void BM_Store_List(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto list = f.store->List();
    if (!list || list->size() != 500) benchfix::Die("failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Store_List)->Name("Store/List")->Unit(benchmark::kMillisecond);

// The list and the plain read in turns, 5 of each a round.
void BM_StorePair(benchmark::State& state) {
  auto& f = Shared();
  orvanel::bench::RunPair(
      state, "list/readjson",
      [&] {
        auto list = f.store->List();
        if (!list || list->size() != 500) state.SkipWithError("the list is not the 500 searches");
        benchmark::DoNotOptimize(list);
      },
      [&] {
        std::vector<saved::Search> list;
        if (!state::Get(*f.st, saved::kSearchesDoc, &list)) state.SkipWithError("the read failed");
        benchmark::DoNotOptimize(list);
      },
      5, orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(BM_StorePair)->Name("Pair/ListThenReadJSON")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
