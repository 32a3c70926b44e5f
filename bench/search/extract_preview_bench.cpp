// The extractor's analysis over 1000 samples of about 300 bytes, two figures,
// each against a reference of the same run:
//  1. Preview/TwoGroups: Preview of a two-group regex extraction, its cost
//     estimate included, against Raw/MatchLoop, the bare RE2 loop that finds
//     the first match and its groups in each sample for 20 ms' worth of passes
//     (what the cost estimate's measurement does) plus one more pass
//     (goal: at most 3x).
//  2. Detect/Samples: Detect on the same samples against Raw/KVPass, one RE2
//     pass of the key=value pattern over them (goal: at most 6x).
// Pair/PreviewThenMatchLoop and Pair/DetectThenKVPass run each in turns.
//
//   build/bench/extract_preview_bench
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/extract/detect.h"
#include "internal/extract/preview.h"

namespace {

using namespace orvanel;

const std::vector<std::string>& Samples() {
  static const std::vector<std::string>* s = [] {
    auto* out = new std::vector<std::string>;
    for (int i = 0; i < 1000; ++i) {
      std::string line = fmt::format(
          "2026-12-17T10:{:02d}:{:02d}Z web{} sshd[{}]: action={} user=u{} src=10.0.{}.{} dst=192.168.1.{} "
          "sport={} dport=22 proto=tcp bytes={} msg=\"session {} for user u{} from 10.0.{}.{}\"",
          i % 60, i % 60, i % 7, 1000 + i, i % 3 ? "accept" : "deny", i % 97, i % 256, i % 200, i % 250, 40000 + i,
          i * 37 % 100000, i % 2 ? "opened" : "closed", i % 97, i % 256, i % 200);
      while (line.size() < 300) line += " pad=x";
      out->push_back(std::move(line));
    }
    return out;
  }();
  return *s;
}

const extract::Extraction kTwo{.Sourcetype = "app", .Method = "regex",
                               .Regex = R"(user=(?<user>\w+) src=(?<src>\d{1,3}(?:\.\d{1,3}){3}))"};

void BM_Preview(benchmark::State& state) {
  const auto& samples = Samples();
  for (auto _ : state) {
    auto r = extract::Preview(samples, nullptr, 1e6, kTwo);
    if (!r || r->Matched != 1000) benchfix::Die("failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Preview)->Name("Preview/TwoGroups")->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare RE2 loop: the first match and its groups in each sample for 20
// ms' worth of passes (what the cost estimate's measurement does) plus one.
struct MatchLoop {
  const std::vector<std::string>& samples = Samples();
  std::shared_ptr<const RE2> re;
  int n = 0;
  std::vector<re2::StringPiece> m;
  MatchLoop() {
    auto compiled = extract::Compile(kTwo.Regex);
    if (!compiled) benchfix::Die("failed");
    re = std::move(*compiled);
    n = re->NumberOfCapturingGroups() + 1;
    m.resize(n);
  }
  int Pass() {
    int found = 0;
    for (const auto& s : samples) found += re->Match(s, 0, s.size(), RE2::UNANCHORED, m.data(), n);
    return found;
  }
  void Run() {
    const auto began = std::chrono::steady_clock::now();
    int passes = 0;
    do {
      benchmark::DoNotOptimize(Pass());
    } while (++passes < 2000 && std::chrono::steady_clock::now() - began < std::chrono::milliseconds(20));
    if (Pass() != 1000) benchfix::Die("failed");
  }
};

void BM_MatchLoop(benchmark::State& state) {
  MatchLoop loop;
  for (auto _ : state) loop.Run();
}
BENCHMARK(BM_MatchLoop)->Name("Raw/MatchLoop")->Unit(benchmark::kMillisecond)->UseRealTime();

void detectOnce() {
  auto d = extract::Detect(Samples());
  if (d.Suggested != "kv") benchfix::Die("failed");
  benchmark::DoNotOptimize(d);
}

void BM_Detect(benchmark::State& state) {
  for (auto _ : state) detectOnce();
}
BENCHMARK(BM_Detect)->Name("Detect/Samples")->Unit(benchmark::kMillisecond);

// One RE2 pass of the key=value pattern over the samples.
struct KVPass {
  const std::vector<std::string>& samples = Samples();
  RE2 kv{R"((?:^|[^A-Za-z0-9_.@$/-])([A-Za-z_@$][A-Za-z0-9_.@$/-]{0,127})\s*=\s*("[^"]*"|[^"\s,;)\]}]*))"};
  re2::StringPiece m[3];
  void Run() {
    int64_t pairs = 0;
    for (const auto& s : samples) {
      for (size_t pos = 0; pos < s.size() && kv.Match(s, pos, s.size(), RE2::UNANCHORED, m, 3);) {
        pos = static_cast<size_t>(m[0].data() + m[0].size() - s.data());
        ++pairs;
      }
    }
    benchmark::DoNotOptimize(pairs);
  }
};

void BM_KVPass(benchmark::State& state) {
  KVPass kv;
  for (auto _ : state) kv.Run();
}
BENCHMARK(BM_KVPass)->Name("Raw/KVPass")->Unit(benchmark::kMillisecond);

void BM_PreviewPair(benchmark::State& state) {
  const auto& samples = Samples();
  MatchLoop loop;
  orvanel::bench::RunPair(
      state, "Preview/the match loop",
      [&] {
        auto r = extract::Preview(samples, nullptr, 1e6, kTwo);
        if (!r || r->Matched != 1000) benchfix::Die("failed");
      },
      [&] { loop.Run(); }, {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_PreviewPair)->Name("Pair/PreviewThenMatchLoop")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

void BM_DetectPair(benchmark::State& state) {
  KVPass kv;
  orvanel::bench::RunPair(state, "Detect/one key=value pass", detectOnce, [&] { kv.Run(); },
                          {.clock = orvanel::bench::PairClock::kThreadCPU, .warmup = 1, .alternate = true});
}
BENCHMARK(BM_DetectPair)->Name("Pair/DetectThenKVPass")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
