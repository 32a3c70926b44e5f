// The membership read and written, against the JSON layer alone on the same
// bytes in the same run: every engine's reconciler parses each new version,
// and the picker and the loops copy it.
//
//   build/bench/cluster_model_bench
//
// Model/ParseEncode/N: Parse (decode, validate, normalise) and Encode (the
// stored two-space form) of a membership of N nodes and N/2 pending joins.
// JSON/ParseEncode/N: json::Parse and json::Encode of the same document, the
// floor. Goal: Model at most 2x JSON at 64 nodes. Prints the ratio per size;
// Pair/ModelThenJSON/N runs the two in turns and prints the ratio to quote.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/cluster/joins.h"
#include "internal/cluster/membership.h"
#include "internal/json/json.h"
#include "bench/die.h"
#include "bench/interleave.h"
#include "bench/times_reporter.h"

namespace {

using namespace orvanel;

std::string document(int nodes) {
  static std::map<int, std::string> made;
  auto& doc = made[nodes];
  if (!doc.empty()) return doc;
  cluster::Membership m;
  m.ID = "3f9a0c12b7e4";
  m.Name = "prod";
  m.Created = absl::FromUnixSeconds(1772355600);
  m.Interserver = "enc:v1:q8Zx0T1wY2FsbGVkLXNlY3JldA==";
  for (int i = 0; i < nodes; ++i) {
    cluster::Node n;
    n.Name = fmt::format("node-{:02d}", i + 1);
    n.Addr = i % 4 == 3 ? fmt::format("fd00::{:x}", i + 1) : fmt::format("10.0.{}.{}", i / 200, i % 200 + 1);
    n.Roles = {"data", "engine", "ingest"};
    n.KeeperID = i < 5 ? i + 1 : 0;
    n.Shard = i / 2 + 1;
    n.Added = m.Created.t + absl::Minutes(i);
    if (i % 16 == 5) n.Drained = n.Added.t + absl::Hours(3);
    n.TLS = cluster::TLSLevel{i % 3};
    if (auto st = m.Add(n); !st) benchfix::Die("failed");
  }
  absl::Time now = m.Created.t + absl::Hours(48) + absl::Nanoseconds(123456789);
  for (int i = 0; i < nodes / 2; ++i) {
    std::string addr = fmt::format("10.1.{}.{}", i / 200, i % 200 + 1);
    auto made = i % 4 == 0 ? m.NewIngestJoin("node-01", addr, now) : m.NewJoin("node-01", addr, i, now);
    if (!made) benchfix::Die("failed");
    m.Joins.back().File = "/var/lib/orvanel/cluster-bundles/" + addr + ".json";
  }
  doc = m.Encode().value();
  return doc;
}

void Model(benchmark::State& state) {
  std::string doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = cluster::Parse(doc);
    if (!m) {
      state.SkipWithError(m.error().message().c_str());
      return;
    }
    auto out = m->Encode();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * doc.size());
}
BENCHMARK(Model)->Name("Model/ParseEncode")->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

void JSON(benchmark::State& state) {
  std::string doc = document(static_cast<int>(state.range(0)));
  json::EncodeOptions opts{.prefix = "", .indent = "  ", .escape_html = true, .sort_keys = false};
  for (auto _ : state) {
    auto v = json::Parse(doc);
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    std::string out = json::Encode(*v, opts);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * doc.size());
}
BENCHMARK(JSON)->Name("JSON/ParseEncode")->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

// The two in turns, 50 of each a round: the ratio to quote.
void Pair(benchmark::State& state) {
  std::string doc = document(static_cast<int>(state.range(0)));
  json::EncodeOptions opts{.prefix = "", .indent = "  ", .escape_html = true, .sort_keys = false};
  orvanel::bench::RunPair(
      state, "model/json " + std::to_string(state.range(0)) + " nodes",
      [&] {
        auto m = cluster::Parse(doc);
        if (!m) state.SkipWithError(m.error().message().c_str());
        else benchmark::DoNotOptimize(m->Encode());
      },
      [&] {
        auto v = json::Parse(doc);
        if (!v) state.SkipWithError(v.error().message().c_str());
        else benchmark::DoNotOptimize(json::Encode(*v, opts));
      },
      50, orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(Pair)->Name("Pair/ModelThenJSON")->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// Model's time over JSON's for each size both ran.
void ratios(const orvanel::bench::TimesReporter& times) {
  for (const char* size : {"8", "64"}) {
    std::string ours = std::string("Model/ParseEncode/") + size, ref = std::string("JSON/ParseEncode/") + size;
    if (auto r = times.Over(ours, ref)) std::printf("ratio %s nodes (%s / %s): %.2fx\n", size, ours.c_str(), ref.c_str(), *r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("document: %zu bytes at 64 nodes\n", document(64).size());
  orvanel::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
