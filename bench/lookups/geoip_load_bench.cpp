// GeoIP loads and iplocation.
//
//   build/bench/geoip_load_bench            (ORVANEL_GEOIP_BENCH_ROWS: 3500000)
//
// Reference, in the same run:
// - Load/LoadFile (the generated DB-IP file of 3.5 M ranges, gzip, loaded by
//   the manager: read, written, counted, both dictionaries made and loaded)
//   against Load/Curl (curl --data-binary @rows.tsv of the same rows, already
//   TSV, into the same table through the stand-in's HTTP port). Goal: at most
//   1.5x, dictionary loads included.
// - IPLocation/Planned (| iplocation ip over 1 M events, planned with the
//   manager's resolver, its readiness check included, then run) against
//   IPLocation/HandWritten (the dictGet SELECT a person would write on the
//   same dictionaries). Goal: at most 1.1x.
// Pair/LoadFileThenCurl and Pair/PlannedThenHandWritten run each against its
// reference in turns (curl's table emptied untimed) and print the ratios to
// quote (bench/interleave.h).
// Uses the stand-in of $ORVANEL_TEST_CLICKHOUSE (as
// $ORVANEL_TEST_CLICKHOUSE_USER) when set, else starts one. Run from the
// source tree (ORVANEL_SOURCE_DIR) for the fixture generator.
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/ch/client.h"
#include "internal/geoip/clickhouse.h"
#include "internal/geoip/manager.h"
#include "internal/plan/plan.h"
#include "internal/schema/events.h"
#include "internal/spl/parse.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"
#include "bench/clickhouse_fixture.h"
#include "bench/die.h"
#include "bench/interleave.h"
#include "standins/clickhouse/testing.h"

namespace {

using namespace orvanel;

// getenv gives null for an unset name, and building a std::string from null is undefined, so unset
// and empty both come back as "". The fixture reads that as "use the default row count".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

using benchfix::Die;

struct Fixture {
  std::unique_ptr<chstandin::testing::Standin> standin;
  std::optional<ch::Client> client;
  std::string base, user, pass;
  // Names two databases: this one, which the manager loads into and the searches read, and the
  // same name with "_curl" added, which takes the reference writes.
  std::string db = "orvanel_geoip_bench";
  benchfix::TempDir dir{"geoip-bench"};
  std::unique_ptr<state::Files> files;
  std::shared_ptr<geoip::Manager> m = std::make_shared<geoip::Manager>();
  base::Context ctx = base::Context::Background();

  // For set-up statements that later steps rely on: a failure ends the run at once. The message
  // quotes only the first 200 characters of the SQL.
  void must(const std::string& sql) {
    if (auto st = client->Exec(ctx, sql); !st) Die(sql.substr(0, 200) + ": " + st.error().message());
  }

  Fixture() {
    auto opened = benchfix::OpenClickHouse();
    if (!opened) Die(opened.error().message());
    standin = std::move(opened->standin);
    client = opened->client;
    base = opened->base;
    user = opened->user;
    pass = opened->pass;
    // Nothing drops the databases at the end of a run, so each start clears what an earlier run
    // left on a server that outlives it.
    must("DROP DATABASE IF EXISTS " + geoip::q(db));
    for (const auto& sql : schema::Statements(db)) must(sql);
    must("DROP DATABASE IF EXISTS " + geoip::q(db + "_curl"));
    must("CREATE DATABASE " + geoip::q(db + "_curl"));
    // The same table in a database of its own, so that raw writes and truncations leave the rows
    // behind the manager's dictionaries alone.
    must(geoip::tableDDL(db + "_curl", false));
    must(fmt::format("INSERT INTO {}.`events` SELECT now64(3) - toIntervalSecond(number % 3600), now64(3), 'geo', "
                     "'h', 's', 'st', 'x', CAST(concat('{{\"ip\":\"', IPv4NumToString(toUInt32(16777216 + number * "
                     "97 % 50000000)), '\"}}'), 'JSON') FROM numbers(1000000)",
                     geoip::q(db)));
    std::string rows = Env("ORVANEL_GEOIP_BENCH_ROWS");
    std::string gen = testutil::SourcePath("internal/geoip/testdata/gen.py").string();
    std::string cmd = fmt::format("python3 {} {} --rows {}", gen, dir.path(), rows.empty() ? "3500000" : rows);
    // The generator must finish before any benchmark runs: they read dbip-big.csv.gz and rows.tsv
    // from this directory.
    if (std::system(cmd.c_str()) != 0) Die("the fixtures were not generated: " + cmd);
    auto st = state::OpenFiles(dir / "data");
    if (!st) Die(st.error().message());
    files = std::move(*st);
    // A borrowed pointer: the fixture keeps ownership of the files, so they must outlive the
    // manager's use of them.
    m->State = files.get();
    m->DB = db;
    m->Dir = dir.path();
    auto cl = client;
    // Captures a copy of the client instead of the fixture, so the callback stays valid for
    // whoever still shares the manager.
    m->Nodes = [cl] { return std::vector<geoip::Node>{{"local", cl, std::nullopt}}; };
  }
};

// Built on the first call and kept until exit. Benchmarks call it ahead of their timing loop,
// which keeps the costly set-up out of the first one's figures.
Fixture& F() {
  static Fixture f;
  return f;
}

double LoadFile(Fixture& f) {
  auto meta = f.m->LoadFile(f.ctx, f.dir / "dbip-big.csv.gz", "dbip-city-lite-2024-05.csv.gz", "bench");
  if (!meta) Die(meta.error().message());
  return static_cast<double>(meta->counts.Networks);
}

void BM_Load_LoadFile(benchmark::State& state) {
  Fixture& f = F();
  // The counter is overwritten on each pass, so it reports the network count of the last load.
  for (auto _ : state) state.counters["networks"] = LoadFile(f);
}
// Registered ahead of the IPLocation benchmarks, which need a loaded version; the library runs
// them in registration order unless told otherwise.
BENCHMARK(BM_Load_LoadFile)->Unit(benchmark::kMillisecond)->Iterations(2);

// The rows alone: the file read and written, no counts or dictionaries.
void BM_Load_WriteOnly(benchmark::State& state) {
  Fixture& f = F();
  auto src = geoip::Open(f.dir / "dbip-big.csv.gz", "dbip-city-lite-2024-05.csv.gz");
  if (!src) Die(src.error().message());
  for (auto _ : state) {
    auto c = geoip::write(f.ctx, *f.client, f.db + "_curl", 9, *src, nullptr);
    if (!c) Die(c.error().message());
  }
}
BENCHMARK(BM_Load_WriteOnly)->Unit(benchmark::kMillisecond)->Iterations(2);

// The file read alone.
void BM_Load_ReadOnly(benchmark::State& state) {
  Fixture& f = F();
  auto src = geoip::Open(f.dir / "dbip-big.csv.gz", "dbip-city-lite-2024-05.csv.gz");
  if (!src) Die(src.error().message());
  for (auto _ : state) {
    int64_t n = 0;
    auto st = src->Each([&](const geoip::Block& b) -> base::Status {
      // The sum is no row count: a block of 3 prefixes whose location id is 5 adds 3 + 1. Taking
      // the id's low bit makes the loop read the location as well as the prefixes.
      n += static_cast<int64_t>(b.prefixes.size()) + static_cast<int64_t>(b.location.id() & 1);
      return base::kOk;
    });
    if (!st) Die(st.error().message());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Load_ReadOnly)->Unit(benchmark::kMillisecond)->Iterations(2);

std::string Escape(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned because isalnum is undefined for negative values, and a byte above
  // 127 must print as two hex digits. A space becomes %20, and a single quote %27, so it can't end
  // the shell quoting around the URL.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The curl of the same rows, as TSV, into the copy's table.
std::string CurlCommand(const Fixture& f) {
  // TabSeparated carries no header, so values are matched by position: this list must keep the
  // column order of rows.tsv.
  std::string cols = "`version`, `prefix`, `loc`";
  for (const auto& c : geoip::PlaceColumns()) cols += ", " + geoip::q(c);
  std::string auth = f.user.empty() ? "" : fmt::format("-u '{}:{}' ", f.user, f.pass);
  std::string query = fmt::format("INSERT INTO {}.`geoip` ({}) FORMAT TabSeparated", geoip::q(f.db + "_curl"), cols);
  // With -f curl exits non-zero on an HTTP error, which is how callers notice a refused insert.
  // --data-binary keeps the newlines that separate rows, and insert_deduplicate=0 keeps a repeat
  // of the same rows from being dropped as a duplicate.
  return fmt::format("curl -sf -o /dev/null {}--data-binary @{} '{}/?insert_deduplicate=0&query={}'", auth,
                     f.dir / "rows.tsv", f.base, Escape(query));
}

void TruncateCurl(Fixture& f) { f.must("TRUNCATE TABLE " + geoip::q(f.db + "_curl") + ".`geoip`"); }

void BM_Load_Curl(benchmark::State& state) {
  Fixture& f = F();
  const std::string cmd = CurlCommand(f);
  for (auto _ : state) {
    // Each pass inserts into an empty table, and the emptying stays off the clock.
    state.PauseTiming();
    TruncateCurl(f);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) Die("curl failed: " + cmd);
  }
}
BENCHMARK(BM_Load_Curl)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Load_Pair(benchmark::State& state) {
  Fixture& f = F();
  const std::string cmd = CurlCommand(f);
  orvanel::bench::RunPair(state, "geoip load file/curl tsv", [&] { (void)LoadFile(f); },
                          orvanel::bench::WithReset(
                              [&] {
                                if (std::system(cmd.c_str()) != 0) Die("curl failed: " + cmd);
                              },
                              [&] { TruncateCurl(f); }));
}
// Real time, because the work happens largely in the server and in curl, which this process's CPU
// time would not show.
BENCHMARK(BM_Load_Pair)
    ->Name("Pair/LoadFileThenCurl")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(3))
    ->UseRealTime();

const char* kQuery = "index=geo | iplocation ip | stats count by Country";

void Planned(Fixture& f, const spl::Pipeline& parsed) {
  plan::Options o;
  o.Database = f.db;
  o.Indexes = {"*"};
  auto m = f.m;
  auto cl = f.client;
  // The resolver runs as part of planning, inside the timed call. Holding the fixture by reference
  // is fine as the options end with this function.
  o.GeoIP = [m, cl, &f] { return m->Resolve(f.ctx, {geoip::Node{"local", cl, std::nullopt}}); };
  auto p = plan::Build(parsed, o);
  if (!p) Die(p.error().message());
  auto r = f.client->Query(f.ctx, p->SQL);
  if (!r) Die(r.error().message() + "\n" + p->SQL);
  benchmark::DoNotOptimize(r->rows.size());
}

// The dictGet statement on the loaded version's dictionaries.
std::string HandSQL(Fixture& f) {
  auto doc = f.m->Doc();
  // Dictionary names carry the version number, so the statement fits only the version active now.
  // Build it after the last load.
  if (!doc || !doc->first.Active) Die("nothing loaded: run the Load benchmarks first");
  uint32_t v = static_cast<uint32_t>(doc->first.Active->Version);
  std::string net = geoip::lit(f.db + "." + geoip::NetDict(v)), loc = geoip::lit(f.db + "." + geoip::LocDict(v));
  return fmt::format(
      "SELECT dictGet({1}, 'country', dictGet({0}, 'loc', toIPv6(concat('::ffff:', toString(e.fields.ip))))) AS "
      "Country, count() FROM {2}.`events` AS e WHERE e.index = 'geo' AND e._time >= now() - INTERVAL 1 DAY GROUP "
      "BY Country",
      net, loc, geoip::q(f.db));
}

void Hand(Fixture& f, const std::string& sql) {
  auto r = f.client->Query(f.ctx, sql);
  if (!r) Die(r.error().message());
  benchmark::DoNotOptimize(r->rows.size());
}

void BM_IPLocation_Planned(benchmark::State& state) {
  Fixture& f = F();
  auto parsed = spl::Parse(kQuery);
  if (!parsed) Die(parsed.error().message());
  // Parsing is done once outside the loop, so the time covers resolving, planning and running.
  for (auto _ : state) Planned(f, *parsed);
}
BENCHMARK(BM_IPLocation_Planned)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IPLocation_HandWritten(benchmark::State& state) {
  Fixture& f = F();
  const std::string sql = HandSQL(f);
  for (auto _ : state) Hand(f, sql);
}
BENCHMARK(BM_IPLocation_HandWritten)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IPLocation_Pair(benchmark::State& state) {
  Fixture& f = F();
  auto parsed = spl::Parse(kQuery);
  if (!parsed) Die(parsed.error().message());
  // Made before the rounds start, so neither the lookup of the active version nor the formatting
  // counts against the hand-written side.
  const std::string sql = HandSQL(f);
  orvanel::bench::RunPair(state, "iplocation planned/hand written", [&] { Planned(f, *parsed); },
                          [&] { Hand(f, sql); }, {.warmup = 1});
}
BENCHMARK(BM_IPLocation_Pair)
    ->Name("Pair/PlannedThenHandWritten")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(9))
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
