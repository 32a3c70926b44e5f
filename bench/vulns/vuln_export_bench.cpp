// The vulnerability sheet: CSV of 5,000 views against Python's csv.writer
// writing the same 25-column rows in the same run (the rows handed to it as
// JSON, only the writing timed). Goal: at most 1x. Pair/CSVThenPython runs
// the two in turns, one pass of each a round, and prints the ratio to quote
// (bench/interleave.h).
//
//   build/bench/vuln_export_bench [--benchmark_repetitions=3]
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"
#include "internal/vuln/export.h"

namespace {

using namespace orvanel;

const vuln::Export& exported() {
  static const vuln::Export e = [] {
    vuln::Export out;
    const absl::Time now = absl::FromUnixSeconds(1767268800);
    for (int i = 0; i < 5000; ++i) {
      vuln::View v;
      auto& f = v.Finding;
      f.Key = fmt::format("DEBIAN-CVE-2024-{}|Debian:12/p{}", 10000 + i, i % 300);
      f.Advisory = fmt::format("DEBIAN-CVE-2024-{}", 10000 + i);
      f.CVE = fmt::format("CVE-2024-{}", 10000 + i);
      f.Aliases = {f.CVE, fmt::format("GHSA-xxxx-{:04}", i)};
      f.Severity = i % 3 ? "high" : "medium";
      f.Score = 7.5;
      f.Vector = "CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:N/A:N";
      f.KEV = i % 7 == 0;
      f.EPSS = 0.01234;
      f.Component = {.Part = "os", .Kind = "os-package", .Name = fmt::format("p{}", i % 300), .Version = "1.2-1",
                     .Ecosystem = "Debian:12", .Source = "dpkg"};
      f.Fixed = "1.3-1";
      f.Reach = "linked";
      f.Summary = "a flaw in the parser lets a remote peer read memory, \"out of bounds\"";
      f.Link = "https://security-tracker.debian.org/tracker/" + f.CVE;
      f.FirstSeen = now - absl::Hours(i);
      f.LastSeen = now;
      v.Status = "open";
      v.Patch.Text = "Upgrade the package with apt-get install --only-upgrade p1";
      if (i % 10 == 0) {
        v.Decision = vuln::Decision{.Kind = "accept", .Reason = "behind the proxy, not reachable from outside",
                                    .Owner = "alice", .Expires = now + absl::Hours(720)};
      }
      out.Views.push_back(std::move(v));
    }
    return out;
  }();
  return e;
}

void BM_CSV(benchmark::State& state) {
  const auto& e = exported();
  for (auto _ : state) {
    std::string sheet = vuln::CSV(e);
    benchmark::DoNotOptimize(sheet);
  }
}
BENCHMARK(BM_CSV)->Unit(benchmark::kMillisecond);

// The same rows, read back from our sheet, for Python's csv.writer; the
// script times only the writing and prints seconds per pass.
struct Python {
  benchfix::TempDir dir{"vuln-export-bench"};
  std::string rows = dir / "rows.csv", script = dir / "w.py";
  Python() {
    std::ofstream(rows) << vuln::CSV(exported());
    std::ofstream(script) << "import csv, io, sys, time\n"
                             "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
                             "n = int(sys.argv[2])\n"
                             "t = time.perf_counter()\n"
                             "for _ in range(n):\n"
                             "    out = io.StringIO()\n"
                             "    csv.writer(out, lineterminator='\\n').writerows(rows)\n"
                             "    out.getvalue().encode()\n"
                             "print((time.perf_counter() - t) / n)\n";
  }
  // Seconds of a pass, the mean of n; negative when python3 did not run.
  double Pass(int n) const {
    FILE* p = ::popen(fmt::format("python3 {} {} {}", script, rows, n).c_str(), "r");
    double secs = 0;
    if (p == nullptr || std::fscanf(p, "%lf", &secs) != 1) {
      if (p) ::pclose(p);
      return -1;
    }
    ::pclose(p);
    return secs;
  }
};

void BM_PythonCSVWriter(benchmark::State& state) {
  Python py;
  for (auto _ : state) {
    double secs = py.Pass(5);
    if (secs < 0) {
      state.SkipWithError("python3 did not run");
      return;
    }
    state.SetIterationTime(secs);
  }
}
BENCHMARK(BM_PythonCSVWriter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Our sheet and one pass of Python's writer in turns, the writer's time its
// own (its start and its reading of the rows left out).
void BM_Pair(benchmark::State& state) {
  const auto& e = exported();
  Python py;
  orvanel::bench::RunPair(
      state, "csv/python csv.writer", [&] { benchmark::DoNotOptimize(vuln::CSV(e)); },
      orvanel::bench::Reported([&] {
        double secs = py.Pass(1);
        return secs < 0 ? -1.0 : secs * 1e3;
      }));
}
BENCHMARK(BM_Pair)->Name("Pair/CSVThenPython")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
