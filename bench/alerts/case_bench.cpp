// Cases on the files backend.
//
//   build/bench/case_bench --benchmark_counters_tabular=true
//
// CaseItems/Add500 puts 500 items into a fresh case (one case write, then 500
// item writes) against Change/Tag500, 500 tag changes of the same items, in
// the same run (goal 1.5x); Pair/Add500ThenTag500 runs the two in turns and
// prints the ratio to quote. Export/PDF of a case with 500 items and 1000
// entries against Export/Markdown of it: a ratio to report, with no goal;
// Pair/PDFThenMarkdown runs the two in turns and prints it
// (bench/interleave.h).
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/inbox/case.h"
#include "internal/inbox/change.h"
#include "internal/inbox/export.h"
#include "internal/inbox/store.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

struct Fixture {
  benchfix::TempDir dir{"case-bench"};
  std::unique_ptr<state::Files> st;
  std::unique_ptr<inbox::Store> store;
  std::vector<int64_t> ids;

  Fixture() {
    st = std::move(*state::OpenFiles(dir.path()));
    store = inbox::Store::Open(*st);
    for (int i = 1; i <= 500; ++i) {
      inbox::Item it;
      it.ID = i;
      it.Key = fmt::format("r {}", i);
      it.Rule = "r";
      it.RuleTitle = "Failed sign-ins";
      it.Severity = i % 7 == 0 ? "high" : "medium";
      it.Status = "new";
      it.EntityLabel = fmt::format("user=u{}", i);
      if (!store->writeItem("", it)) benchfix::Die("failed");
      ids.push_back(i);
    }
    if (!st->Write(inbox::kSeqDoc, R"({"item":500})", "*")) benchfix::Die("failed");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CaseItems_Add500(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto c = f.store->CreateCase("bench", {.Title = "load"});
    if (!c) state.SkipWithError(c.error().message().c_str());
    state.ResumeTiming();
    std::vector<int64_t> moved;
    auto r = f.store->CaseItems(c->ID, f.ids, {}, "bench", &moved);
    if (!r || !moved.empty()) state.SkipWithError("adding");
    // Freed again, so that the next round moves nothing out of this case.
    state.PauseTiming();
    if (!f.store->CaseItems(c->ID, {}, f.ids, "bench", &moved)) state.SkipWithError("freeing");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CaseItems_Add500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Change_Tag500(benchmark::State& state) {
  auto& f = fixture();
  int round = 0;
  for (auto _ : state) {
    std::string tag = fmt::format("t{}", round++);
    for (int64_t id : f.ids) {
      auto r = f.store->Change(id, "bench", inbox::Change{.AddTags = {tag}});
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
  }
}
BENCHMARK(BM_Change_Tag500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The add and the tags in turns: each add into a case made before it and
// emptied after it, both untimed, as in CaseItems/Add500.
void BM_Add_Pair(benchmark::State& state) {
  auto& f = fixture();
  int64_t case_id = 0;
  int round = 0;
  std::vector<int64_t> moved;
  orvanel::bench::RunPair(
      state, "case add 500/tag 500",
      orvanel::bench::WithReset(
          [&] {
            auto r = f.store->CaseItems(case_id, f.ids, {}, "bench", &moved);
            if (!r || !moved.empty()) state.SkipWithError("adding");
          },
          [&] {
            if (case_id != 0 && !f.store->CaseItems(case_id, {}, f.ids, "bench", &moved)) {
              state.SkipWithError("freeing");
            }
            auto c = f.store->CreateCase("bench", {.Title = "load"});
            if (!c) {
              state.SkipWithError(c.error().message().c_str());
              return;
            }
            case_id = c->ID;
          }),
      [&] {
        std::string tag = fmt::format("p{}", round++);
        for (int64_t id : f.ids) {
          auto r = f.store->Change(id, "bench", inbox::Change{.AddTags = {tag}});
          if (!r) state.SkipWithError(r.error().message().c_str());
        }
      });
  std::vector<int64_t> none;
  if (case_id != 0) (void)f.store->CaseItems(case_id, {}, f.ids, "bench", &none);
}
BENCHMARK(BM_Add_Pair)->Name("Pair/Add500ThenTag500")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

inbox::CaseExport bigExport() {
  inbox::CaseExport e{.Host = "bench", .By = "bench", .At = absl::FromUnixSeconds(1765000000)};
  e.Case = {.ID = 1, .Title = "A large case", .Description = "Many items.", .Severity = "high",
            .Status = "open", .CreatedAt = e.At, .CreatedBy = "bench", .UpdatedAt = e.At};
  auto items = fixture().store->Items();
  for (const inbox::Item& it : *items) {
    e.Items.push_back(it.Summary());
    e.Case.Items.push_back(it.ID);
  }
  for (int i = 1; i <= 1000; ++i) {
    e.Case.Entries.push_back(inbox::Entry{
        .ID = i, .At = e.At, .By = "bench", .Kind = i % 2 ? "comment" : "search",
        .Text = fmt::format("entry {} with some words of a comment", i),
        .Query = fmt::format("index=auth user=u{} | stats count by src", i)});
  }
  return e;
}

void BM_Export_Markdown(benchmark::State& state) {
  inbox::CaseExport e = bigExport();
  for (auto _ : state) benchmark::DoNotOptimize(inbox::Markdown(e));
}
BENCHMARK(BM_Export_Markdown)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Export_PDF(benchmark::State& state) {
  inbox::CaseExport e = bigExport();
  for (auto _ : state) benchmark::DoNotOptimize(inbox::PDF(e));
}
BENCHMARK(BM_Export_PDF)->Unit(benchmark::kMillisecond)->UseRealTime();

// The PDF and the Markdown of one export in turns, one of each a round.
void BM_Export_Pair(benchmark::State& state) {
  inbox::CaseExport e = bigExport();
  orvanel::bench::RunPair(
      state, "export pdf/markdown", [&] { benchmark::DoNotOptimize(inbox::PDF(e)); },
      [&] { benchmark::DoNotOptimize(inbox::Markdown(e)); }, 1, orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(BM_Export_Pair)->Name("Pair/PDFThenMarkdown")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
