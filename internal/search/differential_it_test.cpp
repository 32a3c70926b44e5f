// The test that keeps SQL and the engine one. Each row runs as planned and
// again with every command from a position on refused as not pushable, so
// the engine does what the SQL did. Rows agree by their display text (floats
// within a relative 1e-12, rows compared as sorted sets since the two sides
// may order equal keys apart, except in the order tests, whose keys leave no
// ties: there the rows agree in order); a known difference is a row of its
// own that states what each side gives, so a new difference fails and a
// mended one is noticed.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/chsql/builder.h"
#include "internal/chsql/enrich_test.h"
#include "internal/chsql/intel_fixture_test.h"
#include "internal/ingest/searchdef.h"
#include "internal/ingest/searchtime.h"
#include "internal/schema/events.h"
#include "internal/search/search.h"
#include "internal/search/compare_test.h"
#include "internal/search/memo_test.h"
#include "internal/search/standin_test.h"
#include "internal/spl/parse.h"
#include "internal/spl/vocabulary.h"
#include "internal/testutil/testutil.h"

namespace orvanel::search {
namespace {

const std::string kDB = testutil::UniqueName("search_diff_it_");
const base::Time kNow = absl::FromUnixSeconds(1704153600);  // 2024-01-02T00:00:00Z
constexpr int kBig = 20000;                                  // events of index big

// A few hundred events: numbers as numbers and as texts, floats, halves,
// huge and tiny numbers, booleans, missing fields, empty texts, non-ASCII
// texts, bad times, nested objects and arrays.
std::vector<std::string> fixture() {
  std::vector<std::string> rows;
  const char* users[] = {"ann", "bob", "Zoë", "李", "o'brien", "straße", ""};
  const char* nums[] = {"2.5", "-2.5", "0.125", "1e21", "1e-300", "-0.5", "7"};
  const char* whens[] = {"2024-01-05", "2024-02-30", "24-1-5", "junk", ""};
  for (int i = 0; i < 300; ++i) {
    std::string fields = fmt::format(R"("bytes":{},"ratio":{},"user":"{}","ok":{},"n":{},"when":"{}")",
                                     i * 37 % 1000, (i % 7) / 3.0, users[i % 7], i % 2 ? "true" : "false",
                                     nums[i % 7], whens[i % 5]);
    if (i % 3 == 0) fields += fmt::format(R"(,"code":"{}")", 200 + i % 4);
    if (i % 4 == 0) fields += fmt::format(R"(,"geo":{{"city":"c{}","lat":{}}})", i % 6, i * 0.5);
    if (i % 5 == 0) fields += R"(,"tags":["a","b"])";
    if (i % 6 == 0) fields += R"(,"note":"")";
    rows.push_back(fmt::format(
        R"({{"_time":"2024-01-01 {:02}:{:02}:{:02}.000","_indextime":"2024-01-01 23:59:00.000","index":"{}",)"
        R"("host":"h{}","source":"s{}","sourcetype":"st{}","_raw":"event {} from h{} status={} k={}","fields":{{{}}}}})",
        i / 13, i % 60, (i * 7) % 60, i % 5 == 4 ? "dns" : "web", i % 6, i % 2, i % 3, i, i % 6, 200 + i % 4,
        i % 9, fields));
  }
  return rows;
}

class DifferentialIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    client_ = OpenEventsDatabase(kDB, fixture(), error_);
    if (!client_ || !error_.empty()) return;
    // The roads send the same statement many times: each is asked once.
    memo_ = AnswerMemo::Start(client_->Base()).release();
    if (memo_) *client_ = client_->ForServer(memo_->Base());
    // Index big: kBig events over three hosts, for the row-limit rows.
    auto st = client_->Exec(
        base::Context::Background(),
        fmt::format("INSERT INTO {}.events (_time, _indextime, index, host, source, sourcetype, _raw) "
                    "SELECT toDateTime64('2024-01-01 12:00:00', 3) - toIntervalMillisecond(number), "
                    "toDateTime64('2024-01-01 12:00:00', 3), 'big', concat('h', toString(number % 3)), 's', "
                    "'st', concat('n=', toString(number)) FROM numbers({})",
                    chsql::Quote(kDB), kBig));
    if (!st) error_ = st.error().message();
    // The GeoIP and intel dictionaries of the builder's tests, for the
    // commands that read them.
    std::vector<std::string> dicts = chsql::testing::EnrichmentStatements(kDB);
    for (auto& d : chsql::testing::IntelStatements(kDB)) dicts.push_back(std::move(d));
    for (const auto& sql : dicts) {
      if (!error_.empty()) break;
      if (auto made = client_->Exec(base::Context::Background(), sql); !made) error_ = made.error().message();
    }
    // Lookup people: a matched row with an empty output (bob's team, Zoë's
    // note) and a row for the empty user; people_def gives "none" to the
    // rows without a match.
    lookups_dir_ = new testutil::TempDir("diff-lookups");
    const std::string people = "user,team,note\nann,red,first\nbob,,second\nZoë,green,\no'brien,blue,fourth\n,blank,empty key\n";
    for (const char* name : {"people", "people_def"}) {
      std::ofstream(*lookups_dir_ / (std::string(name) + ".csv")) << people;
    }
    auto csv = std::make_shared<CSVLookups>(lookups_dir_->path(), client_, std::string(kDB));
    csv->defs["people_def"] = lookup::Definition{.MinMatches = 1, .DefaultMatch = "none"};
    lookups_ = std::move(csv);
  }
  static void TearDownTestSuite() {
    if (client_) (void)client_->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS " + chsql::Quote(kDB));
    delete client_;
    client_ = nullptr;
    lookups_.reset();
    delete memo_;
    memo_ = nullptr;
    delete lookups_dir_;
    lookups_dir_ = nullptr;
  }
  void SetUp() override {
    if (!client_) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    ASSERT_TRUE(error_.empty()) << error_;
  }
  static Options options() {
    Options o;
    o.Database = std::string(kDB);
    o.Now = kNow;
    o.Earliest = "-7d";
    o.Indexes = {"*"};
    o.Limit = 1000;
    o.Lookups = lookups_;
    o.GeoIP = chsql::testing::FixtureGeoIP;
    // ioc when asked for: the events are not matched on their own.
    o.Intel = []() -> base::Result<chsql::IntelDef> {
      chsql::IntelDef d = chsql::testing::FixtureIntel();
      d.Auto = false;
      return d;
    };
    return o;
  }
  // The search as planned and with the engine from command `from` on.
  static std::pair<base::Result<Result>, base::Result<Result>> both(const std::string& query, int from,
                                                                    Options o = options()) {
    auto sql = search::Run(base::Context::Background(), *client_, query, o);
    o.ForceInProcessFrom = from;
    auto engine = search::Run(base::Context::Background(), *client_, query, o);
    return {std::move(sql), std::move(engine)};
  }
  // The search pushed whole against the engine from the first step on, and
  // from its last step on (unless the SQL already stops before it): empty
  // when every road gives the same rows in the same order, or fails with
  // the same message that ends with `refusal`; else where they first part,
  // or the error.
  static std::string orderApart(const std::string& query, Options o, std::string_view refusal = {}) {
    auto sql = search::Run(base::Context::Background(), *client_, query, o);
    const bool refused = !sql && !refusal.empty() && sql.error().message().ends_with(refusal);
    if (!sql && !refused) return "SQL: " + sql.error().message();
    const int last = static_cast<int>(std::count(query.begin(), query.end(), '|')) + 1;
    std::vector<int> froms{2};
    if (!sql || sql->Residual.empty()) froms.push_back(last);
    for (int from : froms) {
      o.ForceInProcessFrom = from;
      auto engine = search::Run(base::Context::Background(), *client_, query, o);
      if (refused) {
        if (engine || engine.error().message() != sql.error().message()) {
          return fmt::format("SQL: {}; engine from {}: {}", sql.error().message(), from,
                             engine ? "rows" : engine.error().message());
        }
        continue;
      }
      if (!engine) return fmt::format("engine from {}: {}", from, engine.error().message());
      if (engine->Residual.empty()) return fmt::format("engine from {}: nothing ran in the engine", from);
      if (auto d = differs(ordered(*sql), ordered(*engine)); !d.empty()) {
        return fmt::format("engine from {}: {}\n{}", from, d, sql->SQL);
      }
    }
    return "";
  }
  // f(i) for each i below n, four at a time.
  static void inParallel(size_t n, const std::function<void(size_t)>& f) {
    std::atomic<size_t> next{0};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; w++) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < n; i = next++) f(i);
      });
    }
  }
  // orderApart of each query, four at a time.
  static std::vector<std::string> allApart(const std::vector<std::string>& queries, const Options& o,
                                           std::string_view refusal = {}) {
    std::vector<std::string> out(queries.size());
    inParallel(queries.size(), [&](size_t i) { out[i] = orderApart(queries[i], o, refusal); });
    return out;
  }
  static ch::Client* client_;
  static std::string error_;
  static inline AnswerMemo* memo_ = nullptr;
  static inline testutil::TempDir* lookups_dir_ = nullptr;
  static inline std::shared_ptr<plan::Lookups> lookups_;
};
ch::Client* DifferentialIT::client_ = nullptr;
std::string DifferentialIT::error_;

// Every command that has both an SQL form and an in-process form.
TEST_F(DifferentialIT, CommandsAgree) {
  struct Case {
    std::string query;
    int from;
  } cases[] = {
      {"index=web user=ann | search bytes > 500", 2},
      {"index=web user=ann | eval b2=bytes*2 | where b2 > 500", 2},
      {"index=web | where bytes >= 100 AND bytes < 400 | eval r=ratio*3 + 1", 2},
      {"index=web | eval k=user . \"-\" . host", 2},
      {"index=web | eval a=1, b=bytes+1, c=a+b", 2},
      {"index=web | fields host, bytes, user", 2},
      {"index=web | fields - _raw, bytes", 2},
      {"index=web | rename host as h, user as u", 2},
      {"index=web | rename geo.* as g_*", 2},
      {"index=web | table host, user, missing", 2},
      {"index=web | sort bytes, - host | head 20", 2},
      {"index=web | head 7", 2},
      {"index=web | dedup host, ok", 2},
      {"index=web | fillnull value=0 code, note", 2},
      {"index=web | mvexpand tags | stats count by tags", 2},
      {"index=web | bin span=100 bytes | stats count by bytes", 2},
      // mode's ties: the value met first.
      {"index=web | stats mode(code) by host", 2},
      {"index=web | rex field=_raw \"status=(?<st>\\d+)\" | stats count by st", 2},
      // rex: several groups; groups left unmatched inside a match and rows
      // with no match; groups the pattern does not name, before and after
      // the named ones; outputs the row has (a column, one an earlier step
      // made, the field itself); every match and the first two; non-ASCII
      // texts; a field some rows lack; after fields.
      {"index=web | rex \"event (?<num>\\d+) from (?<h>h\\d) status=(?<st>\\d+)\" | stats count by num, h, st", 2},
      {"index=web | rex \"(x)?(?<pre>nope)?status=(?<st>\\d+)( k=(?<k>[0-4]))?\" | fillnull value=none k "
       "| stats count by pre, st, k", 2},
      {"index=web | rex \"k=(?<k3>[0-3])$\" | fillnull value=none k3 | stats count by k3", 2},
      {"index=web | rex \"(?<st>status=\\d+) (k)=(\\d)\" | stats count by st", 2},
      {"index=web | eval st=\"x\" | rex \"status=(?<st>\\d+) k=(?<host>\\d)\" | stats count by st, host", 2},
      {"index=web | rex field=user \"^(?<user>\\w)(?<rest>.*)\" | fillnull value=none user | stats count by user, rest", 2},
      {"index=web | rex max_match=0 \"(?<d>\\d)\" | eval n=mvcount(d), j=mvjoin(d, \"+\") | stats count by n, j", 2},
      {"index=web | rex max_match=2 \"(?<d>\\d+)\" | eval j=mvjoin(d, \"+\") | stats count by j", 2},
      {"index=web | rex field=user \"^(?<first>.)(?<last>.)?\" | fillnull value=none first | stats count by first, last", 2},
      {"index=web | rex field=code \"(?<c2>\\d)$\" | fillnull value=none c2 | stats count by c2", 2},
      {"index=web | fields host, _raw | rex \"status=(?<host>\\d+) k=(?<s>\\d)\" | stats count by host, s", 2},
      {"index=web | spath input=_raw | stats count", 2},
      {"index=web | stats count by host", 2},
      {"index=web | stats count, sum(bytes), min(bytes), max(bytes), avg(bytes) by host, source", 2},
      {"index=web | stats dc(user) as users, count, values(ok) as oks by sourcetype", 2},
      {"index=web | stats count by user, note", 2},
      {"index=* | stats count by index", 2},
      {"index=web | eval half=bytes / 2 | stats count by half | where count > 1", 3},
      {"index=web | top host", 2},
      {"index=web | rare host", 2},
      // Keyed by an event's field alone: each group holds its own number.
      {"index=web | top code", 2},
      {"index=web | rare n", 2},
      {"index=web | eval k=if(bytes % 2 = 0, code, 201) | stats count by k", 2},
      {"index=web | chart count over host by ok", 2},
      {"index=web | timechart span=1h count", 2},
      {"index=web | eventstats count as n by host | stats max(n) by host", 2},
      {"index=web | streamstats count as c by host | stats max(c) by host", 2},
      {"index=web | fields host, bytes, user, note | fieldsummary", 2},
      // fields keeps a list of the events' own as it is, where the schema
      // keeps no multivalues too.
      {"index=web | fields tags | fieldsummary", 2},
      {"index=web | where code = 201 OR user = \"Zoë\" | stats count by user", 2},
      {"index=web NOT host=h1 | stats count by ok", 2},
      {"index=web geo.city=c2 | stats count by host", 2},
      {"index=web | convert num(code) as c | stats count by c", 2},
      {"index=web | strcat host \"-\" source hs | stats count by hs", 2},
      {"index=web | rangemap field=bytes low=0-300 high=301-1000 | stats count by range", 2},
      {"index=web | regex user=\"^[a-z]+$\" | stats count by user", 2},
      {"index=web | makemv delim=\" \" _raw | eval n=mvcount(_raw) | stats count by n", 2},
      {"index=web | sort bytes | accum bytes as total | stats max(total)", 3},
      {"index=web | reverse | head 3", 2},
      {"index=web | tail 3", 2},
      {"index=web | nomv tags | stats count by tags", 2},
      {"index=web | sort _time | delta bytes as d | stats count by d", 3},
      {"index=web | foreach bytes ratio [eval <<FIELD>>_x = <<FIELD>> * 2] | stats sum(bytes_x), sum(ratio_x)", 2},
      {"index=web | spath input=_raw path=status | stats count", 2},
      {"index=web | rex field=user mode=sed \"s/o/0/g\" | stats count by user", 2},
      {"index=web | bin span=1h _time | stats count by _time", 2},
      {"index=web | timechart span=2h count by host", 2},
      // The pivot's inputs: a series some rows lack (the null series, or
      // none), kept series with and without the rest, two values, buckets
      // of the week before the events, and no filling.
      {"index=web | timechart span=30m count by code", 2},
      {"index=web | timechart span=1h usenull=false count by code", 2},
      {"index=web | timechart span=1h limit=2 count by host", 2},
      {"index=web | timechart span=1h limit=3 useother=false otherstr=rest count by user", 2},
      {"index=web | timechart span=1h limit=2 count, avg(bytes) by ok", 2},
      {"index=web | timechart span=1h cont=false count by host", 2},
      {"index=web | table h*, user", 2},
      {"index=web | eventstats avg(bytes) as a by host | where bytes > a | stats count by host", 2},
      {"index=web | sort _time | streamstats window=3 avg(bytes) as a | stats count by a | sort - count | head 5", 3},
      {"index=web | top limit=2 user by host", 2},
      {"index=web | sort user | head 10", 2},
      {"index=web | dedup host | stats count", 2},
      {"index=web | streamstats window=2 sum(code) as s by host | stats count by s", 2},
      // Keys of a value that is a number in some events and a text in
      // others (1e21, 1e-300), a key some events lack, read as a column by
      // both frames of a time window and by the change a reset watches.
      {"index=web | streamstats time_window=2h count as c, sum(bytes) as s by n, code | stats count by c, s, n", 2},
      {"index=web | streamstats time_window=30m dc(user) as d by code | table _time, code, d", 2},
      {"index=web | streamstats reset_on_change=true count as c by code, n | table _time, c, code, n", 2},
      // A number's key is two items (its value and the sign of its zero).
      {"index=web | eval y=bytes % 3 | streamstats reset_on_change=true count as c by y, code | table _time, c, y", 2},
      {"index=web | eval y=1 | streamstats time_window=1h count as c by y, n | table _time, c, y, n", 2},
      // 0 and -0 key apart past the position's level too (a time window, a
      // reset before or after), beside a key some events lack.
      {"index=web | eval z=if(bytes % 2 = 0, 0, 0 * -1) | streamstats time_window=1h count as c by z, user "
       "| table _time, c, z, user", 2},
      {"index=web | eval z=if(bytes % 2 = 0, 0, 0 * -1) | streamstats reset_after=\"bytes>500\" count as c by z, "
       "user | table _time, c, z, user", 2},
      {"index=web | eval z=if(bytes % 2 = 0, 0, 0 * -1) | streamstats current=false reset_before=\"bytes<100\" "
       "max(bytes) as m by n, z | table _time, m, n, z", 2},
      {"index=web | stats sum(note) as s, sumsq(note) as q, sum(code) as c by host", 2},
      {"index=web | eventstats sum(missing) as s | stats count by s", 2},

      {"index=web | sort - bytes | head 5 | stats count, sum(bytes)", 2},
      // One SELECT level for several steps: assignments that read each
      // other, a field overwritten and read again with another kind, the
      // where after them, the first eval in the events' own SELECT.
      {"index=web | eval a=bytes+1, b=a*2, c=b-a | where c > 300 | stats count, sum(c) by host", 2},
      {"index=web | eval bytes=tostring(bytes) . \"!\", n=len(bytes), ok=n > 3 | stats count by bytes, n, ok", 2},
      {"index=web | eval host=upper(host), h2=host . \"-\" . source | stats count by host, h2", 2},
      {"index=web | eval code=code * 1.5, big=if(code > 300, \"big\", code) | where isnotnull(big) | stats count by big", 2},
      {"index=web | where bytes > 100 | eval r=ratio * 2, s=r + 1 | where s > 2 | stats count by s", 2},
      {"index=web | eval x=1, x=x + bytes | eval y=x | stats count by y", 2},
      {"index=web | eval b2=bytes * 2 | sort - b2 | head 4 | table host, b2", 2},
      // A name on a path of another column, or of `fields`: ClickHouse
      // would read one for the other.
      {"index=web | eval fields=1 | stats sum(bytes), count by fields", 2},
      {"index=web | eval x=1 | eval 'fields.bytes'=5 | stats sum(bytes), sum(fields.bytes)", 2},
      {"index=web | eval 'geo.city'=1 | eval geo=2 | stats count by geo, geo.city", 2},
      // A text function of a field some rows lack: no value, not "".
      {"index=web | eval g=upper('geo.city'), l=lower('geo.city') | stats count by g, l", 2},
      {"index=web | eval n=len('geo.city') | stats count by n", 2},
      {"index=web | eval t=trim('geo.city', \"c\"), lt=ltrim('geo.city'), rt=rtrim('geo.city') "
       "| stats count by t, lt, rt", 2},
      {"index=web | eval s=substr('geo.city', 2) | stats count by s", 2},
      {"index=web | eval r=replace('geo.city', \"c\", \"d\") | stats count by r", 2},
      {"index=web | eval u=urldecode('geo.city') | stats count by u", 2},
      {"index=web | eval h=md5('geo.city'), h1=sha1('geo.city') | stats count by h, h1", 2},
      {"index=web | eval s=tostring('geo.city') | stats count by s", 2},
      {"index=web | eval s=upper(like('geo.city', \"c%\")) | stats count by s", 2},
  };
  for (const auto& c : cases) {
    auto [sql, engine] = both(c.query, c.from);
    if (!sql || !engine) {
      ADD_FAILURE() << c.query << ": " << (sql ? engine.error().message() : sql.error().message());
      continue;
    }
    EXPECT_FALSE(engine->Residual.empty()) << c.query;
    EXPECT_EQ(differs(canonical(*sql), canonical(*engine)), "") << c.query;
  }
}

// A lookup, then a step that drops the rows whose output is NULL: SQL joins
// only the matched rows (an empty output that matched among them); where a
// later step keeps the rows without a match, or the output is no longer the
// lookup's, it joins every row as before.
TEST_F(DifferentialIT, LookupJoinsOnlyTheMatchedRowsALaterStepKeeps) {
  struct Case {
    std::string query;
    bool matched;
  } cases[] = {
      {"index=web | lookup people user OUTPUT team | stats count by team", true},
      {"index=web | lookup people user OUTPUT team, note AS n | where isnotnull(n) AND bytes > 100 "
       "| stats count by user, team, n", true},
      {"index=web | lookup people user OUTPUT team | eval t=upper(team) | where NOT isnull(team) "
       "| stats count by t", true},
      {"index=web | lookup people user OUTPUT team | sort 0 bytes | stats count by team, host", true},
      {"index=web | lookup people user OUTPUT team | eval x=len(team) | stats count by x, team", true},
      {"index=web | lookup people user OUTPUT team | stats count, dc(team) AS teams by host", false},
      {"index=web | lookup people user OUTPUT team | eval team=coalesce(team, \"none\") | stats count by team",
       false},
      {"index=web | lookup people user OUTPUTNEW team AS code | stats count by code", false},
      {"index=web | lookup people user OUTPUTNEW team | stats count by team", false},
      {"index=web | lookup people_def user OUTPUT team | stats count by team", false},
      {"index=web | lookup people user OUTPUT team | sort - bytes | head 40 | stats count by team", false},
      {"index=web | lookup people user OUTPUT team | sort bytes | stats count by team, host", false},
      {"index=web | lookup people user OUTPUT team | where isnull(team) OR team=\"red\" | stats count by user",
       false},
      {"index=web | lookup people user OUTPUT team | fields - team | stats count by team", false},
      {"index=web | lookup people user OUTPUT team | rename team AS t | stats count by t", false},
  };
  for (const auto& c : cases) {
    auto [sql, engine] = both(c.query, 2);
    if (!sql || !engine) {
      ADD_FAILURE() << c.query << ": " << (sql ? engine.error().message() : sql.error().message());
      continue;
    }
    EXPECT_NE(sql->SQL.find("lookup_people"), std::string::npos) << c.query;
    EXPECT_EQ(sql->SQL.find("WHERE `__m` = 1") != std::string::npos, c.matched) << c.query << "\n" << sql->SQL;
    EXPECT_FALSE(engine->Residual.empty()) << c.query;
    EXPECT_EQ(differs(canonical(*sql), canonical(*engine)), "") << c.query;
    // With the runtime join filter (a server without the setting to turn it
    // off): the same answer.
    const ch::Client older = client_->WithKnownSetting(std::string(kJoinRuntimeFilters), false);
    auto filtered = search::Run(base::Context::Background(), older, c.query, options());
    ASSERT_TRUE(filtered) << c.query << ": " << filtered.error().message();
    EXPECT_EQ(differs(canonical(*filtered), canonical(*engine)), "") << c.query;
  }
  EXPECT_TRUE(client_->KnowsSetting(base::Context::Background(), std::string(kJoinRuntimeFilters)));
}

// A lookup's keys are worked out in the events table's own SELECT while no
// step has joined it (ClickHouse then reads the key's path of `fields`
// alone), else on a level over the rows as before: both against the engine.
TEST_F(DifferentialIT, LookupKeysInTheEventsSelectOrOnALevelAgree) {
  struct Case {
    std::string query;
    bool in_events;
  } cases[] = {
      {"index=web | lookup people user OUTPUT team, note | table _time, user, team, note", true},
      // Most events lack code: their empty key matches the lookup's empty user.
      {"index=web | lookup people user AS code OUTPUT team | stats count by team, code", true},
      {"index=web | lookup people user AS geo.city OUTPUT team | stats count by team", true},
      {"index=web | lookup people user AS host OUTPUT team | stats count by team, host", true},
      {"index=web bytes>100 | lookup people user OUTPUT team | stats count by team", true},
      {"index=web | where ok=\"true\" | lookup people user OUTPUT team | stats count by team", false},
      {"index=web | eval u=lower(user) | lookup people user AS u OUTPUT team | stats count by team, u", false},
      {"index=web | head 50 | lookup people user OUTPUT team | table _time, user, team", false},
  };
  const std::string events = "FROM " + chsql::Quote(kDB) + ".`events` AS t1\n";
  for (const auto& c : cases) {
    auto [sql, engine] = both(c.query, 2);
    if (!sql || !engine) {
      ADD_FAILURE() << c.query << ": " << (sql ? engine.error().message() : sql.error().message());
      continue;
    }
    const size_t key = sql->SQL.find("AS `__lk0`\n");
    ASSERT_NE(key, std::string::npos) << c.query << "\n" << sql->SQL;
    const size_t from = sql->SQL.find_first_not_of(' ', key + 11);
    EXPECT_EQ(sql->SQL.compare(from, events.size(), events) == 0, c.in_events) << c.query << "\n" << sql->SQL;
    EXPECT_FALSE(engine->Residual.empty()) << c.query;
    EXPECT_EQ(differs(canonical(*sql), canonical(*engine)), "") << c.query;
  }
}

// Search-time rules as SQL, several to a level, against the engine running
// each over its sourcetype's rows (from command 1 on): rules that read what
// an earlier one wrote (a calculated field of an extracted one, an alias of
// a calculated field, a chain longer than one level holds), rules that
// override a field the events have (bytes, host, and sourcetype itself, which
// the later rules' guards then read), and rules of a sourcetype no event
// has. A listing alone runs its rules in the engine over the events it keeps:
// the same rows as the rules in SQL give.
TEST_F(DifferentialIT, SearchTimeRulesAgree) {
  auto def = [](std::string st, ingest::SearchTime r) { return ingest::SearchTimeDefOf(st, r); };
  Options o = options();
  o.SearchTime = {
      def("st0", {.Extract = {"event (?<num>\\d+) from (?<src>\\S+) status=(?<status>\\d+)"},
                  .Aliases = {{"b2", "big"}, {"origin", "src"}, {"who", "user"}},
                  .Calculated = {{"big", "num * 2"},
                                 {"bytes", "bytes + 1"},
                                 {"kb", "bytes / 1024"},
                                 {"label", "origin . \"-\" . status"},
                                 {"tag", "label . \"/\" . who"}}}),
      // The same sourcetype again: an alias of the calculated field above.
      def("st0", {.Aliases = {{"big_alias", "big"}}}),
      // st2's events become st1's before st1's rules run.
      def("st2", {.Calculated = {{"sourcetype", "\"st1\""}, {"was", "sourcetype"}}}),
      def("st1", {.Extract = {"k=(?<k>\\d+)"},
                  .Aliases = {{"host", "source"}},
                  .Calculated = {{"k2", "k + 1"}, {"hk", "host . k2"}}}),
      def("nomatch", {.Extract = {"(?<status>\\d+)"}, .Calculated = {{"bytes", "0"}, {"num", "-1"}}}),
  };
  const std::string cases[] = {
      "index=web | eval zz=1",
      "(index=web OR index=dns) | eval zz=1",
      "index=web | stats count, values(b2) AS b2 by num, src, status, origin, who, big, big_alias, bytes, kb, label, "
      "tag",
      "(index=web OR index=dns) | stats count, values(was) AS was, values(k) AS k, values(k2) AS k2, "
      "values(hk) AS hk by sourcetype, host",
      "(index=web OR index=dns) num>100 | stats count by sourcetype, status",
      "(index=web OR index=dns) sourcetype=st1 | stats count by host, k2",
      "(index=web OR index=dns) | stats count, sum(bytes) AS b, values(num) AS n, values(status) AS s by sourcetype",
      "(index=web OR index=dns) sourcetype=nomatch | stats count by status",
  };
  for (const auto& q : cases) {
    auto [sql, engine] = both(q, 1, o);
    if (!sql || !engine) {
      ADD_FAILURE() << q << ": " << (sql ? engine.error().message() : sql.error().message());
      continue;
    }
    EXPECT_TRUE(sql->Residual.empty()) << q << ": " << fmt::format("{}", fmt::join(sql->Residual, " | "));
    EXPECT_FALSE(engine->Residual.empty()) << q;
    EXPECT_EQ(differs(canonical(*sql), canonical(*engine)), "") << q << "\n" << sql->SQL;
    EXPECT_EQ(sql->Rows.empty(), q.find("nomatch") != std::string::npos) << q;
  }
  // Every rule in SQL, in few levels: far fewer than one a rule.
  auto wide = search::Run(base::Context::Background(), *client_, "(index=web OR index=dns) | eval zz=1", o);
  ASSERT_TRUE(wide) << wide.error().message();
  size_t levels = 0;
  for (size_t at = wide->SQL.find("FROM ("); at != std::string::npos; at = wide->SQL.find("FROM (", at + 1)) levels++;
  EXPECT_LE(levels, 6u) << wide->SQL;

  // The listing: every rule in the engine, the rows those in SQL give.
  auto listed = search::Run(base::Context::Background(), *client_, "(index=web OR index=dns)", o);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->SQL.find("extractGroups"), std::string::npos) << listed->SQL;
  EXPECT_FALSE(listed->Residual.empty());
  Canonical want = canonical(*wide);
  for (auto& row : want) std::erase_if(row, [](const auto& cell) { return cell.first == "zz"; });
  std::sort(want.begin(), want.end());
  EXPECT_EQ(differs(canonical(*listed), want), "");
  // Terms on a field a rule makes wait for the rules: in SQL.
  auto waits = search::Run(base::Context::Background(), *client_, "(index=web OR index=dns) num>100", o);
  ASSERT_TRUE(waits) << waits.error().message();
  EXPECT_NE(waits->SQL.find("extractGroups"), std::string::npos) << waits->SQL;
}

// The one value v of a makeresults row, as display text; "(absent)" for none.
std::string valueOf(const Result& r) {
  if (r.Rows.size() != 1) return fmt::format("({} rows)", r.Rows.size());
  const exec::Value& v = r.Rows[0].Get("v");
  return v.is_null() ? "(absent)" : exec::Format(v);
}

// Every eval function, with the edge values the two sides may part on.
TEST_F(DifferentialIT, FunctionsAgree) {
  const std::string cases[] = {
      "if(1 > 2, \"a\", \"b\")",
      "case(1 = 2, \"x\", 1 = 1, \"y\")",
      "case(1 = 2, \"x\")",
      "coalesce(null(), \"\", \"z\")",
      "nullif(\"1\", \"1.0\")",
      "nullif(1, \"1.0\")",
      "null()",
      "isnull(null())",
      "isnotnull(\"\")",
      "isnum(\"1e3\")",
      "isnum(\"abc\")",
      "isint(\"42\")",
      "isint(\"5.0\")",
      "isstr(\"abc\")",
      "true()",
      "false()",
      "exact(0.1 + 0.2)",
      "len(\"straße\")",
      "len(\"\")",
      "lower(\"ÀBC\")",
      "upper(\"zoë\")",
      "upper(\"straße\")",
      "strptime(\"2024-02-30\", \"%Y-%m-%d\")",
      "strptime(\"24-1-5\", \"%y-%m-%d\")",
      "trim(\"  a b  \")",
      "ltrim(\"xxaxx\", \"x\")",
      "rtrim(\"xxaxx\", \"x\")",
      "substr(\"hello\", -3, 2)",
      "substr(\"héllo\", 2)",
      "substr(\"hello\", 0)",
      "replace(\"2024-01-05\", \"(\\\\d+)-(\\\\d+)-(\\\\d+)\", \"\\\\3/\\\\2/\\\\1\")",
      "replace(\"abc\", \"b\", \"$0$0\")",
      "replace(\"ab\", \"(a)\", \"${1}x$$\")",
      "replace(\"a.b\", \"\\\\.\", \"\\\\\\\\\")",
      "replace(\"aaa\", \"a*\", \"-\")",
      "replace(\"abc\", \"\", \"-\")",
      "split(\"a,,b\", \",\")",
      "mvcount(split(\"a,,b\", \",\"))",
      "mvcount(split(\"\", \",\"))",
      "mvindex(split(\"a,b,c\", \",\"), -1)",
      "mvindex(split(\"a,b,c\", \",\"), 5)",
      "mvindex(split(\"a,b,c\", \",\"), -7)",
      "mvjoin(split(\"a,b\", \",\"), \"-\")",
      "mvjoin(\"a\", \"-\")",
      "round(2.5)",
      "round(-2.5)",
      "round(0.125, 2)",
      "round(-0.125, 2)",
      "round(1234.5, -1)",
      "round(1e300, 15)",
      "round(0.5)",
      "round(1.45, 1)",
      "abs(-3)",
      "floor(-2.5)",
      "ceil(2.1)",
      "ceiling(-2.1)",
      "sqrt(16)",
      "sqrt(-1)",
      "exp(1)",
      "exp(710)",
      "ln(0)",
      "ln(-1)",
      "log(100)",
      "log(8, 2)",
      "pow(2, 0.5)",
      "pow(-8, 0.5)",
      "pow(10, 400)",
      "max(1, \"5\", 3)",
      "min(1, -5, 3)",
      "min(\"abc\", 5)",
      "max(1, null())",
      "if(random() >= 0, \"ok\", \"no\")",
      "tonumber(\"42\")",
      "tonumber(\"abc\")",
      "tonumber(\" 42 \")",
      "tonumber(\"1_000\")",
      "tonumber(\"1_000_000\")",
      "tonumber(\"1__000\")",
      "tonumber(\" 1e2 \", 10)",
      "tonumber(\"ff\", 16)",
      "tonumber(\"-101\", 2)",
      "tonumber(\"0x1f\", 16)",
      "tostring(255, \"hex\")",
      "tostring(1234567.891, \"commas\")",
      "tostring(90061, \"duration\")",
      "tostring(0.1)",
      "tostring(42)",
      // A number's text without an exponent, as the engine writes it.
      "tostring(1e21)",
      "tostring(1e-300)",
      "tostring(-1.5e-7)",
      "now()",
      "strftime(0, \"%Y-%m-%d %H:%M:%S\")",
      "strftime(1e12, \"%Y\")",
      "strftime(-1e10, \"%Y\")",
      "strftime(10413791999, \"%Y\")",
      "strftime(1704067200.5, \"%A %B %j %e %p\")",
      "strftime(1704067200.5, \"%s %Q %c\")",
      "strptime(\"2024-01-05\", \"%Y-%m-%d\")",
      "strptime(\"junk\", \"%Y-%m-%d\")",
      "relative_time(259200, \"-1d@d\")",
      "relative_time(0, \"+1d\")",
      "relative_time(0, \"-1d@d\")",
      "relative_time(-86401.5, \"@h\")",
      "relative_time(-86401.5, \"@m\")",
      "relative_time(-86401.5, \"@s\")",
      "relative_time(-8000000, \"@w1\")",
      "relative_time(-8000000, \"@mon\")",
      "relative_time(-8000000, \"@q\")",
      "relative_time(-8000000, \"@y\")",
      "relative_time(1711846800.25, \"@h\")",
      "match(\"abc\", \"B\")",
      "match(\"abc\", \"(?i)B\")",
      "like(\"abc\", \"a%\")",
      "like(\"abc\", \"b_\")",
      "cidrmatch(\"10.0.0.0/8\", \"10.1.2.3\")",
      "cidrmatch(\"10.0.0.0/8\", \"host\")",
      "md5(\"a\")",
      "sha1(\"a\")",
      "sha256(\"a\")",
      "sha512(\"a\")",
      "urldecode(\"a%20b+c\")",
      "urldecode(\"100%\")",
      "json_extract(\"{\\\"a\\\":{\\\"b\\\":[1,{\\\"c\\\":\\\"x\\\"}]}}\", \"a.b[1].c\")",
      "spath(\"{\\\"a\\\":{\\\"b\\\":[1,{\\\"c\\\":\\\"x\\\"}]}}\", \"a.z\")",
  };
  for (const auto& expr : cases) {
    const std::string q = "| makeresults | eval v=" + expr;
    auto [sql, engine] = both(q, 2);
    if (!sql || !engine) {
      ADD_FAILURE() << expr << ": " << (sql ? engine.error().message() : sql.error().message());
      continue;
    }
    EXPECT_TRUE(near(valueOf(*sql), valueOf(*engine)))
        << expr << ": SQL " << valueOf(*sql) << ", engine " << valueOf(*engine);
  }
  // mvfilter reads a field of the row.
  auto [sql, engine] = both("| makeresults | eval x=split(\"1,3,5\", \",\") | eval v=mvfilter(x > 2)", 2);
  ASSERT_TRUE(sql && engine);
  EXPECT_EQ(valueOf(*sql), valueOf(*engine));
}

// random() gives every row a value of its own on both sides, also over
// makeresults, whose rows hold the same values; the values themselves
// differ by design, so their number is compared.
TEST_F(DifferentialIT, RandomPerRow) {
  for (const char* q : {"| makeresults count=5 | eval r=random() | stats dc(r) AS d",
                        "| makeresults count=1000 | eval x=md5(tostring(random())) | stats dc(x) AS d"}) {
    auto [sql, engine] = both(q, 2);
    ASSERT_TRUE(sql && engine) << q << ": " << (sql ? engine.error().message() : sql.error().message());
    const std::string want = std::string(q).find("1000") != std::string::npos ? "1000" : "5";
    ASSERT_EQ(sql->Rows.size(), 1u) << q;
    EXPECT_EQ(exec::Format(sql->Rows[0].Get("d")), want) << q;
    ASSERT_EQ(engine->Rows.size(), 1u) << q;
    EXPECT_EQ(exec::Format(engine->Rows[0].Get("d")), want) << q;
  }
  // A million rows: distinct but for the few 32-bit values drawn twice
  // (about 116 are expected); the engine refuses them at its row cap.
  auto [sql, engine] = both("| makeresults count=1000000 | eval x=md5(tostring(random())) | stats dc(x) AS d", 2);
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_GT(exec::ToNumber(sql->Rows.at(0).Get("d")).value_or(0), 999000);
  ASSERT_FALSE(engine);
  EXPECT_NE(engine.error().message().find("would need more than 100001 rows"), std::string::npos)
      << engine.error().message();
}

// An empty field name names no column: refused as the search is read, on
// both sides, before ClickHouse sees an empty identifier.
TEST_F(DifferentialIT, EmptyNamesRefused) {
  for (const char* q : {"index=web | rex field=\"\" \"(?<a>n)\" | stats count by a",
                        "index=web | spath input=\"\" path=x output=a", "index=web | head 2 | convert num(\"\")",
                        "index=web | lookup hosts host AS \"\""}) {
    auto [sql, engine] = both(q, 2);
    for (const auto* r : {&sql, &engine}) {
      ASSERT_FALSE(*r) << q;
      EXPECT_TRUE(base::Is(r->error(), spl::kErrParse)) << q << ": " << r->error().message();
      EXPECT_NE(r->error().message().find("needs a field name, not an empty one"), std::string::npos)
          << r->error().message();
    }
  }
}

// Where the two sides still part, each stated: a new difference fails above,
// and one mended here fails until its row moves up there.
TEST_F(DifferentialIT, KnownDifferencesStay) {
  struct Case {
    std::string query;
    int from;
    std::string sql, engine;  // the value v, or for a search of many rows the first that parts
    std::string why;
  } cases[] = {
  };
  for (const auto& c : cases) {
    auto [sql, engine] = both(c.query, c.from);
    if (!sql || !engine) {
      ADD_FAILURE() << c.query << ": " << (sql ? engine.error().message() : sql.error().message());
      continue;
    }
    EXPECT_EQ(valueOf(*sql), c.sql) << c.query << " (" << c.why << ")";
    EXPECT_EQ(valueOf(*engine), c.engine) << c.query << " (" << c.why << ")";
  }
  // Searches of many rows: where the sorted answers first part.
  struct Search {
    std::string query, parts, why;
  };
  const std::vector<Search> searches = {};
  for (const auto& c : searches) {
    auto [sql, engine] = both(c.query, 2);
    if (!sql || !engine) {
      ADD_FAILURE() << c.query << ": " << (sql ? engine.error().message() : sql.error().message());
      continue;
    }
    EXPECT_EQ(differs(canonical(*sql), canonical(*engine)), c.parts) << c.query << " (" << c.why << ")";
  }
}

// The request's row limit cuts the answer only: a pipeline whose SQL stops
// before stats counts every event, as the stats pushed whole does.
TEST_F(DifferentialIT, RowLimitCutsOnlyTheAnswer) {
  std::string deep = "index=big";
  for (int i = 1; i <= chsql::kMaxLevels; i++) deep += fmt::format(" | eval a{}=a{}+1", i, i - 1);
  Options o = options();
  o.Limit = 50;
  o.TableRows = 50;
  auto plain = search::Run(base::Context::Background(), *client_, "index=big | stats count by host", o);
  ASSERT_TRUE(plain) << plain.error().message();
  auto stopped = search::Run(base::Context::Background(), *client_, deep + " | stats count by host", o);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(stopped->Residual.empty());
  EXPECT_EQ(differs(canonical(*plain), canonical(*stopped)), "");
  int64_t total = 0;
  for (const auto& row : stopped->Rows) total += static_cast<int64_t>(exec::ToNumber(row.Get("count")).value_or(0));
  EXPECT_EQ(total, kBig);
  EXPECT_FALSE(stopped->Limited);

  // An event listing keeps its limit.
  auto listing = search::Run(base::Context::Background(), *client_, deep, o);
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->Rows.size(), 50u);
  EXPECT_EQ(listing->LimitedBy, "events");
}

// Every class of in-process step gives the answer of the search pushed
// whole, under a row limit of 50 over the 20,000 events: replace() with $0
// stops the SQL at once. Steps that map row to row take the limit, filters
// read on in blocks, the rest read every row; past the row cap, the cap's
// refusal.
TEST_F(DifferentialIT, StepsReadTheRowsTheyNeed) {
  const std::string k = " | eval k=tonumber(substr(_raw, 3))";
  const std::string stop = " | eval x=replace(_raw, \"n\", \"$0\")";
  struct Case {
    std::string tail;  // after index=big
    size_t rows;
  } cases[] = {
      // every row
      {k + " | sort - k | head 1 | table k", 1},
      {k + " | eventstats max(k) AS m | head 1 | table m", 1},
      {k + " | tail 1 | table k", 1},
      {k + " | reverse | head 1 | table k", 1},
      {k + " | dedup host sortby + k | table host, k", 3},
      {k + " | transaction host maxevents=10000 | stats count", 1},
      // filters, read on in blocks
      {k + " | where k > 15000 | table k | head 2", 2},
      {k + " | where k % 1000 = 7 | table k", 20},
      {k + " | where k >= 0 | table k", 50},
      {k + " | search k>19990 | table k", 9},
      {" | regex _raw=\"^n=1999[0-9]$\" | table _raw", 10},
      {" | dedup host | table host", 3},
      {k + " | streamstats count AS c | where c=15000 | table c, k", 1},
      {" | eval m=split(\"a,b\", \",\") | mvexpand m | table m", 50},
      // row to row: the limit passes
      {k + " | head (k < 3) | table k", 3},
      {k + " | streamstats count AS c | table c, k", 50},
      {k + " | rex \"n=(?<d>\\d)\" | fillnull value=0 d | table d", 50},
  };
  Options o = options();
  o.Limit = 50;
  o.TableRows = 50;
  for (const auto& c : cases) {
    const std::string pushed = "index=big" + c.tail, stopped = "index=big" + stop + c.tail;
    auto whole = search::Run(base::Context::Background(), *client_, pushed, o);
    auto early = search::Run(base::Context::Background(), *client_, stopped, o);
    if (!whole || !early) {
      ADD_FAILURE() << c.tail << ": " << (whole ? early.error().message() : whole.error().message());
      continue;
    }
    EXPECT_FALSE(early->Residual.empty()) << c.tail;
    EXPECT_EQ(whole->Rows.size(), c.rows) << pushed;
    EXPECT_EQ(differs(canonical(*whole), canonical(*early)), "") << c.tail;
    EXPECT_EQ(whole->LimitedBy, early->LimitedBy) << c.tail;
  }
  auto first = search::Run(base::Context::Background(), *client_, "index=big" + stop + k + " | sort - k | head 1", o);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(exec::Format(first->Rows.at(0).Get("k")), "19999");

  // Past the row cap the answer would be incomplete: refused, for a step
  // that needs every row and for a filter that cannot fill the limit.
  o.RowCap = 1000;
  for (const std::string& tail : {k + " | sort - k | head 1", k + " | where k > 15000 | head 2"}) {
    auto capped = search::Run(base::Context::Background(), *client_, "index=big" + stop + tail, o);
    ASSERT_FALSE(capped) << tail;
    EXPECT_NE(capped.error().As<LimitError>(), nullptr) << tail;
    EXPECT_EQ(capped.error().message(),
              "the engine would need more than 1000 rows to finish this search, so its answer would be incomplete; "
              "narrow the time range or the index")
        << tail;
  }
}

// Twenty assignments that read nothing of each other cost one level: the
// search is pushed whole and counts as the plain stats does.
TEST_F(DifferentialIT, IndependentAssignmentsStayInSQL) {
  std::string q = "index=big | eval ";
  for (int i = 1; i <= 20; i++) q += fmt::format("{}a{}={}", i > 1 ? ", " : "", i, i);
  q += " | stats count by host";
  Options o = options();
  o.Limit = 50;
  auto p = search::Plan(base::Context::Background(), *client_, q, o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Stopped, "");
  EXPECT_TRUE(p->Residual.empty());
  auto got = search::Run(base::Context::Background(), *client_, q, o);
  auto plain = search::Run(base::Context::Background(), *client_, "index=big | stats count by host", o);
  ASSERT_TRUE(got && plain);
  EXPECT_EQ(differs(canonical(*plain), canonical(*got)), "");
  auto [sql, engine] = both(q, 2, o);
  ASSERT_TRUE(sql && engine);
  EXPECT_EQ(differs(canonical(*sql), canonical(*engine)), "");
}

// Every command of the language has a place here, taken from the vocabulary
// itself, so that one added later fails until it is placed: steps of it, or
// the engine alone running it on every road, or a reason it never follows a
// sort (checked where a search can show it). Each step runs after a sort over
// the 20,000 events and before every step that reads the row order. kk, the
// number of _raw as text, holds one- to five-digit numbers, so its text
// order ("10" before "9"), its numbers-first order and the order of arrays
// made of it all part; {f} is the field the sort's key reads. The sorts: none
// (the events' newest first, for the steps that touch _time), one key
// descending on kk and on host, and two keys (host, then kk). Pushed whole,
// with the engine from the first step on and from the ordered step on: the
// same rows in the same order. A command that runs only in ClickHouse is held
// against the same search without it, the fields it writes left out. Which
// commands write, replace or drop a field is what their steps do to the rows.
TEST_F(DifferentialIT, OrderOutlivesEveryColumnStep) {
  const std::string base = "index=big | eval k=tonumber(substr(_raw, 3)), kk=substr(_raw, 3)";
  struct Step {
    std::string setup, text;  // setup runs before the step, after the sort
    std::string writes;       // ClickHouse only: the fields it writes
  };
  const std::map<std::string, std::vector<Step>> steps = {
      {"search", {{"", "search k > 5"}}},
      {"where", {{"", "where k > 5"}}},
      {"fields", {{"", "fields _raw, k"}, {"", "fields - _time, {f}"}}},
      {"rename", {{"", "rename _time AS t, {f} AS ff"}, {"", "rename source AS {f}"}}},
      {"eval", {{"", "eval _time=_time + k, {f}=substr(_raw, -1)"}}},
      {"stats", {{"", "stats count, max(k) AS k by host"}}},
      {"sort", {{"", "sort - k"}}},
      {"head", {{"", "head 1000"}}},
      {"dedup", {{"", "dedup 3 host"}}},
      {"top", {{"", "top limit=5 host"}}},
      {"rare", {{"", "rare limit=5 host"}}},
      {"timechart", {{"", "timechart span=1h max(k) AS k"}}},
      {"bin", {{"", "bin _time span=1h"}, {"", "bin k span=5000 AS {f}"}}},
      {"bucket", {{"", "bucket k span=5000 AS {f}"}}},
      {"table", {{"", "table _raw, k"}}},
      {"rex", {{"", "rex \"n=(?<{f}>\\d)\""}, {"", "rex field={f} mode=sed \"s/1/9/g\""}}},
      {"fillnull", {{"eval {f}=if(k % 3 = 0, null(), {f})", "fillnull value=x {f}"}}},
      {"chart", {{"", "chart max(k) AS k over host"}}},
      {"spath", {{"", "spath output={f} path=a"}}},
      {"mvexpand", {{"eval m=split(_raw, \"=\")", "mvexpand m"}}},
      {"eventstats", {{"", "eventstats count AS {f}"}}},
      {"streamstats", {{"", "streamstats dc(source) AS {f}"}}},
      {"lookup", {{"", "lookup people_def user AS source OUTPUT team AS {f}"}}},
      {"tail", {{"", "tail 1000"}}},
      {"reverse", {{"", "reverse"}}},
      {"regex", {{"", "regex _raw=\"1$\""}}},
      {"convert", {{"", "convert num(host) AS {f}"}, {"", "convert ctime(k) AS {f}"}}},
      {"makemv", {{"", "makemv delim=\"0\" {f}"}, {"", "makemv delim=\",\" {f}"}}},
      {"nomv", {{"makemv delim=\"0\" {f}", "nomv {f}"}}},
      {"strcat", {{"", "strcat source \"-\" k {f}"}}},
      {"addinfo", {{"", "addinfo"}}},
      {"rangemap", {{"", "rangemap field=k low=0-9999 default=high"}}},
      {"delta", {{"", "delta k AS {f}"}}},
      {"accum", {{"eval z=0", "accum z AS {f}"}}},
      {"foreach", {{"", "foreach {f} [eval <<FIELD>>=len(<<FIELD>>)]"}}},
      {"iplocation",
       {{"eval ip=if(k % 2 = 0, \"8.8.8.8\", \"2001:db8::1\") | rename {f} AS Country", "iplocation ip",
         "City, Region, Country, lat, lon"}}},
      {"ioc",
       {{"eval src_ip=if(k % 2 = 0, \"10.1.2.3\", \"192.0.2.7\") | rename {f} AS ioc_value", "ioc src_ip",
         "ioc_value, ioc_type, ioc_field, ioc_feeds, ioc_confidence, ioc_threat, ioc_tags, ioc_first_seen, "
         "ioc_last_seen, ioc_expires, ioc_ref"}}},
      {"fieldsummary", {{"", "fieldsummary host source"}}},
  };
  // The commands above whose steps write no field, and why.
  const std::map<std::string, std::string> reads_only = {
      {"search", "keeps or drops rows"}, {"where", "keeps or drops rows"}, {"regex", "keeps or drops rows"},
      {"head", "keeps the first rows"},  {"tail", "keeps the last rows"},  {"dedup", "keeps the first rows of a key"},
      {"sort", "orders the rows"},       {"reverse", "orders the rows"},
  };
  // Commands with no SQL form after a sort: the engine runs them on every
  // road, so the roads cannot part on them. Each step is planned to show it.
  const std::map<std::string, std::string> engine_only = {
      {"join", "join type=left host [search index=web | stats count AS jc by host]"},
      {"append", "append [search index=web | head 1]"},
      {"appendcols", "appendcols [search index=web | head 1 | table user]"},
      {"appendpipe", "appendpipe [stats count]"},
      {"union", "union [search index=web | head 1]"},
      {"selfjoin", "selfjoin host"},
      {"transaction", "transaction host maxevents=3"},
      {"addtotals", "addtotals"},
      {"addcoltotals", "addcoltotals"},
      {"timewrap", "timechart span=1h count | timewrap 1d"},
      {"return", "return host"},
      {"format", "format"},
  };
  // Commands that never follow a sort, with the step that shows it refused
  // where there is one.
  struct LeftOut {
    std::string step, why;
  };
  const std::map<std::string, LeftOut> left_out = {
      {"makeresults", {"makeresults", "makes rows of its own: only the first command"}},
      {"eventcount", {"eventcount", "counts events of its own: only the first command"}},
      {"inputlookup", {"inputlookup people", "reads rows of its own: only the first command"}},
      {"multisearch", {"multisearch [search index=web] [search index=dns]", "only the first command"}},
      {"from", {"from summary=hourly", "reads a summary: only the first command"}},
      {"outputlookup",
       {"outputlookup diff_out | head 5", "writes a lookup, not a field of the rows, and only as the last command"}},
      {"baseline", {"", "answers with rows of its own (each entity's buckets) in their own order, which no order "
                        "before it reaches"}},
  };
  const auto words = spl::Words().Commands;
  for (const auto& word : words) {
    const int placed = static_cast<int>(steps.count(word) + engine_only.count(word) + left_out.count(word));
    EXPECT_EQ(placed, 1) << word << ": give it steps, or say that the engine alone runs it, or why it is left out";
  }
  for (const auto& [word, why] : reads_only) EXPECT_TRUE(steps.contains(word)) << word << " has no steps";
  auto known = [&](const std::string& word) { return std::find(words.begin(), words.end(), word) != words.end(); };
  for (const auto& [word, s] : steps) EXPECT_TRUE(known(word)) << word;
  for (const auto& [word, s] : engine_only) EXPECT_TRUE(known(word)) << word;
  for (const auto& [word, s] : left_out) EXPECT_TRUE(known(word)) << word;

  Options o = options();
  o.Limit = 30;
  auto ctx = base::Context::Background();
  for (const auto& [word, step] : engine_only) {
    auto p = search::Plan(ctx, *client_, base + " | sort - kk | " + step, o);
    ASSERT_TRUE(p) << step << ": " << p.error().message();
    EXPECT_NE(p->Stopped.find(word), std::string::npos)
        << step << ": the SQL goes past it (" << p->Stopped << "); give it steps above instead";
  }
  for (const auto& [word, l] : left_out) {
    if (l.step.empty()) continue;
    auto p = search::Plan(ctx, *client_, base + " | sort - kk | " + l.step, o);
    EXPECT_FALSE(p) << l.step << ": runs after a sort; give it steps above instead";
  }

  auto with = [](std::string text, std::string_view f) {
    for (size_t at; (at = text.find("{f}")) != std::string::npos;) text.replace(at, 3, f);
    return text;
  };
  auto piped = [](std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
      if (p.empty()) continue;
      out += out.empty() ? p : " | " + p;
    }
    return out;
  };
  // Which commands' steps write, replace or drop a field: the rows after
  // the step hold a row that none before it was, or a field fewer (a list of
  // values told from its text). Over twenty rows, below the limit, whose
  // numbers have inner zeros.
  auto shapes = [](const Result& r) {
    Canonical out;
    for (const auto& row : r.Rows) {
      std::vector<std::pair<std::string, std::string>> cells;
      for (const auto& c : r.Columns) {
        const exec::Value& v = row.Get(c);
        if (!v.is_null()) cells.emplace_back(c, (v.is_list() ? "values " : "") + exec::Format(v));
      }
      std::sort(cells.begin(), cells.end());
      out.push_back(std::move(cells));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::set<std::string> writers;
  // Most steps have no setup: the rows before them are one search's, run once.
  std::map<std::string, Canonical> rows_before;
  for (const auto& [word, list] : steps) {
    for (const auto& st : list) {
      const std::string before = piped({base, "where k % 997 = 101", "head 20", with(st.setup, "kk")});
      if (!rows_before.contains(before)) {
        auto in = search::Run(ctx, *client_, before, o);
        ASSERT_TRUE(in) << before << ": " << in.error().message();
        rows_before[before] = shapes(*in);
      }
      auto out = search::Run(ctx, *client_, piped({before, with(st.text, "kk")}), o);
      ASSERT_TRUE(out) << st.text << ": " << out.error().message();
      const Canonical& rows_in = rows_before[before];
      for (const auto& row : shapes(*out)) {
        if (!std::binary_search(rows_in.begin(), rows_in.end(), row)) writers.insert(word);
      }
    }
    EXPECT_NE(writers.contains(word), reads_only.contains(word))
        << word << (reads_only.contains(word) ? " writes a field" : "'s steps write no field");
  }
  for (const std::string word : {"makemv", "iplocation", "ioc", "convert", "nomv", "mvexpand", "top"}) {
    EXPECT_TRUE(writers.contains(word)) << word;
  }

  struct Sort {
    std::string text, key;
  } sorts[] = {{"", "kk"}, {"sort - kk", "kk"}, {"sort - host", "host"}, {"sort host, - kk", "kk"}};
  const std::string reads[] = {
      "head 5",         "tail 5",       "reverse", "dedup host", "streamstats count AS c",
      "accum k AS acc", "delta k AS d", "transaction host maxevents=3",
  };
  std::vector<std::string> queries;
  struct Pushed {
    std::string with, without;
  };
  std::vector<Pushed> pushed;
  for (const auto& sort : sorts) {
    for (const auto& [word, list] : steps) {
      for (const auto& st : list) {
        // With no sort, only the steps that touch the events' own order.
        if (sort.text.empty() && st.text.find("_time") == std::string::npos && st.setup.empty()) continue;
        const std::string setup = with(st.setup, sort.key), text = with(st.text, sort.key);
        for (const auto& read : reads) {
          if (st.writes.empty()) {
            queries.push_back(piped({base, sort.text, setup, text, read}));
          } else {
            pushed.push_back({piped({base, sort.text, setup, text, read, "fields - " + st.writes}),
                              piped({base, sort.text, setup, read, "fields - " + st.writes})});
          }
        }
      }
    }
  }
  // A transaction over rows that lost _time is refused alike on every road.
  const std::string refusal = "transaction needs events, each with a _time";
  const std::vector<std::string> apart = allApart(queries, o, refusal);
  for (size_t i = 0; i < queries.size(); i++) EXPECT_EQ(apart[i], "") << queries[i];
  std::vector<std::string> pushed_apart(pushed.size());
  inParallel(pushed.size(), [&](size_t i) {
    const Pushed& p = pushed[i];
    auto got = search::Run(ctx, *client_, p.with, o);
    auto want = search::Run(ctx, *client_, p.without, o);
    if (!got || !want) {
      if (got || want || got.error().message() != want.error().message()) {
        pushed_apart[i] = fmt::format("{} against {}", got ? "rows" : got.error().message(),
                                      want ? "rows" : want.error().message());
      }
      return;
    }
    if (auto d = differs(ordered(*got), ordered(*want)); !d.empty()) {
      pushed_apart[i] = d + "\n" + got->SQL;
      return;
    }
    // It runs in ClickHouse alone: the engine refuses it.
    Options forced = o;
    forced.ForceInProcessFrom = 2;
    if (search::Run(ctx, *client_, p.with, forced)) pushed_apart[i] = "the engine runs it too: compare it above";
  });
  for (size_t i = 0; i < pushed.size(); i++) EXPECT_EQ(pushed_apart[i], "") << pushed[i].with;
}

// Searches whose order once parted between the roads, by name, with the
// rows they give on each: pushed whole, stopped early (replace() with $0
// has no SQL form) and with the engine from the first step on.
TEST_F(DifferentialIT, OrderPastDroppedKeys) {
  struct Case {
    std::string name, tail, raws;  // tail after index=big
  } cases[] = {
      {"a sort on a field that table drops", " | sort - host | table _raw | head 4", "n=2 n=5 n=8 n=11"},
      {"ascending", " | sort host | table _raw | head 4", "n=0 n=3 n=6 n=9"},
      {"a sort on a field that fields drops", " | sort host | fields _raw | head 4", "n=0 n=3 n=6 n=9"},
      {"newest first past fields - _time", " | fields - _time | head 3 | table _raw", "n=0 n=1 n=2"},
      {"newest first past rename _time", " | rename _time AS t | head 3 | table _raw", "n=0 n=1 n=2"},
  };
  Options o = options();
  o.Limit = 50;
  for (const auto& c : cases) {
    const std::string pushed = "index=big" + c.tail;
    const std::string stopped = "index=big | eval x=replace(_raw, \"n\", \"$0\")" + c.tail;
    Options forced = o;
    forced.ForceInProcessFrom = 2;
    for (auto [q, opts] : {std::pair{pushed, o}, std::pair{stopped, o}, std::pair{pushed, forced}}) {
      auto r = search::Run(base::Context::Background(), *client_, q, opts);
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      std::vector<std::string> raws;
      for (const auto& row : r->Rows) raws.push_back(exec::Format(row.Get("_raw")));
      EXPECT_EQ(fmt::format("{}", fmt::join(raws, " ")), c.raws)
          << c.name << ": " << q << " (engine from " << opts.ForceInProcessFrom << ")\n" << r->SQL;
    }
  }
}

// Searches whose order once parted because a step wrote over a key of the
// sort before it, by name, with the column they give: pushed whole, stopped
// early (replace() with $0 has no SQL form) and with the engine from the
// first step on; a command that runs only in ClickHouse has the pushed road
// alone. The last row matches the events' indicators after the limit, as a
// search does when the intel fields are added to every answer.
TEST_F(DifferentialIT, OrderPastWrittenKeys) {
  const std::string k = "index=big | eval k=tonumber(substr(_raw, 3))";
  const std::string stop = " | eval x=replace(_raw, \"n\", \"$0\")";
  Options enriched = options();
  enriched.Intel = []() -> base::Result<chsql::IntelDef> { return chsql::testing::FixtureIntel(); };
  struct Case {
    std::string name, search, column, want;
    bool pushed_only = false;
    Options o = options();
  } cases[] = {
      {"makemv over a number sorted up", k + " | sort k | makemv k | head 4", "_raw", "n=0 n=1 n=2 n=3"},
      {"makemv over a number sorted down, every row", k + " | sort 0 - k | makemv k | head 4", "_raw",
       "n=19999 n=19998 n=19997 n=19996"},
      {"makemv over a text of numbers",
       k + " | eval kk=tostring(k) | sort kk | makemv delim=\",\" kk | dedup 3 host | table kk, host", "kk",
       "0 1 2 3 4 5 6 7 8"},
      {"iplocation over a sorted Country",
       "| makeresults count=6 | streamstats count AS i | eval ip=if(i%2=0,\"1.0.0.5\",\"2a00:1450::1\"), "
       "Country=tostring(i) | sort - Country | iplocation ip | table i, Country",
       "i", "6 5 4 3 2 1", true},
      {"ioc over a sorted ioc_value",
       "| makeresults count=6 | streamstats count AS i | eval src_ip=if(i%2=0,\"10.1.2.3\",\"192.0.2.7\"), "
       "ioc_value=tostring(i) | sort - ioc_value | ioc src_ip | table i, ioc_value",
       "i", "6 5 4 3 2 1", true},
      {"spath without a path over a sorted field of the events",
       "index=web | sort - user | eval _raw=\"{\\\"user\\\":\\\"u\" . bytes . \"\\\"}\" | spath | head 4", "bytes",
       "989 730 471 212"},
      {"the intel fields after a sort on a field that is gone", k + " | sort - k | fields - k | head 4", "_raw",
       "n=19999 n=19998 n=19997 n=19996", false, enriched},
  };
  for (auto& c : cases) {
    c.o.Limit = 50;
    std::vector<std::pair<std::string, Options>> roads{{c.search, c.o}};
    if (!c.pushed_only) {
      const size_t first = c.search.find(" | ");
      Options forced = c.o;
      forced.ForceInProcessFrom = 2;
      roads.emplace_back(c.search.substr(0, first) + stop + c.search.substr(first), c.o);
      roads.emplace_back(c.search, forced);
    }
    for (const auto& [q, opts] : roads) {
      auto r = search::Run(base::Context::Background(), *client_, q, opts);
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      std::vector<std::string> cells;
      for (const auto& row : r->Rows) cells.push_back(exec::Format(row.Get(c.column)));
      EXPECT_EQ(fmt::format("{}", fmt::join(cells, " ")), c.want)
          << c.name << ": " << q << " (engine from " << opts.ForceInProcessFrom << ")\n" << r->SQL;
    }
  }
}

// The named columns of each row, joined by commas, "-" for an absent cell,
// the rows joined by spaces.
std::string columnsOf(const Result& r, const std::vector<std::string>& columns) {
  std::vector<std::string> rows;
  for (const auto& row : r.Rows) {
    std::vector<std::string> cells;
    for (const auto& c : columns) {
      const exec::Value& v = row.Get(c);
      cells.push_back(v.is_null() ? "-" : exec::Format(v));
    }
    rows.push_back(fmt::format("{}", fmt::join(cells, ",")));
  }
  return fmt::format("{}", fmt::join(rows, " "));
}

// A streamstats or eventstats gives its rows back in the stream's order; a
// stats that reads no order takes them in any, so that sort goes and the
// answer stays, over rows of one time (a bin's start) among them. A later
// step that reads the order, or none at all, keeps it.
TEST_F(DifferentialIT, StreamOrderGoesWhereNoStepReadsIt) {
  const std::string tied = "index=web | bin span=10m _time | sort 0 _time";
  struct Case {
    std::string query;
    bool sorted;
  } cases[] = {
      {tied + " | streamstats time_window=30m count AS c by host | where c >= 2 | stats min(_time) AS f, "
              "max(_time) AS l, max(c) AS m by host",
       false},
      {tied + " | streamstats count AS c by user | eval d=c * 2 | search d > 2 | stats count, sum(d), dc(host), "
              "values(c), p50(c), avg(bytes), stdev(c) by user",
       false},
      {"index=web | stats count by host, user | eventstats sum(count) AS t by host | where t > 3 | stats max(t), "
       "range(count) by host",
       false},
      {tied + " | streamstats count AS c by host | stats first(c) AS f, last(c) AS l, list(c) AS s by host", true},
      {tied + " | streamstats count AS c by host | stats earliest(c), mode(c) by host", true},
      {tied + " | streamstats count AS c by host | stats max(user) AS u, min(user) by host", true},
      {tied + " | streamstats count AS c | head 20 | stats sum(c)", true},
      {tied + " | streamstats count AS c | dedup host | stats sum(c)", true},
      {tied + " | streamstats count AS c | eval r=if(random() < 0, 1, 0) | stats sum(r), max(c)", true},
      {tied + " | streamstats count AS c | streamstats sum(c) AS s | stats max(s)", true},
      {tied + " | streamstats count AS c by host", true},
      {"index=web | stats count by host, user | eventstats sum(count) AS t by host", true},
  };
  // The level's own ORDER BY, below the final one.
  static const RE2 sort_back(R"(\n +ORDER BY [^\n]*`__(?:stream|event)stats_pos\d+` ASC(?:\n|$))");
  for (const auto& c : cases) {
    EXPECT_EQ(orderApart(c.query, options()), "") << c.query;
    auto r = search::Run(base::Context::Background(), *client_, c.query, options());
    ASSERT_TRUE(r) << c.query << ": " << r.error().message();
    EXPECT_TRUE(r->Residual.empty()) << c.query;
    EXPECT_EQ(RE2::PartialMatch(r->SQL, sort_back), c.sorted) << c.query << "\n" << r->SQL;
  }
}

// Steps that parted between the roads outside any sort, by name, with the
// rows they give: pushed whole, stopped early (replace() with $0 has no SQL
// form) and with the engine from the first step on. A step that writes a
// field it reads reads the value each row came with; dedup's sortby orders
// as sort does; list keeps the rows' order; a JSON key that names a field
// of the rows, an event's column among them, overwrites it; first and last
// pick by the rows' order once _time is no longer a time; list and values
// over no values are an empty list.
TEST_F(DifferentialIT, WritersOrdersAndEmptyAggregatesAgree) {
  const std::string k = "index=big | eval k=tonumber(substr(_raw, 3)), kk=substr(_raw, 3)";
  const std::string stop = " | eval x=replace(_raw, \"n\", \"$0\")";
  const std::string fl = " | stats first(kk) AS f, last(kk) AS g by host";
  struct Case {
    std::string name, tail;
    std::vector<std::string> columns;
    std::string want;
  } cases[] = {
      {"a running sum into its own field", " | streamstats sum(k) AS k | head 5", {"k"}, "0 1 3 6 10"},
      {"a windowed sum into its own field", " | streamstats window=2 sum(k) AS k | head 5", {"k"}, "0 1 3 5 7"},
      {"max of the rows before", " | streamstats current=false max(k) AS k | head 5", {"k"}, "- 0 1 2 3"},
      {"sum of the rows before", " | streamstats current=false sum(k) AS k | head 5", {"k"}, "- 0 1 3 6"},
      {"last of the rows before", " | streamstats current=false last(kk) AS kk | head 5", {"kk"}, "- 0 1 2 3"},
      {"a time window into its own field", " | streamstats time_window=1h sum(k) AS k | head 5", {"k"},
       "0 1 3 6 10"},
      {"distinct values into their own field", " | streamstats dc(kk) AS kk | head 5", {"kk"}, "1 2 3 4 5"},
      {"a windowed list of the rows before",
       " | streamstats current=false window=2 list(kk) AS kk | eval kk=mvjoin(kk, \"+\") | head 4", {"kk"},
       " 0 0+1 1+2"},
      {"dedup's sortby over numbers as text", " | dedup host sortby - kk", {"_raw"}, "n=19999 n=19998 n=19997"},
      {"dedup's sortby ascending", " | dedup 2 host sortby + kk | table _raw", {"_raw"},
       "n=0 n=1 n=2 n=3 n=4 n=5"},
      {"list in the rows' order", " | stats list(kk) AS l | eval c=mvcount(l), f=mvindex(l, 0), z=mvindex(l, 99)",
       {"c", "f", "z"}, "100,0,99"},
      {"list by a field", " | stats list(kk) AS l by host | eval f=mvindex(l, 0), z=mvindex(l, 1)",
       {"host", "f", "z"}, "h0,0,3 h1,1,4 h2,2,5"},
      {"eventstats list", " | eventstats list(kk) AS l | head 1 | eval f=mvindex(l, 0), z=mvindex(l, 99)",
       {"f", "z"}, "0,99"},
      {"eventstats list by a field",
       " | eventstats list(kk) AS l by host | head 2 | eval f=mvindex(l, 0), z=mvindex(l, 99)", {"f", "z"},
       "0,297 1,298"},
      {"a JSON key naming the event's host",
       " | sort - host | eval _raw=\"{\\\"host\\\":\\\"u\" . kk . \"\\\"}\" | spath | head 3", {"host"},
       "u2 u5 u8"},
      {"JSON keys naming the event's source, sourcetype and index",
       " | eval _raw=\"{\\\"source\\\":\\\"s\" . kk . \"\\\",\\\"sourcetype\\\":\\\"y\\\",\\\"index\\\":7}\" | spath "
       "| head 2",
       {"source", "sourcetype", "index"}, "s0,y,7 s1,y,7"},
      {"a JSON key naming a field an eval made",
       " | eval kk=\"b\" | eval _raw=\"{\\\"kk\\\":\\\"u\\\"}\" | spath | head 2", {"kk"}, "u u"},
      {"a JSON key that is not text keeps the field",
       " | eval _raw=\"{\\\"host\\\":[1,2],\\\"source\\\":null}\" | spath | head 1", {"host", "source"}, "h0,s"},
      {"first and last after _time became a list", " | rename _raw AS _time | makemv _time" + fl,
       {"host", "f", "g"}, "h0,0,19998 h1,1,19999 h2,2,19997"},
      {"first and last after spath wrote _time",
       " | eval j=\"{\\\"a\\\":\\\"z\\\"}\" | spath input=j output=_time path=a" + fl, {"host", "f", "g"},
       "h0,0,19998 h1,1,19999 h2,2,19997"},
      {"first and last after rex wrote _time", " | rex \"n=(?<_time>\\d+)\"" + fl, {"host", "f", "g"},
       "h0,0,19998 h1,1,19999 h2,2,19997"},
      {"first and last after streamstats wrote _time", " | streamstats count AS _time" + fl, {"host", "f", "g"},
       "h0,0,19998 h1,1,19999 h2,2,19997"},
      {"earliest and latest after _time went", " | fields - _time | stats latest(kk) AS f, earliest(kk) AS g",
       {"f", "g"}, "0,19999"},
      {"mvexpand of a field no row has",
       " | fields - k* | eval m=split(kk, \"1\") | mvexpand m limit=1 | stats first(kk) AS f by host", {"host", "f"},
       "h0,- h1,- h2,-"},
      {"list over no values", " | stats count by host | stats list(kk) AS l by host | eval n=mvcount(l)",
       {"host", "n"}, "h0,0 h1,0 h2,0"},
      {"values over no values", " | stats count by host | stats values(kk) AS l, list(kk) AS m | eval n=mvcount(l) + mvcount(m)",
       {"n"}, "0"},
      {"eventstats list over no values", " | fields host | eventstats list(kk) AS l | head 1 | eval n=mvcount(l)",
       {"host", "n"}, "h0,0"},
  };
  Options o = options();
  o.Limit = 50;
  Options forced = o;
  forced.ForceInProcessFrom = 2;
  // Each case on the three roads, four at a time; checked in order after.
  const size_t n = std::size(cases);
  std::vector<std::string> got(3 * n);
  inParallel(3 * n, [&](size_t i) {
    const Case& c = cases[i / 3];
    const std::string q = i % 3 == 1 ? k + stop + c.tail : k + c.tail;
    auto r = search::Run(base::Context::Background(), *client_, q, i % 3 == 2 ? forced : o);
    got[i] = r ? columnsOf(*r, c.columns) : "error: " + r.error().message();
  });
  for (size_t i = 0; i < 3 * n; i++) {
    const Case& c = cases[i / 3];
    EXPECT_EQ(got[i], c.want) << c.name << ": " << (i % 3 == 1 ? k + stop + c.tail : k + c.tail)
                              << (i % 3 == 2 ? " (engine from 2)" : "");
  }
}

// Groups of the events' own field order its numbers as numbers (bytes:
// numbers of one to three digits; status in code: texts), the same on every
// road; stats over a field a step made of numbers beside texts too.
TEST_F(DifferentialIT, GroupsOfNumbersOrderAsNumbers) {
  const std::string stop = " | eval x=replace(_raw, \"n\", \"$0\")";
  struct Case {
    std::string tail, column, want;
  } cases[] = {
      {" | stats count by bytes | head 5", "bytes", "0 26 27 29 30"},
      {" | stats count by host, bytes | head 3", "bytes", "0 102 104"},
      {" | stats count by code", "code", "200 201 202 203"},
      {" | eval b=if(bytes < 30, bytes, \"z\") | stats count by b", "b", "0 26 27 29 z"},
      {" | chart count over bytes | head 3", "bytes", "0 26 27"},
  };
  Options o = options();
  Options forced = o;
  forced.ForceInProcessFrom = 2;
  for (const auto& c : cases) {
    for (int road = 0; road < 3; road++) {
      const std::string q = "index=web" + (road == 1 ? stop : std::string()) + c.tail;
      auto r = search::Run(base::Context::Background(), *client_, q, road == 2 ? forced : o);
      ASSERT_TRUE(r) << q << ": " << r.error().message();
      EXPECT_EQ(columnsOf(*r, {c.column}), c.want) << q << (road == 2 ? " (engine from 2)" : "");
    }
  }
}

// top and rare over a field no event has count nothing on every road (the
// engine's step once refused the field, where SQL answered no rows), and over
// a range with no events at all.
TEST_F(DifferentialIT, TopOfAFieldNoEventHas) {
  Options o = options();
  Options forced = o;
  forced.ForceInProcessFrom = 2;
  Options empty = o;
  empty.Earliest = "1";
  empty.Latest = "2";
  for (const std::string cmd : {" | top limit=10 nosuch", " | rare nosuch", " | top limit=3 nosuch by host"}) {
    const std::string pushed = "index=big" + cmd;
    const std::string stopped = "index=big | eval x=replace(_raw, \"n\", \"$0\")" + cmd;
    for (auto [q, opts] : {std::pair{pushed, o}, std::pair{stopped, o}, std::pair{pushed, forced},
                           std::pair{stopped, empty}}) {
      auto r = search::Run(base::Context::Background(), *client_, q, opts);
      ASSERT_TRUE(r) << q << " (engine from " << opts.ForceInProcessFrom << "): " << r.error().message();
      EXPECT_TRUE(r->Rows.empty()) << q << " (engine from " << opts.ForceInProcessFrom << ")";
    }
  }
}

// A command over a field the rows do not hold, or over a _time that is no
// longer a time, answers alike (or fails alike) wherever the engine takes
// over: pushed whole and with the engine from every step on. fields that
// keeps nothing gives rows with no field; past fields -, rename and the
// search-time fields the rows are still events, and a name taken away is
// one none of them holds; past fields or table that name what they keep,
// a name left out is no field; a _time made something else holds no time.
TEST_F(DifferentialIT, AbsentFieldsAnswerAlike) {
  const std::string k = "index=big | eval k=tonumber(substr(_raw, 3)), kk=substr(_raw, 3)";
  struct Case {
    std::string tail;
    std::vector<std::string> columns;
    std::string want;  // "error" where every road refuses it
  } cases[] = {
      {" | stats count by host | fields nosuch", {"host", "count"}, "-,- -,- -,-"},
      {" | stats count by host | fields - host, count", {"host", "count"}, "-,- -,- -,-"},
      {" | head 2 | fields - _*, host, source, sourcetype, index, linecount, k, kk", {"host", "_raw"}, "-,- -,-"},
      {" | fields _raw | top kk", {"kk"}, "error"},
      {" | table k | rex \"(?<y>\\d)\"", {"y"}, "error"},
      {" | fields k | bin kk span=5", {"kk"}, "error"},
      {" | table k, nosuch | bin nosuch span=5 | head 2", {"k", "nosuch"}, "0,- 1,-"},
      {" | table k, nosuch | top nosuch", {"nosuch"}, ""},
      {" | where k < 0 | table k, nosuch | bin nosuch span=5", {"nosuch"}, ""},
      {" | stats count by host | chart count over nosuch by host | bin host span=5", {"host"}, "error"},
      {" | fields _raw, nosuch | rex field=nosuch \"(?<y>\\d)\" | head 2", {"y", "_raw"}, "-,n=0 -,n=1"},
      {" | fields - kk | fields _raw, kk | rex field=kk \"(?<y>\\d)\" | head 2", {"y", "_raw"}, "-,n=0 -,n=1"},
      {" | where k < 0 | transaction host maxevents=3 | rex field=nosuch \"(?<y>\\d)\"", {"y"}, ""},
      {" | rename kk AS _time | chart bins=3 count over _time | stats sum(count) AS c", {"c"}, "20000"},
      {" | rename host AS h | top host", {"host"}, ""},
      {" | rename kk AS y | rare kk", {"kk"}, ""},
      {" | fields - kk | top limit=2 kk by host", {"kk"}, ""},
      {" | fields - kk | rex field=kk \"(?<y>\\d)\" | head 2", {"y", "k"}, "-,0 -,1"},
      {" | fields - kk | bin kk span=5 | head 2", {"kk", "k"}, "-,0 -,1"},
      {" | eval _time=1 | timechart span=1h count | stats sum(count) AS c", {"c"}, "0"},
      {" | rename kk AS _time | timechart span=1h count | stats sum(count) AS c", {"c"}, "0"},
      {" | eval _time=\"a\" | streamstats time_window=5m count AS c | head 3", {"c"}, "1 2 3"},
      {" | fields - _time | streamstats time_window=5m count AS c", {"c"}, "error"},
      {" | timechart span=1d count by nosuch", {"NULL"}, "0 0 0 0 0 0 20000"},
      {" | fields - kk | timechart span=1d count by kk", {"NULL"}, "0 0 0 0 0 0 20000"},
      {" | stats count by _time, host | timechart span=1d count by nosuch", {"NULL"}, "0 0 0 0 0 0 20000"},
      {" | fields - kk | timechart span=1d usenull=false count by kk", {"NULL"}, "- - - - - - -"},
      {" | stats count by _time, host | timechart span=1d usenull=false count by nosuch", {"NULL"}, "error"},
  };
  Options o = options();
  o.Limit = 50;
  struct Road {
    size_t c;
    int from;  // 0: pushed whole
  };
  std::vector<Road> roads;
  for (size_t c = 0; c < std::size(cases); c++) {
    const int steps = static_cast<int>(std::count(cases[c].tail.begin(), cases[c].tail.end(), '|'));
    roads.push_back({c, 0});
    for (int from = 2; from <= steps + 2; from++) roads.push_back({c, from});
  }
  std::vector<std::string> got(roads.size());
  inParallel(roads.size(), [&](size_t i) {
    Options at = o;
    at.ForceInProcessFrom = roads[i].from;
    const Case& c = cases[roads[i].c];
    auto r = search::Run(base::Context::Background(), *client_, k + c.tail, at);
    got[i] = r ? columnsOf(*r, c.columns) : "error: " + r.error().message();
  });
  for (size_t i = 0; i < roads.size(); i++) {
    const Case& c = cases[roads[i].c];
    const std::string& g = c.want == "error" && got[i].starts_with("error: ") ? c.want : got[i];
    EXPECT_EQ(g, c.want) << k << c.tail << " (engine from " << roads[i].from << "): " << got[i];
  }
}

// Sorts on awkward keys: a field no event has, a multivalue field, _time
// beside a text field, and counts below the rows the answer holds and above
// the row cap (besides the default 10,000 and 0 for none). Each gives one
// order on every road.
TEST_F(DifferentialIT, AwkwardSortsAgree) {
  const std::string base = "index=big | eval k=tonumber(substr(_raw, 3))";
  const std::string sorts[] = {
      "sort - nosuch",
      "sort nosuch, - host",
      "eval m=split(host . \",\" . substr(_raw, 3), \",\") | sort - m",
      "eval m=split(_raw, \"=\") | sort m",
      "sort _time, - host",
      "sort - host, + _time",
      "sort host, - _time",
      "sort 3 - host",
      "sort 200000 host",
      "sort 0 - host",
  };
  std::vector<std::string> queries;
  for (const auto& s : sorts) {
    for (const std::string after : {" | head 20", " | table _raw, host, k"}) {
      queries.push_back(base + " | " + s + after);
    }
  }
  Options o = options();
  o.Limit = 30;
  const std::vector<std::string> apart = allApart(queries, o);
  for (size_t i = 0; i < queries.size(); i++) EXPECT_EQ(apart[i], "") << queries[i];
}

}  // namespace
}  // namespace orvanel::search
