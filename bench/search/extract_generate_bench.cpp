// Pattern generation over 1000 samples of about 300 bytes, two fields of two
// examples each. Generate/TwoFields against Raw/CompileAndRun, the part no
// generator can skip, measured in the same run: compiling the distinct
// candidates it writes and running each once over the samples with group
// positions (goal: at most 2x). Generate/Candidates is the enumeration alone
// (contexts, classes and assembly): its share of Generate is the share of
// context building. Pair/GenerateThenCompileAndRun runs Generate and the
// reference in turns and prints the ratio to quote (bench/interleave.h).
//
//   build/bench/extract_generate_bench
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/extract/generate.h"

namespace {

using namespace orvanel;

struct Fixture {
  std::vector<std::string> samples;
  std::vector<extract::FieldExamples> fields;
  std::vector<std::string> distinct;

  Fixture() {
    for (int i = 0; i < 1000; ++i) {
      std::string line = fmt::format("2024-05-01T10:{:02d}:{:02d}Z level={} user=u{} action={} src=10.{}.{}.{} port={}",
                                     i % 60, i % 60, i % 3 ? "info" : "warn", i % 97, i % 2 ? "login" : "logout",
                                     i % 200, i % 100, i % 250, 1000 + i);
      while (line.size() < 300) line += " msg=padding";
      samples.push_back(std::move(line));
    }
    auto at = [&](int event, const std::string& value) {
      const int64_t start = static_cast<int64_t>(samples[event].find(value));
      return extract::Example{event, start, start + static_cast<int64_t>(value.size())};
    };
    fields = {{.Name = "user", .Examples = {at(0, "u0"), at(1, "u1")}},
              {.Name = "src", .Examples = {at(0, "10.0.0.0"), at(1, "10.1.1.1")}}};
    extract::generator g{.samples = samples, .fields = fields};
    g.order();
    std::set<std::string> seen;
    for (const auto& c : g.candidates()) {
      if (seen.insert(c.re).second) distinct.push_back(c.re);
    }
  }
};

const Fixture& F() {
  static const Fixture* f = new Fixture;
  return *f;
}

void BM_Generate(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) {
    auto r = extract::Generate(f.samples, f.fields, {});
    if (!r || r->Alternatives.empty()) benchfix::Die("failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["candidates"] = static_cast<double>(f.distinct.size());
}
BENCHMARK(BM_Generate)->Name("Generate/TwoFields")->Unit(benchmark::kMillisecond);

void BM_Candidates(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) {
    extract::generator g{.samples = f.samples, .fields = f.fields};
    g.order();
    benchmark::DoNotOptimize(g.candidates());
  }
}
BENCHMARK(BM_Candidates)->Name("Generate/Candidates")->Unit(benchmark::kMillisecond);

int64_t CompileAndRun(const Fixture& f) {
  int64_t matched = 0;
  for (const auto& text : f.distinct) {
    auto re = extract::Compile(text);
    if (!re) continue;
    const int n = (*re)->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> m(n);
    for (const auto& s : f.samples) matched += (*re)->Match(s, 0, s.size(), RE2::UNANCHORED, m.data(), n);
  }
  return matched;
}

void BM_CompileAndRun(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(CompileAndRun(f));
}
BENCHMARK(BM_CompileAndRun)->Name("Raw/CompileAndRun")->Unit(benchmark::kMillisecond);

// Generate and the reference in turns, one of each a round.
void BM_Pair(benchmark::State& state) {
  const auto& f = F();
  orvanel::bench::RunPair(
      state, "generate/compile and run",
      [&] {
        auto r = extract::Generate(f.samples, f.fields, {});
        if (!r || r->Alternatives.empty()) state.SkipWithError("no pattern generated");
        benchmark::DoNotOptimize(r);
      },
      [&] { benchmark::DoNotOptimize(CompileAndRun(f)); }, 1, orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(BM_Pair)->Name("Pair/GenerateThenCompileAndRun")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
