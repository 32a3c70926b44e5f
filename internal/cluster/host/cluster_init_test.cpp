// Cluster init: the address and name checks, rehearsals in a temporary root
// (refusals that write nothing, the files and the membership, a restart that
// ClickHouse does not come back from), and runs against a stand-in of the
// test's own with its replication emulation, the cluster configuration the
// run renders and a restart of the stand-in on it.
#include "internal/cluster/host/cluster_init.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include "internal/baseline/clickhouse.h"
#include "internal/ch/cells.h"
#include "internal/chsql/builder.h"
#include "internal/fsutil/fsutil.h"
#include "internal/geoip/clickhouse.h"
#include "internal/hostpaths/paths.h"
#include "internal/localca/ca.h"
#include "internal/cluster/membership.h"
#include "internal/cluster/host/cluster_xml.h"
#include "internal/install/host_testing.h"
#include "internal/install/log.h"
#include "internal/install/record.h"
#include "internal/install/statestore.h"
#include "internal/install/sys.h"
#include "internal/install/tree_testing.h"
#include "internal/intel/tables.h"
#include "internal/proc/proc.h"
#include "internal/state/clickhouse.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/process.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cluster::host {
namespace {

namespace st = chstandin::testing;
const base::Context initBg = base::Context::Background();

TEST(NodeAddr, ChecksTheAddressAgainstThisHost) {
  const std::vector<std::string> ips = {"10.0.0.5", "192.168.7.2", "fd00::5"};
  struct Case {
    std::string text;
    bool rehearsal;
    std::string want;  // the address, or "error: " and the message
  } cases[] = {
      {"10.0.0.5", false, "10.0.0.5"},
      {" 10.0.0.5\n", false, "10.0.0.5"},
      {"fd00:0:0::5", false, "fd00::5"},
      {"::ffff:10.0.0.5", false, "10.0.0.5"},
      {"127.0.0.1", false, "error: --addr must be an address the other nodes can reach, not loopback"},
      {"127.9.9.9", true, "error: --addr must be an address the other nodes can reach, not loopback"},
      {"::1", false, "error: --addr must be an address the other nodes can reach, not loopback"},
      {"0.0.0.0", true, "error: --addr must be an address the other nodes can reach, not 0.0.0.0"},
      {"::", false, "error: --addr must be an address the other nodes can reach, not ::"},
      {"10.0.0.5:22", false,
       "error: --addr \"10.0.0.5:22\" is not an IP address; give the private address the other nodes will reach "
       "this host on"},
      {"db1.example.com", true,
       "error: --addr \"db1.example.com\" is not an IP address; give the private address the other nodes will "
       "reach this host on"},
      {"", false,
       "error: --addr \"\" is not an IP address; give the private address the other nodes will reach this host on"},
      {"10.0.0.9", false, "error: 10.0.0.9 is not one of this host's addresses (10.0.0.5, 192.168.7.2, fd00::5)"},
      {"10.0.0.9", true, "10.0.0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = nodeAddrAmong(c.rehearsal, c.text, ips);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want);
  }
  auto none = nodeAddrAmong(false, "10.0.0.5", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "10.0.0.5 is not one of this host's addresses ()");
}

TEST(NodeName, GivenOrTheHostsFirstLabel) {
  EXPECT_EQ(nodeName("db-2").value_or("?"), "db-2");
  auto bad = nodeName("Db_2");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("node name: ")) << bad.error().message();
  EXPECT_TRUE(bad.error().message().ends_with(" (--name gives another)")) << bad.error().message();

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string want = absl::AsciiStrToLower(host);
  want = want.substr(0, want.find('.'));
  auto own = nodeName("");
  if (cluster::ValidName(want)) {
    EXPECT_EQ(own.value_or("?"), want);
  } else {
    EXPECT_FALSE(own);
  }
}

// An installed-looking root: the record with a sealed password, the master
// key, the local CA, ClickHouse's config.xml and users.xml, engine.env.
class Init : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(p.ClickHouseConfigD());
    std::filesystem::create_directories(p.EngineData());
    install::testing::Write(p.MasterKey(), secrets::Encode(key));
    ::chmod(p.MasterKey().c_str(), 0600);
    install::testing::Write(
        p.State(),
        fmt::format(R"({{"engine_version":"1.2.3","clickhouse_password":"{}","clickhouse_search_password":"sp"}})",
                    *key.Seal(secrets::kLabelClickHousePassword, "pw")));
    install::testing::Write(p.ClickHouseConfig(),
                            "<clickhouse>\n    <listen_host>127.0.0.1</listen_host>\n</clickhouse>\n");
    install::testing::Write(p.ClickHouseUsers(), "<clickhouse><users/></clickhouse>\n");
    install::testing::Write(p.EngineEnv(), env());
    auto ca = localca::NewLocalCA("init.test");
    ASSERT_TRUE(ca) << ca.error().message();
    install::testing::Write(p.CACert(), ca->certPEM);
    install::testing::Write(p.CAKey(), ca->keyPEM);
  }
  virtual std::string env() { return "ORVANEL_STORE=files\n"; }
  std::string read(const std::string& path) { return fsutil::ReadFile(path).value_or("(missing)"); }
  std::pair<ClusterInitResult, std::string> run(ClusterInitOptions o) {
    if (o.Name.empty()) o.Name = "db1";
    auto [res, st] = ClusterInit(initBg, root, sys, std::move(o));
    return {std::move(res), st ? "" : st.error().message()};
  }
  // The four files a failed restart puts back, as they are now.
  std::vector<std::string> four() {
    return {read(p.ClickHouseConfig()), read(p.ClickHouseUsers()), read(p.ClickHouseClusterConfig()),
            read(p.ClickHouseKeeperDropIn())};
  }

  testutil::TempDir dir{"cluster-init"};
  std::string root = dir.path();
  hostpaths::Paths p{root};
  secrets::Key key = secrets::Generate();
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, true};
};

TEST_F(Init, BadAddressesWriteNothing) {
  const std::string before = install::testing::Tree(root);
  for (std::string addr : {"127.0.0.1", "0.0.0.0", "10.0.0.5:22", "db1.example.com"}) {
    SCOPED_TRACE(addr);
    auto [res, err] = run({.Addr = addr, .NoBackup = true});
    EXPECT_NE(err, "");
    EXPECT_TRUE(err.starts_with("--addr")) << err;
    EXPECT_EQ(install::testing::Tree(root), before);
  }
}

TEST_F(Init, ARehearsalWritesTheFilesAndTheMembership) {
  absl::Time at = absl::FromUnixSeconds(1767225600);
  auto [res, err] = run({.Addr = "10.0.0.5", .NoBackup = true, .Now = [at] { return at; }});
  ASSERT_EQ(err, "") << out.str();
  EXPECT_EQ(res.Local.This, "db1");
  ASSERT_EQ(res.Local.Nodes.size(), 1u);
  const cluster::Node& n = res.Local.Nodes[0];
  EXPECT_EQ(n.Addr, "10.0.0.5");
  EXPECT_EQ(n.Roles, (std::vector<std::string>{"data", "engine", "ingest"}));
  EXPECT_EQ(n.KeeperID, 1);
  EXPECT_EQ(n.Shard, 1);
  EXPECT_EQ(res.Local.Name, "orvanel");
  EXPECT_EQ(absl::Time(res.Local.Created), at);
  EXPECT_EQ(res.Backup, "");
  EXPECT_TRUE(res.Replicated.empty());
  EXPECT_FALSE(res.StoreMoved);
  // The secret is sealed for the cluster, and only cluster.xml has it open.
  auto secret = key.Open("cluster.interserver", res.Local.Interserver);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 32u);
  EXPECT_NE(read(p.ClickHouseClusterConfig()).find(*secret), std::string::npos);

  EXPECT_EQ(read(p.ClusterFile()), *res.Local.Encode() + "\n");
  EXPECT_NE(read(p.ClickHouseConfig()).find("<listen_host>10.0.0.5</listen_host>"), std::string::npos);
  EXPECT_NE(read(p.ClickHouseUsers()).find("10.0.0.5"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(p.ClickHouseKeeperDropIn()));
  EXPECT_TRUE(std::filesystem::exists(p.ClickHouseCert()));

  auto opened = install::OpenState(initBg, root, nullptr);
  ASSERT_TRUE(opened) << opened.error().message();
  auto doc = opened->store->Read("cluster/membership.json");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->data, *res.Local.Membership::Encode());
  (void)opened->store->Close();

  const std::string text = out.str();
  for (std::string line : {"==> Preflight", "    node db1 at 10.0.0.5, the first of cluster orvanel (",
                           "==> Stopping the engine", "(rehearsal: the files are written; nothing is restarted"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("Pre-cluster backup"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(p.AuditFile()));  // a rehearsal is not audited

  // Now in a cluster: a second run is refused before it writes anything.
  const std::string before = install::testing::Tree(root);
  auto [again, err2] = run({.Addr = "10.0.0.5", .NoBackup = true});
  EXPECT_EQ(err2, fmt::format("this host is already node db1 of cluster orvanel ({}); `orvanel cluster status` "
                              "shows it",
                              res.Local.ID));
  EXPECT_EQ(install::testing::Tree(root), before);
}

TEST_F(Init, TheBackupIsAskedForAndItsFailureEndsTheRun) {
  ClusterBackupRequest asked;
  auto backup = [&](const base::Context&, const std::string&, install::Sys&,
                    const ClusterBackupRequest& r) -> base::Result<ClusterBackup> {
    asked = r;
    return ClusterBackup{.Archive = root + "/pre-cluster-1.tar", .Size = 3 << 20, .Files = 7};
  };
  auto [res, err] = run({.Addr = "10.0.0.5", .Actor = "cli:root", .Backup = backup});
  ASSERT_EQ(err, "");
  EXPECT_EQ(res.Backup, root + "/pre-cluster-1.tar");
  EXPECT_EQ(asked.Prefix, "pre-cluster");
  EXPECT_EQ(asked.Keep, 2);
  EXPECT_FALSE(asked.ClickHouse);  // a rehearsal backs up no ClickHouse part
  EXPECT_EQ(asked.Actor, "cli:root");
  EXPECT_EQ(asked.Version, "1.2.3");
  EXPECT_NE(out.str().find(fmt::format("    {}/pre-cluster-1.tar (3 MiB, 7 files)", root)), std::string::npos)
      << out.str();

  std::filesystem::remove(p.ClusterFile());
  auto failing = [](const base::Context&, const std::string&, install::Sys&,
                    const ClusterBackupRequest&) -> base::Result<ClusterBackup> { return base::Fail("disk full"); };
  auto [res2, err2] = run({.Addr = "10.0.0.5", .Backup = failing});
  EXPECT_EQ(err2, "pre-cluster backup: disk full (fix it, or --no-backup)");
  EXPECT_FALSE(std::filesystem::exists(p.ClusterFile()));
}

TEST_F(Init, ARestartThatFailsPutsTheFourFilesBack) {
  install::testing::Write(p.ClickHouseKeeperDropIn(), "[Service]\n# before\n");
  const auto before = four();
  int restarts = 0;
  std::vector<std::string> seen;
  auto restart = [&](const base::Context&) -> base::Status {
    seen.push_back(read(p.ClickHouseClusterConfig()));
    return ++restarts == 1 ? base::Fail("ClickHouse did not come back within two minutes") : base::kOk;
  };
  auto [res, err] = run({.Addr = "10.0.0.5", .NoBackup = true, .Restart = restart});
  EXPECT_EQ(err, "ClickHouse did not come back within two minutes; the previous configuration is back and "
                 "ClickHouse runs on it");
  EXPECT_EQ(restarts, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], "(missing)");  // the first restart ran on the cluster's files
  EXPECT_EQ(seen[1], "(missing)");  // the second on the previous ones
  EXPECT_EQ(four(), before);
  EXPECT_FALSE(std::filesystem::exists(p.ClusterFile()));
  EXPECT_NE(out.str().find("    warning: ClickHouse did not come back with the cluster configuration; putting the "
                           "previous one back"),
            std::string::npos);

  auto never = [](const base::Context&) -> base::Status { return base::Fail("exit status 1"); };
  auto [res2, err2] = run({.Addr = "10.0.0.5", .NoBackup = true, .Restart = never});
  EXPECT_EQ(err2, "exit status 1; and putting the previous configuration back: exit status 1 (journalctl -u "
                  "orvanel-clickhouse.service)");
  EXPECT_EQ(four(), before);
}

// A run outside a rehearsal that is refused at once is audited.
TEST_F(Init, ARefusedRunIsAudited) {
  install::Sys real{&log, false};
  install::testing::Write(p.ClusterFile(), R"({"id":"c0ffee000001","name":"prod","created":"2026-03-01T09:00:00Z",
    "interserver":"enc:v1:x","nodes":[{"name":"n1","addr":"10.0.0.5","roles":["data","engine"],"keeper_id":1,
    "shard":1,"added":"2026-03-01T09:00:00Z"}],"this":"n1"})");
  auto [res, st] = ClusterInit(initBg, root, real, {.Addr = "10.0.0.5", .Actor = "cli:root"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "this host is already node n1 of cluster prod (c0ffee000001); `orvanel cluster status` shows it");
  std::string audit = read(p.AuditFile());
  EXPECT_NE(audit.find(R"("event":"cluster.init")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("ok":false)"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("addr":"10.0.0.5")"), std::string::npos) << audit;
  EXPECT_NE(audit.find("is already node n1"), std::string::npos) << audit;
}

// A stand-in of the test's own, started on the cluster.xml the run writes
// (a placeholder before the first run), with its replication emulation on;
// the run's restart restarts it on the new files.
class InitIT : public Init {
 protected:
  void SetUp() override {
    Init::SetUp();
    if (HasFatalFailure()) return;
    cluster::Local first;
    first.ID = "c0ffee000009";
    first.Name = "orvanel";
    first.Created = absl::Now();
    first.Interserver = "x";
    ASSERT_TRUE(first.Add({.Name = "db1", .Addr = "10.0.0.5", .Roles = {"data", "engine", "ingest"}, .KeeperID = 1,
                           .Shard = 1, .Added = absl::Now()}));
    first.This = "db1";
    install::testing::Write(p.ClickHouseClusterConfig(), ClusterXML(root, "placeholder", first));
    std::filesystem::create_directories(root + "/ch");
    standin = std::make_unique<st::Standin>(root + "/ch", std::vector<std::string>{"orvanel:pw"},
                                            std::vector<std::string>{"--config-file", p.ClickHouseClusterConfig()});
    ASSERT_TRUE(standin->Start()) << read(root + "/ch/standin.log");
    auto c = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin->port()), "");
    ASSERT_TRUE(c);
    client = *c;
    for (std::string sql : {std::string("CREATE DATABASE orvanel"), st::EventsTableStatement("orvanel"),
                            std::string("INSERT INTO orvanel.events (_time, _raw) VALUES (now(), 'kept')"),
                            std::string("CREATE DATABASE standin_test"),
                            std::string("CREATE TABLE standin_test.replication (fail_attach UInt8) ENGINE = MergeTree ORDER BY tuple()")}) {
      ASSERT_TRUE(client->Exec(initBg, sql)) << sql;
    }
    // The Keeper answers through the stand-in's own table.
    ASSERT_EQ(standin->SetZooKeeper("('/', 'clickhouse', '')"), "");
    auto store = state::OpenClickHouse(initBg, *client, "orvanel_meta", std::chrono::milliseconds(200));
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Write("kept.json", "{}", state::kAnyVersion));
    (void)(*store)->Close();
  }
  void TearDown() override {
    if (standin) standin->Stop();
  }
  std::string query(const std::string& sql) { return standin->Query(sql).body; }
  ClusterInitOptions opts() {
    return {.Addr = "10.0.0.5",
            .NoBackup = true,
            .Client = client,
            .Restart = [this](const base::Context&) -> base::Status {
              standin->Stop();
              if (!standin->Start()) return base::Fail("the stand-in did not start again");
              // Memory tables come back empty.
              if (auto e = standin->SetZooKeeper("('/', 'clickhouse', '')"); !e.empty()) return base::Fail(e);
              return base::kOk;
            }};
  }
  std::string engines() {
    return query(
        "SELECT database, name, engine FROM system.tables WHERE database IN ('orvanel', 'orvanel_meta') "
        "ORDER BY database, name");
  }

  std::unique_ptr<st::Standin> standin;
  std::optional<ch::Client> client;
};

TEST_F(InitIT, TheTablesAreConvertedAndTheMembershipIsStored) {
  auto [res, err] = run(opts());
  ASSERT_EQ(err, "") << out.str();
  EXPECT_EQ(res.Replicated, (std::vector<std::string>{"orvanel.events", "orvanel_meta.documents"}));
  EXPECT_EQ(engines(),
            "orvanel\tevents\tReplicatedMergeTree\norvanel\tevents_all\tDistributed\n"
            "orvanel_meta\tdocuments\tReplicatedReplacingMergeTree\n");
  EXPECT_EQ(query("SELECT _raw FROM orvanel.events"), "kept\n");
  EXPECT_EQ(query("SELECT cluster, host_address FROM system.clusters WHERE cluster = 'orvanel'"),
            "orvanel\t10.0.0.5\n");
  EXPECT_EQ(read(p.ClusterFile()), *res.Local.Encode() + "\n");
  auto store = state::OpenClickHouse(initBg, *client, "orvanel_meta", std::chrono::milliseconds(200));
  ASSERT_TRUE(store);
  auto doc = (*store)->Read("cluster/membership.json");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->data, *res.Local.Membership::Encode());
  EXPECT_TRUE((*store)->Read("kept.json"));
  (void)(*store)->Close();
  for (std::string line : {"    Keeper answers", "    orvanel.events: MergeTree, writable",
                           "    orvanel_meta.documents: ReplacingMergeTree, writable",
                           "    orvanel.events_all: Distributed over the cluster's shards; Vector writes through it",
                           "    membership written to the store and "}) {
    EXPECT_NE(out.str().find(line), std::string::npos) << line << "\n" << out.str();
  }
}

// The replicated ATTACH fails: the table is attached back, and a second run
// converts what is left.
TEST_F(InitIT, AFailedAttachPutsTheTableBackAndTheRerunConvertsIt) {
  ASSERT_EQ(query("INSERT INTO standin_test.replication VALUES (1)"), "");
  auto [res, err] = run(opts());
  EXPECT_TRUE(err.starts_with("orvanel.events: ATTACH TABLE `orvanel`.`events` AS REPLICATED: ClickHouse returned HTTP 500: Code: 999.")) << err;
  EXPECT_TRUE(err.ends_with("; the table is attached back as it was")) << err;
  EXPECT_TRUE(res.Replicated.empty());
  EXPECT_EQ(query("SELECT _raw FROM orvanel.events"), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(p.ClusterFile()));

  ASSERT_EQ(query("TRUNCATE TABLE standin_test.replication"), "");
  auto [again, err2] = run(opts());
  ASSERT_EQ(err2, "") << out.str();
  EXPECT_EQ(again.Replicated, (std::vector<std::string>{"orvanel.events", "orvanel_meta.documents"}));
  EXPECT_EQ(query("SELECT _raw FROM orvanel.events"), "kept\n");
  EXPECT_NE(engines().find("orvanel\tevents\tReplicatedMergeTree\n"), std::string::npos) << engines();
}

// A run stopped between a table's replicated ATTACH and its RESTORE leaves
// it replicated and read-only: the next run restores it rather than skip it
// as converted, and a replica still read-only after stops the run, before
// the cluster file. Before, the run ended well with no write landing there.
TEST_F(InitIT, AReplicaLeftReadOnlyByAStoppedRunIsRestored) {
  for (std::string sql : {"DETACH TABLE orvanel.events", "ATTACH TABLE orvanel.events AS REPLICATED",
                          "ALTER TABLE standin_test.replicas UPDATE is_readonly = 1 WHERE table = 'events' "
                          "SETTINGS mutations_sync = 1"}) {
    ASSERT_EQ(query(sql), "") << sql;
  }
  ASSERT_EQ(query("SELECT is_readonly FROM system.replicas WHERE database = 'orvanel' AND table = 'events'"), "1\n");
  // The emulation's list is in memory: the run's restart keeps the replica
  // listed as ClickHouse keeps a replicated table, read-only still.
  int readOnly = 1;
  ClusterInitOptions o = opts();
  o.Restart = [this, restart = o.Restart, &readOnly](const base::Context& ctx) -> base::Status {
    ORV_CHECK(restart(ctx));
    const std::string sql = fmt::format(
        "INSERT INTO standin_test.replicas (database, table, is_readonly, active_replicas, total_replicas) VALUES "
        "('orvanel', 'events', {}, 1, 1)",
        readOnly);
    if (auto e = query("CREATE TABLE IF NOT EXISTS standin_test.replicas (database String, table String, "
                       "is_readonly UInt8, absolute_delay UInt64, queue_size UInt32, active_replicas UInt8, "
                       "total_replicas UInt8, zookeeper_exception String) ENGINE = Memory");
        !e.empty()) {
      return base::Fail(e);
    }
    if (auto e = query(sql); !e.empty()) return base::Fail(e);
    return base::kOk;
  };
  auto [res, err] = run(o);
  EXPECT_EQ(err, "orvanel.events: the replica is read-only after RESTORE REPLICA; see the ClickHouse log")
      << out.str();
  EXPECT_TRUE(res.Replicated.empty());
  EXPECT_FALSE(std::filesystem::exists(p.ClusterFile()));
  EXPECT_EQ(query("SELECT _raw FROM orvanel.events"), "kept\n");

  // Writable again (the Keeper took the replica's metadata): the run ends,
  // the events not converted a second time.
  readOnly = 0;
  auto [again, err2] = run(o);
  ASSERT_EQ(err2, "") << out.str();
  EXPECT_EQ(again.Replicated, (std::vector<std::string>{"orvanel_meta.documents"}));
  EXPECT_EQ(query("SELECT _raw FROM orvanel.events"), "kept\n");
}

// A table an earlier build's failed conversion left detached is attached and
// converted; one that is gone stops the run.
TEST_F(InitIT, ADetachedTableIsAttachedAndAMissingOneStopsTheRun) {
  ASSERT_EQ(query("DETACH TABLE orvanel.events"), "");
  auto tables = replicableTables(initBg, *client);
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0].db + "." + (*tables)[0].name + " " + (*tables)[0].engine, "orvanel.events MergeTree");
  EXPECT_EQ(query("SELECT _raw FROM orvanel.events"), "kept\n");

  ASSERT_EQ(query("DROP TABLE orvanel.events"), "");
  auto [res, err] = run(opts());
  EXPECT_TRUE(err.starts_with("orvanel.events is missing: ")) << err;
  EXPECT_FALSE(std::filesystem::exists(p.ClusterFile()));
}

// A summary's table left detached (here for good, as a run stopped between
// its DETACH and its ATTACH leaves it until ClickHouse restarts), its view
// still there, is attached back and converted, its twin made, not skipped
// as done.
TEST_F(InitIT, ASummaryLeftDetachedIsAttachedAndConverted) {
  ASSERT_EQ(query("CREATE TABLE orvanel.summary_0a1b (host String, c UInt64) ENGINE = MergeTree ORDER BY host"), "");
  ASSERT_EQ(query("CREATE MATERIALIZED VIEW orvanel.summary_0a1b_mv TO orvanel.summary_0a1b AS SELECT host, "
                  "toUInt64(count()) AS c FROM orvanel.events GROUP BY host"),
            "");
  ASSERT_EQ(query("INSERT INTO orvanel.summary_0a1b VALUES ('h', 3)"), "");
  ASSERT_EQ(query("DETACH TABLE orvanel.summary_0a1b PERMANENTLY"), "");
  auto [res, err] = run(opts());
  ASSERT_EQ(err, "") << out.str();
  EXPECT_NE(std::find(res.Replicated.begin(), res.Replicated.end(), "orvanel.summary_0a1b"), res.Replicated.end())
      << out.str();
  EXPECT_EQ(query("SELECT host, c FROM orvanel.summary_0a1b"), "h\t3\n");
  EXPECT_EQ(query("SELECT name, engine FROM system.tables WHERE database = 'orvanel' AND startsWith(name, "
                  "'summary_0a1b') AND name != 'summary_0a1b_mv' ORDER BY name"),
            "summary_0a1b\tReplicatedMergeTree\nsummary_0a1b_all\tDistributed\n");
}

// The tables every data node of a cluster shares one copy of, as each
// feature makes them on a single node: plain, a first node's own. The kept
// results' are made as the jobs' store makes them beside the state.
struct oneCopy {
  std::string db, name, sql;
  std::string home;  // where the cluster keeps it, when not db
  // Made empty at home too: the engine's jobs store started after a run
  // that stopped before this table's move.
  bool engineMade = false;
};
std::vector<oneCopy> oneCopyTables() {
  std::vector<oneCopy> out;
  auto add = [&](const std::string& db, const std::vector<std::string>& sqls) {
    for (const std::string& sql : sqls) {
      const size_t at = sql.find('.', sql.find("EXISTS ")), open = sql.find(" (");
      std::string name = sql.substr(at + 1, open - at - 1);
      std::erase(name, '`');
      out.push_back({db, name, sql});
    }
  };
  add("orvanel", baseline::tablesDDL("orvanel", false));
  add("orvanel", {geoip::tableDDL("orvanel", false)});
  add("orvanel", intel::tablesDDL("orvanel", false));
  const std::string rows = "(`id` String, `seq` UInt32, `row` String, `expires` DateTime64(3, 'UTC'))";
  add("orvanel_meta",
      {"CREATE TABLE IF NOT EXISTS `orvanel_meta`.`jobs` (`id` String, `version` UInt64, `doc` String) ENGINE = "
       "ReplacingMergeTree(`version`) ORDER BY `id`",
       "CREATE TABLE IF NOT EXISTS `orvanel_meta`.`job_rows` " + rows + " ENGINE = MergeTree ORDER BY (`id`, `seq`)",
       "CREATE TABLE IF NOT EXISTS `orvanel_meta`.`job_rows_shared` " + rows +
           " ENGINE = ReplacingMergeTree(`expires`) ORDER BY (`id`, `seq`)"});
  return out;
}

// A drawn single node: which features made their tables, how many rows each
// holds, and the one table a stopped run left detached (none: -1).
struct oneCopyCase {
  std::vector<std::pair<oneCopy, int>> tables;
  int detached = -1;
  bool permanently = false;
  std::string Print() const {
    std::string out;
    for (size_t i = 0; i < tables.size(); ++i) {
      out += fmt::format("  {}.{}: {} rows{}{}\n", tables[i].first.db, tables[i].first.name, tables[i].second,
                         int(i) == detached ? (permanently ? ", detached permanently" : ", detached") : "",
                         tables[i].first.engineMade ? ", an empty one made at " + tables[i].first.home : "");
    }
    return out;
  }
};

// A run of `cluster init` over one drawn node, on a fresh stand-in: "" when
// every table made plain is replicated afterwards with each row it held.
class InitOneCopyIT : public InitIT {
 protected:
  std::string check(const oneCopyCase& c, uint64_t seed) {
    TearDown();
    standin.reset();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    out.str("");
    SetUp();
    if (HasFatalFailure()) return "the fixture did not start";
    std::map<std::string, std::string> before;
    for (size_t i = 0; i < c.tables.size(); ++i) {
      const auto& [t, rows] = c.tables[i];
      const std::string name = "`" + t.db + "`.`" + t.name + "`";
      if (auto got = query(t.sql); !got.empty()) return t.sql + ": " + got;
      if (t.engineMade) {
        std::string sql = t.sql;
        sql.replace(sql.find("`" + t.db + "`"), t.db.size() + 2, "`" + t.home + "`");
        if (auto got = query(sql); !got.empty()) return sql + ": " + got;
      }
      if (rows > 0) {
        if (auto got = query(fill(t.db, t.name, rows, seed + i)); !got.empty()) return name + ": " + got;
      }
      before[t.db + "." + t.name] = query("SELECT count(), sum(cityHash64(*)) FROM " + name);
    }
    if (c.detached >= 0) {
      const auto& t = c.tables[c.detached].first;
      query("DETACH TABLE `" + t.db + "`.`" + t.name + "`" + (c.permanently ? " PERMANENTLY" : ""));
    }
    auto [res, err] = run(opts());
    if (!err.empty()) {
      const std::string log = read(root + "/ch/standin.log");
      return "init: " + err + "\n" + out.str() + "the stand-in's log ends:\n" +
             log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    std::string wrong;
    for (const auto& [t, rows] : c.tables) {
      const std::string db = t.home.empty() ? t.db : t.home;
      const std::string full = db + "." + t.name, name = "`" + db + "`.`" + t.name + "`";
      const std::string engine(absl::StripTrailingAsciiWhitespace(query(
          "SELECT engine FROM system.tables WHERE database = " + chsql::Literal(db) +
          " AND name = " + chsql::Literal(t.name))));
      if (!engine.starts_with("Replicated")) wrong += fmt::format("{}: engine \"{}\"\n", full, engine);
      if (std::find(res.Replicated.begin(), res.Replicated.end(), full) == res.Replicated.end()) {
        wrong += full + ": not among the tables converted\n";
      }
      const std::string after = query("SELECT count(), sum(cityHash64(*)) FROM " + name);
      const std::string& was = before[t.db + "." + t.name];
      if (after != was) wrong += fmt::format("{}: rows \"{}\" before, \"{}\" after\n", full, was, after);
      if (db != t.db && query("EXISTS TABLE `" + t.db + "`.`" + t.name + "`") != "0\n") {
        wrong += fmt::format("{}.{}: still there beside {}\n", t.db, t.name, full);
      }
    }
    return wrong.empty() ? "" : wrong + out.str();
  }

  // rows rows of values drawn by seed as the table's columns take them,
  // every third string empty and its times now (rows of long ago would go
  // at the first merge of a table with a lifetime).
  std::string fill(const std::string& db, const std::string& table, int rows, uint64_t seed) {
    const std::string cols = query("SELECT name, type FROM system.columns WHERE database = " + chsql::Literal(db) +
                                   " AND table = " + chsql::Literal(table) + " ORDER BY position FORMAT TSVRaw");
    std::vector<std::string> structure, select;
    for (std::string_view rest = cols; !rest.empty();) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const size_t tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      const std::string name(line.substr(0, tab)), type(line.substr(tab + 1)), q = chsql::Quote(name);
      structure.push_back(q + " " + type);
      if (type.starts_with("DateTime")) {
        select.push_back("now() AS " + q);
      } else if (type == "String" || type == "LowCardinality(String)") {
        select.push_back(fmt::format("if(rand() % 3 = 0, '', {0}) AS {0}", q));
      } else {
        select.push_back(q);
      }
    }
    return fmt::format("INSERT INTO `{}`.`{}` SELECT {} FROM generateRandom({}, {}, 16, 3) LIMIT {}", db, table,
                       fmt::join(select, ", "), chsql::Literal(fmt::format("{}", fmt::join(structure, ", "))), seed,
                       rows);
  }
};

// The class: every table of the tree's features that the whole cluster
// shares, made before `cluster init` (some features used, some not, some
// tables empty, one left detached by a stopped run), is the cluster's after
// it, each row kept. Before, each stayed plain on the first node while every
// node that joined made a replica of its own at the first shard's path.
TEST_F(InitOneCopyIT, TheTablesEveryNodeSharesAreReplicatedWithTheirRows) {
  const std::vector<oneCopy> all = oneCopyTables();
  auto gen = testutil::GenFromEnv(281, 2);
  std::mt19937_64 rng(gen.seed);
  for (uint64_t n = 0; gen.More(n); ++n) {
    oneCopyCase c;
    // Each feature's tables together, as its manager makes them; the first
    // case with every feature used.
    std::map<std::string, bool> used;
    for (const auto& t : all) {
      const std::string feature = t.name.starts_with("job") ? "jobs" : t.name.substr(0, t.name.find('_'));
      if (!used.contains(feature)) used[feature] = n == 0 || rng() % 4 != 0;
      if (!used[feature]) continue;
      oneCopy made = t;
      // The kept results of an engine whose state was in files: in its own
      // database, as every table of the feature; the first case's so.
      if (feature == "jobs" && !used.contains("jobs in files")) used["jobs in files"] = n == 0 || rng() % 2 == 0;
      if (feature == "jobs" && used["jobs in files"]) {
        // Where a run stopped: before the moves (the engine then made its
        // empty tables, or not), or between two of them (this one moved).
        if (!used.contains("jobs stop")) used["jobs stop"] = rng() % 2 == 0;
        const unsigned where = rng() % 3;
        if (!used["jobs stop"] || where != 2) {
          made.home = made.db;
          made.db = "orvanel";
          made.sql.replace(made.sql.find("`orvanel_meta`"), 14, "`orvanel`");
          made.engineMade = used["jobs stop"] && where == 1;
        }
      }
      c.tables.push_back({made, int(rng() % 3 == 0 ? 0 : rng() % 40 + 1)});
    }
    if (!c.tables.empty() && rng() % 2 == 0) {
      c.detached = int(rng() % c.tables.size());
      c.permanently = rng() % 2 == 0;
      // A run moves a table before it converts it, in one step.
      if (!c.tables[c.detached].first.home.empty()) c.detached = -1;
    }
    std::string wrong = check(c, gen.seed + n);
    if (wrong.empty()) continue;
    // Shrunk: each table the failure needs not taken out.
    for (size_t i = c.tables.size(); i-- > 0;) {
      oneCopyCase fewer = c;
      fewer.tables.erase(fewer.tables.begin() + i);
      if (c.detached == int(i)) fewer.detached = -1;
      if (c.detached > int(i)) --fewer.detached;
      if (std::string w = check(fewer, gen.seed + n); !w.empty()) {
        c = std::move(fewer);
        wrong = std::move(w);
      }
    }
    FAIL() << "seed " << gen.seed << " case " << n << ", shrunk:\n" << c.Print() << wrong;
  }
}

// A run stopped after the state moved into ClickHouse, then the engine
// started (its jobs' store makes the kept results' tables empty beside the
// state), then the run again: the old tables' rows are the new ones', none
// left where nothing reads them. Two that both hold rows stop the run, each
// row kept. Before, the old tables were skipped, their results out of view.
TEST_F(InitIT, KeptResultsLeftBehindByAStoppedRunAreMoved) {
  struct step {
    std::string_view name;
    int oldRows, newRows;  // -1: no such table
  };
  std::vector<oneCopy> jobs;
  for (auto& t : oneCopyTables()) {
    if (t.name.starts_with("job")) jobs.push_back(t);
  }
  ASSERT_EQ(jobs.size(), 3u);
  // jobs: the engine made it empty; job_rows: moved already by the stopped
  // run; job_rows_shared: the engine made it empty, the old one empty too.
  const std::vector<step> made = {{"jobs", 5, 0}, {"job_rows", -1, 7}, {"job_rows_shared", 0, 0}};
  std::map<std::string, std::string> before;
  for (size_t i = 0; i < made.size(); ++i) {
    const oneCopy& t = jobs[i];
    ASSERT_EQ(t.name, made[i].name);
    for (auto [db, n] : {std::pair{std::string("orvanel"), made[i].oldRows}, {"orvanel_meta", made[i].newRows}}) {
      if (n < 0) continue;
      std::string sql = t.sql;
      sql.replace(sql.find("`orvanel_meta`"), 14, "`" + db + "`");
      ASSERT_EQ(query(sql), "");
      if (n > 0) {
        ASSERT_EQ(query(fmt::format("INSERT INTO `{}`.`{}` SELECT * FROM generateRandom() LIMIT {}", db, t.name, n)),
                  "");
        before[t.name] = query(fmt::format("SELECT count(), sum(cityHash64(*)) FROM `{}`.`{}`", db, t.name));
      }
    }
  }
  auto [res, err] = run(opts());
  ASSERT_EQ(err, "") << out.str();
  for (const auto& s : made) {
    const std::string name(s.name);
    EXPECT_EQ(query("EXISTS TABLE orvanel." + name), "0\n") << name;
    const std::string after = query("SELECT count(), sum(cityHash64(*)) FROM orvanel_meta." + name);
    EXPECT_EQ(after, before.contains(name) ? before[name] : "0\t0\n") << name;
    EXPECT_NE(std::find(res.Replicated.begin(), res.Replicated.end(), "orvanel_meta." + name), res.Replicated.end())
        << name;
  }
}

TEST_F(InitIT, KeptResultsInBothDatabasesStopTheRunAndStay) {
  for (auto& t : oneCopyTables()) {
    if (t.name != "jobs") continue;
    for (std::string db : {"orvanel", "orvanel_meta"}) {
      std::string sql = t.sql;
      sql.replace(sql.find("`orvanel_meta`"), 14, "`" + db + "`");
      ASSERT_EQ(query(sql), "");
      ASSERT_EQ(query("INSERT INTO `" + db + "`.jobs VALUES ('" + db + "', 1, '{}')"), "");
    }
  }
  auto [res, err] = run(opts());
  EXPECT_EQ(err,
            "`orvanel`.`jobs` (1 rows) and `orvanel_meta`.`jobs` (1 rows) both hold kept results; move one's rows "
            "into the other and drop it, then run this again")
      << out.str();
  EXPECT_EQ(query("SELECT id FROM orvanel.jobs"), "orvanel\n");
  EXPECT_EQ(query("SELECT id FROM orvanel_meta.jobs"), "orvanel_meta\n");
  EXPECT_FALSE(std::filesystem::exists(p.ClusterFile()));
}

// The whole run outside a rehearsal, in a network namespace of its own:
// 10.77.0.1 on a veth, Debian's ZooKeeper on 10.77.0.1:9181 as the Keeper
// cluster.xml names, the stand-in on 127.0.0.1:8123 with its replication
// emulation, started again by the fake systemctl on the files the run wrote.
TEST(ClusterInitLiveLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("ClusterInitLive.*"); }

class ClusterInitLive : public Init {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::InOwnNetwork() || !testutil::ZooKeeperEnsemble::Available()) return;
    for (std::string cmd : {"ip link add orv0 type veth peer name orv1", "ip addr add 10.77.0.1/24 dev orv0",
                            "ip link set orv0 up", "ip link set orv1 up"}) {
      auto r = proc::Run(initBg, {"sh", "-c", cmd});
      if (!r || r->status != 0) return;
    }
    zk = new testutil::ZooKeeperEnsemble({"10.77.0.1"});
    ready = zk->WaitQuorum();
  }
  static void TearDownTestSuite() {
    delete zk;
    zk = nullptr;
  }
  std::string env() override {
    return "ORVANEL_STORE=files\nORVANEL_CH_DSN=http://orvanel:pw@127.0.0.1:8123\n";
  }
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under its launcher";
    if (!testutil::ZooKeeperEnsemble::Available()) GTEST_SKIP() << "no ZooKeeper (scripts/apt-packages.txt)";
    ASSERT_TRUE(ready) << "ZooKeeper on 10.77.0.1 did not serve";
    Init::SetUp();
    if (HasFatalFailure()) return;
    (void)zk->Cli(1, {"deleteall", "/clickhouse"});  // each test's replicas start afresh
    old_path = testutil::Env("PATH");
    setenv("PATH", (testutil::SourcePath("internal/install/testdata/service-steps").string() + ":" + old_path).c_str(),
           1);
    setenv("FAKE_SYSTEMCTL_DIR", root.c_str(), 1);
    std::filesystem::create_directories(root + "/ch");
    // The ClickHouse unit: the stand-in stopped and started again on the
    // cluster.xml there is; with no-cluster, it does not come back with one.
    install::testing::Write(root + "/orvanel-clickhouse.service.run",
                            fmt::format(R"(d={0}
cfg={1}
if [ -f $d/ch.pid ]; then pid=$(cat $d/ch.pid); kill $pid; while kill -0 $pid 2>/dev/null; do sleep 0.1; done; fi
rm -f $d/ch.pid
extra=
if [ -f $cfg ]; then
  [ -f $d/no-cluster ] && {{ echo "orvanel-clickhouse.service: exited, status=70" >&2; exit 1; }}
  extra="--config-file $cfg"
fi
setsid {2} --port 8123 --path $d/ch --library {3} --user orvanel:pw $extra >>$d/ch/standin.log 2>&1 </dev/null &
echo $! >$d/ch.pid
)",
                                        root, p.ClickHouseClusterConfig(), st::BinaryPath(), st::LibraryPath()));
    auto c = ch::Client::Open("http://orvanel:pw@127.0.0.1:8123", "");
    ASSERT_TRUE(c);
    client = *c;
    ASSERT_TRUE(restartClickHouseWithin(initBg, real, *client, absl::Seconds(60), absl::Milliseconds(200)))
        << read(root + "/ch/standin.log") << read(root + "/argv.log") << out.str();
    for (std::string sql : {std::string("CREATE DATABASE orvanel"), st::EventsTableStatement("orvanel"),
                            std::string("INSERT INTO orvanel.events (_time, _raw) VALUES (now(), 'kept')"),
                            std::string("CREATE DATABASE standin_test"),
                            std::string("CREATE TABLE standin_test.replication (fail_attach UInt8) ENGINE = "
                                        "MergeTree ORDER BY tuple()"),
                            // The engine has no system.zookeeper (a server's table): the stand-in
                            // answers it from its own, kept across restarts.
                            std::string("CREATE TABLE standin_test.zookeeper (path String, name String, value "
                                        "String) ENGINE = MergeTree ORDER BY tuple()"),
                            std::string("INSERT INTO standin_test.zookeeper VALUES ('/', 'clickhouse', '')")}) {
      ASSERT_TRUE(client->Exec(initBg, sql)) << sql;
    }
    // The engine's state, in files: one document to move.
    install::testing::Write(p.EngineData() + "/kept.json", "{}");
  }
  void TearDown() override {
    if (!old_path.empty()) setenv("PATH", old_path.c_str(), 1);
    unsetenv("FAKE_SYSTEMCTL_DIR");
    if (auto text = fsutil::ReadFile(root + "/ch.pid")) {
      // Stopped while its Keeper still runs (a stand-in left without one
      // may never finish stopping), killed if it does not, and waited for
      // until it is gone: the next test's stand-in listens on the same
      // 127.0.0.1:8123, which this one holds until then.
      const pid_t pid = std::atoi(text->c_str());
      const auto gone = [pid] { return testutil::Gone(pid); };
      if (pid > 0 && ::kill(pid, SIGTERM) == 0 && !testutil::WaitUntil(gone)) {
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(testutil::WaitUntil(gone)) << "the stand-in " << pid << " outlived SIGKILL";
      }
    }
  }
  std::string query(const std::string& sql) {
    auto r = client->Query(initBg, sql);
    if (!r) return "error: " + r.error().message();
    std::string out;
    for (const auto& row : r->rows) {
      for (size_t i = 0; i < row.size(); ++i) out += (i ? "\t" : "") + ch::cell(row, i).String();
      out += "\n";
    }
    return out;
  }

  static inline testutil::ZooKeeperEnsemble* zk = nullptr;
  static inline bool ready = false;
  install::Sys real{&log, false};
  std::string old_path;
  std::optional<ch::Client> client;
};

TEST_F(ClusterInitLive, TheFirstNodeOfACluster) {
  auto [res, st] = ClusterInit(initBg, root, real, {.Addr = "10.77.0.1", .Name = "db1", .NoBackup = true,
                                                    .Actor = "cli:root"});
  ASSERT_TRUE(st) << st.error().message() << "\n" << out.str() << read(root + "/ch/standin.log");
  EXPECT_EQ(res.Replicated, (std::vector<std::string>{"orvanel.events", "orvanel_meta.documents"}));
  EXPECT_TRUE(res.StoreMoved);
  EXPECT_EQ(query("SELECT database, name, engine FROM system.tables WHERE database IN ('orvanel', 'orvanel_meta') "
                  "ORDER BY database, name"),
            "orvanel\tevents\tReplicatedMergeTree\norvanel\tevents_all\tDistributed\n"
            "orvanel_meta\tdocuments\tReplicatedReplacingMergeTree\n");
  EXPECT_EQ(query("SELECT _raw FROM orvanel.events"), "kept\n");
  // ClickHouse runs on the rendered cluster.xml: its cluster, its macros and
  // a Keeper that answers.
  EXPECT_EQ(query("SELECT host_address FROM system.clusters WHERE cluster = 'orvanel'"), "10.77.0.1\n");
  EXPECT_EQ(query("SELECT substitution FROM system.macros WHERE macro = 'replica'"), "db1\n");
  EXPECT_NE(out.str().find("    Keeper answers"), std::string::npos) << out.str();
  EXPECT_NE(read(p.EngineEnv()).find("ORVANEL_STORE=clickhouse"), std::string::npos) << read(p.EngineEnv());

  auto store = state::OpenClickHouse(initBg, *client, "orvanel_meta", std::chrono::milliseconds(200));
  ASSERT_TRUE(store) << store.error().message();
  auto doc = (*store)->Read("cluster/membership.json");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->data, *res.Local.Membership::Encode());
  EXPECT_TRUE((*store)->Read("kept.json"));  // moved with the state
  (void)(*store)->Close();
  EXPECT_EQ(read(p.ClusterFile()), *res.Local.Encode() + "\n");

  std::string argv = read(root + "/argv.log");
  size_t stop = argv.find("stop orvanel.service"), restart = argv.rfind("restart orvanel-clickhouse.service"),
         start = argv.rfind("start orvanel.service");
  ASSERT_NE(stop, std::string::npos) << argv;
  EXPECT_LT(stop, restart) << argv;
  EXPECT_LT(restart, start) << argv;
  std::string audit = read(p.AuditFile());
  EXPECT_NE(audit.find(R"("event":"cluster.init")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("ok":true)"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("store_migrated":true)"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("target":"db1")"), std::string::npos) << audit;
}

// ClickHouse does not come back with the cluster configuration: the four
// files are put back, it runs on them again, and the engine is started.
TEST_F(ClusterInitLive, ARestartFailureRestoresTheSnapshots) {
  install::testing::Write(root + "/no-cluster", "");
  install::testing::Write(p.ClickHouseKeeperDropIn(), "[Service]\n# before\n");
  const auto before = four();
  auto [res, st] = ClusterInit(initBg, root, real, {.Addr = "10.77.0.1", .Name = "db1", .NoBackup = true,
                                                    .Actor = "cli:root"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().ends_with("; the previous configuration is back and ClickHouse runs on it"))
      << st.error().message();
  EXPECT_NE(st.error().message().find("systemctl restart orvanel-clickhouse.service"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(four(), before);
  EXPECT_FALSE(std::filesystem::exists(p.ClusterFile()));
  EXPECT_EQ(query("SELECT engine FROM system.tables WHERE database = 'orvanel' AND name = 'events'"), "MergeTree\n");
  EXPECT_EQ(query("SELECT count() FROM system.clusters WHERE cluster = 'orvanel'"), "0\n");
  std::string argv = read(root + "/argv.log");
  EXPECT_TRUE(argv.ends_with("start orvanel.service\n")) << argv;
  EXPECT_NE(read(p.AuditFile()).find(R"("ok":false)"), std::string::npos);
}

// The state already in ClickHouse is not moved; an engine that does not
// start at the end fails an otherwise good run, after the warning.
TEST_F(ClusterInitLive, AStoreInClickHouseStaysAndAnEngineThatDoesNotStartFailsTheRun) {
  install::testing::Write(p.EngineEnv(), "ORVANEL_STORE=clickhouse\nORVANEL_CH_DSN=http://orvanel:pw@127.0.0.1:8123\n");
  auto store = state::OpenClickHouse(initBg, *client, "orvanel_meta", std::chrono::milliseconds(200));
  ASSERT_TRUE(store) << store.error().message();
  (void)(*store)->Close();
  install::testing::Write(root + "/orvanel.service.run", "echo 'Job for orvanel.service failed.' >&2; exit 1\n");
  auto [res, st] = ClusterInit(initBg, root, real, {.Addr = "10.77.0.1", .Name = "db1", .NoBackup = true});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("systemctl start orvanel.service: ")) << st.error().message();
  EXPECT_NE(out.str().find("    warning: the engine did not start: systemctl start orvanel.service: "),
            std::string::npos)
      << out.str();
  EXPECT_FALSE(res.StoreMoved);
  EXPECT_EQ(out.str().find("Moving the state into ClickHouse"), std::string::npos);
  EXPECT_EQ(res.Replicated, (std::vector<std::string>{"orvanel.events", "orvanel_meta.documents"}));
  EXPECT_TRUE(std::filesystem::exists(p.ClusterFile()));
}

// Without the emulation the engine's replica stays read-only: the run stops
// there, before the cluster file, and the engine is started again.
TEST_F(ClusterInitLive, AReadOnlyReplicaStopsTheRunAndTheEngineStartsAgain) {
  ASSERT_TRUE(client->Exec(initBg, "DROP TABLE standin_test.replication"));
  auto [res, st] = ClusterInit(initBg, root, real, {.Addr = "10.77.0.1", .Name = "db1", .NoBackup = true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "orvanel.events: the replica is read-only after RESTORE REPLICA; see the ClickHouse log");
  EXPECT_TRUE(res.Replicated.empty());
  EXPECT_FALSE(std::filesystem::exists(p.ClusterFile()));
  EXPECT_TRUE(read(root + "/argv.log").ends_with("start orvanel.service\n")) << read(root + "/argv.log");
}

// The conversion for real, without the emulation: the engine on the
// rendered cluster.xml takes the three statements and writes the replica's
// metadata to ZooKeeper, but its replica stays read-only.
TEST_F(ClusterInitLive, TheEnginesOwnConversionLeavesAReadOnlyReplica) {
  cluster::Local local;
  local.ID = "c0ffee000077";
  local.Name = "orvanel";
  local.Created = absl::Now();
  local.Interserver = "x";
  ASSERT_TRUE(local.Add({.Name = "db1", .Addr = "10.77.0.1", .Roles = {"data", "engine", "ingest"}, .KeeperID = 1,
                         .Shard = 1, .Added = absl::Now()}));
  local.This = "db1";
  install::testing::Write(p.ClickHouseClusterConfig(), ClusterXML(root, "s3cret", local));
  ASSERT_TRUE(client->Exec(initBg, "DROP TABLE standin_test.replication"));
  ASSERT_TRUE(restartClickHouseWithin(initBg, real, *client, absl::Seconds(60), absl::Milliseconds(200)))
      << read(root + "/ch/standin.log");
  auto st = ConvertReplicated(initBg, *client, "orvanel", "events");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the replica is read-only after RESTORE REPLICA; see the ClickHouse log");
  std::string znodes = zk->Cli(1, {"ls", "-R", "/clickhouse/tables/1/orvanel"});
  EXPECT_NE(znodes.find("/clickhouse/tables/1/orvanel/events/replicas/db1"), std::string::npos) << znodes;
}

// The engine's own answer without the emulation: a replicated ATTACH without
// the cluster's macros fails after rewriting the table's metadata, and the
// table still comes back as it was.
TEST(ConvertReplicatedIT, TheEnginesOwnFailureLeavesTheTableAttached) {
  auto dir = st::TempDir("convert");
  std::filesystem::create_directories(dir / "ch");
  st::Standin s(dir / "ch", {"orvanel:pw"});
  ASSERT_TRUE(s.Start());
  auto c = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", s.port()), "");
  ASSERT_TRUE(c);
  for (std::string sql : {"CREATE DATABASE d", "CREATE TABLE d.t (a UInt64) ENGINE = MergeTree ORDER BY a",
                          "INSERT INTO d.t VALUES (7)"}) {
    ASSERT_TRUE(c->Exec(initBg, sql)) << sql;
  }
  auto st = ConvertReplicated(initBg, *c, "d", "t");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("ATTACH TABLE `d`.`t` AS REPLICATED: ")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with("; the table is attached back as it was")) << st.error().message();
  EXPECT_EQ(s.Query("SELECT engine FROM system.tables WHERE database = 'd' AND name = 't'").body, "MergeTree\n");
  EXPECT_EQ(s.Query("SELECT a FROM d.t").body, "7\n");

  auto ro = replicaReadOnly(initBg, *c, "d", "t");
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().message(), "d.t is not a replicated table");
  s.Stop();
}

}  // namespace
}  // namespace orvanel::cluster::host
