// Convert of every convertible rule of the corpus, repeated to 3,000 rules,
// against spl::Parse of the queries it produced, in turns (Pair/ConvertThenParse,
// goal 3x or less). The first pass, before the rows, meets a cold
// field-name cache; the figures after it are warm.
//
// Not met; bounded at 4.0x (3.96 to 4.06; 5.6 to 5.8x for the build before,
// run alternately). Convert parses the query it made, to refuse one that
// would not run, so it is one parse plus its building by construction: that
// parse is 31 % of it, 1.25x the reference's (1.0x on its own; between the
// building steps it finds its caches taken). The building is the other
// 2.8x, none of it in one place: the selections and their values 27 %, the
// query's text 12 %, the logsource row (its match, its words, its copy) 7 %,
// the condition 6 %, the tree's teardown 5 %, allocation 9 % across them.
//
//   build/bench/sigma_convert_bench      # from the checkout (or ORVANEL_SOURCE_DIR)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/sigma/convert.h"
#include "internal/sigma/mapping.h"
#include "internal/sigma/rule.h"
#include "internal/spl/parse.h"

namespace {

using namespace orvanel;
namespace fs = std::filesystem;

template <typename F>
double Seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Corpus {
  sigma::Options o;
  std::vector<sigma::Rule> rules;  // the convertible ones
  std::vector<const sigma::Rule*> all;  // 3,000 of them, repeated
  std::vector<std::string> queries;
};

Corpus* g_corpus = nullptr;

void BM_ConvertThenParse(benchmark::State& state) {
  Corpus& c = *g_corpus;
  orvanel::bench::RunPair(
      state, "Convert/spl::Parse of 3000 rules",
      [&] {
        for (size_t i = 0; i < c.all.size(); ++i) c.queries[i] = sigma::Convert(*c.all[i], c.o).Query;
      },
      [&] {
        for (const auto& q : c.queries) {
          if (!spl::Parse(q)) benchfix::Die("failed");
        }
      },
      {.clock = orvanel::bench::PairClock::kThreadCPU, .warmup = 1});
}
BENCHMARK(BM_ConvertThenParse)->Name("Pair/ConvertThenParse")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* src = std::getenv("ORVANEL_SOURCE_DIR");
  fs::path root = fs::path(src ? src : ".") / "internal/sigma/testdata/rules";
  Corpus corpus;
  sigma::Options& o = corpus.o;
  o.Table = sigma::NewTable({});
  std::vector<sigma::Rule> rules;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() != ".yml") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    for (auto& d : sigma::ReadFile(ss.str())) {
      if (d.Rule) rules.push_back(std::move(*d.Rule));
    }
  }
  // Cold: the first conversion of each rule meets field names no search has
  // asked for yet.
  std::vector<sigma::Rule> convertible;
  double cold = Seconds([&] {
    for (auto& r : rules) {
      if (!sigma::Convert(r, o).Query.empty()) convertible.push_back(r);
    }
  });
  const size_t read = rules.size();
  corpus.rules = std::move(convertible);
  if (corpus.rules.empty()) {
    std::fprintf(stderr, "no convertible rule under %s\n", root.c_str());
    return 1;
  }
  while (corpus.all.size() < 3000) {
    for (const auto& r : corpus.rules) corpus.all.push_back(&r);
  }
  corpus.all.resize(3000);
  corpus.queries.resize(corpus.all.size());
  std::printf("cold: %zu rules read, each converted once with an empty field cache: %.2f ms (%.1f us a rule)\n", read,
              cold * 1e3, cold * 1e6 / static_cast<double>(read));
  std::printf("%zu distinct convertible rules\n", corpus.rules.size());
  std::fflush(stdout);
  g_corpus = &corpus;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
