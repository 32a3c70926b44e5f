// ioc matching and active builds on the ClickHouse stand-in.
//
//   build/bench/intel_ioc_bench   (ORVANEL_INTEL_IOC_ROWS: 1000000 indicators and events)
//
// Reference, in the same run:
// - Ioc/Search (index=fw | ioc src_ip dest_ip url query only=true | stats count, planned
//   with the manager's resolver, its readiness check included) against
//   Ioc/HandSQL (the dictGetOrDefault look-ups a person would write over the
//   same events and dictionaries: addresses in the network dictionary, values
//   and their hosts' parent names in the value dictionary). Goal: at most
//   1.3x. Ioc/SearchAll is the same without only=true, where every event is
//   counted. Ioc/HandSQLIn is the hand statement with IN (SELECT value ...) in
//   place of the value dictionary, for the dictionaries' gain.
// - Build/Build (a forced build of the indicators from four feed batches:
//   merge, counts, three dictionaries) against Build/MergeInsert (INSERT ...
//   SELECT of the merge statement alone). Goal: at most 3x.
// Half the indicators are addresses and networks, half domains and URLs; 1 %
// of the events carry one of them. Uses $ORVANEL_TEST_CLICKHOUSE when set,
// else starts a stand-in.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <absl/time/clock.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/clickhouse_fixture.h"
#include "internal/devdata/rand.h"
#include "internal/intel/build.h"
#include "internal/intel/dicts.h"
#include "internal/intel/tables.h"
#include "internal/plan/plan.h"
#include "internal/schema/events.h"
#include "internal/spl/parse.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

[[noreturn]] void Die(const std::string& why) {
  fmt::print(stderr, "intel_ioc_bench: {}\n", why);
  std::exit(1);
}

size_t Rows() {
  const char* v = std::getenv("ORVANEL_INTEL_IOC_ROWS");
  return v && *v ? std::stoul(v) : 1000000;
}

intel::Indicator Planted(size_t g) {
  intel::Indicator i;
  if (g % 2 == 0) {
    if (g % 8 == 0) {
      i.Type = "cidr";
      i.Value = fmt::format("172.{}.{}.0/24", 16 + (g >> 16) % 16, (g >> 8) % 256);
    } else {
      i.Type = "ip";
      i.Value = fmt::format("10.{}.{}.{}", (g >> 16) % 256, (g >> 8) % 256, g % 256);
    }
  } else if (g % 4 == 1) {
    i.Type = "domain";
    i.Value = fmt::format("d{}.bad.example", g);
  } else {
    i.Type = "url";
    i.Value = fmt::format("http://u{}.evil.example/p", g);
  }
  i.Confidence = 80;
  i.Threat = "bench";
  return i;
}

struct Fixture {
  benchfix::ClickHouse ch;
  std::string db = "orvanel_intel_ioc_bench";
  base::Context ctx = base::Context::Background();
  testutil::TempDir dir{"intel-ioc-bench"};
  std::unique_ptr<state::Store> store;
  intel::Manager m;
  std::vector<intel::FeedBatch> batches;
  int64_t version = 0;

  Fixture() {
    auto c = benchfix::OpenClickHouse();
    if (!c) Die(c.error().message());
    ch = std::move(*c);
    Exec("DROP DATABASE IF EXISTS " + intel::q(db));
    Exec("CREATE DATABASE " + intel::q(db));
    for (const auto& s : schema::Statements(db)) Exec(s);
    if (auto st = intel::ensureTables(ctx, *ch.client, db, false); !st) Die(st.error().message());
    Exec(fmt::format("CREATE TABLE {0}.`plain_active` AS {0}.`intel_active`", intel::q(db)));
    auto files = state::OpenFiles(dir.path());
    if (!files) Die(files.error().message());
    store = std::move(*files);
    m.State = store.get();
    m.DB = db;
    m.Nodes = [this] { return std::vector<intel::Node>{{"local", *ch.client, std::nullopt}}; };

    const size_t n = Rows();
    const size_t per = n / 4;
    for (int f = 0; f < 4; ++f) {
      std::vector<intel::Indicator> inds;
      inds.reserve(per);
      for (size_t i = 0; i < per; ++i) inds.push_back(Planted(f * per + i));
      const std::string id = fmt::format("feed-{}", f);
      if (auto st = intel::writeBatch(ctx, *ch.client, db, id, 1, inds); !st) Die(st.error().message());
      intel::Feed feed;
      feed.ID = id, feed.Name = id, feed.Kind = "list", feed.Confidence = 80, feed.Enabled = true;
      feed.Status.Batch = 1, feed.Status.Count = static_cast<int64_t>(inds.size());
      if (auto st = state::Put(*store, "intel/feeds/" + id + ".json", feed); !st) Die(st.error().message());
      batches.push_back({id, 1, feed.Status.Count, 80, false, 0});
    }

    devdata::Rand r(42);
    const std::string t =
        absl::FormatTime("%Y-%m-%d %H:%M:%S.000", absl::Now() - absl::Hours(1), absl::UTCTimeZone());
    std::vector<std::string> rows;
    for (size_t i = 0; i < n; ++i) {
      std::string src = fmt::format("192.168.{}.{}", r.Below(256), r.Below(256));
      std::string dest = fmt::format("100.64.{}.{}", r.Below(256), r.Below(256));
      std::string url = fmt::format("https://site{}.example/x", r.Below(100000));
      std::string query = fmt::format("q{}.example", r.Below(100000));
      if (i % 100 == 0) {
        intel::Indicator hit = Planted(r.Below(per * 4));
        if (hit.Type == "ip") src = hit.Value;
        if (hit.Type == "cidr") dest = hit.Value.substr(0, hit.Value.size() - 4) + "9";
        if (hit.Type == "url") url = hit.Value;
        if (hit.Type == "domain") query = "www." + hit.Value;  // found by its parent name
      }
      rows.push_back(fmt::format(
          R"({{"_time":"{0}","_indextime":"{0}","index":"fw","host":"fw1","source":"b","sourcetype":"fw","_raw":"e","fields":{{"src_ip":"{1}","dest_ip":"{2}","url":"{3}","query":"{4}"}}}})",
          t, src, dest, url, query));
      if (rows.size() == 100000 || i + 1 == n) {
        if (auto st = ch.client->Insert(ctx, intel::q(db) + ".`events`", rows); !st) Die(st.error().message());
        rows.clear();
      }
    }
    auto a = m.Build(ctx, "bench", true);
    if (!a) Die(a.error().message());
    version = a->Version;
  }
  ~Fixture() {
    // ORVANEL_INTEL_IOC_KEEP=1 leaves the data for a look at the statements.
    if (!std::getenv("ORVANEL_INTEL_IOC_KEEP")) (void)ch.client->Exec(ctx, "DROP DATABASE IF EXISTS " + intel::q(db));
  }
  void Exec(const std::string& sql) {
    if (auto st = ch.client->Exec(ctx, sql); !st) Die(sql + ": " + st.error().message());
  }
  int64_t Count(const std::string& sql) {
    auto r = ch.client->Query(ctx, sql);
    if (!r || r->rows.empty()) Die(sql + ": " + (r ? std::string("no rows") : r.error().message()));
    return intel::toInt(r->rows[0][0]);
  }
  // The hand-written statement; in_table reads the values from intel_active.
  std::string Hand(bool in_table) const {
    const std::string net = intel::lit(db + "." + intel::NetDict(version));
    const std::string val = intel::lit(db + "." + intel::ValDict(version));
    const std::string ind = intel::lit(db + "." + intel::IndDict(version));
    auto has = [&](const std::string& x) {
      return in_table ? fmt::format("{} IN (SELECT `value` FROM {}.`intel_active` WHERE `version` = {})", x,
                                    intel::q(db), version)
                      : fmt::format("dictHas({}, tuple({}))", val, x);
    };
    auto addr = [&](const std::string& k) {
      return fmt::format("(isIPv4String({0}) AND dictGetOrDefault({1}, 'id', tuple(toIPv6OrDefault({0})), "
                         "toUInt64(0)) != 0)",
                         k, net);
    };
    auto name = [&](const std::string& k, const std::string& h) {
      return fmt::format("({0} OR arrayExists(x -> {1}, arrayMap(i -> arrayStringConcat(arraySlice(splitByChar('.', "
                         "{2}), i), '.'), range(1, length(splitByChar('.', {2}))))))",
                         has(k), has("x"), h);
    };
    (void)ind;
    return fmt::format(
        "SELECT count() FROM (SELECT lowerUTF8(toString(`fields`.`src_ip`)) AS a, lowerUTF8(toString(`fields`.`dest_ip`)) "
        "AS b, lowerUTF8(toString(`fields`.`url`)) AS c, lowerUTF8(toString(`fields`.`query`)) AS d FROM {}.`events` "
        "WHERE `index` = 'fw') WHERE {} OR {} OR {} OR {}",
        intel::q(db), addr("a"), addr("b"), name("c", "domain(c)"), name("d", "d"));
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Search(benchmark::State& state, const char* query) {
  auto& f = F();
  std::vector<intel::Node> nodes = {{"local", *f.ch.client, std::nullopt}};
  int64_t hits = 0;
  for (auto _ : state) {
    f.m.forget();  // the readiness check is part of every search here
    plan::Options o;
    o.Database = f.db;
    o.Indexes = {"*"};
    o.Intel = [&] { return f.m.Resolve(f.ctx, nodes); };
    auto p = plan::Build(*spl::Parse(query), o);
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    hits = f.Count(p->SQL);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_Hand(benchmark::State& state, bool in_table) {
  auto& f = F();
  const std::string sql = f.Hand(in_table);
  int64_t hits = 0;
  for (auto _ : state) hits = f.Count(sql);
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_Build(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto a = f.m.Build(f.ctx, "bench", true);
    if (!a) state.SkipWithError(a.error().message().c_str());
  }
}

void BM_MergeInsert(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    f.Exec("TRUNCATE TABLE " + intel::q(f.db) + ".`plain_active`");
    state.ResumeTiming();
    f.Exec("INSERT INTO " + intel::q(f.db) + ".`plain_active` " +
           intel::mergeSQL(f.db, 999, f.batches, {}, absl::Now()));
  }
}

BENCHMARK_CAPTURE(BM_Search, only, "index=fw | ioc src_ip dest_ip url query only=true | stats count")
    ->Name("Ioc/Search")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// Every event counted: ClickHouse drops the look-ups no column needs.
BENCHMARK_CAPTURE(BM_Search, all, "index=fw | ioc src_ip dest_ip url query | stats count")
    ->Name("Ioc/SearchAll")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Hand, plain, false)->Name("Ioc/HandSQL")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Hand, in, true)->Name("Ioc/HandSQLIn")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Build)->Name("Build/Build")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_MergeInsert)->Name("Build/MergeInsert")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
