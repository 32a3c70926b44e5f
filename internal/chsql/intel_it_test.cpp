// ioc and baseline on the ClickHouse stand-in: the intel dictionaries, the
// five-week fixture and the stored models filled from the summary forms'
// own output, as the intel and Unusual activity managers fill them.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "internal/ch/client.h"
#include "internal/chsql/builder.h"
#include "internal/chsql/intel_fixture_test.h"
#include "internal/chsql/standin_test.h"
#include "internal/schema/events.h"
#include "internal/spl/spl.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::chsql {
namespace {

using testing::BuildSQL;
using testing::FixtureDay;
using testing::IntelOptions;

class IntelIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string_view db = testing::kIntelDatabase;
    std::vector<std::string> setup = {fmt::format("DROP DATABASE IF EXISTS {}", Quote(db))};
    for (auto& s : schema::Statements(db)) setup.push_back(s);
    for (auto& s : testing::IntelStatements(db)) setup.push_back(s);
    for (auto& s : testing::BaselineTableStatements(db)) setup.push_back(s);
    std::vector<std::string> rows = testing::IntelEvents();
    for (auto& r : testing::BaselineEvents()) rows.push_back(std::move(r));
    db_.Start("chsql-intel", setup, Quote(db) + ".`events`", rows);
    client_ = db_.client.get();
    if (!client_ || !db_.error.empty()) return;
    if (auto st = FillModels(); !st) db_.error = st.error().message();
  }

  // The builds: each summary search over the first four weeks, its rows
  // stored under the rule with the entity key over the by-fields.
  static base::Status FillModels() {
    struct Build {
      std::string rule, search, table, select;
    };
    const std::string key = BaselineEntityKey({"`user`"});
    const std::string band = "'{}', 1, " + key +
                             ", `season`, `key`, `expected`, `mad`, `samples`, `first_seen`, `last_seen`, "
                             "`total`, `entities`";
    const std::string pair_band = "'{}', 1, " + BaselineEntityKey({"`user`", "`host`"}) +
                                  ", `season`, `key`, `expected`, `mad`, `samples`, `first_seen`, "
                                  "`last_seen`, `total`, `entities`";
    const std::string values = "'{}', 1, " + key +
                               ", `country`, `first_seen`, `last_seen`, `count`, `entities`";
    const Build builds[] = {
        {"band-rule", "index=bl | baseline count by user summary=true", "baseline_model", band},
        {"avg-rule", "index=bl user=u5 | eval b=100 | baseline avg(b) by user summary=true", "baseline_model",
         band},
        {"pair-rule", "index=bl | baseline count by user host summary=true", "baseline_model", pair_band},
        {"new-rule", "index=bl | baseline new country by user summary=true", "baseline_values", values},
        {"rare-rule", "index=bl | baseline rare country by user summary=true", "baseline_values", values},
    };
    for (const auto& b : builds) {
      Options o = IntelOptions();
      o.Latest = testing::BuildEnd();
      auto sql = BuildSQL(b.search, o, 0, 0);
      if (!sql) return std::unexpected(sql.error());
      const std::string insert = fmt::format("INSERT INTO {}.{} SELECT ", Quote(testing::kIntelDatabase),
                                             Quote(b.table)) +
                                 fmt::format(fmt::runtime(b.select), b.rule) + "\nFROM (\n" + *sql + "\n)";
      if (auto st = client_->Exec(ctx_, insert); !st) return base::Wrap(st.error(), b.rule + ": " + insert);
    }
    return base::kOk;
  }

  static void TearDownTestSuite() {
    client_ = nullptr;
    db_.Stop();
  }
  void SetUp() override {
    if (!db_.standin) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    ASSERT_TRUE(db_.error.empty()) << db_.error;
  }

  static base::Result<std::string> Rows(std::string_view sql) { return testing::TSVRows(*client_, ctx_, sql); }
  static int64_t Code(const base::Error& e) {
    auto* ce = base::As<ch::Error>(e);
    return ce ? ce->code : -1;
  }
  // The rows of a search as TSV, or a failure in the test.
  static std::string Run(std::string_view query, const Options& o) {
    auto sql = BuildSQL(query, o, 0, 0);
    EXPECT_TRUE(sql) << query << ": " << (sql ? "" : sql.error().message());
    if (!sql) return "";
    auto rows = Rows(*sql);
    EXPECT_TRUE(rows) << query << ": " << (rows ? "" : rows.error().message()) << "\n" << *sql;
    return rows ? *rows : "";
  }

  static inline testing::ClusterStandin db_;
  static inline ch::Client* client_ = nullptr;
  static inline base::Context ctx_ = base::Context::Background();
};

TEST_F(IntelIT, GoldenRows) {
  for (const auto& c : testing::IntelCases()) {
    auto sql = BuildSQL(c.query, c.opts, c.events, c.results);
    ASSERT_TRUE(sql) << c.name << ": " << sql.error().message();
    auto rows = Rows(*sql);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().message() << "\n" << *sql;
    const auto path = testing::TestData() / "intel" / (c.name + ".tsv");
    if (testing::UpdateGolden()) {
      testing::WriteFile(path, *rows);
      continue;
    }
    EXPECT_EQ(*rows, testing::ReadFile(path)) << c.name;
  }
}


std::string Replaced(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

size_t Lines(const std::string& tsv) { return static_cast<size_t>(std::count(tsv.begin(), tsv.end(), '\n')); }

// ClickHouse folds a constant in every branch of the match, so the plain
// conversion refuses a match over a constant; the one that cannot throw
// matches, in the search (where the match runs in a lambda) and alone.
TEST_F(IntelIT, ConstantValues) {
  // A search's keys as the table's: a final Σ and İ lower-cased one to one.
  for (const std::string v : {"ΟΔΟΣ@CORP.EXAMPLE", " οδοΣ@corp.example"}) {
    EXPECT_EQ(Run("| makeresults | eval u=\"" + v + "\" | ioc u | table ioc_value, ioc_field", IntelOptions()),
              "ioc_value\tioc_field\nοδοσ@corp.example\tu\n") << v;
  }
  EXPECT_EQ(Run("| makeresults | eval u=\" İstanbul.example\" | ioc u | table ioc_value", IntelOptions()),
            "ioc_value\nistanbul.example\n");
  const std::string q = "| makeresults | eval u=\"http://bad.example/x\" | ioc u | table ioc_value, ioc_field";
  auto sql = BuildSQL(q, IntelOptions(), 0, 0);
  ASSERT_TRUE(sql) << sql.error().message();
  auto rows = Rows(*sql);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, "ioc_value\tioc_field\nhttp://bad.example/x\tu\n");
  const std::string db(testing::kIntelDatabase);
  auto dict = [&](std::string_view name) { return Literal(db + "." + std::string(name)); };
  const std::string k = IocKey(Literal("http://bad.example/x"));
  const std::string alone =
      fmt::format("SELECT {} AS id", IocMatch(dict("intel_v1_net"), dict("intel_v1_val"), k, IocHost(k)));
  auto id = Rows(alone);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "id\n3\n");
  auto plain = Rows(Replaced(alone, "toIPv6OrDefault(", "toIPv6("));
  ASSERT_FALSE(plain);
  EXPECT_EQ(Code(plain.error()), 676) << plain.error().message();
}

// The matching expressions as the intel manager's own check uses them,
// over keys at the edges of the host and parent-name rules: the id found
// and whether it is kept.
TEST_F(IntelIT, MatchingKeys) {
  struct Case {
    std::string key;
    int id, live;
  };
  const Case cases[] = {
      {" WWW.Evil.Example ", 2, 1},     // a parent name, after trim and lower case
      {"a.b.www.evil.example", 2, 1},   // the longest parent first
      {"good.evil.example", 0, 0},      // allowlisted whole
      {"x.good.evil.example", 0, 0},    // the allowlisted parent comes first
      {".evil.example", 2, 1},          // an empty first label
      {"evil.example.", 0, 0},          // a trailing dot: no parent is held
      {"bad.example/x", 0, 0},          // no scheme: no host taken
      {"example", 11, 1},               // no dot: the value alone
      {"deep.example", 12, 1},
      {"x.y.deep.example", 12, 1},
      {"boss@corp.example", 5, 1},      // a mail address held whole
      {"other@corp.example", 0, 0},
      {"user@x.phish.example", 6, 1},   // the host after the '@'
      {"a@b@phish.example", 6, 1},      // after the last '@'
      {"mail@", 0, 0},
      {"http://bad.example/x", 3, 1},   // a URL held whole wins over its host
      {"https://www.bad.example/y", 4, 1},
      {"http://10.1.2.3/p", 1, 1},      // a host that is an address
      {"10.1.2.3", 1, 1},
      {"10.1.2.200", 0, 0},             // inside the allowlisted network
      {"192.0.2.7", 9, 1},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 7, 0},  // expired
      {"ΟΔΟΣ@corp.example", 13, 1},    // a final Σ lower-cased as it is stored: σ
      {"οδοΣ@CORP.EXAMPLE", 13, 1},
      {"οδος@corp.example", 0, 0},    // a final ς stays
      {"İSTANBUL.example", 14, 1},      // İ is i, not i with a dot
      {"", 0, 0},
  };
  const std::string db(testing::kIntelDatabase);
  auto dict = [&](std::string_view name) { return Literal(db + "." + std::string(name)); };
  std::vector<std::string> keys;
  std::string want = "k\tid\tlive\n";
  for (const auto& c : cases) {
    keys.push_back(Literal(c.key));
    want += fmt::format("{}\t{}\t{}\n", c.key, c.id, c.live);
  }
  const std::string sql = fmt::format(
      "SELECT r AS k, id, if({}, 1, 0) AS live FROM (SELECT r, {} AS id FROM (SELECT r, k, {} AS h FROM (SELECT r, {} "
      "AS k FROM (SELECT arrayJoin([{}]) AS r))))",
      IocKeep(dict("intel_v1_ind"), "id", 0, {}, {}), IocMatch(dict("intel_v1_net"), dict("intel_v1_val"), "k", "h"),
      IocHost("k"), IocKey("r"), fmt::join(keys, ", "));
  auto rows = Rows(sql);
  ASSERT_TRUE(rows) << rows.error().message() << "\n" << sql;
  EXPECT_EQ(*rows, want);
}

// Enriched event results: the same rows in the same order, the eleven
// fields after the limit.
TEST_F(IntelIT, FinishEnriched) {
  for (const std::string q : {"index=intel", "index=intel | sort - n"}) {
    auto p = spl::Parse(q);
    ASSERT_TRUE(p);
    auto build = [&] {
      Builder b = New(IntelOptions());
      EXPECT_TRUE(b.Base(dynamic_cast<const spl::SearchCmd&>(*p->Commands[0])));
      for (size_t i = 1; i < p->Commands.size(); i++) EXPECT_TRUE(b.Push(*p->Commands[i]));
      return b;
    };
    auto plain = Rows(build().FinishWith(6, 0));
    auto enriched = Rows(build().FinishEnriched(6, 0));
    ASSERT_TRUE(plain && enriched) << (enriched ? "" : enriched.error().message());
    std::istringstream a(*plain), b(*enriched);
    std::string la, lb;
    std::getline(a, la);
    std::getline(b, lb);
    EXPECT_EQ(lb, la + "\tioc_value\tioc_type\tioc_field\tioc_feeds\tioc_confidence\tioc_threat\tioc_tags\t"
                       "ioc_first_seen\tioc_last_seen\tioc_expires\tioc_ref");
    int matched = 0, rows = 0;
    while (std::getline(a, la) && std::getline(b, lb)) {
      rows++;
      ASSERT_TRUE(lb.starts_with(la + "\t")) << lb;
      if (!lb.substr(la.size()).starts_with("\t\\N")) matched++;
    }
    EXPECT_EQ(rows, 6) << q;
    EXPECT_GT(matched, 0) << q;
    EXPECT_FALSE(std::getline(b, lb));
  }
}

// The fixture's band, live and from the stored model built over the first
// four weeks, finds exactly the planted spike; in another zone the stored
// model reads the same UTC buckets and keys.
TEST_F(IntelIT, FixtureBand) {
  const std::string spike =
      "u2\t2024-04-06 14:00:00.000\t40\t6.5\t2.5495\t0\t15.4233\t13.14\tspike\t1\tready\t4\t"
      "2024-03-04 00:00:00.000\tu2 count 40 against an expected 6.5 (usual 0 to 15.42)\n";
  const std::string header =
      "user\t_time\tcount\texpected\tspread\tlower\tupper\tscore\tdirection\tunusual\tstate\tsamples\t"
      "first_seen\treason\n";
  const std::string live = Run("index=bl | baseline count by user | where unusual=1", IntelOptions());
  EXPECT_EQ(live, header + spike);
  const std::string all = Run("index=bl | baseline count by user", IntelOptions());
  EXPECT_EQ(Lines(all), 1 + 5 * 35 * 24 - 9) << "u5 starts at 9:00 on the first day";

  Options week = IntelOptions();
  week.Earliest = FixtureDay(28);
  const std::string model = Run("index=bl | baseline model=band-rule | where unusual=1", week);
  EXPECT_EQ(model, header + spike);
  const std::string utc = Run("index=bl | baseline model=band-rule", week);
  EXPECT_EQ(Lines(utc), 1 + 5 * 7 * 24u);
  for (const std::string zone : {"America/New_York", "Asia/Kolkata"}) {
    Options zoned = week;
    absl::TimeZone z;
    ASSERT_TRUE(absl::LoadTimeZone(zone, &z));
    zoned.TimeZone = z;
    EXPECT_EQ(Run("index=bl | baseline model=band-rule", zoned), utc) << zone;
  }
}

// An avg band keeps empty buckets empty, in the history and in the scores:
// filled with 0 they would be scored as drops (u5 is quiet but on weekdays from 9:00 to 18:00), and
// so would every bucket of a stored entity without current events.
TEST_F(IntelIT, AvgKeepsEmptyBucketsEmpty) {
  Options week = IntelOptions();
  week.Earliest = FixtureDay(28);
  struct Case {
    std::string query;
    Options opts;
    int64_t empty;
  };
  const Case cases[] = {
      {"index=bl user=u5 | eval b=100 | baseline avg(b) by user", IntelOptions(), 7 * 24 - 5 * 9},
      {"index=bl user=u5 country=none | eval b=100 | baseline model=avg-rule", week, 7 * 24},
  };
  for (const auto& c : cases) {
    auto sql = BuildSQL(c.query, c.opts, 0, 0);
    ASSERT_TRUE(sql) << sql.error().message();
    auto count = [&](const std::string& s, std::string_view where) {
      auto r = Rows("SELECT count() FROM (\n" + s + "\n) WHERE " + std::string(where));
      EXPECT_TRUE(r) << (r ? "" : r.error().message()) << "\n" << s;
      return r ? std::stoll(r->substr(r->find('\n') + 1)) : -1;
    };
    EXPECT_EQ(count(*sql, "`unusual` = 1"), 0) << c.query;
    EXPECT_EQ(count(*sql, "`_time` >= '2024-04-01' AND `avg(b)` IS NULL"), c.empty) << c.query;
    // Without the cast, and over the column as it is: the filled buckets'
    // nan shows.
    std::string plain = *sql;
    for (size_t at; (at = plain.find("CAST(if(countIf(")) != std::string::npos;) {
      const size_t avg = plain.find("avg(toNullable(", at);
      const size_t x = avg + std::string_view("avg(toNullable(").size();
      const size_t end = plain.find(" AS Nullable(Float64))", avg);
      ASSERT_NE(end, std::string::npos) << plain;
      plain.replace(at, end + std::string_view(" AS Nullable(Float64))").size() - at,
                    "avg(" + plain.substr(x, plain.find(")))", x) - x) + ")");
    }
    EXPECT_GT(count(plain, "`unusual` = 1"), 0) << c.query;
  }
}

// An avg over a field the rows do not have has no type of its own; the
// history built from it must still be an array ClickHouse takes.
TEST_F(IntelIT, AvgOverAbsentField) {
  auto sql = BuildSQL("index=bl | table user, _time | baseline avg(bytes) by user", IntelOptions(), 0, 0);
  ASSERT_TRUE(sql) << sql.error().message();
  auto r = Rows("SELECT count() > 0, count() = countIf(`avg(bytes)` IS NULL), countIf(`unusual` = 1) FROM (\n" +
                 *sql + "\n)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->substr(r->find('\n') + 1), "1\t1\t0\n") << *sql;
}

// New mode finds the value first seen late, rare mode the value held by
// two entities (and the one held by one), live and from the stored values.
TEST_F(IntelIT, FixturePairs) {
  Options week = IntelOptions();
  week.Earliest = FixtureDay(28);
  const std::string fr = "u3\tFR\t2024-04-06 10:59:00.000\t2024-04-06 10:59:00.000\t1\t";
  EXPECT_EQ(Run("index=bl | baseline new country by user only=true", IntelOptions()),
            "user\tcountry\t_time\tlast_seen\tcount\tentity_first_seen\tunusual\tstate\treason\n" + fr +
                "2024-03-04 00:00:00.000\t1\tready\tfirst country FR for u3 since 2024-03-04 00:00\n");
  EXPECT_EQ(Run("index=bl | baseline model=new-rule only=true", week),
            "user\tcountry\t_time\tlast_seen\tcount\tentity_first_seen\tunusual\tstate\treason\n" + fr +
                "2024-03-04 00:00:00.000\t1\tready\tfirst country FR for u3 since 2024-03-04 00:00\n");
  const std::string rare = Run("index=bl | baseline rare country by user entities=3 only=true | table user, country, entities, reason",
                               IntelOptions());
  EXPECT_EQ(rare,
            "user\tcountry\tentities\treason\n"
            "u1\tDE\t2\tcountry DE seen by 2 of 5 entities, u1 among them\n"
            "u2\tDE\t2\tcountry DE seen by 2 of 5 entities, u2 among them\n"
            "u3\tFR\t1\tcountry FR seen by 1 of 5 entities, u3 among them\n");
  EXPECT_EQ(Run("index=bl | baseline model=rare-rule only=true | table user, country, entities, reason", week),
            "user\tcountry\tentities\treason\n"
            "u1\tDE\t2\tcountry DE seen by 2 entities, u1 among them\n"
            "u2\tDE\t2\tcountry DE seen by 2 entities, u2 among them\n"
            "u3\tFR\t1\tcountry FR seen by 1 entities, u3 among them\n");
}

// Entity keys of two fields: stored joined by the character 31, split back
// into both fields, and suppressed through a literal holding it.
TEST_F(IntelIT, TwoFieldEntityKeys) {
  Options week = IntelOptions();
  week.Earliest = FixtureDay(28);
  BaselineDef pair = testing::FixtureModels().at("band-rule");
  pair.Rule = "pair-rule";
  pair.By = {"user", "host"};
  auto with = [&](std::vector<std::string> suppressed) {
    Options o = week;
    o.Baselines = [pair, suppressed](std::string_view) -> base::Result<BaselineDef> {
      BaselineDef d = pair;
      d.Suppressed = suppressed;
      return d;
    };
    return o;
  };
  const std::string q = "index=bl | baseline model=pair-rule";
  const std::string got = Run(q + " | where unusual=1 | table user, host, _time, state, reason", with({}));
  EXPECT_EQ(got,
            "user\thost\t_time\tstate\treason\n"
            "u2\th2\t2024-04-06 14:00:00.000\tready\tuser=u2 host=h2 count 40 against an expected 6.5 (usual 0 to "
            "15.42)\n");
  const std::string supp = Run(q + " | where unusual=1 OR state=\"suppressed\" | stats count by user, host, state",
                               with({"u2\x1fh2", "u9\x1f'h"}));
  EXPECT_EQ(supp, "user\thost\tstate\tcount\nu2\th2\tsuppressed\t168\n");
}

}  // namespace
}  // namespace orvanel::chsql
