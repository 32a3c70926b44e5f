// A summary on one shard of two live replicas, in a network of the test's
// own (testutil/zookeeper.h): two stand-ins replicating through a real
// ZooKeeper server on 127.0.0.2, the events and the summary's objects made
// ON CLUSTER as the engine makes them, events taken by either replica before
// and after the summary fills. Read through either replica, the summary's
// answer is the answer from the events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "cmd/orvanel/serve_replicas.h"
#include "cmd/orvanel/serve_replicas_testing.h"
#include "internal/auth/api/api.h"
#include "internal/chsql/builder.h"
#include "internal/limits/limits.h"
#include "internal/routes/routes.h"
#include "internal/routes/standin_test.h"
#include "internal/schema/events.h"
#include "internal/state/files.h"
#include "internal/summary/summary.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cmd {
namespace {

TEST(SummaryLiveReplicasLauncherIT, InItsOwnNetwork) { testutil::RunInOwnNetwork("SummaryLiveReplicasZK.*"); }

constexpr std::string_view kLiveDB = "orvanel_summary_live";

class SummaryLiveReplicasZK : public routes::testing::StandinTest {
 protected:
  SummaryLiveReplicasZK() : StandinTest(kLiveDB, "summary-live") {}
  static void SetUpTestSuite() {
    if (!testutil::InOwnNetwork() || !testutil::ZooKeeperEnsemble::Available()) return;
    zk = new testutil::ZooKeeperEnsemble({"127.0.0.2"});
    ready = zk->WaitQuorum(std::chrono::seconds(120));
  }
  static void TearDownTestSuite() {
    delete zk;
    zk = nullptr;
  }
  void SetUp() override {
    namespace st = chstandin::testing;
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under SummaryLiveReplicasLauncherIT";
    if (!testutil::ZooKeeperEnsemble::Available()) GTEST_SKIP() << "no ZooKeeper (scripts/apt-packages.txt)";
    if (!std::filesystem::exists(st::LibraryPath())) GTEST_SKIP() << "no " << st::LibraryPath();
    ASSERT_TRUE(ready) << "ZooKeeper did not come up:\n" << zk->Log(1);
    (void)zk->Cli(1, {"deleteall", "/clickhouse"});
    // One shard of two replicas, each at a TCP port of its own on this
    // machine, which is how a statement ON CLUSTER finds its host.
    const std::string remote =
        "<remote_servers><orvanel><shard><internal_replication>true</internal_replication>"
        "<replica><host>127.0.0.1</host><port>9201</port></replica>"
        "<replica><host>127.0.0.1</host><port>9202</port></replica></shard></orvanel></remote_servers>";
    for (int i = 1; i <= 2; ++i) {
      auto chdir = st::TempDir(fmt::format("summary-live-n{}", i));
      std::filesystem::create_directories(chdir / "etc");
      std::ofstream(chdir / "etc/config.xml") << fmt::format(
          "<clickhouse><tcp_port>{}</tcp_port><zookeeper><node><host>127.0.0.2</host><port>9181</port></node>"
          "<session_timeout_ms>4000</session_timeout_ms></zookeeper>"
          "<macros><shard>1</shard><replica>n{}</replica></macros>"
          "<default_replica_path>/clickhouse/tables/{{shard}}/{{database}}/{{table}}</default_replica_path>"
          "<default_replica_name>{{replica}}</default_replica_name>{}</clickhouse>\n",
          9200 + i, i, remote);
      nodes.push_back(std::make_unique<st::Standin>(
          chdir, std::vector<std::string>{"orvanel:pw"},
          std::vector<std::string>{"--config-file", (chdir / "etc/config.xml").string(), "--replication", "keeper"}));
      ASSERT_TRUE(nodes.back()->Start());
      clients.push_back(ch::Client::Open(fmt::format("http://127.0.0.1:{}", nodes.back()->port()), "")
                            ->As("orvanel", "pw"));
    }
    client = clients[0];
    for (const auto& sql : schema::ClusterStatements(kLiveDB, "orvanel")) {
      auto ok = client->Exec(ctx, sql);
      ASSERT_TRUE(ok) << sql << ": " << ok.error().message();
    }
    // A day of web events up to two hours ago, every other one through n2.
    const absl::Time now = absl::Now();
    for (int i = 0; i < 2; ++i) {
      auto in = clients[i].Exec(
          ctx, fmt::format("INSERT INTO {0}.`events` (`_time`, `_indextime`, `index`, `host`, `source`, "
                           "`sourcetype`, `_raw`) SELECT t, t, 'web', concat('h', toString(number % 3)), 's', "
                           "'access', 'x' FROM (SELECT number, fromUnixTimestamp64Milli(toInt64({1} + number * "
                           "97000), 'UTC') AS t FROM numbers({2}) WHERE number % 2 = {3})",
                           chsql::Quote(kLiveDB), absl::ToUnixMillis(now - absl::Hours(26)),
                           absl::ToInt64Milliseconds(absl::Hours(24)) / 97000, i));
      ASSERT_TRUE(in) << in.error().message();
    }
    sync();

    auto a = auth::Open(dir.path());
    ASSERT_TRUE(a) << a.error().message();
    accounts = std::move(*a);
    ASSERT_TRUE(accounts->CreateUser("ann", "", "user", "a long enough passphrase 1", false));
    auto files = state::OpenFiles(dir.path() + "/state");
    ASSERT_TRUE(files) << files.error().message();
    manager = std::make_shared<summary::Manager>();
    manager->State = std::shared_ptr<state::Store>(std::move(*files));
    manager->Database = std::string(kLiveDB);
    manager->Client = client;
    // As serve wires one shard of replicas: made ON CLUSTER, replicated,
    // read and filled on the replica itself.
    manager->Cluster = [] { return std::string("orvanel"); };
    manager->Shards = [] { return false; };
    for (const auto& c : clients) {
      auto picker = testing::PickerWithSilentPeers(c, kLiveDB);
      cluster::Membership m;
      m.Nodes.push_back(cluster::Node{.Name = "n1", .Addr = "127.0.0.3", .Roles = {"data", "engine"}, .Shard = 1});
      picker->SetMembership(m);
      server::Config cfg;
      cfg.Audit = std::shared_ptr<auth::Audit>(auth::NewAudit(dir.path()));
      cfg.Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
      cfg.BudgetPerMinute = -1;
      cfg.Client = c;
      cfg.Database = std::string(kLiveDB);
      routes::Areas areas;
      areas.Accounts->Auth = accounts;
      areas.Summaries = manager;
      areas.Search->Limiter = limits::New(limits::Limits{});
      areas.Search->Replicas = std::make_shared<pickerAdapter>(picker);
      servers.push_back(routes::New(std::move(cfg), std::move(areas)));
    }
  }
  void TearDown() override {
    for (auto& s : servers) s->closeBackground();
    servers.clear();
    for (auto& n : nodes) n->Stop();
  }

  // Every replicated table's log applied on both replicas.
  void sync() {
    for (auto& c : clients) {
      auto tables = c.Query(
          ctx, fmt::format("SELECT table FROM system.replicas WHERE database = {}", chsql::Literal(kLiveDB)));
      ASSERT_TRUE(tables) << tables.error().message();
      for (const auto& row : tables->rows) {
        const std::string table = row[0].String();
        auto ok = c.Exec(ctx, fmt::format("SYSTEM SYNC REPLICA {}.{}", chsql::Quote(kLiveDB), chsql::Quote(table)));
        ASSERT_TRUE(ok) << table << ": " << ok.error().message();
      }
    }
  }

  // The summary made three hours back, its day backfilled and the hours
  // since rolled up.
  summary::Summary fill(const std::string& query) {
    auto s = manager->Create(ctx, "ann", "ann", {.Name = "hosts", .Query = query, .Span = "1h", .BackfillDays = 1,
                                                 .Mode = "rollup"});
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return {};
    }
    auto back = manager->update(s->ID, [](summary::Summary& r) -> base::Status {
      r.Boundary -= absl::Hours(3);
      r.Backfill->To -= absl::Hours(3);
      r.Backfill->Next -= absl::Hours(3);
      r.IndexedTo = r.IndexedTo.t - absl::Hours(3);
      return base::kOk;
    });
    EXPECT_TRUE(back) << back.error().message();
    for (int i = 0; i < 200; ++i) {
      manager->Tick(ctx);
      auto got = manager->Get(s->ID);
      if (!got) break;
      EXPECT_TRUE(got->Error.empty()) << got->Error;
      const absl::Time closed = summary::Truncate(absl::Now() - summary::kSettle, summary::spanOf(*got));
      if (!(got->Backfill && got->Backfill->State == "running") && got->Boundary >= closed) return *got;
    }
    ADD_FAILURE() << "the summary did not fill";
    return *s;
  }

  std::pair<int, json::Value> search(size_t on, const std::string& query, bool no_summary) {
    json::Value req = json::Value::NewObject();
    req.Set("query", query);
    req.Set("earliest", "-20h@h");
    req.Set("latest", "-1h@h");
    if (no_summary) req.Set("no_summary", true);
    server::testing::MemoryWriter w;
    server::Request r = Signed("POST", "/api/search", "ann", "search", json::Marshal(req).value());
    servers[on]->ServeHTTP(w, r);
    auto v = json::Parse(w.body);
    return {w.status, v ? *v : json::Value()};
  }
  static std::vector<std::string> rows(const json::Value& body) {
    std::vector<std::string> out;
    if (const auto* r = body.Find("rows")) {
      for (const auto& row : r->items()) out.push_back(json::Encode(row));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline testutil::ZooKeeperEnsemble* zk = nullptr;
  static inline bool ready = false;
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(240));
  std::vector<std::unique_ptr<chstandin::testing::Standin>> nodes;
  std::vector<ch::Client> clients;
  std::shared_ptr<summary::Manager> manager;
  std::vector<std::unique_ptr<server::Server>> servers;
};

TEST_F(SummaryLiveReplicasZK, TheSummarysAnswerThroughEitherReplicaIsTheEventsAnswer) {
  const std::string query = "index=web | stats count by host";
  const summary::Summary s = fill(query);
  if (HasFatalFailure()) return;
  // Events either replica takes once the view is there, inside the
  // searched hours and past the summary's boundary.
  const absl::Time late = std::max(s.Boundary, absl::Now() - absl::Hours(3)) + absl::Minutes(1);
  for (int i = 0; i < 2; ++i) {
    auto in = clients[i].Exec(
        ctx, fmt::format("INSERT INTO {0}.`events` (`_time`, `_indextime`, `index`, `host`, `source`, "
                         "`sourcetype`, `_raw`) SELECT t, t, 'web', concat('h', toString(number % 2)), 's', "
                         "'access', 'late' FROM (SELECT number, fromUnixTimestamp64Milli(toInt64({1} + number * "
                         "1000), 'UTC') AS t FROM numbers({2}))",
                         chsql::Quote(kLiveDB), absl::ToUnixMillis(late) + i * 500, 30 + i * 7));
    ASSERT_TRUE(in) << in.error().message();
  }
  sync();
  for (int i = 0; i < 50; ++i) manager->Tick(ctx);
  sync();
  if (HasFatalFailure()) return;

  std::vector<std::string> first;
  for (size_t on = 0; on < servers.size(); ++on) {
    SCOPED_TRACE(fmt::format("read through n{}", on + 1));
    auto [status, from_summary] = search(on, query, false);
    ASSERT_EQ(status, 200) << json::Encode(from_summary);
    EXPECT_NE(from_summary.Find("summary"), nullptr) << json::Encode(from_summary).substr(0, 600);
    auto [events_status, from_events] = search(on, query, true);
    ASSERT_EQ(events_status, 200) << json::Encode(from_events);
    EXPECT_EQ(from_events.Find("summary"), nullptr);
    const auto want = rows(from_events);
    ASSERT_FALSE(want.empty()) << json::Encode(from_events).substr(0, 600);
    EXPECT_EQ(rows(from_summary), want);
    if (on == 0) first = want;
    EXPECT_EQ(want, first) << "both replicas hold the same events";
  }
}

}  // namespace
}  // namespace orvanel::cmd
