// Unusual activity model builds and entity pages on a stand-in of its own:
// five weeks of hourly sign-ins for 2,000 users.
//   - the band build's INSERT ... SELECT against a count() over the same
//     planned SQL (what the insert adds to reading the summary), goal <= 1.2x;
//     and, to tell computing the rows from writing them, against the insert's
//     own SELECT with its rows thrown away (count() computes no column);
//   - the first entity page (sorted by volume) against a plain GROUP BY over
//     the same build's model rows, goal <= 2x: from the build's entity rows
//     (what a build writes now) and from the model (a build from before them).
// The build is both of its statements: the model rows and the entity rows.
// Each goal's pair also prints the ratio line of its rounds in turns.
//
//   build/bench/baseline_bench [--users=2000] [--rounds=5]
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <absl/time/time.h>
#include <fmt/format.h>

#include "bench/ratio_line.h"
#include "internal/baseline/clickhouse.h"
#include "internal/ch/client.h"
#include "internal/schema/events.h"
#include "internal/search/search.h"
#include "standins/clickhouse/testing.h"

using namespace orvanel;

namespace {

template <typename F>
double Seconds(F&& f, int reps) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t users = 2000;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--users=", 8) == 0) users = std::atoll(argv[i] + 8);
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  using chstandin::testing::Standin;
  Standin s(chstandin::testing::TempDir("baseline-bench"), {"bench:pw"});
  if (!s.Start()) {
    fmt::print(stderr, "the stand-in did not start\n");
    return 1;
  }
  auto c = ch::Client::Open(fmt::format("http://127.0.0.1:{}", s.port()), "");
  ch::Client client = c->As("bench", "pw");
  auto ctx = base::Context::Background();
  auto must = [&](const std::string& sql) {
    if (auto st = client.Exec(ctx, sql); !st) {
      fmt::print(stderr, "{}: {}\n", sql.substr(0, 300), st.error().message());
      std::exit(1);
    }
  };
  const std::string db = "baseline_bench";
  const absl::Time end = absl::FromUnixSeconds(1795996800);  // 2026-11-30T00:00:00Z
  const int64_t hours = 5 * 7 * 24;
  for (auto& st : schema::Statements(db)) must(st);
  for (const auto& st : baseline::tablesDDL(db, false)) must(st);
  // One to three sign-ins per user and hour, fewer at night.
  must(fmt::format(
      "INSERT INTO `{0}`.`events` SELECT fromUnixTimestamp64Milli(toInt64(({1} - {2} * 3600 + intDiv(number, {3}) * 3600 "
      "+ number % 3000) * 1000), 'UTC'), now64(3), 'auth', 'vpn', 'vpn', 'vpn', 'sign-in', "
      "CAST(concat('{{\"user\":\"u', toString(number % {3}), '\",\"action\":\"failure\"}}'), 'JSON') "
      "FROM numbers({2} * {3}) WHERE (number * 2654435761) % 10 < if(toHour(fromUnixTimestamp({1} - {2} * 3600 + "
      "intDiv(number, {3}) * 3600)) < 7, 3, 9)",
      db, absl::ToUnixSeconds(end), hours, users));

  baseline::Rule r{.ID = "bench", .Title = "bench", .Query = "index=auth", .By = {"user"}};
  if (auto st = baseline::Validate(r); !st) {
    fmt::print(stderr, "{}\n", st.error().message());
    return 1;
  }
  search::Options o;
  o.Database = db;
  o.Indexes = {"*"};
  o.Now = end;
  o.Earliest = std::to_string(absl::ToUnixSeconds(baseline::History(r, end)));
  o.Latest = std::to_string(absl::ToUnixSeconds(end));
  auto plan = search::Plan(ctx, client, baseline::SummaryQuery(r), o);
  if (!plan || plan->SQL.empty()) {
    fmt::print(stderr, "planning: {}\n", plan ? "no SQL" : plan.error().message());
    return 1;
  }
  const ch::Settings settings = {{"max_execution_time", "2400"}, {"insert_deduplicate", "0"}, {"async_insert", "0"}};
  int64_t build = 0;
  // The reference, the build and its SELECT in turn, each round; the best of
  // each: on a shared machine the load moves between rounds, so a ratio of
  // neighbouring runs tells more than one of runs apart.
  const std::string count_sql = "SELECT count() FROM (\n" + plan->SQL + "\n)";
  const std::string insert_sql = baseline::insertSQL(db, r, 1 << 30, plan->SQL, {});
  const std::string select_sql = insert_sql.substr(insert_sql.find("\nSELECT ") + 1) + "\nFORMAT Null";
  double t_count = 1e300, t_insert = 1e300, t_select = 1e300;
  std::vector<double> count_ms, insert_ms;  // each round's, for the spread
  for (int i = 0; i < rounds; ++i) {
    count_ms.push_back(Seconds([&] { (void)client.QueryWith(ctx, count_sql, "", 0, {}); }, 1) * 1e3);
    insert_ms.push_back(Seconds(
                            [&] {
                              ++build;
                              must(baseline::insertSQL(db, r, build, plan->SQL, settings));
                              must(baseline::entityRowsSQL(db, r.ID, build, settings));
                            },
                            1) *
                        1e3);
    t_count = std::min(t_count, count_ms.back() / 1e3);
    t_insert = std::min(t_insert, insert_ms.back() / 1e3);
    t_select = std::min(t_select, Seconds([&] { must(select_sql); }, 1));
  }
  // What ClickHouse's analysis and planning alone cost of each (EXPLAIN runs
  // no rows): a fixed part of every build however few rows it reads.
  const std::string select_only = insert_sql.substr(insert_sql.find("\nSELECT ") + 1);
  const double t_plan_count = Seconds([&] { must("EXPLAIN " + count_sql); }, 5);
  const double t_plan_select = Seconds([&] { must("EXPLAIN " + select_only); }, 5);
  // The entity rows alone, written again into a cleared partition.
  double t_rows = 1e300;
  for (int i = 0; i < 3; ++i) {
    must(fmt::format("ALTER TABLE `{}`.`{}` DROP PARTITION {}", db, baseline::kEntityTable, baseline::part("bench", build)));
    t_rows = std::min(t_rows, Seconds([&] { must(baseline::entityRowsSQL(db, r.ID, build, settings)); }, 1));
  }
  r.Status.Build = build;
  r.Status.BuildEnd = end;
  const std::string cond = fmt::format("`rule` = 'bench' AND `build` = {}", build);
  const std::string plain_sql = fmt::format(
      "SELECT entity, sum(total) FROM `{}`.`baseline_model` WHERE {} GROUP BY entity ORDER BY 2 DESC LIMIT 50", db,
      cond);
  auto plain = [&](int reps) { return Seconds([&] { (void)client.QueryWith(ctx, plain_sql, "", 0, {}); }, reps); };
  const double t_plain = plain(5);
  int64_t listed = 0;
  auto page = [&](bool rows, int reps) {
    r.Status.EntityRows = rows;
    return Seconds(
        [&] {
          auto p = baseline::entities(ctx, client, db, r, end, {.Sort = "volume", .Limit = 50});
          if (!p) {
            fmt::print(stderr, "entities: {}\n", p.error().message());
            std::exit(1);
          }
          listed = p->Total;
        },
        reps);
  };
  const double t_page = page(true, 5);
  const double t_page_model = page(false, 5);
  // The page and the plain GROUP BY in turns.
  std::vector<double> page_ms, plain_ms;
  for (int i = 0; i < std::max(rounds, 5); ++i) {
    page_ms.push_back(page(true, 1) * 1e3);
    plain_ms.push_back(plain(1) * 1e3);
  }
  fmt::print("{} users, {} entities in the model\n", users, listed);
  fmt::print("{:<34} {:>9} {:>9} {:>7}\n", "", "ours s", "ref s", "ratio");
  fmt::print("{:<34} {:>9.3f} {:>9.3f} {:>6.2f}x\n", "band build insert / count()", t_insert, t_count,
             t_insert / t_count);
  fmt::print("{:<34} {:>9.3f} {:>9.3f} {:>6.2f}x\n", "band build insert / its SELECT", t_insert, t_select,
             t_insert / t_select);
  fmt::print("{:<34} {:>9.3f} {:>9.3f} {:>6.2f}x\n", "  planning: its SELECT / count()", t_plan_select,
             t_plan_count, t_plan_select / t_plan_count);
  fmt::print("{:<34} {:>9.3f} {:>9.3f} {:>6.2f}x\n", "entity rows insert / build", t_rows, t_insert,
             t_rows / t_insert);
  fmt::print("{:<34} {:>9.3f} {:>9.3f} {:>6.2f}x\n", "entity page / plain GROUP BY", t_page, t_plain,
             t_page / t_plain);
  fmt::print("{:<34} {:>9.3f} {:>9.3f} {:>6.2f}x\n", "  from the model / plain GROUP BY", t_page_model, t_plain,
             t_page_model / t_plain);
  fmt::print("{}\n{}\n", bench::RatioLine("band build insert/count()", bench::Spread(insert_ms, count_ms)),
             bench::RatioLine("entity page/plain GROUP BY", bench::Spread(page_ms, plain_ms)));

  // Each statement as the stand-in's query log saw it: milliseconds (median
  // and range), rows read and written; and the bytes of a build's parts.
  must("SYSTEM FLUSH LOGS");
  auto log = client.QueryWith(
      ctx,
      fmt::format(
          "SELECT multiIf(startsWith(query, 'SELECT count() FROM ('), 'count()', startsWith(query, 'INSERT INTO "
          "`{0}`.`{1}`'), 'model rows', startsWith(query, 'INSERT INTO `{0}`.`{2}`'), 'entity rows', "
          "endsWith(query, 'FORMAT Null'), 'its SELECT', '') AS `what`, count(), quantileExact(0.5)(query_duration_ms), "
          "min(query_duration_ms), max(query_duration_ms), max(read_rows), max(written_rows) FROM system.query_log "
          "WHERE type = 'QueryFinish' AND `what` != '' GROUP BY `what` ORDER BY `what`",
          db, baseline::kModelTable, baseline::kEntityTable),
      "", 0, {});
  auto bytes = client.QueryWith(
      ctx,
      fmt::format("SELECT `table`, sum(bytes_on_disk) FROM system.parts WHERE database = '{}' AND active AND "
                  "partition = '(\\'bench\\',{})' GROUP BY `table` ORDER BY `table`",
                  db, build),
      "", 0, {});
  if (log && bytes) {
    fmt::print("\nquery log{:<25} {:>5} {:>7} {:>13} {:>10} {:>10}\n", "", "runs", "ms", "(range)", "read", "written");
    for (const auto& row : log->rows) {
      if (row.size() < 7) continue;
      fmt::print("  {:<32} {:>5} {:>7} {:>13} {:>10} {:>10}\n", baseline::str(row[0]), baseline::toInt(row[1]),
                 baseline::toInt(row[2]),
                 fmt::format("({}-{})", baseline::toInt(row[3]), baseline::toInt(row[4])),
                 baseline::toInt(row[5]), baseline::toInt(row[6]));
    }
    for (const auto& row : bytes->rows) {
      if (row.size() < 2) continue;
      fmt::print("  {:<32} {:>10} bytes in a build's parts\n", baseline::str(row[0]), baseline::toInt(row[1]));
    }
  }
  return 0;
}
