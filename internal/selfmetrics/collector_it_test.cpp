// The collector's inserts against a ClickHouse stand-in of its own, which
// these tests stop and start again.
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/proc/proc.h"
#include "internal/selfmetrics/collector.h"
#include "internal/selfmetrics/collector_peer_test.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"
#include "internal/testutil/deadline.h"

namespace orvanel::selfmetrics {
namespace {

// 2025-03-01 08:15:30.250 UTC. The fake clock steps before it answers, so the first cycle is
// stamped 10 s later, at 08:15:40.250.
const base::Time kT0 = absl::FromUnixMillis(1740816930250);

class CollectorIT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testutil::Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    dir_ = chstandin::testing::TempDir("selfmetrics-ch");
    std::filesystem::create_directories(dir_ / "ch");
    // Two accounts: the tests and the collector work as orvanel, and obrien plays the search
    // account that the latency figures are filtered by.
    standin_ = std::make_unique<chstandin::testing::Standin>(dir_ / "ch",
                                                             std::vector<std::string>{"orvanel:pw", "obrien:pw"});
    ASSERT_TRUE(standin_->Start()) << "the stand-in did not start; see " << (dir_ / "ch/standin.log");
    auto c = ch::Client::Open(fmt::format("http://127.0.0.1:{}", standin_->port()), "");
    ASSERT_TRUE(c) << c.error().message();
    client_ = c->As("orvanel", "pw");
    Exec("CREATE DATABASE m");
    Exec(chstandin::testing::EventsTableStatement("m"));
    // Only the name matters to the collector's settings.
    Exec("CREATE TABLE m.events_all AS m.events");
  }
  // GoogleTest runs this after a skipped or failed SetUp as well, so the server and the directory
  // may not exist yet.
  void TearDown() override {
    if (standin_) standin_->Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // ASSERT leaves just this helper: a failed statement marks the test as failed, but the test goes
  // on with its next line.
  void Exec(const std::string& sql) {
    auto st = client_->Exec(ctx_, sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  // Returns the TSV body as it came, so one value ends in a newline and expected texts look like
  // "0\n".
  std::string Query(const std::string& sql) {
    auto r = standin_->Query(sql + " FORMAT TSV");
    EXPECT_EQ(r.status, 200) << sql << ": " << r.body << r.error;
    return r.body;
  }
  // What the query log shows of the inserts into table, polled until it
  // has them.
  std::string InsertSettings(std::string_view table, std::string_view key) {
    const std::string sql = fmt::format(
        "SELECT Settings['{}'] FROM system.query_log WHERE type = 'QueryFinish' AND query_kind = 'Insert' AND "
        "has(tables, 'm.{}') ORDER BY event_time_microseconds FORMAT TSV",
        key, table);
    std::string body;
    for (testutil::Deadline d; d.Before();) {
      body = standin_->Query(sql).body;
      // An insert without the setting still gives a line with an empty value, "\n". A body that is
      // not empty therefore means the insert has been logged, whatever the setting. The log is
      // written in the background, which is why the loop flushes and asks again.
      if (!body.empty()) break;
      (void)standin_->Query("SYSTEM FLUSH LOGS");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Still empty when the deadline passes, which fails the caller's comparison.
    return body;
  }
  // The collector's clock moves 10 s at each reading, and Sample reads it once a cycle, so stamps
  // and rates are predictable however fast the test runs. The 5 s interval serves here just as the
  // limit of sampling and inserting. The lambda holds the fixture, so the clock is shared by all
  // collectors of one test.
  Collector Make(std::string table, bool with_client = true) {
    return New({.Client = with_client ? client_ : std::nullopt,
                .DB = "m",
                .Table = std::move(table),
                .Interval = std::chrono::seconds(5),
                .Hostname = "h 1",
                .Logger = std::make_shared<logx::Logger>(sink_, false, logx::Level::kInfo),
                .Now = [this] { return now_ += absl::Seconds(10); }});
  }

  // Sampling ClickHouse, 10 s of the collector's clock apart.
  Collector Sampler(std::map<std::string, std::string> disks = {}) {
    // Proc names a directory that is not created, so the figures from /proc stay out of these
    // samples. The quote in the search user is there to be removed: the collector has to look for
    // obrien, the account that exists.
    return New({.Client = client_,
                .DB = "m",
                .Interval = std::chrono::seconds(30),
                .Disks = std::move(disks),
                .SearchUser = "o'brien",
                .Logger = std::make_shared<logx::Logger>(sink_, false, logx::Level::kInfo),
                .Proc = (dir_ / "no-proc").string(),
                .Now = [this] { return now_ += absl::Seconds(10); }});
  }
  // This read is a SELECT itself and adds to the counter it reports, which the bounds of the rate
  // test have to allow for.
  std::map<std::string, int64_t> Events() {
    std::map<std::string, int64_t> out;
    std::istringstream in(Query("SELECT event, value FROM system.events WHERE event IN ('SelectQuery', "
                                "'InsertQuery')"));
    std::string name;
    int64_t v = 0;
    while (in >> name >> v) out[name] = v;
    return out;
  }
  // Runs a query under a chosen account and query id, the two columns by which the latency sampler
  // picks its searches.
  void As(std::string user, std::string query_id, std::string sql) {
    auto r = standin_->Send({.path = "/?query_id=" + query_id, .body = std::move(sql), .user = std::move(user),
                             .password = "pw"});
    ASSERT_EQ(r.status, 200) << r.body << r.error;
  }
  void Fails(const std::string& sql) { EXPECT_NE(standin_->Query(sql).status, 200) << sql; }

  base::Context ctx_ = base::Context::Background();
  std::filesystem::path dir_;
  std::unique_ptr<chstandin::testing::Standin> standin_;
  std::optional<ch::Client> client_;
  std::shared_ptr<logx::MemorySink> sink_ = std::make_shared<logx::MemorySink>();
  base::Time now_ = kT0;
};

// The first cycle has no rates, so no interface gives a row, and no services, Vector address or
// engine are configured: host, ClickHouse and its disks are all that is left.
TEST_F(CollectorIT, AnEmptyTableWritesToEvents) {
  Collector c = Make("");
  CollectorPeer::collect(c, ctx_);
  EXPECT_EQ(Query("SELECT source, count() FROM m.events WHERE index = '_metrics' AND host = 'h 1' AND "
                  "sourcetype = 'orvanel:metrics' GROUP BY source ORDER BY source"),
            "clickhouse\t1\ndisk\t2\nhost\t1\n")
      << "with ClickHouse's two local disks";
  // Checks that the fields column and the raw text of a row carry the same memory figure.
  EXPECT_EQ(Query("SELECT _time, _indextime, fields.mem = toInt64(extract(_raw, 'mem=([0-9]+)')) FROM m.events "
                  "WHERE source = 'host'"),
            "2025-03-01 08:15:40.250\t2025-03-01 08:15:40.250\t1\n");
  EXPECT_EQ(InsertSettings("events", "async_insert"), "\n") << "no setting for the plain table";
  // The host name and the cycle's time in milliseconds, the same instant as in the rows above.
  EXPECT_EQ(InsertSettings("events", "insert_deduplication_token"), "metrics:h 1:1740816940250\n");
  EXPECT_TRUE(sink_->Text().empty()) << sink_->Text();
}

// The typed table of the sources' samples is made once a cycle is written,
// and its view fills it from the rows written to `events` after that.
TEST_F(CollectorIT, TheSamplesTableIsMadeAfterTheFirstWrite) {
  Collector c = Make("");
  EXPECT_EQ(Query("EXISTS TABLE m.component_samples"), "0\n");
  CollectorPeer::collect(c, ctx_);
  EXPECT_EQ(Query("SELECT name FROM system.tables WHERE database = 'm' AND name LIKE 'component_samples%' ORDER BY "
                  "name"),
            "component_samples\ncomponent_samples_mv\n");
  // Of today: the table keeps two days.
  Exec("INSERT INTO m.events (_time, index, host, source, sourcetype, _raw, fields) VALUES (now64(3), '_metrics', "
       "'h 1', 'vector_component', 'orvanel:metrics', 'm', "
       "'{\"component\":\"in_a\",\"kind\":\"source\",\"events_in_ps\":2.5}')");
  // The row gave no bytes_in_bps, and the typed column shows 0 for it.
  EXPECT_EQ(Query("SELECT component, events_in_ps, bytes_in_bps FROM m.component_samples"), "in_a\t2.5\t0\n");
  // With the table in place, a further cycle is written without a word in the log.
  CollectorPeer::collect(c, ctx_);
  EXPECT_TRUE(sink_->Text().empty()) << sink_->Text();

  // Dropped under its view, it fails every insert into `events`: the next
  // cycle's failed write makes it again, and the one after is written.
  Exec("DROP TABLE m.component_samples");
  // Shows that the drop breaks inserts of any index, not just the collector's own, before the
  // collector is asked to repair it.
  Fails("INSERT INTO m.events (_time, index, host, source, sourcetype, _raw) VALUES ('2025-03-01 08:17:00', 'main', "
        "'h', 'x', 'y', 'z')");
  // This cycle's write fails and its rows are lost, but the failure is what makes the collector
  // create the table again.
  CollectorPeer::collect(c, ctx_);
  EXPECT_EQ(Query("EXISTS TABLE m.component_samples"), "1\n");
  CollectorPeer::collect(c, ctx_);
  // Four cycles ran and the third was dropped, which leaves three host rows.
  EXPECT_EQ(Query("SELECT count() FROM m.events WHERE source = 'host'"), "3\n") << "the second write after the drop";
  EXPECT_NE(sink_->Text().find("writing index=_metrics again"), std::string::npos) << sink_->Text();
}

// The settings follow from the table's name. The same insert into events sends no async_insert at
// all, as the test of the empty table name shows.
TEST_F(CollectorIT, TheDistributedTableSendsAsyncInsertOff) {
  Collector c = Make("events_all");
  CollectorPeer::collect(c, ctx_);
  EXPECT_EQ(InsertSettings("events_all", "async_insert"), "0\n");
}

// Calls insert directly, past the filter in AddEvent, so it is the checks in Row and rawText that
// are tested. Both kinds of value are covered, a NaN and an infinity, each beside a good field
// that must survive.
TEST_F(CollectorIT, ANonFiniteFieldIsLeftOutAndTheCycleWritten) {
  Collector c = Make("");
  std::vector<Event> events = {
      {.Time = kT0, .Source = "vector", .Fields = {{"vector_utilization", std::nan("")}, {"up", int64_t{1}}}},
      {.Time = kT0, .Source = "net", .Fields = {{"rx_bps", HUGE_VAL}, {"iface", "eth0"}}}};
  ASSERT_TRUE(CollectorPeer::insert(c, events));
  EXPECT_EQ(Query("SELECT source, _raw, toJSONString(fields) FROM m.events ORDER BY source"),
            "net\tiface=eth0\t{\"iface\":\"eth0\"}\nvector\tup=1\t{\"up\":1}\n");
}

// One good cycle, three with the server down, two after it is back. Sampling comes before the
// insert within a cycle, which fixes the order of the lines: its warning first, and its recovery
// first as well.
TEST_F(CollectorIT, AFailingStretchLogsOnceAndItsEnd) {
  Collector c = Make("");
  CollectorPeer::collect(c, ctx_);
  ASSERT_EQ(standin_->Stop(), 0);
  for (int i = 0; i < 3; ++i) CollectorPeer::collect(c, ctx_);
  ASSERT_TRUE(standin_->Start());
  CollectorPeer::collect(c, ctx_);
  // A second good cycle must add no line, which the count of four below depends on.
  CollectorPeer::collect(c, ctx_);
  // Sampling ClickHouse fails and recovers beside the inserts, each once.
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 4u) << sink_->Text();
  EXPECT_NE(lines[0].find("level=WARN msg=\"sampling ClickHouse for index=_metrics failed;"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=WARN msg=\"writing index=_metrics failed; samples are dropped until ClickHouse "
                          "takes them again\" err="),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("level=INFO msg=\"sampling ClickHouse for index=_metrics again\""), std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("level=INFO msg=\"writing index=_metrics again\" dropped=3"), std::string::npos) << lines[3];
  // The first cycle and the two after the restart; the stopped server kept its data on disk.
  EXPECT_EQ(Query("SELECT count() FROM m.events WHERE source = 'host'"), "3\n") << "failed cycles are not kept";
}

TEST_F(CollectorIT, NothingIsWrittenWithoutAClientOrWhileStopping) {
  Collector none = Make("", false);
  // Sampling still runs without a client, but nothing is sent and nothing is logged.
  CollectorPeer::collect(none, ctx_);
  CollectorPeer::collect(none, ctx_);
  auto [stopping, stop] = ctx_.WithCancel();
  // Cancelled before the cycle starts, so this is the engine stopping and not a failure: no row
  // and no warning.
  stop();
  Collector c = Make("");
  CollectorPeer::collect(c, stopping);
  EXPECT_EQ(Query("SELECT count() FROM m.events"), "0\n");
  EXPECT_TRUE(sink_->Text().empty()) << sink_->Text();
  // An unquotable database name is refused, not sent.
  Collector odd = New({.Client = client_, .DB = "m`; DROP TABLE m.events; --"});
  // PlainIdentifier turns the name down before a statement is built, so the insert returns an
  // error and the table is still there afterwards.
  EXPECT_FALSE(CollectorPeer::insert(odd, {{.Time = kT0, .Source = "host", .Fields = {{"cpus", int64_t{1}}}}}));
  EXPECT_EQ(Query("EXISTS TABLE m.events"), "1\n");
}

// Runs the real loop on the real clock and /proc. Since cpu_load_percent needs two readings, the
// first cycle lacks it and the following ones have it.
TEST_F(CollectorIT, RealCyclesUntilTheEngineStops) {
  Collector c = New({.Client = client_,
                     .DB = "m",
                     // A cycle's sampling has the interval as its deadline: long
                     // enough that a loaded two-core machine meets it.
                     .Interval = std::chrono::seconds(2),
                     .Logger = std::make_shared<logx::Logger>(sink_, false, logx::Level::kInfo)});
  auto [run, stop] = ctx_.WithCancel();
  std::thread loop([&c, run = run] { c.Run(run); });
  std::string counts;
  for (testutil::Deadline d; counts != "3\n" && d.Before();) {
    // least() caps the count at 3, so a poll that comes late and finds more rows still ends the
    // loop.
    counts = Query("SELECT least(count(), 3) FROM m.events WHERE source = 'host' AND fields.cpu_load_percent IS NOT NULL");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Run returns once its context ends, so the stop has to come before the join or the join would
  // wait forever.
  stop();
  loop.join();
  EXPECT_EQ(counts, "3\n") << "rates from the second cycle on";
  // Just the first cycle is without the rate, however many cycles ran before the stop.
  EXPECT_EQ(Query("SELECT count() FROM m.events WHERE source = 'host' AND fields.cpu_load_percent IS NULL"), "1\n");
  EXPECT_TRUE(sink_->Text().empty()) << sink_->Text();
}


// Finds the first event of a source, narrowed by name when one is given: disk rows are named by
// their disk field, others by name. The pointer leads into events, so a result that is kept needs
// its vector kept too.
const FieldMap* Row(const std::vector<Event>& events, std::string_view source, std::string_view name = "") {
  for (const Event& e : events) {
    if (e.Source != source) continue;
    if (name.empty()) return &e.Fields;
    if (auto it = e.Fields.find(source == "disk" ? "disk" : "name");
        it != e.Fields.end() && std::get<std::string>(it->second) == name) {
      return &e.Fields;
    }
  }
  return nullptr;
}

// A missing field gives -1, so checks such as "equals 0" or "at least 0" also prove that the field
// is there. A text field would throw from std::get.
double Num(const FieldMap& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end()) return -1;
  if (const auto* i = std::get_if<int64_t>(&it->second)) return static_cast<double>(*i);
  return std::get<double>(it->second);
}

// Samples twice around a known load and compares the rates with ClickHouse's own counters. Other
// queries run meanwhile, the collector's included, so the rates are held between bounds and not to
// exact numbers.
TEST_F(CollectorIT, ClickHouseRatesMatchTheEventsDifferences) {
  // The load goes into a table of its own, so the figures for m.events stay at one part and one
  // row.
  Exec("CREATE TABLE m.t (x UInt8) ENGINE = MergeTree ORDER BY x");
  Exec("INSERT INTO m.events (_time, index, host, source, sourcetype, _raw) VALUES (now64(3), 'main', 'h', 's', 't', 'x')");
  EXPECT_EQ(Query("SELECT count() FROM system.asynchronous_metrics WHERE metric = 'MaxPartCountForPartition'"), "1\n");
  const std::string data = (dir_ / "data").string();
  std::filesystem::create_directories(data);
  // "default" is ClickHouse's own disk: configured here, it keeps this path.
  Collector c = Sampler({{"data", data}, {"default", data}});
  // Read before the first cycle, and its partner after the second, so the two enclose the interval
  // that the collector measured.
  const auto before = Events();
  auto first = c.Sample(ctx_);
  const FieldMap* row = Row(first, "clickhouse");
  ASSERT_TRUE(row);
  EXPECT_GT(Num(*row, "memory_bytes"), 0);
  EXPECT_GE(Num(*row, "queries_running"), 0);
  EXPECT_GE(Num(*row, "max_parts_per_partition"), 1);
  EXPECT_EQ(Num(*row, "parts"), 1);
  EXPECT_EQ(Num(*row, "rows"), 1);
  EXPECT_GT(Num(*row, "bytes_on_disk"), 0);
  EXPECT_FALSE(row->contains("selects_ps")) << "no rates in the first cycle";
  EXPECT_FALSE(row->contains("searches")) << "the first cycle sets the watermark";
  // Errors may already be counted on the server, but the first read is used as the base and gives
  // no rows.
  EXPECT_FALSE(Row(first, "clickhouse_errors"));
  // ClickHouse's local disks are measured beside the configured one.
  ASSERT_TRUE(Row(first, "disk", "backups"));
  EXPECT_EQ(std::get<std::string>(Row(first, "disk", "backups")->at("mount")), (dir_ / "ch/backups/").string());
  ASSERT_TRUE(Row(first, "disk", "default"));
  EXPECT_EQ(std::get<std::string>(Row(first, "disk", "default")->at("mount")), data);

  // The 50 selects and 10 inserts are the load that the lower bounds below are built from.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(standin_->Query("SELECT 1").status, 200);
  for (int i = 0; i < 10; ++i) Exec(fmt::format("INSERT INTO m.t VALUES ({})", i));
  auto second = c.Sample(ctx_);
  const auto after = Events();
  row = Row(second, "clickhouse");
  ASSERT_TRUE(row);
  // The cycle's own reads lie between the two counter reads: four after the
  // first, the gauges and the counters of the second; the test's two reads
  // and the other eight of the cycles lie outside them.
  const double selects = Num(*row, "selects_ps") * 10, inserts = Num(*row, "inserts_ps") * 10;
  // 50 selects of the test, the four reads that end the first cycle and the two that start the
  // second make 56, or 5.6 a second over the clock's 10 s. Multiplying by 10 gives the count back.
  EXPECT_GE(selects, 56);
  EXPECT_LE(selects, after.at("SelectQuery") - before.at("SelectQuery") - 7);
  EXPECT_GE(inserts, 10);
  EXPECT_LE(inserts, after.at("InsertQuery") - before.at("InsertQuery"));
  // The Query event counts selects and inserts alike, so its rate can't be below their sum.
  EXPECT_GE(Num(*row, "queries_ps"), Num(*row, "selects_ps") + Num(*row, "inserts_ps"));
  EXPECT_GT(Num(*row, "select_avg_ms"), 0);
  EXPECT_GE(Num(*row, "inserted_rows_ps") * 10, 10) << "the stand-in writes its query log too";
  EXPECT_GT(Num(*row, "inserted_bps"), 0);
  // The load ran under other accounts than the search account. The field is present with 0, unlike
  // in the first cycle, where it is missing.
  EXPECT_EQ(Num(*row, "searches"), 0);
  EXPECT_TRUE(sink_->Text().empty()) << sink_->Text();
}

// Follows the error counters and rates through growth, a restart between two cycles, an outage and
// a stop of the engine. The steps build on each other, as each cycle is compared with the one
// before.
TEST_F(CollectorIT, AClickHouseRestartAndOutage) {
  Collector c = Sampler();
  // Makes the error exist before the first read, so the second cycle shows a delta smaller than
  // the total.
  Fails("SELECT * FROM m.nothing");
  auto first = c.Sample(ctx_);
  EXPECT_FALSE(Row(first, "clickhouse_errors")) << "the first read records only";
  Fails("SELECT * FROM m.nothing");
  Fails("SELECT * FROM m.nothing");
  // The 600 letters take the message past the 500-byte limit, so it has to be cut.
  Fails(fmt::format("SELECT throwIf(1, '{}')", std::string(600, 'x')));
  auto second = c.Sample(ctx_);
  const FieldMap* unknown = Row(second, "clickhouse_errors", "UNKNOWN_TABLE");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(Num(*unknown, "code"), 60);
  // One failure before the first read and two after it: the total is 3 and the delta 2.
  EXPECT_EQ(Num(*unknown, "value"), 3);
  EXPECT_EQ(Num(*unknown, "delta"), 2);
  EXPECT_TRUE(base::ParseRFC3339(std::get<std::string>(unknown->at("last_error_time"))))
      << std::get<std::string>(unknown->at("last_error_time"));
  const FieldMap* thrown = Row(second, "clickhouse_errors", "FUNCTION_THROW_IF_VALUE_IS_NON_ZERO");
  ASSERT_TRUE(thrown);
  const std::string message = Query(
      "SELECT substring(last_error_message, 1, 500) FROM system.errors WHERE name = "
      "'FUNCTION_THROW_IF_VALUE_IS_NON_ZERO'");
  // Query's body ends in a newline, which is taken off before the dots of the cut text are added.
  EXPECT_EQ(std::get<std::string>(thrown->at("last_error_message")), message.substr(0, message.size() - 1) + "...");
  EXPECT_TRUE(Row(second, "clickhouse")->contains("selects_ps"));

  // Restarted between two cycles: counters went down.
  ASSERT_EQ(standin_->Stop(), 0);
  ASSERT_TRUE(standin_->Start());
  // One failure after the restart puts the count at 1, below the 3 that the collector remembers.
  Fails("SELECT * FROM m.nothing");
  auto third = c.Sample(ctx_);
  const FieldMap* row = Row(third, "clickhouse");
  ASSERT_TRUE(row);
  // The counters began again from zero and are lower than in the last cycle, so no rate is given
  // instead of a negative one. Gauges need no earlier value and stay.
  for (const char* k : {"queries_ps", "selects_ps", "inserts_ps", "failed_ps", "inserted_rows_ps", "inserted_bps",
                        "read_rows_ps", "select_avg_ms"}) {
    EXPECT_FALSE(row->contains(k)) << k;
  }
  EXPECT_TRUE(row->contains("memory_bytes"));
  unknown = Row(third, "clickhouse_errors", "UNKNOWN_TABLE");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(Num(*unknown, "value"), 1);
  EXPECT_EQ(Num(*unknown, "delta"), 1) << "a count that went down counts whole";
  // The low values of the third cycle have become the base, so rates can be formed again.
  auto fourth = c.Sample(ctx_);
  EXPECT_TRUE(Row(fourth, "clickhouse")->contains("selects_ps")) << "rates come back one cycle later";
  EXPECT_FALSE(Row(fourth, "clickhouse_errors", "UNKNOWN_TABLE")) << "unchanged";
  EXPECT_TRUE(sink_->Text().empty()) << sink_->Text();

  // Down for two cycles: one warning, then one line when it answers again.
  ASSERT_EQ(standin_->Stop(), 0);
  for (int i = 0; i < 2; ++i) {
    auto down = c.Sample(ctx_);
    // All the reads failed, the field map is empty and an empty event is not added.
    EXPECT_FALSE(Row(down, "clickhouse"));
    EXPECT_TRUE(Row(down, "host")) << "the rest of the cycle stays";
  }
  ASSERT_TRUE(standin_->Start());
  EXPECT_TRUE(Row(c.Sample(ctx_), "clickhouse"));
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u) << sink_->Text();
  EXPECT_NE(lines[0].find("level=WARN msg=\"sampling ClickHouse for index=_metrics failed; its figures are left out "
                          "until it answers again\" err="),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=INFO msg=\"sampling ClickHouse for index=_metrics again\""), std::string::npos)
      << lines[1];

  // The engine stopping cuts the cycle short and logs nothing.
  ASSERT_EQ(standin_->Stop(), 0);
  auto [stopping, stop] = ctx_.WithCancel();
  stop();
  // The context is already done, so Sample passes ClickHouse by without a query, and the stopped
  // server causes no warning.
  EXPECT_FALSE(Row(c.Sample(stopping), "clickhouse"));
  EXPECT_EQ(sink_->Lines().size(), 2u) << sink_->Text();
}

// Three searches have to be counted among six queries. The other three take the longest, 200 ms
// each, so counting one by mistake would change the number of searches and the upper percentiles.
TEST_F(CollectorIT, SearchLatencyOfTheSearchAccount) {
  Collector c = Sampler();
  (void)c.Sample(ctx_);  // sets the watermark
  const base::Time mark = CollectorPeer::searchSince(c);
  EXPECT_GT(mark, absl::Now() - absl::Minutes(5)) << "the newest finished query of the log";
  // The sleeps of 20, 60 and 100 ms lie far enough apart to give the three searches different
  // durations.
  As("obrien", "q1", "SELECT sleep(0.02)");
  As("obrien", "q1-sub0", "SELECT sleep(0.2)");
  As("obrien", "q1-timeline", "SELECT sleep(0.2)");
  As("obrien", "q2", "SELECT sleep(0.06)");
  As("obrien", "q3", "SELECT sleep(0.1)");
  As("orvanel", "other", "SELECT sleep(0.2)");
  // The query log is written in the background; without the flush the second cycle could miss some
  // of the searches.
  ASSERT_EQ(standin_->Query("SYSTEM FLUSH LOGS").status, 200);
  // The reference: ClickHouse's exact quantile is the sorted value at
  // floor(level × n).
  std::istringstream in(Query("SELECT query_duration_ms FROM system.query_log WHERE type = 'QueryFinish' AND "
                              "query_id IN ('q1', 'q2', 'q3') ORDER BY query_duration_ms"));
  std::vector<double> d;
  for (double x; in >> x;) d.push_back(x);
  // With three values, floor(0.5 * 3) is 1, and floor(0.95 * 3) and floor(0.99 * 3) are both 2.
  // The median is therefore d[1], and the two upper percentiles are both d[2].
  ASSERT_EQ(d.size(), 3u);
  // The same figures read through ClickHouse's official Python client.
  auto ref = proc::Run(ctx_, {"python3", testutil::SourcePath("internal/selfmetrics/testdata/query_log_percentiles.py").string(),
                              std::to_string(standin_->port()), "orvanel", "pw", "q1", "q2", "q3"},
                       {.merge_stderr = true});
  ASSERT_TRUE(ref && ref->status == 0) << (ref ? ref->out : ref.error().message());
  std::istringstream reference(ref->out);
  // The percentiles start at -1, which no duration equals, so output that can't be read fails the
  // comparisons below.
  double count = 0, p50 = -1, p95 = -1, p99 = -1;
  reference >> count >> p50 >> p95 >> p99;
  EXPECT_EQ(count, 3) << ref->out;
  auto second = c.Sample(ctx_);
  const FieldMap* row = Row(second, "clickhouse");
  ASSERT_TRUE(row);
  EXPECT_EQ(Num(*row, "searches"), 3);
  EXPECT_EQ(Num(*row, "search_p50_ms"), d[1]);
  EXPECT_EQ(Num(*row, "search_p95_ms"), d[2]);
  EXPECT_EQ(Num(*row, "search_p99_ms"), d[2]);
  EXPECT_EQ(Num(*row, "search_p50_ms"), p50) << ref->out;
  EXPECT_EQ(Num(*row, "search_p95_ms"), p95) << ref->out;
  EXPECT_EQ(Num(*row, "search_p99_ms"), p99) << ref->out;
  const base::Time moved = CollectorPeer::searchSince(c);
  // The watermark has moved on to the newest search counted, which is what keeps the third cycle
  // from counting the same ones again.
  EXPECT_GT(moved, mark);

  // ClickHouse's disk whose path is not on this host is not measured.
  std::filesystem::remove_all(dir_ / "ch/backups");
  auto third = c.Sample(ctx_);
  EXPECT_FALSE(Row(third, "disk", "backups"));
  EXPECT_TRUE(Row(third, "disk", "default"));
  row = Row(third, "clickhouse");
  EXPECT_EQ(Num(*row, "searches"), 0);
  EXPECT_FALSE(row->contains("search_p50_ms"));
  // A cycle without searches leaves the watermark where it was.
  EXPECT_EQ(CollectorPeer::searchSince(c), moved);
}

}  // namespace
}  // namespace orvanel::selfmetrics
