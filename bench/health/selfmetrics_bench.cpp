// One self-metrics sampling cycle (host, three services, one disk and the
// network interfaces; no ClickHouse, no Vector) against a plain loop that
// read()s the same files and calls statvfs without parsing, in the same run.
//
//   build/bench/selfmetrics_bench
//
// Cycle/real and Plain/real run on this host's /proc; Cycle/pids2000 and
// Plain/pids2000 on a scratch root of 2000 PID folders, where the scan of
// every process's comm for the two command prefixes dominates. The ratios of
// CPU time are the figures (goal on the real /proc: at most 3), run in turns
// by Pair/CycleThenPlain/real and /pids2000.
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/selfmetrics/collector.h"

namespace {

using namespace orvanel;
namespace fs = std::filesystem;

// A root of 2000 PID folders beside the host files of the real /proc.
const std::string& Fixture() {
  // Removed at exit and by Die.
  static const benchfix::TempDir root{"selfmetrics-bench"};
  static const bool filled = [] {
    const std::string& dir = root.path();
    fs::create_directories(dir + "/net");
    for (const char* f : {"stat", "meminfo", "loadavg", "diskstats", "net/dev"}) {
      fs::copy_file(fmt::format("/proc/{}", f), dir + "/" + f);  // copy_file reads the whole file
    }
    for (int pid = 1000; pid < 3000; ++pid) {
      const std::string p = fmt::format("{}/{}", dir, pid);
      fs::create_directories(p);
      const char* comm = pid % 500 == 0 ? "vector" : pid % 700 == 0 ? "clickhouse-serv" : "worker";
      std::ofstream(p + "/comm") << comm << "\n";
      std::ofstream(p + "/stat") << pid << " (" << comm << ") S 1 1 1 0 -1 0 1 0 0 0 150 50 0 0 20 0 1 0 1 1 1\n";
      std::ofstream(p + "/statm") << "1000 256 0 0 0 0 0\n";
      std::ofstream(p + "/io") << "read_bytes: 4096\nwrite_bytes: 0\n";
    }
    return true;
  }();
  (void)filled;
  return root.path();
}

selfmetrics::Options Opts(const std::string& proc) {
  return {.Disks = {{"data", "/"}},
          .Services = {{.Name = "engine", .Unit = "orvanel.service", .Self = true},
                       {.Name = "vector", .Unit = "orvanel-vector.service", .Command = "vector"},
                       {.Name = "clickhouse", .Unit = "orvanel-clickhouse.service", .Command = "clickhouse"}},
          .Proc = proc};
}

void ReadAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[16384];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

// The same files the cycle opens, read and thrown away.
void Plain(const std::string& proc) {
  for (const char* f : {"stat", "loadavg", "meminfo"}) ReadAll(proc + "/" + f);
  for (const char* u : {"orvanel.service", "orvanel-vector.service", "orvanel-clickhouse.service"}) {
    ReadAll(fmt::format("/sys/fs/cgroup/system.slice/{}/memory.current", u));
  }
  const std::string self = proc == "/proc" ? fmt::format("/proc/{}", ::getpid()) : "";
  for (const char* f : {"stat", "statm", "io"}) {
    if (!self.empty()) ReadAll(self + "/" + f);
  }
  for (int prefix = 0; prefix < 2; ++prefix) {
    DIR* d = ::opendir(proc.c_str());
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      ReadAll(fmt::format("{}/{}/comm", proc, e->d_name));
    }
    ::closedir(d);
  }
  ReadAll(proc + "/diskstats");
  struct statvfs v{};
  ::statvfs("/", &v);
  benchmark::DoNotOptimize(v);
  ReadAll(proc + "/net/dev");
}

void BM_Cycle(benchmark::State& state, const std::string& proc) {
  selfmetrics::Collector c = selfmetrics::New(Opts(proc));
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(c.Sample(ctx));
}

void BM_Plain(benchmark::State& state, const std::string& proc) {
  for (auto _ : state) Plain(proc);
}

void CycleReal(benchmark::State& s) { BM_Cycle(s, "/proc"); }
void PlainReal(benchmark::State& s) { BM_Plain(s, "/proc"); }
void CyclePids(benchmark::State& s) { BM_Cycle(s, Fixture()); }
void PlainPids(benchmark::State& s) { BM_Plain(s, Fixture()); }

BENCHMARK(CycleReal)->Name("Cycle/real");
BENCHMARK(PlainReal)->Name("Plain/real");
BENCHMARK(CyclePids)->Name("Cycle/pids2000");
BENCHMARK(PlainPids)->Name("Plain/pids2000");

void BM_Pair(benchmark::State& state, const std::string& proc) {
  selfmetrics::Collector c = selfmetrics::New(Opts(proc));
  const base::Context ctx = base::Context::Background();
  orvanel::bench::RunPair(
      state, "sampling cycle/plain reads on " + std::string(proc == "/proc" ? "the real /proc" : "2000 pids"),
      [&] { benchmark::DoNotOptimize(c.Sample(ctx)); }, [&] { Plain(proc); },
      {.reps = 20, .clock = orvanel::bench::PairClock::kThreadCPU, .warmup = 1, .alternate = true});
}
void PairReal(benchmark::State& s) { BM_Pair(s, "/proc"); }
void PairPids(benchmark::State& s) { BM_Pair(s, Fixture()); }
BENCHMARK(PairReal)->Name("Pair/CycleThenPlain/real")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);
BENCHMARK(PairPids)->Name("Pair/CycleThenPlain/pids2000")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
