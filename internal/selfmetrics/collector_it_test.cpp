// The collector's inserts against a ClickHouse stand-in of its own, which
// these tests stop and start again.
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/selfmetrics/collector.h"
#include "internal/selfmetrics/collector_peer_test.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::selfmetrics {
namespace {

const base::Time kT0 = absl::FromUnixMillis(1740816930250);

class CollectorIT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testutil::Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    dir_ = chstandin::testing::TempDir("selfmetrics-ch");
    std::filesystem::create_directories(dir_ / "ch");
    standin_ = std::make_unique<chstandin::testing::Standin>(dir_ / "ch", std::vector<std::string>{"orvanel:pw"});
    ASSERT_TRUE(standin_->Start()) << "the stand-in did not start; see " << (dir_ / "ch/standin.log");
    auto c = ch::Client::Open(fmt::format("http://127.0.0.1:{}", standin_->port()), "");
    ASSERT_TRUE(c) << c.error().message();
    client_ = c->As("orvanel", "pw");
    Exec("CREATE DATABASE m");
    Exec(chstandin::testing::EventsTableStatement("m"));
    // Only the name matters to the collector's settings.
    Exec("CREATE TABLE m.events_all AS m.events");
  }
  void TearDown() override {
    if (standin_) standin_->Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  void Exec(const std::string& sql) {
    auto st = client_->Exec(ctx_, sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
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
    for (int i = 0; i < 100; ++i) {
      body = standin_->Query(sql).body;
      if (!body.empty()) break;
      (void)standin_->Query("SYSTEM FLUSH LOGS");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return body;
  }
  Collector Make(std::string table, bool with_client = true) {
    return New({.Client = with_client ? client_ : std::nullopt,
                .DB = "m",
                .Table = std::move(table),
                .Interval = std::chrono::seconds(5),
                .Hostname = "h 1",
                .Logger = std::make_shared<logx::Logger>(sink_, false, logx::Level::kInfo),
                .Now = [this] { return now_ += absl::Seconds(10); }});
  }

  base::Context ctx_ = base::Context::Background();
  std::filesystem::path dir_;
  std::unique_ptr<chstandin::testing::Standin> standin_;
  std::optional<ch::Client> client_;
  std::shared_ptr<logx::MemorySink> sink_ = std::make_shared<logx::MemorySink>();
  base::Time now_ = kT0;
};

TEST_F(CollectorIT, AnEmptyTableWritesToEvents) {
  Collector c = Make("");
  CollectorPeer::collect(c, ctx_);
  EXPECT_EQ(Query("SELECT source, count() FROM m.events WHERE index = '_metrics' AND host = 'h 1' AND "
                  "sourcetype = 'orvanel:metrics' GROUP BY source ORDER BY source"),
            "host\t1\n");
  EXPECT_EQ(Query("SELECT _time, _indextime, fields.mem = toInt64(extract(_raw, 'mem=([0-9]+)')) FROM m.events"),
            "2025-03-01 08:15:40.250\t2025-03-01 08:15:40.250\t1\n");
  EXPECT_EQ(InsertSettings("events", "async_insert"), "\n") << "no setting for the plain table";
  EXPECT_EQ(InsertSettings("events", "insert_deduplication_token"), "metrics:h 1:1740816940250\n");
  EXPECT_TRUE(sink_->Text().empty()) << sink_->Text();
}

TEST_F(CollectorIT, TheDistributedTableSendsAsyncInsertOff) {
  Collector c = Make("events_all");
  CollectorPeer::collect(c, ctx_);
  EXPECT_EQ(InsertSettings("events_all", "async_insert"), "0\n");
}

TEST_F(CollectorIT, ANonFiniteFieldIsLeftOutAndTheCycleWritten) {
  Collector c = Make("");
  std::vector<Event> events = {
      {.Time = kT0, .Source = "vector", .Fields = {{"vector_utilization", std::nan("")}, {"up", int64_t{1}}}},
      {.Time = kT0, .Source = "net", .Fields = {{"rx_bps", HUGE_VAL}, {"iface", "eth0"}}}};
  ASSERT_TRUE(CollectorPeer::insert(c, events));
  EXPECT_EQ(Query("SELECT source, _raw, toJSONString(fields) FROM m.events ORDER BY source"),
            "net\tiface=eth0\t{\"iface\":\"eth0\"}\nvector\tup=1\t{\"up\":1}\n");
}

TEST_F(CollectorIT, AFailingStretchLogsOnceAndItsEnd) {
  Collector c = Make("");
  CollectorPeer::collect(c, ctx_);
  ASSERT_EQ(standin_->Stop(), 0);
  for (int i = 0; i < 3; ++i) CollectorPeer::collect(c, ctx_);
  ASSERT_TRUE(standin_->Start());
  CollectorPeer::collect(c, ctx_);
  CollectorPeer::collect(c, ctx_);
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u) << sink_->Text();
  EXPECT_NE(lines[0].find("level=WARN msg=\"writing index=_metrics failed; samples are dropped until ClickHouse "
                          "takes them again\" err="),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=INFO msg=\"writing index=_metrics again\" dropped=3"), std::string::npos) << lines[1];
  EXPECT_EQ(Query("SELECT count() FROM m.events WHERE source = 'host'"), "3\n") << "failed cycles are not kept";
}

TEST_F(CollectorIT, NothingIsWrittenWithoutAClientOrWhileStopping) {
  Collector none = Make("", false);
  CollectorPeer::collect(none, ctx_);
  CollectorPeer::collect(none, ctx_);
  auto [stopping, stop] = ctx_.WithCancel();
  stop();
  Collector c = Make("");
  CollectorPeer::collect(c, stopping);
  EXPECT_EQ(Query("SELECT count() FROM m.events"), "0\n");
  EXPECT_TRUE(sink_->Text().empty()) << sink_->Text();
  // An unquotable database name is refused, not sent.
  Collector odd = New({.Client = client_, .DB = "m`; DROP TABLE m.events; --"});
  EXPECT_FALSE(CollectorPeer::insert(odd, {{.Time = kT0, .Source = "host", .Fields = {{"cpus", int64_t{1}}}}}));
  EXPECT_EQ(Query("EXISTS TABLE m.events"), "1\n");
}

TEST_F(CollectorIT, RealCyclesUntilTheEngineStops) {
  Collector c = New({.Client = client_,
                     .DB = "m",
                     .Interval = std::chrono::milliseconds(200),
                     .Logger = std::make_shared<logx::Logger>(sink_, false, logx::Level::kInfo)});
  auto [run, stop] = ctx_.WithCancel();
  std::thread loop([&c, run = run] { c.Run(run); });
  std::string counts;
  for (int i = 0; i < 300 && counts != "3\n"; ++i) {
    counts = Query("SELECT least(count(), 3) FROM m.events WHERE source = 'host' AND fields.cpu_load_percent IS NOT NULL");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  loop.join();
  EXPECT_EQ(counts, "3\n") << "rates from the second cycle on";
  EXPECT_EQ(Query("SELECT count() FROM m.events WHERE source = 'host' AND fields.cpu_load_percent IS NULL"), "1\n");
  EXPECT_TRUE(sink_->Text().empty()) << sink_->Text();
}

}  // namespace
}  // namespace orvanel::selfmetrics
