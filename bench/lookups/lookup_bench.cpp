// Lookups: reading a CSV upload and pushing it to ClickHouse, and matching
// events against a CIDR lookup.
//
//   build/bench/lookup_bench
//
// Reference, in the same run:
// - Push/ParseAndPush (Parse of a 500,000-row, 8-column CSV of about 45 MB,
//   then Push into a fresh mirror) against Push/CSVWithNames (the stand-in's
//   own INSERT ... FORMAT CSVWithNames of the same bytes into a table of the
//   same shape). Goal: at most 2x.
// - Match/CIDR (a 10,000-row lookup of one exact key and one CIDR key, 1 M
//   events) against Match/Index (the exact key alone through Index): the
//   ratio is reported; the CIDR test of every row sharing the key is the
//   design.
// Pair/ParseAndPushThenCSVWithNames and Pair/CIDRThenIndex run each against
// its reference in turns and print the ratios to quote (bench/interleave.h).
// Uses the stand-in of $ORVANEL_TEST_CLICKHOUSE (as
// $ORVANEL_TEST_CLICKHOUSE_USER) when set, else starts one.
#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/ch/client.h"
#include "internal/lookup/sync.h"
#include "internal/lookup/table.h"
#include "bench/clickhouse_fixture.h"
#include "bench/interleave.h"
#include "standins/clickhouse/testing.h"

namespace {

using namespace orvanel;
using namespace std::chrono_literals;

using benchfix::Die;

struct Fixture {
  std::unique_ptr<chstandin::testing::Standin> standin;
  std::optional<ch::Client> client;
  std::string db = "orvanel_lookup_bench";
  std::string csv;
  base::Context ctx = base::Context::Background();

  Fixture() {
    auto opened = benchfix::OpenClickHouse();
    if (!opened) Die(opened.error().message());
    standin = std::move(opened->standin);
    client = opened->client;
    if (!client->Exec(ctx, "DROP DATABASE IF EXISTS " + lookup::q(db)) ||
        !client->Exec(ctx, "CREATE DATABASE " + lookup::q(db))) {
      Die("cannot make the database");
    }
    csv = "host,ip,os,owner,site,rack,serial,note\n";
    csv.reserve(46u << 20);
    for (int i = 0; i < 500000; i++) {
      csv += fmt::format("host-{:06d}.example.com,10.{}.{}.{},linux-6.1,team-{:03d},dc{:02d},r{:04d},SN{:010d},\"note {}, ok\"\n",
                         i, i >> 16, (i >> 8) & 255, i & 255, i % 500, i % 40, i % 3000, i * 7, i);
    }
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// The stand-in's own CSV reading of the same bytes into a fresh table.
void CSVWithNames(Fixture& f) {
  std::string cols = "host String, ip String, os String, owner String, site String, rack String, serial String, note String";
  if (!f.client->Exec(f.ctx, fmt::format("DROP TABLE IF EXISTS {}.ref", lookup::q(f.db))) ||
      !f.client->Exec(f.ctx, fmt::format("CREATE TABLE {}.ref ({}) ENGINE = MergeTree ORDER BY tuple()",
                                         lookup::q(f.db), cols))) {
    Die("cannot make the reference table");
  }
  size_t off = 0;
  auto st = f.client->InsertFrom(
      f.ctx, fmt::format("INSERT INTO {}.ref FORMAT CSVWithNames", lookup::q(f.db)),
      [&](std::span<char> buf) -> base::Result<size_t> {
        size_t n = std::min(buf.size(), f.csv.size() - off);
        std::memcpy(buf.data(), f.csv.data() + off, n);
        off += n;
        return n;
      },
      {});
  if (!st) Die(st.error().message());
}

void ParseAndPush(Fixture& f, lookup::Syncer& sync) {
  auto t = lookup::Parse("hosts", f.csv);
  if (!t) Die(t.error().message());
  if (auto st = sync.Push(f.ctx, *t, "bench"); !st) Die(st.error().message());
}

void BM_Push_CSVWithNames(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) CSVWithNames(f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.csv.size()));
}
BENCHMARK(BM_Push_CSVWithNames)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Push_ParseAndPush(benchmark::State& state) {
  auto& f = Shared();
  lookup::Syncer sync(nullptr, *f.client, f.db);
  for (auto _ : state) ParseAndPush(f, sync);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.csv.size()));
}
BENCHMARK(BM_Push_ParseAndPush)->Unit(benchmark::kMillisecond)->Iterations(3);

// The two in turns, on the wall clock (the insert waits on ClickHouse).
void BM_Push_Pair(benchmark::State& state) {
  auto& f = Shared();
  lookup::Syncer sync(nullptr, *f.client, f.db);
  orvanel::bench::RunPair(state, "parse and push/csv with names", [&] { ParseAndPush(f, sync); },
                          [&] { CSVWithNames(f); });
}
BENCHMARK(BM_Push_Pair)
    ->Name("Pair/ParseAndPushThenCSVWithNames")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(5))
    ->UseRealTime();

struct MatchFixture {
  lookup::Table cidr{"nets", {"zone", "net", "label"}, {}};
  lookup::Table exact{"hosts", {"zone", "label"}, {}};
  std::vector<std::vector<std::string>> events;
  MatchFixture() {
    for (int i = 0; i < 10000; i++) {
      cidr.Rows.push_back({"z" + std::to_string(i % 100), fmt::format("10.{}.{}.0/24", i >> 8, i & 255), std::to_string(i)});
      exact.Rows.push_back({"z" + std::to_string(i), std::to_string(i)});
    }
    unsigned seed = 1;
    for (int i = 0; i < 1000000; i++) {
      seed = seed * 1103515245u + 12345u;
      int r = static_cast<int>((seed >> 8) % 12000);
      events.push_back({"z" + std::to_string(r % 100), fmt::format("10.{}.{}.7", r >> 8, r & 255),
                        "z" + std::to_string(r)});
    }
  }
};

MatchFixture& Matching() {
  static MatchFixture m;
  return m;
}

// Every event's zone and address through the CIDR matcher; the hits.
size_t MatchCIDR(const MatchFixture& m, const lookup::Matcher& matcher) {
  std::vector<std::string> key(2);
  size_t hits = 0;
  for (const auto& e : m.events) {
    key[0] = e[0];
    key[1] = e[1];
    hits += matcher.Match(key, 0).size();
  }
  return hits;
}

template <class Index>
size_t MatchIndex(const MatchFixture& m, const Index& idx) {
  size_t hits = 0;
  for (const auto& e : m.events) hits += idx.contains(e[2]);
  return hits;
}

void BM_Match_CIDR(benchmark::State& state) {
  auto& m = Matching();
  lookup::Definition d;
  d.Match["net"] = "CIDR";
  auto matcher = lookup::NewMatcher(m.cidr, &d, {"zone", "net"}, nullptr);
  if (!matcher) Die(matcher.error().message());
  for (auto _ : state) benchmark::DoNotOptimize(MatchCIDR(m, *matcher));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.events.size()));
}
BENCHMARK(BM_Match_CIDR)->Unit(benchmark::kMillisecond);

void BM_Match_Index(benchmark::State& state) {
  auto& m = Matching();
  auto idx = m.exact.Index({"zone"});
  if (!idx) Die(idx.error().message());
  for (auto _ : state) benchmark::DoNotOptimize(MatchIndex(m, *idx));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.events.size()));
}
BENCHMARK(BM_Match_Index)->Unit(benchmark::kMillisecond);

// The two in turns.
void BM_Match_Pair(benchmark::State& state) {
  auto& m = Matching();
  lookup::Definition d;
  d.Match["net"] = "CIDR";
  auto matcher = lookup::NewMatcher(m.cidr, &d, {"zone", "net"}, nullptr);
  if (!matcher) Die(matcher.error().message());
  auto idx = m.exact.Index({"zone"});
  if (!idx) Die(idx.error().message());
  orvanel::bench::RunPair(
      state, "match cidr/index", [&] { benchmark::DoNotOptimize(MatchCIDR(m, *matcher)); },
      [&] { benchmark::DoNotOptimize(MatchIndex(m, *idx)); }, 1, orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(BM_Match_Pair)->Name("Pair/CIDRThenIndex")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
