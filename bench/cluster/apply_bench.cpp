// The membership apply of an unchanged membership, against reading the same
// files and computing the same renders in the same run: the engine's
// reconciler applies at every start and once a day, and nearly always finds
// nothing to change.
//
//   build/bench/apply_bench
//
// Apply: ApplyMembership of a 9-node membership (3 shards of 3 replicas,
// 3 Keepers, at TLS level 2) in a rehearsal root it was applied to once: every
// comparison, nothing written. Floor: the same work done by hand: cluster.json
// read and parsed, the master key loaded and the credential opened, the state
// read and its passwords opened, the limits read, cluster.xml, users.xml, the
// outbound files and cluster.json rendered, and each file it compares read.
// Goal: Apply at most 1.5x Floor. Prints the ratio; ApplyThenFloor runs the
// two in turns and prints the ratio to quote.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/interleave.h"
#include "bench/times_reporter.h"
#include "internal/cluster/membership.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/localca/ca.h"
#include "internal/install/chconfig.h"
#include "internal/install/clickhouse_egress.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/host/cluster_apply.h"
#include "internal/cluster/host/cluster_xml.h"
#include "internal/hostenv/limitsfile.h"
#include "internal/install/log.h"
#include "internal/install/profile.h"
#include "internal/install/record.h"
#include "internal/install/sys.h"
#include "internal/secrets/secrets.h"

namespace {

using namespace orvanel;

void put(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

struct Root {
  std::string dir;
  hostpaths::Paths p{""};
  cluster::Membership m;
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, true};

  Root() {
    char tmpl[] = "/tmp/apply-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    p = hostpaths::Paths{dir};
    auto key = secrets::Generate();
    put(p.MasterKey(), secrets::Encode(key));
    ::chmod(p.MasterKey().c_str(), 0600);
    put(p.State(), fmt::format(R"({{"clickhouse_password":"{}","clickhouse_search_password":"sp"}})",
                               *key.Seal(secrets::kLabelClickHousePassword, "chpw")));
    put(p.ClickHouseConfig(),
        "<clickhouse>\n    <listen_host>127.0.0.1</listen_host>\n    <listen_host>10.0.0.1</listen_host>\n"
        "    <http_port>8123</http_port>\n</clickhouse>\n");
    std::filesystem::create_directories(p.ClickHouseConfigD());
    auto ca = localca::NewLocalCA("apply.bench");
    put(p.CACert(), ca->certPEM);
    put(p.CAKey(), ca->keyPEM);

    m.ID = "3f9a0c12b7e4";
    m.Name = "prod";
    m.Created = absl::FromUnixSeconds(1772355600);
    m.Interserver = *key.Seal("cluster.interserver", "Zq8x0T1wY2FsbGVkLXNlY3JldA9a7b3c");
    for (int i = 0; i < 9; ++i) {
      cluster::Node n;
      n.Name = fmt::format("node-{}", i + 1);
      n.Addr = fmt::format("10.0.0.{}", i + 1);
      n.Roles = {"data", "engine"};
      n.KeeperID = i < 3 ? i + 1 : 0;
      n.Shard = i / 3 + 1;
      n.TLS = cluster::TLSLevel{2};
      n.Added = absl::FromUnixSeconds(1772355600);
      m.Nodes.push_back(std::move(n));
    }
    cluster::Local l;
    static_cast<cluster::Membership&>(l) = m;
    l.This = "node-1";
    put(p.ClusterFile(), *l.Encode() + "\n");
    auto [first, st] = cluster::host::ApplyMembership(dir, sys, m);
    if (!st) {
      std::fprintf(stderr, "the first apply failed: %s\n", st.error().message().c_str());
      std::exit(1);
    }
    auto [again, st2] = cluster::host::ApplyMembership(dir, sys, m);
    if (!st2 || !again.empty()) {
      std::fprintf(stderr, "the second apply changed %s\n", again.empty() ? "?" : again[0].c_str());
      std::exit(1);
    }
  }
  ~Root() { std::filesystem::remove_all(dir); }
};

Root& root() {
  static Root r;
  return r;
}

// False if the apply changed something.
bool ApplyOnce(Root& r) {
  auto [report, st] = cluster::host::ApplyMembership(r.dir, r.sys, r.m);
  benchmark::DoNotOptimize(report);
  return st && report.empty();
}

void Apply(benchmark::State& state) {
  Root& r = root();
  for (auto _ : state) {
    if (!ApplyOnce(r)) state.SkipWithError("the apply changed something");
  }
}
BENCHMARK(Apply)->Unit(benchmark::kMicrosecond);

// The files found the same.
size_t FloorOnce(Root& r) {
  const hostpaths::Paths& p = r.p;
  size_t same = 0;
  auto loaded = cluster::LoadCluster(r.dir);
  cluster::Local next;
  static_cast<cluster::Membership&>(next) = r.m;
  next.This = (**loaded).This;
  std::string local = *next.Encode() + "\n";
  same += local == *fsutil::ReadFile(p.ClusterFile());

  auto key = secrets::Load(p.MasterKey());
  auto secret = key->Open("cluster.interserver", r.m.Interserver);
  same += cluster::host::ClusterXML(r.dir, *secret, next) == *fsutil::ReadFile(p.ClickHouseClusterConfig());

  install::State st;
  (void)fsutil::ReadJSON(p.State(), &st);
  (void)install::openPasswords(r.dir, *key, &st);
  auto overrides = hostenv::readLocalLimits(r.dir);
  install::Profile prof = install::recordedProfile(st);
  prof.Search = overrides->WithDefaults(prof.Search);
  std::optional<cluster::Local> asLocal = next;
  same += install::ClickHouseUsersFrom(st.CHPassword, st.CHSearchPassword, install::clusterNetworks(asLocal), true,
                                       prof, prof.Search) == *fsutil::ReadFile(p.ClickHouseUsers());

  auto settings = install::EgressSettings(r.dir);
  install::ClickHouseEgress e;
  (void)install::RenderClickHouseEgress(
      r.dir, [](std::string_view k) { return std::string(std::getenv(std::string(k).c_str()) ?: ""); }, *settings,
      &e);
  same += fsutil::ReadFile(p.ClickHouseEgressStamp()).has_value();
  benchmark::DoNotOptimize(e);
  return same;
}

void Floor(benchmark::State& state) {
  Root& r = root();
  size_t same = 0;
  for (auto _ : state) same += FloorOnce(r);
  benchmark::DoNotOptimize(same);
}
BENCHMARK(Floor)->Unit(benchmark::kMicrosecond);

// The two in turns, 20 of each a round: the ratio to quote.
void Pair(benchmark::State& state) {
  Root& r = root();
  bench::RunPair(
      state, "unchanged 9-node apply/floor",
      [&] {
        if (!ApplyOnce(r)) state.SkipWithError("the apply changed something");
      },
      [&] { benchmark::DoNotOptimize(FloorOnce(r)); }, 20, bench::PairClock::kThreadCPU);
}
BENCHMARK(Pair)->Name("ApplyThenFloor")->Unit(benchmark::kMillisecond)->Apply(bench::PairRows);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  root();
  bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (auto x = reporter.Over("Apply", "Floor")) {
    std::printf("ratio unchanged 9-node apply (Apply / Floor): %.2fx\n", *x);
  }
  benchmark::Shutdown();
  return 0;
}
