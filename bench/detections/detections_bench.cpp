// The detection store on the files backend with 3,000 rules made from the
// corpus's Windows rules (new ids and titles, the same detections).
//
// BM_Import imports all 3,000 into an empty store; BM_WriteJSON writes the
// same 3,000 documents with plain WriteJSON calls. Goal: at most 2x (the
// import's list is updated in place, never copied per rule);
// Pair/ImportThenWriteJSON runs the two in turns, each into an empty store
// made untimed, and prints the ratio to quote.
// BM_SetOwnRows replaces the user's rows with 1,000 of the 3,000 enabled;
// BM_ConvertAndUpdate converts those 1,000 and updates each one's saved
// search. Goal: at most 1.5x. Pair/SetOwnRowsThenConvertAndUpdate runs
// the two in turns and prints the ratio to quote (bench/interleave.h).
//
//   build/bench/detections_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <absl/time/clock.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/detections/store.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;
namespace fs = std::filesystem;

// ORVANEL_BENCH_RULES makes fewer (the smoke run takes 30); a third are enabled.
const int kRules = [] {
  const char* n = std::getenv("ORVANEL_BENCH_RULES");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 3000;
}();
const int kEnabled = kRules / 3;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each corpus rule again under a new id and title.
const std::vector<detections::Rule>& madeRules() {
  static const std::vector<detections::Rule> rules = [] {
    std::vector<std::string> texts;
    for (const auto& e : fs::recursive_directory_iterator(testutil::SourcePath("internal/sigma/testdata/rules/windows"))) {
      if (e.path().extension() == ".yml") texts.push_back(slurp(e.path()));
    }
    std::sort(texts.begin(), texts.end());
    std::vector<detections::Rule> out;
    for (int i = 0; i < kRules; ++i) {
      std::string t = texts[i % texts.size()];
      std::string rebuilt;
      size_t at = 0;
      while (at < t.size()) {
        size_t nl = t.find('\n', at);
        std::string line = t.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (line.starts_with("title: ")) line += fmt::format(" {}", i);
        if (line.starts_with("id: ")) line = fmt::format("id: 00000000-0000-4000-8000-{:012d}", i);
        rebuilt += line + "\n";
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
      out.push_back({.YAML = rebuilt, .Source = "bench"});
    }
    return out;
  }();
  return rules;
}

secrets::Key key() {
  std::array<uint8_t, secrets::kKeySize> raw;
  raw.fill(5);
  return secrets::Key::FromBytes(raw);
}

struct Dir {
  benchfix::TempDir dir{"detections-bench"};
  std::unique_ptr<state::Store> st;
  std::unique_ptr<saved::Store> saved;
  std::unique_ptr<detections::Store> store;
  Dir() {
    st = std::move(*state::OpenFiles(dir.path()));
    (void)st->Write(saved::kSeededDoc, "{\"version\": 5}\n", state::kAnyVersion);
    saved = std::move(*saved::OpenStore(st.get(), key()));
    store = std::make_unique<detections::Store>(st.get(), saved.get(), [] { return absl::Now(); });
  }
};

void BM_Import(benchmark::State& state) {
  const auto& rules = madeRules();
  for (auto _ : state) {
    state.PauseTiming();
    auto d = std::make_unique<Dir>();
    state.ResumeTiming();
    detections::ImportResult r = d->store->Import(rules, "bench", "");
    if (!r.Err || r.Outcomes.size() != rules.size()) state.SkipWithError("import failed");
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WriteJSON(benchmark::State& state) {
  std::vector<detections::Detection> docs;
  {
    Dir d;
    (void)d.store->Import(madeRules(), "bench", "");
    docs = *d.store->List();
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto d = std::make_unique<Dir>();
    state.ResumeTiming();
    for (const auto& doc : docs) {
      auto v = state::WriteJSON(*d->st, "detections/" + doc.ID + ".json", doc, "");
      if (!v) state.SkipWithError("write failed");
    }
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WriteJSON)->Unit(benchmark::kMillisecond)->Iterations(3);

// The import and the plain writes in turns, each into an empty store made
// (and the last one's removed) untimed, as in the rows above.
void BM_ImportPair(benchmark::State& state) {
  const auto& rules = madeRules();
  std::vector<detections::Detection> docs;
  {
    Dir d;
    (void)d.store->Import(rules, "bench", "");
    docs = *d.store->List();
  }
  std::unique_ptr<Dir> ours, ref;
  orvanel::bench::RunPair(
      state, "import/write json",
      orvanel::bench::WithReset(
          [&] {
            detections::ImportResult r = ours->store->Import(rules, "bench", "");
            if (!r.Err || r.Outcomes.size() != rules.size()) state.SkipWithError("import failed");
          },
          [&] {
            ours.reset();
            ours = std::make_unique<Dir>();
          }),
      orvanel::bench::WithReset(
          [&] {
            for (const auto& doc : docs) {
              if (!state::WriteJSON(*ref->st, "detections/" + doc.ID + ".json", doc, "")) {
                state.SkipWithError("write failed");
                return;
              }
            }
          },
          [&] {
            ref.reset();
            ref = std::make_unique<Dir>();
          }));
}
BENCHMARK(BM_ImportPair)
    ->Name("Pair/ImportThenWriteJSON")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(5))
    ->UseRealTime();

// 3,000 detections, the first 1,000 on with their saved searches.
struct Enabled : Dir {
  std::vector<detections::Detection> all;
  std::vector<sigma::Mapping> rows = {{.Product = "windows", .Category = "process_creation",
                                       .Search = "sourcetype=\"windows:event:json\" EventID=1"}};
  Enabled() {
    (void)store->Import(madeRules(), "bench", "");
    all = *store->List();
    std::vector<saved::Search> searches;
    sigma::Table table = *store->Table();
    for (int i = 0; i < kEnabled; ++i) {
      detections::Detection& d = all[i];
      d.Enabled = true;
      (void)state::WriteJSON(*st, "detections/" + d.ID + ".json", d, d.Version);
      saved::Search s = detections::Search(nullptr, "bench", d, detections::Convert(table, {}, d));
      s.UpdatedBy = "bench";
      searches.push_back(std::move(s));
    }
    if (auto r = saved->Replace(searches, "bench"); !r) throw std::runtime_error(r.error().message());
    all = *store->List();
  }
};

void BM_SetOwnRows(benchmark::State& state) {
  Enabled e;
  int n = 0;
  for (auto _ : state) {
    // A changed search each time, so every saved search is written.
    e.rows[0].Note = fmt::format("round {}", n++);
    if (auto st = e.store->SetOwnRows(e.rows, "bench"); !st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_SetOwnRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reference: each enabled detection converted and its saved search updated.
struct ConvertAndUpdate {
  Enabled e;
  sigma::Table table = sigma::NewTable(e.rows);
  std::map<std::string, saved::Search> by_id;
  ConvertAndUpdate() {
    std::vector<saved::Search> stored = *e.saved->List();
    for (auto& s : stored) by_id[s.ID] = s;
  }
  void Run(benchmark::State& state) {
    for (const auto& d : e.all) {
      if (!d.Enabled) continue;
      sigma::Result r = detections::Convert(table, {}, d);
      saved::Search s = detections::Search(&by_id[detections::SearchID(d.ID)], "bench", d, r);
      if (auto up = e.saved->Update(s, base::kZeroTime); !up) state.SkipWithError(up.error().message().c_str());
    }
  }
};

void BM_ConvertAndUpdate(benchmark::State& state) {
  ConvertAndUpdate ref;
  for (auto _ : state) ref.Run(state);
}
BENCHMARK(BM_ConvertAndUpdate)->Unit(benchmark::kMillisecond)->Iterations(3);

// The rows' replacement and the reference in turns, each on a store of its
// own as the rows are, one of each a round; 5 rounds unless set, as a round
// of the full size takes most of a minute.
void BM_Pair(benchmark::State& state) {
  Enabled e;
  ConvertAndUpdate ref;
  int n = 0;
  orvanel::bench::RunPair(
      state, "set own rows/convert and update",
      [&] {
        e.rows[0].Note = fmt::format("round {}", n++);
        if (auto st = e.store->SetOwnRows(e.rows, "bench"); !st) state.SkipWithError(st.error().message().c_str());
      },
      [&] { ref.Run(state); });
}
BENCHMARK(BM_Pair)
    ->Name("Pair/SetOwnRowsThenConvertAndUpdate")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(5))
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
