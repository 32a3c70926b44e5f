// What applying the retention policy costs on a large events table.
//
//   build/bench/retention_apply_bench     (ORVANEL_RETENTION_BENCH_EVENTS: 8000000)
//
// Each case runs once on a fresh copy of 8 M events over 4 days (12 indexes):
// - Apply/Uniform: an apply that expires the oldest day under one retention
//   for everything (ttl_only_drop_parts on, so the day's parts go whole);
// - Apply/Rules: the same day expiring under a policy with an index of its
//   own (the parts are rewritten);
// - DropPartition: ALTER TABLE ... DROP PARTITION of the oldest day, the
//   reference. Goal: Apply/Uniform at most 25x DropPartition.
// - DropExported: the verified drop of one exported index-day.
// Report Rules/DropPartition and DropExported/Rules. Pair/ApplyThenDrop/0
// (Uniform) and /1 (Rules) run the apply against DropPartition in turns,
// each on a fresh copy made untimed, and print the ratio to quote
// (bench/interleave.h).
// Uses the stand-in of $ORVANEL_TEST_CLICKHOUSE (as
// $ORVANEL_TEST_CLICKHOUSE_USER) when set, else starts one.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/clickhouse_fixture.h"
#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/ch/client.h"
#include "internal/logx/logx.h"
#include "internal/retention/dropexported.h"
#include "internal/retention/reconcile.h"
#include "internal/retention/store.h"
#include "internal/schema/events.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

using benchfix::Die;

int64_t Events() {
  const char* v = std::getenv("ORVANEL_RETENTION_BENCH_EVENTS");
  return v && *v ? std::atoll(v) : 8'000'000;
}

// Its databases take names of their own (a shared stand-in holds other
// runs'), and go at its end and with Die.
struct Fixture {
  benchfix::ClickHouse ch;
  std::string src = testutil::UniqueName("orvanel_retention_apply_src_");
  std::set<std::string> live;  // the copies not dropped yet
  benchfix::Leftover dropAll{[this] { dropEverything(); }};
  base::Context ctx = base::Context::Background();
  int64_t events = Events();
  int copies = 0;

  void dropEverything() {
    if (!ch.client) return;
    for (const auto& db : live) (void)ch.client->Exec(ctx, "DROP DATABASE IF EXISTS `" + db + "`");
    live.clear();
    (void)ch.client->Exec(ctx, "DROP DATABASE IF EXISTS `" + src + "`");
  }
  void must(const std::string& sql) {
    if (auto st = ch.client->Exec(ctx, sql); !st) Die(sql.substr(0, 200) + ": " + st.error().message());
  }
  std::string one(const std::string& sql) {
    auto r = ch.client->Query(ctx, sql);
    if (!r || r->rows.empty()) Die(sql + ": " + (r ? "no row" : r.error().message()));
    return r->rows[0][0].String();
  }

  Fixture() {
    auto opened = benchfix::OpenClickHouse();
    if (!opened) Die(opened.error().message());
    ch = std::move(*opened);
    for (const auto& sql : schema::StatementsOn(src, false)) must(sql);
    // Four whole days ending at the start of today (UTC): a retention of 3
    // days expires the oldest whole, and of the next the hours of today gone
    // by, which whole-part drops keep and a rewrite removes.
    constexpr int64_t kBatch = 2'000'000;
    for (int64_t from = 0; from < events; from += kBatch) {
      int64_t n = std::min(kBatch, events - from);
      must(fmt::format(
          "INSERT INTO `{0}`.`events` (`_time`, `index`, `host`, `source`, `sourcetype`, `_raw`, `fields`) "
          "SELECT toDateTime64(toStartOfDay(now(), 'UTC'), 3, 'UTC') - toIntervalSecond(1 + (number * 4 * 86400) "
          "DIV {3}), concat('idx', toString(number % 12)), concat('host', toString(number % 7)), "
          "'s', if(number % 2 = 0, 'syslog', 'json'), 'x', '{{}}' FROM numbers({1}, {2})",
          src, from, n, events));
    }
  }

  ~Fixture() { dropEverything(); }

  // A fresh copy of the events; its name.
  std::string copy() {
    std::string db = testutil::UniqueName(fmt::format("orvanel_retention_apply_{}_", ++copies));
    live.insert(db);
    for (const auto& sql : schema::StatementsOn(db, false)) must(sql);
    must(fmt::format("INSERT INTO `{}`.`events` SELECT * FROM `{}`.`events`", db, src));
    return db;
  }
  void dropCopy(const std::string& db) {
    must("DROP DATABASE `" + db + "`");
    live.erase(db);
  }
  // The oldest day's date and partition.
  std::pair<std::string, std::string> oldest(const std::string& db) {
    std::string day = one(fmt::format("SELECT toString(min(toDate(_time))) FROM `{}`.`events`", db));
    std::string id = one(fmt::format(
        "SELECT _partition_id FROM `{}`.`events` WHERE toDate(_time) = '{}' LIMIT 1", db, day));
    return {day, id};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void apply(benchmark::State& state, const retention::Policy& policy) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    std::string db = f.copy();
    std::optional<benchfix::TempDir> dir{std::in_place, "retention-bench"};
    auto files = state::OpenFiles(dir->path());
    if (!files) Die(files.error().message());
    auto store = retention::OpenStore(**files);
    if (!store) Die(store.error().message());
    if (auto st = (*store)->Replace(policy); !st) Die(st.error().message());
    auto rec = retention::New(**store, *f.ch.client, db,
                              std::make_shared<logx::Logger>(std::make_shared<logx::MemorySink>(), false,
                                                             logx::Level::kError));
    std::string before = f.one(fmt::format("SELECT count() FROM `{}`.`events`", db));
    state.ResumeTiming();
    auto [got, st] = rec->Apply(f.ctx);
    if (!st) Die(st.error().message());
    state.PauseTiming();
    std::string after = f.one(fmt::format("SELECT count() FROM `{}`.`events`", db));
    if (after == before) Die("the apply removed nothing");
    state.counters["removed"] = double(std::stoll(before) - std::stoll(after));
    f.dropCopy(db);
    dir.reset();  // removed outside the timing, as the copy is
    state.ResumeTiming();
  }
}

void Apply_Uniform(benchmark::State& state) { apply(state, retention::Policy{.DefaultDays = 3}); }
BENCHMARK(Apply_Uniform)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void Apply_Rules(benchmark::State& state) {
  apply(state, retention::Policy{.DefaultDays = 3, .Indexes = {{"idx0", 60}}});
}
BENCHMARK(Apply_Rules)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void DropPartition(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    std::string db = f.copy();
    auto [day, id] = f.oldest(db);
    state.ResumeTiming();
    f.must(fmt::format("ALTER TABLE `{}`.`events` DROP PARTITION ID '{}'", db, id));
    state.PauseTiming();
    f.dropCopy(db);
    state.ResumeTiming();
  }
}
BENCHMARK(DropPartition)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The oldest day of idx0 exported with exactly its rows.
class OneDay : public retention::ExportRecord {
 public:
  std::string day;
  int64_t rows = 0;
  base::Result<retention::DayExport> ExportedDay(const base::Context&, std::string_view index,
                                                 std::string_view d) const override {
    if (index == "idx0" && d == day) return retention::DayExport{.found = true, .rows = rows};
    return retention::DayExport{};
  }
};

void DropExported(benchmark::State& state) {
  Fixture& f = fixture();
  retention::Policy policy{.DefaultDays = 3, .Export = {"idx0"}};
  logx::Logger quiet(std::make_shared<logx::MemorySink>(), false, logx::Level::kError);
  for (auto _ : state) {
    state.PauseTiming();
    std::string db = f.copy();
    OneDay exports;
    exports.day = f.oldest(db).first;
    exports.rows = std::stoll(f.one(fmt::format(
        "SELECT count() FROM `{}`.`events` WHERE `index` = 'idx0' AND toDate(_time) = '{}'", db, exports.day)));
    state.ResumeTiming();
    auto dropped = retention::DropExported(f.ctx, *f.ch.client, db, policy, exports, quiet);
    if (!dropped) Die(dropped.error().message());
    if (dropped->days.size() != 1) Die(fmt::format("dropped {} days", dropped->days.size()));
    state.PauseTiming();
    state.counters["removed"] = double(exports.rows);
    f.dropCopy(db);
    state.ResumeTiming();
  }
}
BENCHMARK(DropExported)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One apply on a copy of its own: Prepare makes the copy and its reconciler
// (and removes the last one's, checking that it removed events), Run applies.
struct OneApply {
  retention::Policy policy;
  std::string db, before;
  std::optional<benchfix::TempDir> dir;
  std::unique_ptr<state::Files> files;
  std::unique_ptr<retention::Store> store;
  std::unique_ptr<retention::Reconciler> rec;

  void Done() {
    if (db.empty()) return;
    Fixture& f = fixture();
    if (f.one(fmt::format("SELECT count() FROM `{}`.`events`", db)) == before) Die("the apply removed nothing");
    rec.reset();
    store.reset();
    files.reset();
    f.dropCopy(db);
    dir.reset();
    db.clear();
  }
  void Prepare() {
    Done();
    Fixture& f = fixture();
    db = f.copy();
    dir.emplace("retention-bench");
    auto opened = state::OpenFiles(dir->path());
    if (!opened) Die(opened.error().message());
    files = std::move(*opened);
    auto st = retention::OpenStore(*files);
    if (!st) Die(st.error().message());
    store = std::move(*st);
    if (auto put = store->Replace(policy); !put) Die(put.error().message());
    rec = retention::New(*store, *f.ch.client, db,
                         std::make_shared<logx::Logger>(std::make_shared<logx::MemorySink>(), false, logx::Level::kError));
    before = f.one(fmt::format("SELECT count() FROM `{}`.`events`", db));
  }
  void Run() {
    auto [got, st] = rec->Apply(fixture().ctx);
    if (!st) Die(st.error().message());
  }
};

// The oldest day's drop on a copy of its own, made (and the last removed) by
// Prepare.
struct OneDrop {
  std::string db, id;
  void Done() {
    if (!db.empty()) fixture().must("DROP DATABASE `" + db + "`");
    db.clear();
  }
  void Prepare() {
    Done();
    db = fixture().copy();
    id = fixture().oldest(db).second;
  }
  void Run() { fixture().must(fmt::format("ALTER TABLE `{}`.`events` DROP PARTITION ID '{}'", db, id)); }
};

void ApplyPair(benchmark::State& state) {
  const bool rules = state.range(0) == 1;
  OneApply a{.policy = rules ? retention::Policy{.DefaultDays = 3, .Indexes = {{"idx0", 60}}}
                             : retention::Policy{.DefaultDays = 3}};
  OneDrop d;
  orvanel::bench::RunPair(state, rules ? "apply rules/drop partition" : "apply uniform/drop partition",
                          orvanel::bench::WithReset([&] { a.Run(); }, [&] { a.Prepare(); }),
                          orvanel::bench::WithReset([&] { d.Run(); }, [&] { d.Prepare(); }));
  a.Done();
  d.Done();
}
BENCHMARK(ApplyPair)
    ->Name("Pair/ApplyThenDrop")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(5))
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
