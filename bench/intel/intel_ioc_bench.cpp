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
//   place of the value dictionary, for the dictionaries' gain. Ioc/HandFair
//   adds to the hand statement what the search must also do (trimmed keys,
//   IPv6 addresses, the host after an '@', the expiry check): the second
//   reference. Ioc/SearchThenHand runs the search and the hand statement in
//   turns and prints the ratio of their medians with its spread.
// - Build/Build (a forced build of the indicators from four feed batches:
//   merge, counts, three dictionaries) against Build/MergeInsert (INSERT ...
//   SELECT of the merge statement alone). Goal: at most 3x.
//   Pair/BuildThenMergeInsert runs the two in turns with their ratio line.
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

#include "bench/interleave.h"
#include "bench/intel/intel_fixture.h"
#include "internal/devdata/rand.h"
#include "internal/intel/build.h"
#include "internal/intel/dicts.h"
#include "internal/intel/tables.h"
#include "internal/plan/plan.h"
#include "internal/schema/events.h"
#include "internal/spl/parse.h"

namespace {

using namespace orvanel;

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

struct Fixture : benchfix::IntelManager {
  std::vector<intel::FeedBatch> batches;
  int64_t version = 0;

  // ORVANEL_INTEL_IOC_KEEP=1 leaves the data for a look at the statements.
  Fixture() : IntelManager("orvanel_intel_ioc_bench", "intel-ioc-bench", "ORVANEL_INTEL_IOC_KEEP") {
    for (const auto& s : schema::Statements(db)) Exec(s);
    Exec(fmt::format("CREATE TABLE {0}.`plain_active` AS {0}.`intel_active`", intel::q(db)));

    const size_t n = benchfix::EnvRows("ORVANEL_INTEL_IOC_ROWS", 1000000);
    const size_t per = n / 4;
    for (const auto& feed : PlantFeeds(4, per, Planted)) batches.push_back({feed.ID, 1, feed.Status.Count, 80, false, 0});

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
        if (auto st = ch.client->Insert(ctx, intel::q(db) + ".`events`", rows); !st) benchfix::Quit(st.error().message());
        rows.clear();
      }
    }
    auto a = m.Build(ctx, "bench", true);
    if (!a) benchfix::Quit(a.error().message());
    version = a->Version;
  }
  int64_t Count(const std::string& sql) {
    auto r = ch.client->Query(ctx, sql);
    if (!r || r->rows.empty()) benchfix::Quit(sql + ": " + (r ? std::string("no rows") : r.error().message()));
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
  // The hand statement with the work the search cannot leave out: keys
  // trimmed, IPv6 addresses too, the host after an '@', and only indicators
  // not expired.
  std::string HandFair() const {
    const std::string net = intel::lit(db + "." + intel::NetDict(version));
    const std::string val = intel::lit(db + "." + intel::ValDict(version));
    const std::string ind = intel::lit(db + "." + intel::IndDict(version));
    auto live = [&](const std::string& id) {
      return fmt::format("(dictGet({0}, 'expires', {1}) NOT BETWEEN toDateTime(1) AND now())", ind, id);
    };
    auto addr = [&](const std::string& k) {
      const std::string id = fmt::format("dictGetOrDefault({}, 'id', tuple(toIPv6OrDefault({})), toUInt64(0))", net, k);
      return fmt::format("((isIPv4String({0}) OR isIPv6String({0})) AND {1} != 0 AND {2})", k, id, live(id));
    };
    auto name = [&](const std::string& k, const std::string& h) {
      const std::string whole = fmt::format("dictGetOrDefault({}, 'id', tuple({}), toUInt64(0))", val, k);
      const std::string parent = fmt::format(
          "dictGetOrDefault({0}, 'id', tuple(arrayFirst(x -> dictHas({0}, tuple(x)), arrayMap(i -> "
          "arrayStringConcat(arraySlice(splitByChar('.', {1}), i), '.'), range(1, length(splitByChar('.', {1})))))), "
          "toUInt64(0))",
          val, h);
      return fmt::format("(({0} != 0 AND {1}) OR ({2} != 0 AND {3}))", whole, live(whole), parent, live(parent));
    };
    auto key = [](const char* f) { return fmt::format("lowerUTF8(trimBoth(toString(`fields`.`{}`)))", f); };
    auto host = [](const char* k) {
      return fmt::format("if(position({0}, '://') > 0, domain({0}), substringIndex({0}, '@', -1))", k);
    };
    return fmt::format(
        "SELECT count() FROM (SELECT {} AS a, {} AS b, {} AS c, {} AS d FROM {}.`events` WHERE `index` = 'fw') "
        "WHERE {} OR {} OR {} OR {}",
        key("src_ip"), key("dest_ip"), key("url"), key("query"), intel::q(db), addr("a"), addr("b"),
        name("c", host("c")), name("d", host("d")));
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Search(benchmark::State& state, const char* query) {
  auto& f = F();
  std::vector<intel::Node> nodes = {{"local", *f.ch.client, std::nullopt}};
  auto plan = [&] {
    f.m.forget();  // the readiness check is part of every search here
    plan::Options o;
    o.Database = f.db;
    o.Indexes = {"*"};
    o.Intel = [&] { return f.m.Resolve(f.ctx, nodes); };
    return plan::Build(*spl::Parse(query), o);
  };
  auto p = plan();
  if (!p) {
    state.SkipWithError(p.error().message().c_str());
    return;
  }
  int64_t hits = f.Count(p->SQL);  // untimed: no statement pays for cold caches
  for (auto _ : state) {
    p = plan();
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    hits = f.Count(p->SQL);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_Hand(benchmark::State& state, int form) {
  auto& f = F();
  const std::string sql = form == 2 ? f.HandFair() : f.Hand(form == 1);
  int64_t hits = f.Count(sql);  // untimed, as for the search
  for (auto _ : state) hits = f.Count(sql);
  state.counters["hits"] = static_cast<double>(hits);
}

// The search and the hand statement in turns (bench/interleave.h): on a
// shared machine the load moves between benchmarks, so the ratio of
// neighbouring runs tells more than one of runs apart. Counters: each side's
// median milliseconds and the ratio of the medians.
void BM_Pair(benchmark::State& state, const char* query) {
  auto& f = F();
  std::vector<intel::Node> nodes = {{"local", *f.ch.client, std::nullopt}};
  const std::string hand = f.Hand(false);
  auto search = [&] {
    f.m.forget();
    plan::Options o;
    o.Database = f.db;
    o.Indexes = {"*"};
    o.Intel = [&] { return f.m.Resolve(f.ctx, nodes); };
    auto p = plan::Build(*spl::Parse(query), o);
    if (!p) benchfix::Quit(p.error().message());
    return f.Count(p->SQL);
  };
  (void)search();  // untimed, as in the others
  (void)f.Count(hand);
  const auto s = bench::RunPair(state, "ioc search/hand SQL", [&] { (void)search(); }, [&] { (void)f.Count(hand); });
  state.counters["hand_ms"] = s.ref_ms;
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

// The build and its merge statement alone in turns, the insert's table
// emptied untimed before each.
void BM_BuildPair(benchmark::State& state) {
  auto& f = F();
  auto build = [&] {
    auto a = f.m.Build(f.ctx, "bench", true);
    if (!a) state.SkipWithError(a.error().message().c_str());
  };
  auto insert = bench::WithReset(
      [&] {
        f.Exec("INSERT INTO " + intel::q(f.db) + ".`plain_active` " +
               intel::mergeSQL(f.db, 999, f.batches, {}, absl::Now()));
      },
      [&] { f.Exec("TRUNCATE TABLE " + intel::q(f.db) + ".`plain_active`"); });
  bench::RunPair(state, "ioc build/its merge INSERT alone", build, insert, {.alternate = true});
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
BENCHMARK_CAPTURE(BM_Hand, plain, 0)->Name("Ioc/HandSQL")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Hand, in, 1)->Name("Ioc/HandSQLIn")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Hand, fair, 2)->Name("Ioc/HandFair")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Pair, only, "index=fw | ioc src_ip dest_ip url query only=true | stats count")
    ->Name("Ioc/SearchThenHand")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::PairRounds(9))
    ->UseRealTime();
BENCHMARK(BM_Build)->Name("Build/Build")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_MergeInsert)->Name("Build/MergeInsert")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BuildPair)
    ->Name("Pair/BuildThenMergeInsert")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::PairRounds(5))
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
