// An advisory upload as the manager takes it: Import of a 20,000-record
// Debian-shaped list against a 300-component inventory (trim, the local
// match, dedupe, and the report, history and cache written on the files
// backend), against ParseFile of the same file in the same run, which reads
// it as an upload does, keeping the records of the inventory's packages.
// Goal: at most 1x. Pair/ImportThenParse runs the two in turns and prints
// the ratio to quote (bench/interleave.h).
//
//   build/bench/vuln_match_bench [--benchmark_repetitions=3]
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/fsutil/stream.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"
#include "internal/vuln/advisory_file.h"
#include "internal/vuln/decide.h"
#include "internal/vuln/manager.h"

namespace {

using namespace orvanel;

constexpr int kRecords = 20000;
constexpr int kComponents = 300;
constexpr int kPackages = 3000;  // one in ten records names a package of ours

// Debian's shape: an upstream CVE, one ECOSYSTEM range, no severity on most.
const std::string& upload() {
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; i < kRecords; ++i) {
      if (i) out += ",\n";
      out += fmt::format(
          R"({{"id":"DEBIAN-CVE-2024-{0}","modified":"2025-01-20T10:00:00Z","published":"2024-06-01T00:00:00Z",)"
          R"("upstream":["CVE-2024-{0}"],"summary":"a flaw in p{1}","details":"{2}",)"
          R"("affected":[{{"package":{{"name":"p{1}","ecosystem":"Debian:12"}},"ranges":[{{"type":"ECOSYSTEM",)"
          R"("events":[{{"introduced":"0"}},{{"fixed":"1.{3}-1"}}]}}],"ecosystem_specific":{{"urgency":"low"}}}}],)"
          R"("references":[{{"type":"ADVISORY","url":"https://security-tracker.debian.org/tracker/CVE-2024-{0}"}}]{4}}})",
          10000 + i, i % kPackages, std::string(200, 'd'), i % 3,
          i % 5 == 0 ? R"(,"severity":[{"type":"CVSS_V3","score":"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H"}])"
                     : "");
    }
    return out + "]";
  }();
  return text;
}

std::vector<vuln::Component> inventory() {
  std::vector<vuln::Component> out;
  for (int i = 0; i < kComponents; ++i) {
    out.push_back({.Part = "os", .Kind = "os-package", .Name = fmt::format("p{}", i), .Version = "1.1-1",
                   .Ecosystem = "Debian:12", .Source = "dpkg", .UsedBy = {"engine"}});
  }
  return out;
}

base::Result<vuln::Parsed> parse() {
  static const vuln::KeepFunc keep = vuln::Keep(inventory());
  fsutil::stream::MemoryReaderAt r(upload());
  return vuln::ParseFile("debian.json", r, static_cast<int64_t>(upload().size()), keep);
}

void BM_ParseFile(benchmark::State& state) {
  for (auto _ : state) {
    auto p = parse();
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(p->Records);
    state.counters["kept"] = static_cast<double>(p->Advisories.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * upload().size()));
}
BENCHMARK(BM_ParseFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// A manager over a files backend of its own, its inventory the fixture's.
struct Importer {
  benchfix::TempDir dir{"vuln-match-bench"};
  std::vector<vuln::Component> comps = inventory();
  vuln::Manager m;

  Importer() {
    m.State = std::shared_ptr<state::Store>(std::move(*state::OpenFiles(dir / "state")));
    m.Components = [this](const base::Context&) { return vuln::Inventory{comps, {}}; };
  }

  // The findings of one import, or -1 when it failed (state says why).
  int64_t Import(benchmark::State& state, const vuln::Parsed& parsed) {
    auto out = m.Import(base::Context::Background(), "debian.json", "upload", "bench", parsed);
    if (!out.err) {
      state.SkipWithError(out.err.error().message().c_str());
      return -1;
    }
    int64_t findings = 0;
    for (const auto& [sev, n] : out.run.Counts) findings += static_cast<int64_t>(n);
    return findings;
  }
};

void BM_Import(benchmark::State& state) {
  auto parsed = parse();
  if (!parsed) {
    state.SkipWithError(parsed.error().message().c_str());
    return;
  }
  Importer im;
  int64_t findings = 0;
  for (auto _ : state) {
    findings = im.Import(state, *parsed);
    if (findings < 0) return;
  }
  state.counters["findings"] = static_cast<double>(findings);
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->UseRealTime();

// The import and the parse in turns, one of each a round, on the wall clock
// as the rows are.
void BM_Pair(benchmark::State& state) {
  auto parsed = parse();
  if (!parsed) {
    state.SkipWithError(parsed.error().message().c_str());
    return;
  }
  Importer im;
  orvanel::bench::RunPair(
      state, "import/parse file", [&] { im.Import(state, *parsed); },
      [&] {
        auto p = parse();
        if (!p) state.SkipWithError(p.error().message().c_str());
        else benchmark::DoNotOptimize(p->Records);
      });
}
BENCHMARK(BM_Pair)->Name("Pair/ImportThenParse")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
