// Replicated tables of two stand-ins through one real ZooKeeper server: a
// table made from another replica's definition gets its rows, inserts go
// both ways, system.replicas and system.tables answer as a server's do, and
// the log outlives a restart and a Keeper that stops answering; an insert
// through a Distributed table is replicated, a token is stored once across
// the replicas, and a write the log does not take is stored nowhere.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#ifndef THREADED
#define THREADED
#endif
#include <zookeeper/zookeeper.h>

#include "standins/clickhouse/ddl.h"
#include "standins/clickhouse/replication.h"
#include "standins/clickhouse/zookeeper.h"
#include "standins/clickhouse/sql.h"
#include "standins/clickhouse/testing.h"
#include "internal/proc/proc.h"
#include "internal/base/text.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"

namespace orvanel::chstandin {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::Standin;

TEST(ReplicatedCreateParse, EngineArgumentsAndTheRewrite) {
  struct Case {
    std::string sql, db, table, plain, path, replica, rest, rewritten;
    bool ine = false;
  } cases[] = {
      {"CREATE TABLE IF NOT EXISTS d.t (a UInt64) ENGINE = ReplicatedMergeTree('/c/{shard}/d/t', '{replica}') "
       "ORDER BY a",
       "d", "t", "MergeTree", "/c/{shard}/d/t", "{replica}", "",
       "CREATE TABLE IF NOT EXISTS d.t (a UInt64) ENGINE = MergeTree ORDER BY a", true},
      {"CREATE TABLE `x` (v UInt64, f UInt8) ENGINE = ReplicatedReplacingMergeTree('/p', 'r', v) ORDER BY f", "",
       "x", "ReplacingMergeTree", "/p", "r", "v",
       "CREATE TABLE `x` (v UInt64, f UInt8) ENGINE = ReplacingMergeTree(v) ORDER BY f"},
      {"CREATE TABLE t (a UInt64) ENGINE = ReplicatedMergeTree ORDER BY a", "", "t", "MergeTree", "", "", "",
       "CREATE TABLE t (a UInt64) ENGINE = MergeTree ORDER BY a"},
      {"CREATE TABLE t (a UInt64) ENGINE = ReplicatedReplacingMergeTree(a) ORDER BY a", "", "t", "ReplacingMergeTree",
       "", "", "a", "CREATE TABLE t (a UInt64) ENGINE = ReplacingMergeTree(a) ORDER BY a"},
  };
  for (const auto& c : cases) {
    auto got = ParseReplicatedCreate(c.sql, sql::Tokenize(c.sql));
    ASSERT_TRUE(got) << c.sql;
    EXPECT_EQ(got->database, c.db) << c.sql;
    EXPECT_EQ(got->table, c.table) << c.sql;
    EXPECT_EQ(got->plain, c.plain) << c.sql;
    EXPECT_EQ(got->path.value_or(""), c.path) << c.sql;
    EXPECT_EQ(got->replica.value_or(""), c.replica) << c.sql;
    EXPECT_EQ(got->rest, c.rest) << c.sql;
    EXPECT_EQ(got->rewritten, c.rewritten) << c.sql;
    EXPECT_EQ(got->if_not_exists, c.ine) << c.sql;
  }
  for (std::string plain : {"CREATE TABLE t (a UInt64) ENGINE = MergeTree ORDER BY a",
                            "CREATE TABLE t (r String COMMENT 'ENGINE = ReplicatedMergeTree') ENGINE = Memory",
                            "CREATE DATABASE ReplicatedMergeTree"}) {
    EXPECT_FALSE(ParseReplicatedCreate(plain, sql::Tokenize(plain))) << plain;
  }
  Macros m{.values = {{"shard", "2"}, {"replica", "n2"}}};
  EXPECT_EQ(*ExpandMacros("/c/{shard}/{database}/{table}", m, "d", "t", false), "/c/{shard}/d/t");
  EXPECT_EQ(*ExpandMacros("/c/{shard}/{database}/{table}", m, "d", "t", true), "/c/2/d/t");
  auto unknown = ExpandMacros("/c/{layer}", m, "d", "t", true);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("No macro 'layer' in config"), std::string::npos);
}

TEST(StandinReplicationZKLauncher, InItsOwnNetwork) {
  testutil::RunInOwnNetwork("StandinReplicationZK.*-StandinReplicationZK.Generated*");
}
// The generator apart, so that scripts/generators-long runs it alone.
TEST(StandinReplicationGenLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("StandinReplicationZK.Generated*"); }

class StandinReplicationZK : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::InOwnNetwork() || !testutil::ZooKeeperEnsemble::Available()) return;
    // ACLs checked, as a server's Keeper does: one test's Keeper refuses a
    // removal by its ACL.
    zk = new testutil::ZooKeeperEnsemble({"127.0.0.2"}, true);
    ready = zk->WaitQuorum(std::chrono::seconds(120));
  }
  static void TearDownTestSuite() {
    delete zk;
    zk = nullptr;
  }
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under StandinReplicationZKLauncher";
    if (!testutil::ZooKeeperEnsemble::Available()) GTEST_SKIP() << "no ZooKeeper (scripts/apt-packages.txt)";
    if (!fs::exists(testing::LibraryPath())) GTEST_SKIP() << "no " << testing::LibraryPath();
    ASSERT_TRUE(ready) << "ZooKeeper did not come up:\n" << zk->Log(1);
  }
  // A stand-in whose engine configuration names the Keeper, this replica's
  // macros and the cluster's default replica path.
  std::unique_ptr<Standin> node(const std::string& name, int shard = 1, const std::string& more = "",
                                const std::string& keeper = "<node><host>127.0.0.2</host><port>9181</port></node>") {
    fs::path dir = testing::TempDir("repl-" + name);
    fs::create_directories(dir / "etc");
    std::ofstream(dir / "etc/config.xml") << fmt::format(
        "<clickhouse><zookeeper>{}"
        "<session_timeout_ms>4000</session_timeout_ms></zookeeper>"
        "<macros><shard>{}</shard><replica>{}</replica></macros>"
        "<default_replica_path>/clickhouse/tables/{{shard}}/{{database}}/{{table}}</default_replica_path>"
        "<default_replica_name>{{replica}}</default_replica_name>{}</clickhouse>\n",
        keeper, shard, name, more);
    dirs_.push_back(dir);
    auto s = std::make_unique<Standin>(dir, std::vector<std::string>{"admin:pw"},
                                       std::vector<std::string>{"--config-file", (dir / "etc/config.xml").string(),
                                                                "--replication", "keeper"});
    return s;
  }
  // Two replicas of e.t, the second pausing ms at each pass that read the
  // log and has entries to take, before the first of them.
  std::pair<std::unique_ptr<Standin>, std::unique_ptr<Standin>> pausedAtTheLog(const std::string& name, int shard,
                                                                              int ms) {
    auto n1 = node(name + "1", shard), n2 = node(name + "2", shard);
    n2->SetEnv({fmt::format("ORVANEL_STANDIN_PAUSE_AT=listed:{}", ms)});
    EXPECT_TRUE(n1->Start());
    EXPECT_TRUE(n2->Start());
    for (auto* n : {n1.get(), n2.get()}) {
      for (std::string sql :
           {"CREATE DATABASE e", "CREATE TABLE e.t (a UInt64) ENGINE = ReplicatedMergeTree ORDER BY a"}) {
        Reply r = n->Query(sql);
        if (r.status != 200) ADD_FAILURE() << sql << ": " << r.body;
      }
    }
    return {std::move(n1), std::move(n2)};
  }

 public:
  // Polls until the statement answers want (the tests' one wait: a loaded
  // machine).
  static std::string eventually(const Standin& s, const std::string& sql, const std::string& want) {
    std::string last;
    for (testutil::Deadline d; d.Before();) {
      last = s.Query(sql).body;
      if (last == want) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }
  // Two replicas' answers to sql, each read after a sync of table, once
  // they agree: a sync waits for the entries the log held when it began,
  // so a merge one replica logs after the other's sync, or an empty part
  // the engine has not cleaned away yet, may still be on its way at the
  // first look.
  static std::pair<std::string, std::string> alike(const Standin& a, const Standin& b, const std::string& table,
                                                   const std::string& sql) {
    std::pair<std::string, std::string> got;
    for (testutil::Deadline d; d.Before();) {
      for (const Standin* n : {&a, &b}) {
        Reply s = n->Query("SYSTEM SYNC REPLICA " + table);
        EXPECT_EQ(s.status, 200) << n->dir() << ": " << s.body;
      }
      got = {a.Query(sql).body, b.Query(sql).body};
      if (got.first == got.second) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
  }
  static std::string definition(const Standin& s, const std::string& db, const std::string& table) {
    Reply r = s.Query(fmt::format(
        "SELECT create_table_query FROM system.tables WHERE database = '{}' AND name = '{}' FORMAT TSVRaw", db,
        table));
    std::string def = r.body;
    while (!def.empty() && def.back() == '\n') def.pop_back();
    return def;
  }

  void TearDown() override {
    std::error_code ec;
    for (const auto& d : dirs_) fs::remove_all(d, ec);
  }

  static inline testutil::ZooKeeperEnsemble* zk = nullptr;
  static inline bool ready = false;
  std::vector<fs::path> dirs_;  // removed once the test's stand-ins are stopped
};

// Each replica writes its host node as a server's replica does when it
// becomes active: the interserver address its engine configuration names
// (the HTTPS port when there is one), again after a restart on another.
TEST_F(StandinReplicationZK, AReplicasHostNodeSaysWhereTheOthersFetchFrom) {
  auto n1 = node("h1", 7, "<interserver_https_port>9010</interserver_https_port>"
                          "<interserver_https_host>10.1.2.3</interserver_https_host>");
  auto n2 = node("h2", 7, "<interserver_http_host>h2.example</interserver_http_host><tcp_port>9440</tcp_port>");
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  for (auto* n : {n1.get(), n2.get()}) {
    for (std::string sql : {"CREATE DATABASE IF NOT EXISTS d",
                            "CREATE TABLE d.hosts (a UInt64) ENGINE = ReplicatedMergeTree ORDER BY a"}) {
      Reply r = n->Query(sql);
      ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
    }
  }
  const auto host = [&](const std::string& replica) {
    return fmt::format(
        "SELECT value FROM system.zookeeper WHERE path = '/clickhouse/tables/7/d/hosts/replicas/{}' AND name = "
        "'host' FORMAT TSVRaw",
        replica);
  };
  const std::string one = "host: 10.1.2.3\nport: 9010\ntcp_port: 9000\ndatabase: d\ntable: hosts\nscheme: https\n\n";
  const std::string two = "host: h2.example\nport: 9009\ntcp_port: 9440\ndatabase: d\ntable: hosts\nscheme: http\n\n";
  EXPECT_EQ(eventually(*n2, host("h1"), one), one);
  EXPECT_EQ(eventually(*n1, host("h2"), two), two);

  // h1 restarts on another address: its replica says so once it is active.
  ASSERT_EQ(n1->Stop(), 0);
  std::ifstream in(n1->dir() / "etc/config.xml");
  std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  config.replace(config.find("10.1.2.3"), 8, "10.1.2.4");
  std::ofstream(n1->dir() / "etc/config.xml") << config;
  ASSERT_TRUE(n1->Start());
  const std::string moved = "host: 10.1.2.4\nport: 9010\ntcp_port: 9000\ndatabase: d\ntable: hosts\nscheme: https\n\n";
  EXPECT_EQ(eventually(*n2, host("h1"), moved), moved);
}

// A secure Keeper node is dialled over TLS with openSSL's client pair, as
// ClickHouse does once the cluster's Keeper clients move to the TLS port:
// two replicas share their inserts through that port alone (the Keeper
// asks for a client certificate), and system.zookeeper reads through it.
TEST_F(StandinReplicationZK, ReplicasShareInsertsThroughTheKeepersTLSPort) {
  if (!testutil::TLSZooKeeper::Available()) {
    GTEST_SKIP() << "no ZooKeeper jars with a TLS port: scripts/setup.d/zookeeper fetches them";
  }
  if (!proc::LookPath("openssl")) GTEST_SKIP() << "no openssl here to make the certificates";
  fs::path certs = testing::TempDir("repl-tls");
  dirs_.push_back(certs);
  const std::string d = certs.string();
  // The CA, the Keeper's pair for 127.0.0.3 and a client's; ZooKeeper's
  // PEM key store is the PKCS #8 key, then the certificate.
  const std::string make = fmt::format(R"(set -e; cd '{}'
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 2 \
  -subj /CN=repl-ca
for n in server client; do
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key -out $n.csr -subj /CN=$n
  printf 'subjectAltName=IP:127.0.0.3\nextendedKeyUsage=serverAuth,clientAuth\n' >$n.ext
  openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2 -extfile $n.ext
done
openssl pkcs8 -topk8 -nocrypt -in server.key >server.pem
cat server.crt >>server.pem)",
                                       d);
  auto made = proc::Run(base::Context::Background().WithTimeout(testutil::kWait), {"sh", "-c", make});
  ASSERT_TRUE(made && made->status == 0) << (made ? made->out + made->err : made.error().message());
  testutil::TLSZooKeeper keeper("127.0.0.3", d + "/server.pem", d + "/ca.crt");
  ASSERT_TRUE(keeper.Wait()) << keeper.Log();
  const std::string client = fmt::format(
      "<openSSL><client><certificateFile>{0}/client.crt</certificateFile><privateKeyFile>{0}/client.key"
      "</privateKeyFile><caConfig>{0}/ca.crt</caConfig><verificationMode>strict</verificationMode></client>"
      "</openSSL>",
      d);
  const std::string secure = "<node><host>127.0.0.3</host><port>9281</port><secure>1</secure></node>";
  auto n1 = node("s1", 1, client, secure), n2 = node("s2", 1, client, secure);
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  const std::string create =
      "CREATE TABLE d.t (a UInt64) ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/d/t', '{replica}') "
      "ORDER BY a";
  for (const auto* n : {n1.get(), n2.get()}) {
    for (const std::string& sql : {std::string("CREATE DATABASE d"), create}) {
      Reply r = n->Query(sql);
      ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
    }
  }
  Reply ins = n1->Query("INSERT INTO d.t VALUES (1), (2)");
  ASSERT_EQ(ins.status, 200) << ins.body;
  EXPECT_EQ(eventually(*n2, "SELECT a FROM d.t ORDER BY a", "1\n2\n"), "1\n2\n");
  EXPECT_EQ(n2->Query("SELECT name FROM system.zookeeper WHERE path = '/clickhouse/tables/1/d/t/replicas' "
                      "ORDER BY name")
                .body,
            "s1\ns2\n");
}

TEST_F(StandinReplicationZK, ATableFromAnotherReplicasDefinitionSharesItsInserts) {
  auto n1 = node("r1"), n2 = node("r2");
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  for (std::string sql :
       {"CREATE DATABASE d",
        "CREATE TABLE d.t (a UInt64, s String) ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/d/t', "
        "'{replica}') ORDER BY a",
        "INSERT INTO d.t VALUES (1, 'x'), (2, 'y')",
        "CREATE TABLE d.v (k String, ver UInt64) ENGINE = ReplicatedReplacingMergeTree(ver) ORDER BY k"}) {
    Reply r = n1->Query(sql);
    ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
  }
  const std::string def = definition(*n1, "d", "t");
  EXPECT_NE(def.find("ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/d/t', '{replica}') ORDER BY a"),
            std::string::npos)
      << def;
  const std::string vdef = definition(*n1, "d", "v");
  EXPECT_NE(vdef.find("ENGINE = ReplicatedReplacingMergeTree('/clickhouse/tables/{shard}/d/v', '{replica}', ver)"),
            std::string::npos)
      << vdef;
  EXPECT_EQ(n1->Query("SELECT engine FROM system.tables WHERE database = 'd' ORDER BY name").body,
            "ReplicatedMergeTree\nReplicatedReplacingMergeTree\n");

  // The second replica from that definition, as a joining node makes it.
  ASSERT_EQ(n2->Query("CREATE DATABASE d").status, 200);
  for (const auto& d : {def, vdef}) {
    std::string create = "CREATE TABLE IF NOT EXISTS " + d.substr(std::string("CREATE TABLE ").size());
    Reply r = n2->Query(create);
    ASSERT_EQ(r.status, 200) << create << ": " << r.body;
    EXPECT_EQ(n2->Query(create).status, 200) << "a second IF NOT EXISTS is no change";
  }
  EXPECT_EQ(eventually(*n2, "SELECT a, s FROM d.t ORDER BY a", "1\tx\n2\ty\n"), "1\tx\n2\ty\n");
  // In a client session after USE: the unqualified name is d's table.
  ASSERT_EQ(n2->Query("USE d", "session_id=repl").status, 200);
  Reply json = n2->Query("INSERT INTO t (a, s) FORMAT JSONEachRow\n{\"a\": 3, \"s\": \"z\"}\n", "session_id=repl");
  ASSERT_EQ(json.status, 200) << json.body;
  ASSERT_EQ(n1->Query("SYSTEM SYNC REPLICA d.t").status, 200);
  EXPECT_EQ(n1->Query("SELECT a, s FROM d.t ORDER BY a").body, "1\tx\n2\ty\n3\tz\n");
  EXPECT_EQ(n2->Query("SELECT count() FROM d.t").body, "3\n") << "the own insert is never applied twice";

  const std::string row =
      "SELECT database, table, is_readonly, queue_size, absolute_delay, active_replicas, total_replicas, "
      "zookeeper_path, replica_name, zookeeper_exception, mapKeys(replica_is_active) FROM system.replicas WHERE "
      "table = 't'";
  EXPECT_EQ(eventually(*n2, row, "d\tt\t0\t0\t0\t2\t2\t/clickhouse/tables/1/d/t\tr2\t\t['r1','r2']\n"),
            "d\tt\t0\t0\t0\t2\t2\t/clickhouse/tables/1/d/t\tr2\t\t['r1','r2']\n");
  EXPECT_EQ(zk->Cli(1, {"ls", "/clickhouse/tables/1/d/t/replicas"}).find("[r1, r2]") != std::string::npos, true)
      << zk->Cli(1, {"ls", "/clickhouse/tables/1/d/t/replicas"});

  // A large insert goes in pieces and arrives whole, one of a SELECT too.
  Reply big = n1->Query("INSERT INTO d.t SELECT 5000 + number, repeat('q', 1000) FROM numbers(3000)");
  EXPECT_EQ(big.status, 200) << big.body;
  std::string rows;
  for (int i = 0; i < 3000; ++i) rows += fmt::format("{}\t{}\n", 100 + i, std::string(1000, 'q'));
  Reply tsv = n1->Query("INSERT INTO d.t FORMAT TSV\n" + rows);
  ASSERT_EQ(tsv.status, 200) << tsv.body;
  ASSERT_EQ(n2->Query("SYSTEM SYNC REPLICA d.t").status, 200);
  EXPECT_EQ(n2->Query("SELECT count(), sum(length(s)) FROM d.t").body, "6003\t6000003\n");

  // A mutation goes to the log after the rows it changes, its own SETTINGS
  // kept.
  Reply del = n2->Query("ALTER TABLE d.t DELETE WHERE a >= 100 AND a < 1100 SETTINGS mutations_sync = 2");
  ASSERT_EQ(del.status, 200) << del.body;
  Reply upd = n1->Query("ALTER TABLE t UPDATE s = 'Z' WHERE a = 3", "database=d&mutations_sync=2");
  ASSERT_EQ(upd.status, 200) << upd.body;
  ASSERT_EQ(n1->Query("SYSTEM SYNC REPLICA d.t").status, 200);
  ASSERT_EQ(n2->Query("SYSTEM SYNC REPLICA d.t").status, 200);
  for (const Standin* s : {n1.get(), n2.get()}) {
    EXPECT_EQ(s->Query("SELECT count(), countIf(s = 'Z') FROM d.t").body, "5003\t1\n");
  }

  // Down while rows go in, back with its log pointer: nothing twice.
  ASSERT_EQ(n2->Stop(), 0);
  ASSERT_EQ(n1->Query("INSERT INTO d.t VALUES (9, 'w')").status, 200);
  ASSERT_TRUE(n2->Start());
  ASSERT_EQ(n2->Query("SYSTEM SYNC REPLICA d.t").status, 200);
  EXPECT_EQ(n2->Query("SELECT count() FROM d.t").body, "5004\n");

  // Dropped: the replica leaves the path. Made again under the same name,
  // it gets every row back, its own earlier inserts too.
  ASSERT_EQ(n2->Query("DROP TABLE d.t").status, 200);
  EXPECT_EQ(eventually(*n1, "SELECT active_replicas, total_replicas FROM system.replicas WHERE table = 't'", "1\t1\n"),
            "1\t1\n");
  ASSERT_EQ(n2->Query(def).status, 200);
  ASSERT_EQ(n2->Query("SYSTEM SYNC REPLICA d.t").status, 200);
  EXPECT_EQ(n2->Query("SELECT count(), countIf(a = 3) FROM d.t").body, "5004\t1\n");

  // Detached for good, as a removal does: the replica is no longer active,
  // its record stays until SYSTEM DROP REPLICA, which a live one refuses.
  ASSERT_EQ(n2->Query("DETACH TABLE d.t PERMANENTLY").status, 200);
  EXPECT_EQ(eventually(*n1, "SELECT active_replicas, total_replicas FROM system.replicas WHERE table = 't'", "1\t2\n"),
            "1\t2\n");
  Reply drop = n1->Query("SYSTEM DROP REPLICA 'r2' FROM ZKPATH '/clickhouse/tables/1/d/t'");
  EXPECT_EQ(drop.status, 200) << drop.body;
  EXPECT_EQ(eventually(*n1, "SELECT active_replicas, total_replicas FROM system.replicas WHERE table = 't'", "1\t1\n"),
            "1\t1\n");
  n1->Stop();
  n2->Stop();
}

// Merges go through the log: with inserts through both replicas, the first
// active replica writes a merge of the partition, both perform it, and their
// parts keep one set of names, as a server's replicas' do; neither merges
// on its own, and the definition shows no setting of the stand-in's.
// A replica's log_pointer in Keeper is where it stands, written when it
// moves: the passes, five a second, write nothing while nothing comes.
// An insert acknowledged on a replica is read back there at once, on a
// table shaped as the state store's and written as it writes (a
// deduplication token, one row an insert), across clean restarts of the
// writer: a restart took the last insert stored here for one under way
// still, stored it again from its part and, with that part since rewritten
// by the engine, stuck the queue, so that each later insert was answered
// without being stored here.
TEST_F(StandinReplicationZK, AnAcknowledgedInsertIsReadBackOnItsReplicaAcrossRestarts) {
  auto n1 = node("w1"), n2 = node("w2");
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  for (const auto* n : {n1.get(), n2.get()}) {
    ASSERT_EQ(n->Query("CREATE DATABASE IF NOT EXISTS m").status, 200);
    Reply r = n->Query(
        "CREATE TABLE IF NOT EXISTS m.documents (`name` String, `version` UInt64, `deleted` UInt8, `data` String "
        "CODEC(ZSTD(3)), `lineage` Array(String) CODEC(ZSTD(3)), `written` DateTime64(3, 'UTC') DEFAULT now64(3)) "
        "ENGINE = ReplicatedReplacingMergeTree(`version`) ORDER BY `name`");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  constexpr int kRounds = 3;
  for (int i = 0; i < kRounds; ++i) {
    const std::string name = fmt::format("cluster/doc{}.json", i);
    Reply w = n1->Query(fmt::format(
        "INSERT INTO m.documents (name, version, deleted, data, lineage) SETTINGS async_insert = 0, "
        "insert_deduplicate = 1, insert_deduplication_token = '{}@none' FORMAT JSONEachRow "
        "{{\"name\":\"{}\",\"version\":{},\"deleted\":0,\"data\":\"{{}}\",\"lineage\":[\"none=w{}\"]}}",
        name, name, 100 + i, i));
    ASSERT_EQ(w.status, 200) << "round " << i << ": " << w.body;
    EXPECT_EQ(n1->Query(fmt::format("SELECT count() FROM m.documents WHERE name = '{}'", name)).body, "1\n")
        << "round " << i << ": acknowledged, yet not on its replica";
    ASSERT_EQ(n1->Stop(), 0);
    ASSERT_TRUE(n1->Start()) << n1->dir();
    // Read-only until its Keeper session is up again, as a server's table is.
    ASSERT_EQ(eventually(*n1, "SELECT is_readonly FROM system.replicas WHERE database = 'm' AND table = 'documents'",
                         "0\n"),
              "0\n")
        << "round " << i << ": the writer's table never took writes again after its restart";
  }
  const std::string want = fmt::format("{}\t{}\n", kRounds, kRounds);
  for (const auto* n : {n1.get(), n2.get()}) {
    EXPECT_EQ(eventually(*n, "SELECT count(), uniqExact(name) FROM m.documents", want), want) << n->dir();
    Reply sync = n->Query("SYSTEM SYNC REPLICA m.documents");
    EXPECT_EQ(sync.status, 200) << n->dir() << ": " << sync.body;
  }
}

TEST_F(StandinReplicationZK, TheLogPointerIsWrittenWhenItMovesOnly) {
  auto n1 = node("q1"), n2 = node("q2");
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  for (const auto* n : {n1.get(), n2.get()}) {
    ASSERT_EQ(n->Query("CREATE DATABASE IF NOT EXISTS d").status, 200);
    Reply r = n->Query("CREATE TABLE d.q (a UInt64) ENGINE = ReplicatedMergeTree ORDER BY a");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(n1->Query(fmt::format("INSERT INTO d.q VALUES ({})", i)).status, 200);
  ASSERT_EQ(eventually(*n2, "SELECT count() FROM d.q", "3\n"), "3\n");
  const std::string pointer =
      "SELECT value, version FROM system.zookeeper WHERE path = '/clickhouse/tables/1/d/q/replicas/q2' AND name = "
      "'log_pointer'";
  // Its value is known, its version not: read until the value is 3.
  Reply first;
  for (testutil::Deadline d; d.Before();) {
    first = n2->Query(pointer);
    if (first.body.starts_with("3\t")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(first.body.starts_with("3\t")) << first.body;
  // Each sync waits out two passes of its own.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(n2->Query("SYSTEM SYNC REPLICA d.q").status, 200);
  EXPECT_EQ(n2->Query(pointer).body, first.body) << "written again while it stood";
  ASSERT_EQ(n1->Query("INSERT INTO d.q VALUES (3)").status, 200);
  ASSERT_EQ(eventually(*n2, "SELECT count() FROM d.q", "4\n"), "4\n");
  ASSERT_EQ(n2->Query("SYSTEM SYNC REPLICA d.q").status, 200);
  EXPECT_TRUE(n2->Query(pointer).body.starts_with("4\t")) << n2->Query(pointer).body;
}

void AwaitWritable(const Standin& s, const std::string& db, const std::string& table);

// How a restart case takes its top day's parts away: its table, what its
// CREATE adds, the day on top and the days below (one a round, each under
// the six parts at which the log assigns a merge, so no merge comes between
// the sync and the comparison), and whether the parts are dropped (else a
// TTL removes them).
struct topGone {
  std::string table, settings, top, below_stopped, below_killed;
  bool dropped;
};

// The engine numbers a table's next block after the parts and mutations it
// finds when it loads the table: parts gone and cleaned away before a
// restart took their numbers with them there, where the replica that
// stayed up counts them still. Stopped gently or killed, the restarted
// replica numbers after them as the other does.
void NumbersAfterTheTopWent(Standin& n1, Standin& n2, const topGone& c) {
  const std::string t = "d." + c.table;
  for (const Standin* n : {&n1, &n2}) {
    ASSERT_EQ(n->Query("CREATE DATABASE IF NOT EXISTS d").status, 200);
    Reply r = n->Query("CREATE TABLE " + t + " (d Date, a UInt64) ENGINE = ReplicatedMergeTree PARTITION BY d ORDER BY a " +
                       c.settings);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const std::string parts = fmt::format(
      "SELECT arrayStringConcat(arraySort(groupArray(name)), ' ') FROM system.parts WHERE database = 'd' AND table "
      "= '{}' AND active",
      c.table);
  const std::string held = fmt::format(
      "SELECT count() FROM system.parts WHERE database = 'd' AND table = '{}' AND partition = '{}'", c.table, c.top);
  const std::string mutations =
      fmt::format("SELECT count() FROM system.mutations WHERE database = 'd' AND table = '{}'", c.table);
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "stopped");
    const std::string below = kill ? c.below_killed : c.below_stopped;
    ASSERT_EQ(n1.Query(fmt::format("INSERT INTO {} VALUES ('{}', 1)", t, below)).status, 200);
    ASSERT_EQ(n1.Query(fmt::format("INSERT INTO {} VALUES ('{}', 2), ('{}', 3)", t, c.top, c.top)).status, 200);
    ASSERT_EQ(n1.Query(fmt::format("INSERT INTO {} VALUES ('{}', 4)", t, c.top)).status, 200);
    if (c.dropped) ASSERT_EQ(n1.Query(fmt::format("ALTER TABLE {} DROP PARTITION '{}'", t, c.top)).status, 200);
    ASSERT_EQ(n2.Query("SYSTEM SYNC REPLICA " + t).status, 200);
    for (const Standin* n : {&n2, &n1}) {
      ASSERT_EQ(StandinReplicationZK::eventually(*n, held, "0\n"), "0\n") << "the top day's parts never went";
    }
    if (kill) {
      ::kill(n2.pid(), SIGKILL);
      ASSERT_TRUE(n2.Exited());
    } else {
      ASSERT_EQ(n2.Stop(), 0);
    }
    ASSERT_TRUE(n2.Start()) << n2.dir();
    AwaitWritable(n2, "d", c.table);
    Reply in = n2.Query(fmt::format("INSERT INTO {} VALUES ('{}', 5)", t, below));
    ASSERT_EQ(in.status, 200) << in.body;
    ASSERT_EQ(n1.Query(fmt::format("INSERT INTO {} VALUES ('{}', 6)", t, below)).status, 200);
    const auto [one, two] = StandinReplicationZK::alike(n1, n2, t, parts);
    EXPECT_EQ(two, one);
    const auto [done, done2] = StandinReplicationZK::alike(n1, n2, t, mutations);
    EXPECT_EQ(done2, done);
  }
}

// A partition dropped and cleaned away (old_parts_lifetime,
// cleanup_delay_period).
TEST_F(StandinReplicationZK, ARestartedReplicaNumbersAfterPartsDroppedAndCleanedAway) {
  auto n1 = node("c1"), n2 = node("c2");
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  NumbersAfterTheTopWent(*n1, *n2,
                         {.table = "c",
                          .settings = "SETTINGS old_parts_lifetime = 1, cleanup_delay_period = 1, "
                                      "cleanup_delay_period_random_add = 0, max_cleanup_delay_period = 1",
                          .top = "2027-01-02",
                          .below_stopped = "2027-01-01",
                          .below_killed = "2027-01-03",
                          .dropped = true});
}

// The top parts gone by TTL, no entry after them: their numbers were the
// last insert's, taken in no entry's place before a store.
TEST_F(StandinReplicationZK, ARestartedReplicaNumbersAfterPartsItsTTLRemoved) {
  auto n1 = node("e1"), n2 = node("e2");
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  NumbersAfterTheTopWent(*n1, *n2,
                         {.table = "e",
                          .settings = "TTL d + INTERVAL 1 DAY SETTINGS merge_with_ttl_timeout = 1, old_parts_lifetime = "
                                      "1, cleanup_delay_period = 1, cleanup_delay_period_random_add = 0, "
                                      "max_cleanup_delay_period = 1",
                          .top = "2020-01-02",
                          .below_stopped = "2099-01-01",
                          .below_killed = "2099-01-03",
                          .dropped = false});
}

// DETACH TABLE (plain or PERMANENTLY) and ATTACH TABLE of a replicated
// table: the replica stops while detached (across a restart of its
// stand-in too) and takes up its place in the log when attached again,
// numbering after what it took before, not after what its disk holds (the
// top day dropped and cleaned away before the detach).
TEST_F(StandinReplicationZK, AReplicaDetachedAndAttachedAgainTakesUpItsPlace) {
  auto n1 = node("a1"), n2 = node("a2");
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  for (const auto* n : {n1.get(), n2.get()}) {
    ASSERT_EQ(n->Query("CREATE DATABASE IF NOT EXISTS d").status, 200);
    Reply r = n->Query("CREATE TABLE d.a (d Date, a UInt64) ENGINE = ReplicatedMergeTree PARTITION BY d ORDER BY a "
                       "SETTINGS old_parts_lifetime = 1, cleanup_delay_period = 1, "
                       "cleanup_delay_period_random_add = 0, max_cleanup_delay_period = 1");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const std::string parts =
      "SELECT arrayStringConcat(arraySort(groupArray(name)), ' ') FROM system.parts WHERE database = 'd' AND table "
      "= 'a' AND active";
  const std::string held = "SELECT count() FROM system.parts WHERE database = 'd' AND table = 'a' AND partition = "
                           "'2027-01-02'";
  const std::string rows = "SELECT groupArray(a) FROM (SELECT a FROM d.a ORDER BY a)";
  std::string want = "[";
  int next = 0;
  for (const std::string how : {"", " PERMANENTLY"}) {
    SCOPED_TRACE("DETACH" + how);
    const std::string below = how.empty() ? "2027-01-01" : "2027-01-03";
    ASSERT_EQ(n1->Query(fmt::format("INSERT INTO d.a VALUES ('{}', {})", below, ++next)).status, 200);
    want += (want.size() > 1 ? "," : "") + std::to_string(next);
    ASSERT_EQ(n1->Query(fmt::format("INSERT INTO d.a VALUES ('2027-01-02', {})", 100 + next)).status, 200);
    ASSERT_EQ(n1->Query("ALTER TABLE d.a DROP PARTITION '2027-01-02'").status, 200);
    ASSERT_EQ(n2->Query("SYSTEM SYNC REPLICA d.a").status, 200);
    ASSERT_EQ(eventually(*n2, held, "0\n"), "0\n") << "the dropped parts were never cleaned away";
    Reply r = n2->Query("DETACH TABLE d.a" + how);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(n2->Query("SELECT count() FROM system.replicas WHERE database = 'd' AND table = 'a'").body, "0\n");
    ASSERT_EQ(n1->Query(fmt::format("INSERT INTO d.a VALUES ('{}', {})", below, ++next)).status, 200);
    want += "," + std::to_string(next);
    if (!how.empty()) {
      // Permanently detached: so after a restart too.
      ASSERT_EQ(n2->Stop(), 0);
      ASSERT_TRUE(n2->Start()) << n2->dir();
    }
    r = n2->Query("ATTACH TABLE d.a");
    ASSERT_EQ(r.status, 200) << r.body;
    AwaitWritable(*n2, "d", "a");
    r = n2->Query(fmt::format("INSERT INTO d.a VALUES ('{}', {})", below, ++next));
    ASSERT_EQ(r.status, 200) << r.body;
    want += "," + std::to_string(next);
    for (const auto* n : {n1.get(), n2.get()}) EXPECT_EQ(eventually(*n, rows, want + "]\n"), want + "]\n") << n->dir();
    const auto [one, two] = alike(*n1, *n2, "d.a", parts);
    EXPECT_EQ(two, one);
  }
}

// The stand-in's own detach of a table (a number taken again after an
// ATTACH) is brief and a client never meets it: inserts sent on threads
// from the ATTACH on, into four tables at once, each round, are all taken
// (none "no engine of ..." nor an unknown table), and the replicas end alike.
TEST_F(StandinReplicationZK, InsertsBesideTheStandinsOwnDetachesAllFindTheirTable) {
  auto n1 = node("o1"), n2 = node("o2");
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  constexpr int kTables = 4, kRounds = 3, kWriters = 2, kEach = 6;
  auto name = [](int t) { return fmt::format("d.o{}", t); };
  for (const auto* n : {n1.get(), n2.get()}) {
    ASSERT_EQ(n->Query("CREATE DATABASE IF NOT EXISTS d").status, 200);
    for (int t = 0; t < kTables; ++t) {
      Reply r = n->Query(fmt::format("CREATE TABLE {} (d Date, a UInt64) ENGINE = ReplicatedMergeTree PARTITION BY d "
                                     "ORDER BY a SETTINGS old_parts_lifetime = 1, cleanup_delay_period = 1, "
                                     "cleanup_delay_period_random_add = 0, max_cleanup_delay_period = 1",
                                     name(t)));
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }
  // A view on n2 over each table: its own inserts' rows, every one of them
  // (an insert that looked for the views while the table was away found none).
  for (int t = 0; t < kTables; ++t) {
    for (const std::string sql :
         {fmt::format("CREATE TABLE d.seen{} (a UInt64) ENGINE = MergeTree ORDER BY a", t),
          fmt::format("CREATE MATERIALIZED VIEW d.seen{0}_mv TO d.seen{0} AS SELECT a FROM {1}", t, name(t))}) {
      Reply r = n2->Query(sql);
      ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
    }
  }
  std::atomic<int64_t> next{0};
  std::vector<int64_t> want(kTables, 0);  // rows of each table
  std::mutex mu;
  std::vector<std::string> wrong;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Each table's top day dropped and cleaned away on n2, so its ATTACH
    // loads it numbering below what the replica took: a detach of its own.
    for (int t = 0; t < kTables; ++t) {
      ASSERT_EQ(n1->Query(fmt::format("INSERT INTO {} VALUES ('2027-01-02', {})", name(t), ++next)).status, 200);
      ASSERT_EQ(n1->Query(fmt::format("ALTER TABLE {} DROP PARTITION '2027-01-02'", name(t))).status, 200);
    }
    for (int t = 0; t < kTables; ++t) {
      ASSERT_EQ(n2->Query("SYSTEM SYNC REPLICA " + name(t)).status, 200);
      const std::string held = fmt::format(
          "SELECT count() FROM system.parts WHERE database = 'd' AND table = 'o{}' AND partition = '2027-01-02'", t);
      ASSERT_EQ(eventually(*n2, held, "0\n"), "0\n") << "the dropped parts were never cleaned away";
      ASSERT_EQ(n2->Query("DETACH TABLE " + name(t)).status, 200);
      ASSERT_EQ(n1->Query(fmt::format("INSERT INTO {} VALUES ('2027-01-01', {})", name(t), ++next)).status, 200);
      ++want[t];
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < kTables; ++t) {
      Reply r = n2->Query("ATTACH TABLE " + name(t));
      ASSERT_EQ(r.status, 200) << r.body;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, t] {
          int done = 0;
          std::string last;
          for (testutil::Deadline d; done < kEach && d.Before();) {
            Reply in = n2->Query(fmt::format("INSERT INTO {} VALUES ('2027-01-01', {})", name(t), ++next));
            if (in.status == 200) {
              ++done;
              continue;
            }
            last = fmt::format("{}: {} {}", name(t), in.status, in.body);
            // Read-only until its first pass holds its Keeper session again.
            if (in.body.find("(TABLE_IS_READ_ONLY)") == std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          if (done == kEach) return;
          std::lock_guard lock(mu);
          wrong.push_back(last);
        });
      }
      want[t] += kWriters * kEach;
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(wrong.empty()) << wrong.size() << " inserts refused, the first: " << wrong.front();
  }
  for (int t = 0; t < kTables; ++t) {
    const std::string count = fmt::format("SELECT count() FROM {}", name(t));
    const std::string parts = fmt::format(
        "SELECT arrayStringConcat(arraySort(groupArray(name)), ' ') FROM system.parts WHERE database = 'd' AND table "
        "= 'o{}' AND active",
        t);
    for (const auto* n : {n1.get(), n2.get()}) {
      ASSERT_EQ(n->Query("SYSTEM SYNC REPLICA " + name(t)).status, 200);
      EXPECT_EQ(n->Query(count).body, fmt::format("{}\n", want[t])) << name(t) << " on " << n->dir();
    }
    const auto [one, two] = alike(*n1, *n2, name(t), parts);
    EXPECT_EQ(two, one) << name(t);
    EXPECT_EQ(n2->Query(fmt::format("SELECT count() FROM d.seen{}", t)).body,
              fmt::format("{}\n", kRounds * kWriters * kEach))
        << "n2's view over " << name(t);
  }
}

// A replicated restore's swap (as the engine's restore sends it): the old
// partitions kept in a plain table by ATTACH PARTITION ID ... FROM the live
// one (this replica's alone), each restored partition put in by REPLACE
// PARTITION ID ... FROM a scratch table only this replica holds, the old
// ones not restored dropped. The other replica follows: the same rows and
// parts, numbering the next inserts alike, across a restart too.
TEST_F(StandinReplicationZK, PartitionsReplacedFromAnotherTableReachEveryReplica) {
  auto n1 = node("p1"), n2 = node("p2");
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  for (const auto* n : {n1.get(), n2.get()}) {
    ASSERT_EQ(n->Query("CREATE DATABASE IF NOT EXISTS d").status, 200);
    Reply r = n->Query("CREATE TABLE d.live (d Date, a UInt64, s String DEFAULT toString(a)) ENGINE = "
                       "ReplicatedMergeTree PARTITION BY d ORDER BY a");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto ok = [&](const Standin& n, const std::string& sql) {
    Reply r = n.Query(sql);
    EXPECT_EQ(r.status, 200) << sql << ": " << r.body;
  };
  ok(*n1, "INSERT INTO d.live (d, a) VALUES ('2027-01-01', 1), ('2027-01-02', 2)");
  ok(*n2, "INSERT INTO d.live (d, a) VALUES ('2027-01-02', 3), ('2027-01-03', 4)");
  ok(*n1, "SYSTEM SYNC REPLICA d.live");
  // The restored copy: several parts of a day, one day the live table lacks.
  ok(*n1, "CREATE TABLE d.live_restore AS d.live");
  ok(*n1, "INSERT INTO d.live_restore (d, a) VALUES ('2027-01-02', 20), ('2027-01-04', 40)");
  ok(*n1, "INSERT INTO d.live_restore (d, a) VALUES ('2027-01-02', 21)");
  ok(*n1, "CREATE TABLE d.events_pre_restore AS d.live ENGINE = MergeTree PARTITION BY d ORDER BY a");
  for (std::string id : {"20270101", "20270102", "20270103"}) {
    ok(*n1, fmt::format("ALTER TABLE d.events_pre_restore ATTACH PARTITION ID '{}' FROM d.live", id));
  }
  for (std::string id : {"20270102", "20270104"}) {
    ok(*n1, fmt::format("ALTER TABLE d.live REPLACE PARTITION ID '{}' FROM d.live_restore", id));
  }
  for (std::string id : {"20270101", "20270103"}) ok(*n1, fmt::format("ALTER TABLE d.live DROP PARTITION ID '{}'", id));
  ok(*n1, "DROP TABLE d.live_restore SYNC");
  const std::string rows = "SELECT groupArray((d, a, s)) FROM (SELECT d, a, s FROM d.live ORDER BY a)";
  const std::string want = "[('2027-01-02',20,'20'),('2027-01-02',21,'21'),('2027-01-04',40,'40')]\n";
  // Parts with rows: an empty part is no data (a cold two-core run's n2 held
  // an empty 20270103_3_3_1 after its restart, where the day was dropped).
  const std::string parts =
      "SELECT arrayStringConcat(arraySort(groupArray(name)), ' ') FROM system.parts WHERE database = 'd' AND table "
      "= 'live' AND active AND rows > 0";
  for (const auto* n : {n1.get(), n2.get()}) EXPECT_EQ(eventually(*n, rows, want), want) << n->dir();
  EXPECT_EQ(n1->Query("SELECT count() FROM d.events_pre_restore").body, "4\n");
  const auto [swapped, swapped2] = alike(*n1, *n2, "d.live", parts);
  EXPECT_EQ(swapped2, swapped);
  ASSERT_EQ(n2->Stop(), 0);
  ASSERT_TRUE(n2->Start()) << n2->dir();
  AwaitWritable(*n2, "d", "live");
  ok(*n2, "INSERT INTO d.live (d, a) VALUES ('2027-01-04', 41)");
  ok(*n1, "INSERT INTO d.live (d, a) VALUES ('2027-01-02', 22)");
  const auto [next, next2] = alike(*n1, *n2, "d.live", parts);
  EXPECT_EQ(next2, next);
  const auto [held, held2] = alike(*n1, *n2, "d.live", rows);
  EXPECT_EQ(held2, held);
}

// A replicated REPLACE PARTITION swaps the day at once on every replica, as
// a server's does: readers on the replica that runs it and on the one that
// applies it see the old rows or the new, never the day empty nor both; a
// replica killed (SIGKILL) right after its swap, while the parts it
// replaced were still on disk, and one killed later keep the new rows only.
TEST_F(StandinReplicationZK, AReplacedPartitionIsTheOldRowsOrTheNewToEveryReader) {
  auto n1 = node("w1"), n2 = node("w2");
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  auto ok = [&](const Standin& n, const std::string& sql) {
    Reply r = n.Query(sql);
    EXPECT_EQ(r.status, 200) << sql << ": " << r.body;
  };
  for (const auto* n : {n1.get(), n2.get()}) {
    ok(*n, "CREATE DATABASE IF NOT EXISTS d");
    ok(*n, "CREATE TABLE d.w (d Date, a UInt64) ENGINE = ReplicatedMergeTree PARTITION BY d ORDER BY a");
  }
  // The day in two parts (2 rows), and two restored copies of it (3 and 5
  // rows, the second in two parts).
  ok(*n1, "INSERT INTO d.w VALUES ('2027-01-02', 1)");
  ok(*n2, "INSERT INTO d.w VALUES ('2027-01-02', 2), ('2027-01-03', 9)");
  ok(*n1, "CREATE TABLE d.w3 (d Date, a UInt64) ENGINE = MergeTree PARTITION BY d ORDER BY a");
  ok(*n1, "CREATE TABLE d.w5 AS d.w3");
  ok(*n1, "INSERT INTO d.w3 VALUES ('2027-01-02', 10), ('2027-01-02', 11), ('2027-01-02', 12)");
  ok(*n1, "INSERT INTO d.w5 VALUES ('2027-01-02', 20), ('2027-01-02', 21)");
  ok(*n1, "INSERT INTO d.w5 VALUES ('2027-01-02', 22), ('2027-01-02', 23), ('2027-01-02', 24)");
  for (const auto* n : {n1.get(), n2.get()}) ok(*n, "SYSTEM SYNC REPLICA d.w");
  const std::string day = "SELECT count() FROM d.w WHERE d = '2027-01-02'";
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> wrong;
  std::atomic<int> reads{0};
  auto reader = [&](const Standin* n) {
    while (!stop) {
      Reply r = n->Query(day);
      ++reads;
      if (r.status == 200 && (r.body == "2\n" || r.body == "3\n" || r.body == "5\n")) continue;
      std::lock_guard lock(mu);
      wrong.push_back(fmt::format("{}: {} {}", n->dir().filename().string(), r.status, r.body));
    }
  };
  std::vector<std::thread> readers;
  for (const auto* n : {n1.get(), n2.get(), n1.get(), n2.get()}) readers.emplace_back(reader, n);
  for (int i = 0; i < 12; ++i) {
    ok(*n1, fmt::format("ALTER TABLE d.w REPLACE PARTITION '2027-01-02' FROM d.w{}", i % 2 ? 3 : 5));
  }
  ok(*n2, "SYSTEM SYNC REPLICA d.w");
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << reads << " reads of the day were neither its old rows nor "
                             << "its new, the first: " << (wrong.empty() ? "" : wrong.front());
  const std::string parts =
      "SELECT arrayStringConcat(arraySort(groupArray(name)), ' ') FROM system.parts WHERE database = 'd' AND table "
      "= 'w' AND active AND rows > 0";
  const auto [one, two] = alike(*n1, *n2, "d.w", parts);
  EXPECT_EQ(two, one);
  // Killed with the parts its swap replaced on disk; then, with those gone,
  // killed again.
  n2->SetEnv({"ORVANEL_STANDIN_KILL_AT=replaced"});
  ASSERT_EQ(n2->Stop(), 0);
  ASSERT_TRUE(n2->Start()) << n2->dir();
  ok(*n1, "ALTER TABLE d.w REPLACE PARTITION '2027-01-02' FROM d.w5");
  ASSERT_TRUE(n2->Exited()) << "n2 was not killed at its swap";
  n2->SetEnv({});
  ASSERT_TRUE(n2->Start()) << n2->dir();
  AwaitWritable(*n2, "d", "w");
  ok(*n2, "SYSTEM SYNC REPLICA d.w");
  EXPECT_EQ(n2->Query(day).body, "5\n");
  const auto [restarted, restarted2] = alike(*n1, *n2, "d.w", parts);
  EXPECT_EQ(restarted2, restarted);
  for (auto* n : {n1.get(), n2.get()}) {
    ::kill(n->pid(), SIGKILL);
    ASSERT_TRUE(n->Exited());
    ASSERT_TRUE(n->Start()) << n->dir();
    EXPECT_EQ(n->Query(day).body, "5\n") << n->dir();
  }
  const auto [killed, killed2] = alike(*n1, *n2, "d.w", parts);
  EXPECT_EQ(killed2, killed);
}

// RENAME TABLE of a replicated table renames it on that server alone, and
// its replica keeps its path and place in the log (a restore swaps its
// restored copy in so): inserts under the new name go on replicating, after
// a restart too, and the others' reach it.
TEST_F(StandinReplicationZK, ARenamedTableStaysAReplicaUnderItsNewName) {
  auto n1 = node("r1"), n2 = node("r2");
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  for (const auto* n : {n1.get(), n2.get()}) {
    ASSERT_EQ(n->Query("CREATE DATABASE IF NOT EXISTS d").status, 200);
    Reply r = n->Query("CREATE TABLE d.scratch (a UInt64) ENGINE = ReplicatedMergeTree('/clickhouse/tables/r/d/live', "
                       "'{replica}') ORDER BY a");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_EQ(n1->Query("INSERT INTO d.scratch VALUES (1)").status, 200);
  ASSERT_EQ(eventually(*n2, "SELECT count() FROM d.scratch", "1\n"), "1\n");
  for (const auto* n : {n1.get(), n2.get()}) {
    Reply r = n->Query("RENAME TABLE d.scratch TO d.live");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_EQ(n1->Query("INSERT INTO d.live VALUES (2)").status, 200);
  ASSERT_EQ(n2->Query("INSERT INTO d.live VALUES (3)").status, 200);
  ASSERT_EQ(n2->Stop(), 0);
  ASSERT_TRUE(n2->Start()) << n2->dir();
  ASSERT_EQ(n1->Query("INSERT INTO d.live VALUES (4)").status, 200);
  for (const auto* n : {n1.get(), n2.get()}) {
    EXPECT_EQ(eventually(*n, "SELECT groupArray(a) FROM (SELECT a FROM d.live ORDER BY a)", "[1,2,3,4]\n"),
              "[1,2,3,4]\n")
        << n->dir();
    EXPECT_EQ(n->Query("SELECT table, zookeeper_path FROM system.replicas WHERE database = 'd' FORMAT TSV").body,
              "live\t/clickhouse/tables/r/d/live\n");
  }
}

TEST_F(StandinReplicationZK, ReplicasMergeAsTheLogSaysAndTheirPartsAgree) {
  auto n1 = node("m1"), n2 = node("m2");
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  const std::string create =
      "CREATE TABLE d.m (d Date, a UInt64) ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/d/m', "
      "'{replica}') PARTITION BY d ORDER BY a SETTINGS index_granularity = 8192";
  for (const auto* n : {n1.get(), n2.get()}) {
    ASSERT_EQ(n->Query("CREATE DATABASE IF NOT EXISTS d").status, 200);
    Reply r = n->Query(create);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  for (int i = 0; i < 14; ++i) {
    const Standin& n = i % 2 ? *n2 : *n1;
    Reply r = n.Query(fmt::format("INSERT INTO d.m VALUES ('2027-01-0{}', {})", 1 + i % 2, i));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const std::string parts =
      "SELECT groupArray(name) FROM (SELECT name FROM system.parts WHERE database = 'd' AND table = 'm' AND active "
      "ORDER BY name)";
  const std::string merged =
      "SELECT count() > 0 FROM system.parts WHERE database = 'd' AND table = 'm' AND active AND level > 0";
  // Within the deadline both hold a merged part and the same names.
  std::string a, b;
  for (testutil::Deadline d; d.Before();) {
    for (const auto* n : {n1.get(), n2.get()}) (void)n->Query("SYSTEM SYNC REPLICA d.m");
    a = n1->Query(parts).body, b = n2->Query(parts).body;
    if (a == b && n1->Query(merged).body == "1\n" && n2->Query(merged).body == "1\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(a, b) << "the replicas' parts";
  EXPECT_EQ(n1->Query(merged).body, "1\n") << a;
  EXPECT_EQ(n1->Query("SELECT count(), sum(a) FROM d.m").body, "14\t91\n");
  EXPECT_EQ(n2->Query("SELECT count(), sum(a) FROM d.m").body, "14\t91\n");
  // The merge is in the log, written once for the partition.
  EXPECT_NE(zk->Cli(1, {"ls", "/clickhouse/tables/1/d/m/log"}).find("log-"), std::string::npos);
  const std::string def = definition(*n1, "d", "m");
  EXPECT_EQ(def.find("max_bytes_to_merge_at_max_space_in_pool"), std::string::npos) << def;
  EXPECT_NE(def.find("SETTINGS index_granularity = 8192"), std::string::npos) << def;
}

// A replicated table's own merges are off from its CREATE on, and one
// kept from before without the setting (an older state) gets it when its
// replica starts, detached and attached again for the merge the engine may
// have picked: its rows, its replica and its inserts go on as they were.
TEST_F(StandinReplicationZK, ATableThatMergesOnItsOwnHasItsMergesTurnedOffAtTheStart) {
  auto n1 = node("o1"), n2 = node("o2");
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  for (const auto* n : {n1.get(), n2.get()}) {
    ASSERT_EQ(n->Query("CREATE DATABASE IF NOT EXISTS d").status, 200);
    Reply r = n->Query("CREATE TABLE d.o (a UInt64) ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/d/o', "
                       "'{replica}') ORDER BY a");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const std::string kept = std::string(base::TrimSpace(
      n1->Query("SELECT metadata_path FROM system.tables WHERE database = 'd' AND name = 'o' FORMAT TSVRaw").body));
  auto setting = [&] {
    std::ifstream in(n1->dir() / "engine" / kept);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(kOwnMergesOff) != std::string::npos;
  };
  EXPECT_TRUE(setting()) << "made without the setting: " << kept;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(n1->Query(fmt::format("INSERT INTO d.o VALUES ({})", i)).status, 200);
  // As an older stand-in left it.
  Reply reset = n1->Query("ALTER TABLE d.o RESET SETTING max_bytes_to_merge_at_max_space_in_pool");
  ASSERT_EQ(reset.status, 200) << reset.body;
  ASSERT_FALSE(setting());
  n1->Stop();
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_EQ(n2->Query("INSERT INTO d.o VALUES (3)").status, 200);
  EXPECT_EQ(eventually(*n1, "SELECT count(), sum(a) FROM d.o", "4\t6\n"), "4\t6\n");
  EXPECT_TRUE(setting()) << "the replica's start left the engine's merges on";
  Reply four = n1->Query("INSERT INTO d.o VALUES (4)");
  ASSERT_EQ(four.status, 200) << four.body;
  EXPECT_EQ(eventually(*n2, "SELECT count(), sum(a) FROM d.o", "5\t10\n"), "5\t10\n");
}

TEST_F(StandinReplicationZK, AConvertedTableStartsTheLogWithWhatItHeld) {
  auto n1 = node("c1", 7), n2 = node("c2", 7);
  ASSERT_TRUE(n1->Start());
  ASSERT_TRUE(n2->Start());
  // Its single-node life: parts numbered there, one of them merged, and a
  // column worked out from the others.
  for (std::string sql : {"CREATE DATABASE e",
                          "CREATE TABLE e.t (a UInt64, p UInt8 MATERIALIZED a % 2) ENGINE = MergeTree PARTITION BY "
                          "p ORDER BY a",
                          "INSERT INTO e.t SELECT number FROM numbers(4)", "INSERT INTO e.t VALUES (4), (6)",
                          "INSERT INTO e.t VALUES (5), (7), (8), (9)", "OPTIMIZE TABLE e.t PARTITION ID '1' FINAL",
                          "DETACH TABLE e.t", "ATTACH TABLE e.t AS REPLICATED", "SYSTEM RESTORE REPLICA e.t"}) {
    Reply r = n1->Query(sql);
    ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
  }
  const std::string parts =
      "SELECT groupArray(name) FROM (SELECT name FROM system.parts WHERE database = 'e' AND table = 't' AND active "
      "ORDER BY name)";
  const std::string def = definition(*n1, "e", "t");
  EXPECT_NE(def.find("ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/e/t', '{replica}')"),
            std::string::npos)
      << def;
  ASSERT_EQ(n2->Query("CREATE DATABASE e").status, 200);
  ASSERT_EQ(n2->Query(def).status, 200);
  EXPECT_EQ(eventually(*n2, "SELECT count(), sum(a) FROM e.t", "10\t45\n"), "10\t45\n");
  // n2 holds n1's parts under their names, and the next block of either is
  // numbered alike on both.
  const std::string held = n1->Query(parts).body;
  EXPECT_EQ(held, "['0_1_1_0','0_3_3_0','0_5_5_0','1_2_4_1']\n");
  EXPECT_EQ(eventually(*n2, parts, held), held);
  ASSERT_EQ(n2->Query("INSERT INTO e.t VALUES (11)").status, 200);
  ASSERT_EQ(n1->Query("INSERT INTO e.t VALUES (12)").status, 200);
  // Numbered alike: the names each replica holds once it stored both.
  const std::string numbered = "['0_1_1_0','0_3_3_0','0_5_5_0','0_7_7_0','1_2_4_1','1_6_6_0']\n";
  for (const auto* n : {n1.get(), n2.get()}) EXPECT_EQ(eventually(*n, parts, numbered), numbered) << n->dir();
  EXPECT_EQ(n2->Query("SELECT sum(p) FROM e.t").body, "6\n") << "worked out on each replica";

  // A replica name taken already is refused, as a server refuses it.
  auto again = node("c2", 7);
  ASSERT_TRUE(again->Start());
  ASSERT_EQ(again->Query("CREATE DATABASE e").status, 200);
  Reply taken = again->Query(def);
  EXPECT_NE(taken.status, 200);
  EXPECT_NE(taken.body.find("(REPLICA_ALREADY_EXISTS)"), std::string::npos) << taken.body;
  EXPECT_EQ(again->Query("EXISTS TABLE e.t").body, "0\n");

  // A Keeper that stops answering makes the replicas read-only.
  zk->Stop(1);
  EXPECT_EQ(eventually(*n1, "SELECT is_readonly FROM system.replicas WHERE table = 't'", "1\n"), "1\n");
  Reply refused = n1->Query("INSERT INTO e.t VALUES (100)");
  EXPECT_NE(refused.body.find("(TABLE_IS_READ_ONLY)"), std::string::npos) << refused.body;
  zk->Cont(1);
  EXPECT_EQ(eventually(*n1, "SELECT is_readonly FROM system.replicas WHERE table = 't'", "0\n"), "0\n");
  ASSERT_EQ(n1->Query("INSERT INTO e.t VALUES (100)").status, 200);
  ASSERT_EQ(n2->Query("SYSTEM SYNC REPLICA e.t").status, 200);
  EXPECT_EQ(n2->Query("SELECT count(), sum(a) FROM e.t").body, "13\t168\n");
  again->Stop();
  n1->Stop();
  n2->Stop();
}

// The stand-in detaches a replicated table of its own accord for a moment
// (here to move a converted replica's parts in under their names, paused
// there 1.5 s each): a client's reads meanwhile answer as if the table were
// there, as a server's client never sees it gone. (An EXISTS that began
// just before such a detach may still answer 0: it fails nothing to run
// again by.)
TEST_F(StandinReplicationZK, ATableTheStandinDetachesItselfIsNeverGoneToAClient) {
  auto n1 = node("o1", 8), n2 = node("o2", 8);
  n2->SetEnv({"ORVANEL_STANDIN_PAUSE_AT=detached:1500"});
  ASSERT_TRUE(n1->Start());
  ASSERT_TRUE(n2->Start());
  for (std::string sql : {"CREATE DATABASE e", "CREATE TABLE e.t (a UInt64) ENGINE = MergeTree ORDER BY a",
                          "INSERT INTO e.t VALUES (1)", "INSERT INTO e.t VALUES (2)", "DETACH TABLE e.t",
                          "ATTACH TABLE e.t AS REPLICATED", "SYSTEM RESTORE REPLICA e.t"}) {
    Reply r = n1->Query(sql);
    ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
  }
  ASSERT_EQ(n2->Query("CREATE DATABASE e").status, 200);
  ASSERT_EQ(n2->Query(definition(*n1, "e", "t")).status, 200);
  std::vector<std::string> gone;
  std::string count;
  for (testutil::Deadline d; d.Before() && count != "2\n";) {
    Reply r = n2->Query("SELECT count() FROM e.t");
    if (r.status != 200) gone.push_back(r.body);
    if (r.status == 200) count = r.body;
  }
  EXPECT_EQ(count, "2\n");
  EXPECT_TRUE(gone.empty()) << gone.size() << " answers met the table gone, the first: "
                            << (gone.empty() ? "" : gone.front());
}

// Statements that go by the catalog beside such a detach: a table gone
// there answers them without failing (EXISTS 0, no row, CREATE ... IF NOT
// EXISTS makes another), so nothing runs them again; begun before the
// detach or during it, each must see the table.
TEST_F(StandinReplicationZK, TheCatalogShowsATableTheStandinDetachesItself) {
  auto n1 = node("c1", 9), n2 = node("c2", 9);
  n2->SetEnv({"ORVANEL_STANDIN_PAUSE_AT=detached:500"});
  ASSERT_TRUE(n1->Start());
  ASSERT_TRUE(n2->Start());
  for (std::string sql : {"CREATE DATABASE e", "CREATE TABLE e.t (a UInt64) ENGINE = MergeTree ORDER BY a",
                          "INSERT INTO e.t VALUES (1)", "INSERT INTO e.t VALUES (2)", "INSERT INTO e.t VALUES (3)",
                          "INSERT INTO e.t VALUES (4)", "INSERT INTO e.t VALUES (5)", "DETACH TABLE e.t",
                          "ATTACH TABLE e.t AS REPLICATED", "SYSTEM RESTORE REPLICA e.t"}) {
    Reply r = n1->Query(sql);
    ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
  }
  ASSERT_EQ(n2->Query("CREATE DATABASE e").status, 200);
  ASSERT_EQ(n2->Query(definition(*n1, "e", "t")).status, 200);
  const std::vector<std::pair<std::string, std::string>> looks = {
      {"EXISTS TABLE e.t", "1\n"},
      {"SHOW TABLES FROM e", "t\n"},
      {"SELECT count() FROM system.tables WHERE database = 'e' AND name = 't'", "1\n"},
      {"SELECT count() > 0 FROM system.columns WHERE database = 'e' AND table = 't'", "1\n"},
      // Made beside it, the table would not come back.
      {"CREATE TABLE IF NOT EXISTS e.t (a UInt64) ENGINE = MergeTree ORDER BY a", ""},
  };
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::mutex mu;
  std::vector<std::string> missed;
  std::vector<std::thread> readers;
  for (int copies = 0; copies < 3; ++copies) {
    for (const auto& [sql, want] : looks) readers.emplace_back([&, sql = sql, want = want] {
      while (!stop) {
        Reply r = n2->Query(sql);
        ++reads;
        if (r.status == 200 && r.body == want) continue;
        std::lock_guard lock(mu);
        missed.push_back(fmt::format("{}: {} {}", sql, r.status, r.body));
      }
    });
  }
  // The parts fetched (a detach each) and a moment after.
  const std::string count = eventually(*n2, "SELECT count() FROM e.t", "5\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(count, "5\n");
  EXPECT_EQ(n2->Query("SELECT engine FROM system.tables WHERE database = 'e' AND name = 't'").body,
            "ReplicatedMergeTree\n");
  EXPECT_TRUE(missed.empty()) << missed.size() << " of " << reads << " reads of the catalog missed the table, the "
                              << "first: " << (missed.empty() ? "" : missed.front());
}

// One shard whose replica is the engine itself, so the Distributed table's
// insert is the local table's, as on a server that holds a replica.
constexpr std::string_view kOneShard =
    "<tcp_port>9000</tcp_port><remote_servers><c><shard><internal_replication>true</internal_replication>"
    "<replica><host>127.0.0.1</host><port>9000</port></replica></shard></c></remote_servers>";

TEST_F(StandinReplicationZK, DistributedInsertsTokensAndWritesTheLogRefused) {
  auto n1 = node("d1", 3, std::string(kOneShard)), n2 = node("d2", 3, std::string(kOneShard));
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  for (const Standin* n : {n1.get(), n2.get()}) {
    for (std::string sql : {"CREATE DATABASE g",
                            "CREATE TABLE g.t (a UInt64, s String) ENGINE = ReplicatedMergeTree ORDER BY a",
                            "CREATE TABLE g.t_all (a UInt64, s String) ENGINE = Distributed(c, g, t, rand())"}) {
      Reply r = n->Query(sql);
      ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
    }
  }
  auto both = [&](const std::string& sql) {
    std::string out;
    for (const Standin* n : {n1.get(), n2.get()}) {
      Reply s = n->Query("SYSTEM SYNC REPLICA g.t");
      EXPECT_EQ(s.status, 200) << s.body;
      out += n->Query(sql).body + "|";
    }
    return out;
  };
  // Through the Distributed table on either node, as Vector's sink writes.
  Reply a = n1->Query("INSERT INTO g.t_all FORMAT JSONEachRow\n{\"a\": 1, \"s\": \"via n1\"}\n");
  ASSERT_EQ(a.status, 200) << a.body;
  Reply b = n2->Query("INSERT INTO t_all (a, s) VALUES (2, 'via n2')", "database=g");
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(both("SELECT a, s FROM g.t ORDER BY a FORMAT TSV"), "1\tvia n1\n2\tvia n2\n|1\tvia n1\n2\tvia n2\n|");

  // insert_deduplication_token: the first insert of a token is stored, on
  // every replica; a later one with it, on any replica and through either
  // table, stores nothing and answers as a stored one; without
  // insert_deduplicate it is an insert like any other.
  struct Case {
    const Standin* on;
    std::string table, settings, row;
    bool stored;
  } cases[] = {
      {n1.get(), "g.t", "insert_deduplication_token=k1", "(10, 'k1 first')", true},
      {n2.get(), "g.t", "insert_deduplication_token=k1", "(11, 'k1 again, other replica')", false},
      {n1.get(), "g.t", "insert_deduplication_token=k1", "(12, 'k1 again, same replica')", false},
      {n2.get(), "g.t_all", "insert_deduplication_token=k1", "(13, 'k1 again, distributed')", false},
      {n2.get(), "g.t_all", "insert_deduplication_token=k2", "(14, 'k2 first, distributed')", true},
      {n1.get(), "g.t", "insert_deduplication_token=k2&insert_deduplicate=0", "(15, 'k2 undeduplicated')", true},
  };
  std::string want = "1\n2\n";
  for (const auto& c : cases) {
    Reply r = c.on->Query("INSERT INTO " + c.table + " VALUES " + c.row, c.settings);
    EXPECT_EQ(r.status, 200) << c.row << ": " << r.body;
    if (c.stored) want += c.row.substr(1, 2) + "\n";
  }
  // A token in the statement's own SETTINGS counts the same.
  Reply own = n2->Query("INSERT INTO g.t SETTINGS insert_deduplication_token = 'k2' VALUES (16, 'k2 in SETTINGS')");
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(both("SELECT a FROM g.t ORDER BY a"), want + "|" + want + "|");

  // A Keeper that stops answering: a write whose log entry got no answer
  // is refused and not stored here (a server's unknown status); the
  // request may still be carried out when the Keeper answers again, and
  // then every replica applies it, this one too. One made while the replica
  // is read-only is refused outright.
  zk->Stop(1);
  Reply lost = n1->Query("INSERT INTO g.t_all VALUES (20, 'while the Keeper is away')",
                         "insert_deduplication_token=k20");
  const std::string here = n1->Query("SELECT countIf(a = 20), countIf(a = 1) FROM g.t").body;
  Reply mutation = n1->Query("ALTER TABLE g.t DELETE WHERE a = 1");
  const std::string after = n1->Query("SELECT countIf(a = 20), countIf(a = 1) FROM g.t").body;
  EXPECT_EQ(eventually(*n1, "SELECT is_readonly FROM system.replicas WHERE table = 't'", "1\n"), "1\n");
  Reply readonly = n1->Query("INSERT INTO g.t VALUES (21, 'read-only')");
  zk->Cont(1);
  EXPECT_NE(lost.status, 200) << lost.body;
  EXPECT_NE(lost.body.find("(UNKNOWN_STATUS_OF_INSERT)"), std::string::npos) << lost.body;
  EXPECT_EQ(here, "0\t1\n") << "refused, and not stored here";
  EXPECT_NE(mutation.status, 200) << mutation.body;
  EXPECT_EQ(after, "0\t1\n") << "refused, and not done here";
  EXPECT_NE(readonly.body.find("(TABLE_IS_READ_ONLY)"), std::string::npos) << readonly.body;
  EXPECT_EQ(eventually(*n1, "SELECT is_readonly FROM system.replicas WHERE table = 't'", "0\n"), "0\n");
  const std::string settled = both("SELECT countIf(a = 20), countIf(a = 1), countIf(a = 21) FROM g.t");
  EXPECT_EQ(settled.substr(0, settled.find('|') + 1) + settled.substr(0, settled.find('|') + 1), settled)
      << "the replicas hold the same";
  EXPECT_TRUE(settled.ends_with("\t0\n|")) << settled;
  // The client's retry with its token: stored once, whatever became of the
  // first.
  ASSERT_EQ(n1->Query("INSERT INTO g.t_all VALUES (20, 'again')", "insert_deduplication_token=k20").status, 200);
  EXPECT_EQ(both("SELECT countIf(a = 20) FROM g.t"), "1\n|1\n|");

  // A write that fails here leaves nothing in the log: its token is free.
  Reply bad = n1->Query("INSERT INTO g.t VALUES ('not a number', 'x')", "insert_deduplication_token=k30");
  EXPECT_NE(bad.status, 200) << bad.body;
  ASSERT_EQ(n2->Query("INSERT INTO g.t VALUES (30, 'y')", "insert_deduplication_token=k30").status, 200);
  EXPECT_EQ(both("SELECT count() FROM g.t WHERE a = 30"), "1\n|1\n|");
  // No entry was ever taken out of the log: its sequence has no gap.
  EXPECT_EQ(n1->Query("SELECT count() = max(toUInt64(substring(name, 5))) + 1 FROM system.zookeeper WHERE path = "
                      "'/clickhouse/tables/3/g/t/log'")
                .body,
            "1\n");
  EXPECT_EQ(eventually(*n2, "SELECT queue_size, zookeeper_exception FROM system.replicas WHERE table = 't'", "0\t\n"),
            "0\t\n");
  // So does a mutation the engine refuses (an entry stays in the log for
  // good, and one no replica can apply would hold every replica's queue).
  for (std::string bad : {"ALTER TABLE g.t DELETE WHERE no_such_column = 1",
                          "ALTER TABLE g.t UPDATE s = no_such_function(s) WHERE a > 0",
                          "ALTER TABLE g.t UPDATE s = 'x', a = a WHERE no_such_column"}) {
    Reply refusedm = n1->Query(bad);
    EXPECT_NE(refusedm.status, 200) << bad << ": " << refusedm.body;
  }
  ASSERT_EQ(n1->Query("ALTER TABLE g.t UPDATE s = 'updated' WHERE a = 30").status, 200);
  EXPECT_EQ(both("SELECT s FROM g.t WHERE a = 30"), "updated\n|updated\n|");
  for (const Standin* n : {n1.get(), n2.get()}) {
    EXPECT_EQ(eventually(*n, "SELECT queue_size FROM system.replicas WHERE table = 't'", "0\n"), "0\n");
  }
  n1->Stop();
  n2->Stop();
}

// One shard of two replicas, each at a port of its own on this machine, and
// a cluster naming a host nobody serves: the configuration a statement ON
// CLUSTER reads its hosts from.
std::string TwoReplicas(int own_port) {
  return fmt::format(
      "<tcp_port>{}</tcp_port><remote_servers><c><shard><internal_replication>true</internal_replication>"
      "<replica><host>127.0.0.1</host><port>9101</port></replica><replica><host>localhost</host><port>9102</port>"
      "</replica></shard></c><gone><shard><replica><host>127.0.0.1</host><port>9101</port></replica></shard>"
      "<shard><replica><host>127.0.0.1</host><port>9199</port></replica></shard></gone></remote_servers>",
      own_port);
}

// Accounts ON CLUSTER (CREATE and ALTER USER, a settings profile, GRANT and
// REVOKE, DROP USER) are made on every host through the DDL queue, as a
// server's are: an account made on one host signs in on the other, with the
// grants given there. They ran on the asking host alone, as did SYSTEM
// FLUSH LOGS and RELOAD CONFIG. One without the privilege is refused where
// it asks, and reaches no host.
TEST_F(StandinReplicationZK, AccountsOnClusterAreEveryHostsAccounts) {
  const auto cluster = [](int own) {
    return fmt::format("<tcp_port>{}</tcp_port><remote_servers><u><shard><replica><host>127.0.0.1</host><port>9111"
                       "</port></replica><replica><host>localhost</host><port>9112</port></replica></shard></u>"
                       "</remote_servers>",
                       own);
  };
  auto n1 = node("u1", 12, cluster(9111)), n2 = node("u2", 12, cluster(9112));
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  for (const Standin* n : {n1.get(), n2.get()}) {
    for (std::string sql : {"CREATE DATABASE u", "CREATE TABLE u.t (a UInt64) ENGINE = MergeTree ORDER BY a",
                            "INSERT INTO u.t VALUES (7)"}) {
      Reply r = n->Query(sql);
      ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
    }
  }
  auto as = [](const Standin& n, const std::string& user, const std::string& password, const std::string& sql) {
    return n.Send({.body = sql, .user = user, .password = password});
  };
  // What reader:password may do on each host: sign in, read u, insert into u.
  auto may = [&](const std::string& password) {
    std::string out;
    for (const Standin* n : {n1.get(), n2.get()}) {
      Reply read = as(*n, "reader", password, "SELECT sum(a) FROM u.t");
      Reply insert = as(*n, "reader", password, "INSERT INTO u.t VALUES (8)");
      auto code = [](const Reply& r) {
        if (r.status == 200) return std::string("ok");
        const size_t at = r.body.find("Code: ");
        return at == std::string::npos ? r.body : r.body.substr(at + 6, r.body.find('.', at) - at - 6);
      };
      out += code(read) + "/" + code(insert) + " ";
    }
    return out;
  };
  struct Step {
    const Standin* on;
    std::string sql, password, then;  // what reader:password may do on n1 and n2 after it
  } steps[] = {
      {n1.get(), "CREATE SETTINGS PROFILE small ON CLUSTER u SETTINGS max_threads = 2", "one", "516/516 516/516 "},
      {n2.get(), "CREATE USER reader ON CLUSTER u IDENTIFIED BY 'one' SETTINGS PROFILE 'small'", "one",
       "497/497 497/497 "},
      {n1.get(), "GRANT ON CLUSTER u SELECT ON u.* TO reader", "one", "ok/497 ok/497 "},
      {n2.get(), "ALTER USER reader ON CLUSTER u IDENTIFIED BY 'two'", "two", "ok/497 ok/497 "},
      {n1.get(), "REVOKE ON CLUSTER u SELECT ON u.* FROM reader", "two", "497/497 497/497 "},
      {n2.get(), "DROP USER reader ON CLUSTER u", "two", "516/516 516/516 "},
      // Answered by the stand-in itself too, on every host.
      {n1.get(), "SYSTEM FLUSH LOGS ON CLUSTER u", "two", "516/516 516/516 "},
      {n2.get(), "SYSTEM RELOAD CONFIG ON CLUSTER u", "two", "516/516 516/516 "},
  };
  for (const auto& st : steps) {
    Reply r = st.on->Query(st.sql + " FORMAT TSV");
    ASSERT_EQ(r.status, 200) << st.sql << ": " << r.body;
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 2) << st.sql << ": a row per host: " << r.body;
    EXPECT_EQ(may(st.password), st.then) << "after " << st.sql;
    if (st.password == "two") EXPECT_EQ(may("one"), "516/516 516/516 ") << "after " << st.sql;
  }
  // Asked by an account without ACCESS MANAGEMENT: refused on its host,
  // never queued, so neither host has the account.
  for (std::string sql : {"CREATE USER plain IDENTIFIED BY 'p'", "GRANT SELECT ON u.* TO plain"}) {
    ASSERT_EQ(n1->Query(sql).status, 200) << sql;
  }
  Reply refused = as(*n1, "plain", "p", "CREATE USER other ON CLUSTER u IDENTIFIED BY 'x'");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_NE(refused.body.find("(ACCESS_DENIED)"), std::string::npos) << refused.body;
  for (const Standin* n : {n1.get(), n2.get()}) {
    EXPECT_EQ(n->Query("SELECT count() FROM system.users WHERE name = 'other'").body, "0\n") << n->dir();
  }
}

// ON CLUSTER runs the statement on every host of the cluster, as a server's
// distributed DDL queue does: a replicated table made so on either host is
// one table of two replicas, an INSERT ... SELECT into it is an insert like
// any other, and an ALTER of it runs on one replica of the shard (its log
// carries it), so an UPDATE x = x + 1 adds 1 on both.
TEST_F(StandinReplicationZK, OnClusterRunsOnEveryHostAndInsertSelectIsReplicated) {
  auto n1 = node("k1", 11, TwoReplicas(9101)), n2 = node("k2", 11, TwoReplicas(9102));
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  struct Step {
    const Standin* on;
    std::string sql;
  } steps[] = {
      {n1.get(), "CREATE DATABASE k ON CLUSTER c"},
      {n2.get(), "CREATE TABLE k.t ON CLUSTER 'c' (a UInt64, x UInt64 DEFAULT 0) ENGINE = ReplicatedMergeTree "
                 "ORDER BY a"},
      {n1.get(), "CREATE TABLE IF NOT EXISTS k.t_all ON CLUSTER `c` AS k.t ENGINE = Distributed(c, k, t, rand())"},
  };
  for (const auto& st : steps) {
    Reply r = st.on->Query(st.sql + " FORMAT TSV");
    ASSERT_EQ(r.status, 200) << st.sql << ": " << r.body;
    // A row per host, in the order they finished.
    std::vector<std::string> rows;
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) rows.push_back(line.substr(0, line.find('\t', line.find('\t') + 1)));
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"127.0.0.1\t9101", "localhost\t9102"})) << st.sql << ": " << r.body;
  }
  for (const Standin* n : {n1.get(), n2.get()}) {
    EXPECT_EQ(eventually(*n, "SELECT total_replicas, active_replicas FROM system.replicas WHERE table = 't'",
                         "2\t2\n"),
              "2\t2\n");
  }
  ASSERT_EQ(n1->Query("INSERT INTO k.t (a) VALUES (1), (2)").status, 200);
  Reply select = n2->Query("INSERT INTO k.t (a) SELECT number FROM numbers(10, 3)");
  ASSERT_EQ(select.status, 200) << select.body;
  ASSERT_EQ(n1->Query("SYSTEM SYNC REPLICA k.t").status, 200);  // n2's rows, which the SELECT reads
  Reply distributed = n1->Query("INSERT INTO k.t_all (a) SELECT a + 100 FROM k.t WHERE a >= 10");
  ASSERT_EQ(distributed.status, 200) << distributed.body;
  Reply alter = n2->Query("ALTER TABLE k.t ON CLUSTER c UPDATE x = x + 1 WHERE a >= 10 SETTINGS mutations_sync = 2");
  ASSERT_EQ(alter.status, 200) << alter.body;
  auto both = [&](const std::string& sql) {
    std::string out;
    for (const Standin* n : {n1.get(), n2.get()}) {
      Reply s = n->Query("SYSTEM SYNC REPLICA k.t");
      EXPECT_EQ(s.status, 200) << s.body;
      eventually(*n, "SELECT count() FROM system.mutations WHERE table = 't' AND NOT is_done", "0\n");
      out += n->Query(sql).body + "|";
    }
    return out;
  };
  const std::string rows = "1\t0\n2\t0\n10\t1\n11\t1\n12\t1\n110\t1\n111\t1\n112\t1\n";
  EXPECT_EQ(both("SELECT a, x FROM k.t ORDER BY a"), rows + "|" + rows + "|");
  const auto [parts, parts2] = alike(*n1, *n2, "k.t",
                                     "SELECT groupArray(name) FROM (SELECT name FROM system.parts WHERE database = "
                                     "'k' AND table = 't' AND active ORDER BY name)");
  EXPECT_EQ(parts2, parts) << "the replicas' parts share names";

  // A host's failure is the answer's; a cluster not configured, and one
  // whose host never answers, are refused as a server refuses them.
  Reply again = n1->Query("CREATE TABLE k.t ON CLUSTER c (a UInt64) ENGINE = ReplicatedMergeTree ORDER BY a");
  EXPECT_NE(again.status, 200);
  EXPECT_NE(again.body.find("There was an error on ["), std::string::npos) << again.body;
  EXPECT_NE(again.body.find("(TABLE_ALREADY_EXISTS)"), std::string::npos) << again.body;
  Reply unknown = n1->Query("CREATE DATABASE z ON CLUSTER nowhere");
  EXPECT_NE(unknown.body.find("(CLUSTER_DOESNT_EXIST)"), std::string::npos) << unknown.body;
  Reply late = n1->Query("CREATE DATABASE IF NOT EXISTS late ON CLUSTER gone", "distributed_ddl_task_timeout=2");
  EXPECT_NE(late.body.find("(TIMEOUT_EXCEEDED)"), std::string::npos) << late.body;
  EXPECT_NE(late.body.find("is not finished on 1 of 2 hosts"), std::string::npos) << late.body;
  EXPECT_EQ(n1->Query("EXISTS DATABASE late").body, "1\n") << "the host that answers ran it";
  n1->Stop();
  n2->Stop();
}

// A materialized view fires on the inserts its own server takes, never on
// rows it takes from another replica: its replicated target carries what it
// made to the others. With the view on k1 alone, k1's inserts reach the
// target on both replicas, k2's on neither (a view firing on fetched rows
// gave k1 a row for k2's insert that k2 never had).
TEST_F(StandinReplicationZK, AViewFiresOnlyOnItsOwnServersInserts) {
  auto n1 = node("v1", 12, TwoReplicas(9101)), n2 = node("v2", 12, TwoReplicas(9102));
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  for (const Standin* n : {n1.get(), n2.get()}) {
    for (std::string sql :
         {"CREATE DATABASE v", "CREATE TABLE v.events (day Date, host String, n UInt64) ENGINE = ReplicatedMergeTree "
                               "PARTITION BY day ORDER BY host",
          "CREATE TABLE v.per_host (host String, events UInt64, total UInt64) ENGINE = ReplicatedSummingMergeTree "
          "ORDER BY host"}) {
      Reply r = n->Query(sql);
      ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
    }
  }
  Reply view = n1->Query("CREATE MATERIALIZED VIEW v.per_host_mv TO v.per_host AS SELECT host, count() AS events, "
                         "sum(n) AS total FROM v.events GROUP BY host");
  ASSERT_EQ(view.status, 200) << view.body;
  struct Insert {
    const Standin* on;
    std::string rows;
  } inserts[] = {
      {n1.get(), "('2027-01-01', 'a', 1), ('2027-01-02', 'b', 2), ('2027-01-01', 'a', 3)"},
      {n2.get(), "('2027-01-01', 'a', 100), ('2027-01-03', 'c', 200)"},
      {n1.get(), "('2027-01-03', 'c', 5)"},
  };
  for (const auto& in : inserts) {
    Reply r = in.on->Query("INSERT INTO v.events VALUES " + in.rows);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Reply more = n1->Query("INSERT INTO v.events VALUES ('2027-01-04', 'd', 0), ('2027-01-04', 'd', 1), ('2027-01-04', "
                         "'d', 2), ('2027-01-04', 'd', 3)");
  ASSERT_EQ(more.status, 200) << more.body;
  const std::string want = "a\t2\t4\nb\t1\t2\nc\t1\t5\nd\t4\t6\n";
  for (const Standin* n : {n1.get(), n2.get()}) {
    for (std::string table : {"events", "per_host"}) {
      Reply s = n->Query("SYSTEM SYNC REPLICA v." + table);
      EXPECT_EQ(s.status, 200) << s.body;
    }
    EXPECT_EQ(n->Query("SELECT host, sum(events), sum(total) FROM v.per_host GROUP BY host ORDER BY host").body, want)
        << n->dir();
    EXPECT_EQ(n->Query("SELECT count() FROM v.events").body, "10\n");
  }
  auto parts = [](const Standin& n) {
    return n.Query("SELECT groupArray(name) FROM (SELECT name FROM system.parts WHERE database = 'v' AND active "
                   "ORDER BY table, name)")
        .body;
  };
  EXPECT_EQ(parts(*n1), parts(*n2)) << "the replicas' parts share names";
  n1->Stop();
  n2->Stop();
}

// An insert's view rows go with its rows across a SIGKILL of its replica:
// killed with its entry in the log but not stored here, stored but its
// views not fired, or fired but not yet known so, the restarted replica
// fires what is owed, and every view's target holds the insert's rows once
// (a replicated target on both replicas, a plain one on the insert's). The
// view's rows were lost for good when the kill came before the views.
TEST_F(StandinReplicationZK, AnInsertsViewRowsOutliveAKillOfItsReplica) {
  auto n1 = node("vk1", 13), n2 = node("vk2", 13);
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  for (const Standin* n : {n1.get(), n2.get()}) {
    for (std::string sql :
         {"CREATE DATABASE v", "CREATE TABLE v.src (round UInt64, a UInt64) ENGINE = ReplicatedMergeTree ORDER BY a",
          "CREATE TABLE v.dst (round UInt64, a UInt64, c UInt64) ENGINE = ReplicatedMergeTree ORDER BY a"}) {
      Reply r = n->Query(sql);
      ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
    }
  }
  for (std::string sql : {"CREATE MATERIALIZED VIEW v.dst_mv TO v.dst AS SELECT round, a, a * 10 AS c FROM v.src",
                          "CREATE TABLE v.plain (round UInt64, n UInt64) ENGINE = MergeTree ORDER BY round",
                          "CREATE MATERIALIZED VIEW v.plain_mv TO v.plain AS SELECT round, count() AS n FROM v.src "
                          "GROUP BY round"}) {
    Reply r = n1->Query(sql);
    ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
  }
  struct Case {
    std::string point;  // where n1 is killed in its insert ("" for none)
    bool plain_once;    // the plain target too holds the round once (no token keeps it so)
  } cases[] = {{"", true}, {"published", true}, {"stored", true}, {"fired", false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("killed at " + (c.point.empty() ? std::string("no point") : c.point));
    ++round;
    if (!c.point.empty()) {
      n1->SetEnv({"ORVANEL_STANDIN_KILL_AT=" + c.point});
      ASSERT_EQ(n1->Stop(), 0);
      ASSERT_TRUE(n1->Start()) << n1->dir();
      AwaitWritable(*n1, "v", "src");
    }
    Reply in = n1->Query(fmt::format("INSERT INTO v.src VALUES ({0}, {0}1), ({0}, {0}2), ({0}, {0}3)", round));
    if (!c.point.empty()) {
      ASSERT_TRUE(n1->Exited()) << "n1 was not killed at " << c.point << ": " << in.status << " " << in.body;
      n1->SetEnv({});
      ASSERT_TRUE(n1->Start()) << n1->dir();
      AwaitWritable(*n1, "v", "src");
    } else {
      ASSERT_EQ(in.status, 200) << in.body;
    }
    const std::string src = fmt::format("SELECT count() FROM v.src WHERE round = {}", round);
    const std::string dst = fmt::format("SELECT count(), sum(c) FROM v.dst WHERE round = {}", round);
    const std::string want = fmt::format("3\t{}\n", (round * 30 + 6) * 10);
    for (const Standin* n : {n1.get(), n2.get()}) {
      EXPECT_EQ(eventually(*n, src, "3\n"), "3\n") << n->dir();
      EXPECT_EQ(eventually(*n, dst, want), want) << n->dir();
    }
    // Every view's owed insert is done once the replicas agree: nothing
    // more comes after a sync.
    for (const Standin* n : {n1.get(), n2.get()}) {
      for (std::string table : {"v.src", "v.dst"}) ASSERT_EQ(n->Query("SYSTEM SYNC REPLICA " + table).status, 200);
      EXPECT_EQ(n->Query(dst).body, want) << n->dir();
    }
    const std::string plain = fmt::format("SELECT sum(n) FROM v.plain WHERE round = {}", round);
    if (c.plain_once) EXPECT_EQ(eventually(*n1, plain, "3\n"), "3\n");
  }
}

// An owed view of an entry gone from the log (its nodes removed while its
// replica was down) is given up: the owed views after it still fire, and
// none stays owed (before, it was kept for good and held back every owed
// view after it on every pass).
TEST_F(StandinReplicationZK, AnOwedViewOfAnEntryGoneFromTheLogHoldsNoneBack) {
  auto n1 = node("vg1", 14);
  ASSERT_TRUE(n1->Start()) << n1->dir();
  for (std::string sql : {"CREATE DATABASE g", "CREATE TABLE g.src (a UInt64) ENGINE = ReplicatedMergeTree ORDER BY a",
                          "CREATE TABLE g.seen (a UInt64) ENGINE = MergeTree ORDER BY a",
                          "CREATE MATERIALIZED VIEW g.seen_mv TO g.seen AS SELECT a FROM g.src"}) {
    Reply r = n1->Query(sql);
    ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
  }
  Reply in = n1->Query("INSERT INTO g.src VALUES (1), (2)");
  ASSERT_EQ(in.status, 200) << in.body;
  ASSERT_EQ(n1->Query("SYSTEM SYNC REPLICA g.src").status, 200);
  ASSERT_EQ(n1->Query("SELECT count() FROM g.seen").body, "2\n");
  ASSERT_EQ(n1->Stop(), 0);
  // Owed again while it was down: first one whose node is gone, then the
  // insert's own (its plain target takes its rows a second time).
  const fs::path state = n1->dir() / "replication.json";
  nlohmann::json doc;
  std::ifstream(state) >> doc;
  auto table = std::find_if(doc.begin(), doc.end(), [](const auto& j) { return j.value("table", "") == "src"; });
  ASSERT_NE(table, doc.end()) << doc.dump();
  const std::string log = (*table)["path"].get<std::string>() + "/log";
  const KeeperConfig keeper{.nodes = {{.host = "127.0.0.2", .port = 9181}}, .session_timeout_ms = 4000};
  auto session = KeeperSession::Open(keeper, 10000);
  ASSERT_TRUE(session) << session.error().message();
  String_vector names{};
  ASSERT_EQ(zoo_get_children((*session)->handle(), log.c_str(), 0, &names), ZOK) << log;
  std::vector<std::string> entries(names.data, names.data + names.count);
  deallocate_String_vector(&names);
  ASSERT_EQ(entries.size(), 1u) << log;
  (*table)["owed"] = nlohmann::json::array(
      {{{"id", "gone"}, {"node", "/clickhouse/tables/14/g/gone/log/" + entries[0]}, {"user", "admin"}},
       {{"id", "again"}, {"node", log + "/" + entries[0]}, {"user", "admin"}}});
  std::ofstream(state) << doc.dump(1) << "\n";
  ASSERT_TRUE(n1->Start()) << n1->dir();
  EXPECT_EQ(eventually(*n1, "SELECT count() FROM g.seen", "4\n"), "4\n");
  std::string owed;
  for (testutil::Deadline d; d.Before();) {
    nlohmann::json now;
    std::ifstream(state) >> now;
    owed.clear();
    for (const auto& j : now) {
      if (j.contains("owed")) owed += j["owed"].dump();
    }
    if (owed.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(owed, "") << "still owed";
}

// A shard's lead node names its holder until it holds the outcome: a holder killed between the two, or
// whose create's answer was lost, takes the lead again when it comes back (before, the shard's hosts read
// its name as the outcome, or an empty node as none yet, for good); the others wait for a status. Run
// in-process by a queue against the Keeper, the lead node left as each case's holder left it.
TEST_F(StandinReplicationZK, AShardsLeadLeftWithoutItsOutcomeIsTakenAgainByItsHolder) {
  const KeeperConfig keeper{.nodes = {{.host = "127.0.0.2", .port = 9181}}, .session_timeout_ms = 4000};
  auto session = KeeperSession::Open(keeper, 10000);
  ASSERT_TRUE(session) << session.error().message();
  zhandle_t* zh = (*session)->handle();
  const std::string me = "localhost:9000";
  struct {
    std::string name, held;
    int runs;  // here
  } cases[] = {
      {"mine", me, 1},                        // killed after its create, before the status
      {"others_done", "0\n", 0},              // another replica's outcome
      {"others_failed", "60\nno table", 0},  // ... its error, taken as this host's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Macros m;
    m.tcp_port = 9000;
    m.ddl_path = "/clickhouse/task_queue/lead_" + c.name;
    m.clusters = {{"c", {{me}}}};
    const std::string task = m.ddl_path + "/query-0000000000";
    nlohmann::json doc = {{"query", "ALTER TABLE d.t DELETE WHERE 1"}, {"database", "d"}, {"user", "u"},
                          {"settings", nlohmann::json::array()}, {"shards", m.clusters["c"]}};
    ASSERT_EQ(KeeperCreateAll(zh, keeper, task + "/shards"), ZOK);
    const std::string text = doc.dump();
    ASSERT_EQ(zoo_set(zh, task.c_str(), text.data(), static_cast<int>(text.size()), -1), ZOK);
    ASSERT_EQ(zoo_create(zh, (task + "/shards/0").c_str(), c.held.data(), static_cast<int>(c.held.size()),
                         KeeperACL(keeper), 0, nullptr, 0),
              ZOK);
    std::atomic<int> runs = 0;
    DdlQueue q(
        keeper, m,
        [&](const DdlTask&) {
          ++runs;
          return std::pair<int, std::string>{0, ""};
        },
        [](const DdlTask&) { return true; });
    q.Start();
    std::string finished;
    for (testutil::Deadline d; d.Before() && finished.empty();) {
      std::vector<char> buf(1024);
      int len = static_cast<int>(buf.size());
      if (zoo_get(zh, (task + "/finished/" + me).c_str(), 0, buf.data(), &len, nullptr) == ZOK) {
        finished.assign(buf.data(), std::max(len, 0));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    EXPECT_EQ(runs.load(), c.runs);
    EXPECT_EQ(finished, c.runs > 0 ? std::string("0\n") : c.held);
  }
}

// An insert whose store here failed after the log took it: the entry
// stays in the log (one taken out while another replica had applied it left
// the replicas with different rows for good), the others apply it, and so
// does its writer, at its place, which would otherwise skip it as one of its
// own it stored. Two replicas of one path in this process, each applying
// into a list.
TEST_F(StandinReplicationZK, AnEntryItsWriterDidNotStoreStaysInTheLogAndIsAppliedThere) {
  struct replica {
    std::mutex mu;
    std::vector<std::string> applied;
    std::unique_ptr<Replicator> r;
  } r1, r2;
  const KeeperConfig keeper{.nodes = {{.host = "127.0.0.2", .port = 9181}}, .session_timeout_ms = 4000};
  const fs::path dir = testing::TempDir("repl-retract");
  dirs_.push_back(dir);
  const std::string path = "/clickhouse/tables/retract/d/t";
  for (auto [rep, name] : {std::pair{&r1, "r1"}, std::pair{&r2, "r2"}}) {
    rep->r = std::make_unique<Replicator>(keeper, (dir / (std::string(name) + ".json")).string(),
                                          [rep](const std::string&, const std::string&, const std::string& data) {
                                            std::lock_guard lock(rep->mu);
                                            rep->applied.push_back(data);
                                            return base::kOk;
                                          });
    ASSERT_TRUE(rep->r->Start());
    auto ok = rep->r->Register({.database = "d", .table = "t", .path = path, .replica = name});
    ASSERT_TRUE(ok) << ok.error().message();
  }
  auto applied = [](replica& rep) {
    std::lock_guard lock(rep.mu);
    return rep.applied;
  };
  // r1's insert: in the log, then its store here fails, and the entry stays.
  auto p = r1.r->Publish("d", "t", {.columns = "(a)", .format = "TSV", .data = "1\n"}, true);
  ASSERT_TRUE(p) << p.error().message();
  {
    auto turn = r1.r->Turn("d", "t", *p);
    EXPECT_TRUE(turn.owns_lock()) << "its place came";
    r1.r->Unstored("d", "t", *p);
    r1.r->Placed("d", "t", *p);
  }
  // The others' entries after it go on as before.
  auto later = r2.r->Publish("d", "t", {.columns = "(a)", .format = "TSV", .data = "2\n"}, true);
  ASSERT_TRUE(later) << later.error().message();
  {
    auto turn = r2.r->Turn("d", "t", *later);
    r2.r->Placed("d", "t", *later);
  }
  for (auto* rep : {&r1, &r2}) {
    auto ok = rep->r->Sync("d", "t", std::chrono::seconds(60));
    ASSERT_TRUE(ok) << ok.error().message();
  }
  EXPECT_EQ(applied(r2), std::vector<std::string>{"1\n"}) << "r2 applies r1's entry, and stores its own itself";
  EXPECT_EQ(applied(r1), (std::vector<std::string>{"1\n", "2\n"})) << "r1 applies the entry it did not store, at its place";
  EXPECT_NE(zk->Cli(1, {"ls", path + "/log"}).find("log-0000000000"), std::string::npos) << "the entry stays";
}

// A Keeper stopped past the session's timeout ends the session: the replica
// opens a new one and its table takes writes again, as a server's tables
// leave read-only once its new session is up. Stopped whole (one server),
// and one voter of two stopped, the other then without a quorum. The
// session's timeout bounds the wait: the client notices the stop within it,
// and the new session is up once the Keeper answers again. With many
// writers the replica's pass still says read-only within that bound: the
// writers' inserts wait for the one open under way beside it, never each
// for a try of its own ahead of it (which held a live cluster's replica
// silent through a cut and behind after it).
TEST_F(StandinReplicationZK, ATableTakesWritesAgainAfterTheKeeperStalledPastTheSession) {
  constexpr auto kSession = std::chrono::milliseconds(4000);
  testutil::ZooKeeperEnsemble pair({"127.0.0.5", "127.0.0.6"});
  ASSERT_TRUE(pair.WaitQuorum(std::chrono::seconds(120))) << "the two voters did not form a quorum:\n" << pair.Log(1);
  struct Case {
    std::string name;
    testutil::ZooKeeperEnsemble* ensemble;
    std::string keeper;
    int stopped;
    int writers = 3;
  };
  const std::vector<Case> cases{
      {"one server", zk, "<node><host>127.0.0.2</host><port>9181</port></node>", 1},
      {"one voter of two", &pair,
       "<node><host>127.0.0.5</host><port>9181</port></node><node><host>127.0.0.6</host><port>9181</port></node>",
       2},
      {"one server, many writers", zk, "<node><host>127.0.0.2</host><port>9181</port></node>", 1, 24},
  };
  // The client notices the stop within two thirds of the session's timeout;
  // the pass then waits out the reconnection (2 s), the session's absence
  // (the timeout) and one open (the timeout and 2 s); the rest is a loaded
  // machine's margin.
  const auto readonlyWithin = 3 * kSession + std::chrono::seconds(4 + 10);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    auto n = node(fmt::format("stall{}", round), 20 + round, "", c.keeper);
    ASSERT_TRUE(n->Start());
    for (std::string sql : {"CREATE DATABASE s",
                            "CREATE TABLE s.t (a UInt64) ENGINE = ReplicatedMergeTree ORDER BY a",
                            "INSERT INTO s.t VALUES (1)"}) {
      Reply r = n->Query(sql);
      ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
    }
    // Writers all along, as the live cluster's: each asks for the session
    // while the replica's pass holds it, so a replacement meets them.
    struct Writers {
      std::atomic<bool> done{false};
      std::vector<std::thread> threads;
      ~Writers() {
        done = true;
        for (auto& t : threads) t.join();
      }
    } writers;
    for (int w = 0; w < c.writers; ++w) {
      writers.threads.emplace_back([&] {
        while (!writers.done) (void)n->Query("INSERT INTO s.t VALUES (3)");
      });
    }
    c.ensemble->Stop(c.stopped);
    std::string readonly;
    for (testutil::Deadline d(readonlyWithin); d.Before() && readonly != "1\n";) {
      readonly = n->Query("SELECT is_readonly FROM system.replicas WHERE table = 't'").body;
      if (readonly != "1\n") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(readonly, "1\n") << "the replica's pass said nothing within "
                               << std::chrono::duration_cast<std::chrono::seconds>(readonlyWithin).count()
                               << " s of the Keeper's stop, with " << c.writers << " writers";
    std::this_thread::sleep_for(2 * kSession);  // the stall itself, not a wait for a state
    c.ensemble->Cont(c.stopped);
    ASSERT_TRUE(c.ensemble->WaitQuorum(std::chrono::seconds(120))) << "the Keeper did not serve again";
    Reply last;
    bool wrote = false;
    for (testutil::Deadline d; d.Before() && !wrote;) {
      last = n->Query("INSERT INTO s.t VALUES (2)");
      wrote = last.status == 200;
      if (!wrote) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(wrote) << "the table took no write within the tests' wait "
                          "of the Keeper serving again: "
                       << last.body;
    EXPECT_EQ(eventually(*n, "SELECT is_readonly FROM system.replicas WHERE table = 't'", "0\n"), "0\n");
    writers.done = true;
    for (auto& t : writers.threads) t.join();
    writers.threads.clear();
    n->Stop();
  }
}

// A drawn history of one replicated table on three stand-ins over a
// three-server ZooKeeper: the first node's single-node life (inserts, a
// merge) and its conversion (ATTACH ... AS REPLICATED, SYSTEM RESTORE
// REPLICA), the others made from its definition, then inserts on any
// replica (one second's rows, some across partitions, "", 5 beside "5"),
// inserts a user's profile refuses (more partitions than it allows in one
// block), inserts whose clients go away mid-insert (side by side on one
// replica, some in a bulk loader's small blocks), pauses the merges come
// in, and Keeper outages: two of the three
// servers killed or stopped, with inserts during them, then back. The
// invariant, after the heal and a sync: every replica holds the same
// active parts by name and the same rows, and no acknowledged row is lost
// or stored twice.
struct ReplStep {
  enum Kind { kInsert, kRefused, kPause, kOutage, kCut } kind = kInsert;
  int node = 0;      // 0..2
  int rows = 1;
  int days = 1;      // partitions the rows fall in
  int ms = 0;        // a pause's or an outage's length; when a cut insert's client goes
  bool kill = false;  // the outage kills the servers (else SIGSTOP)
  int down = 1;      // the server left up in an outage (1..3)
  int during = 0;    // inserts during an outage; cut inserts side by side
  int block = 0;     // a cut insert's max_insert_block_size, 0 for the default
};
struct ReplHistory {
  int before = 0;            // the first node's inserts before it is converted
  bool merged_before = false;  // one partition of them merged there
  std::vector<ReplStep> steps;
};

std::string DescribeHistory(const ReplHistory& h) {
  std::string out = fmt::format("  n1 alone: {} inserts{}, then converted\n", h.before,
                                h.merged_before ? ", OPTIMIZE of one partition" : "");
  for (const auto& s : h.steps) {
    switch (s.kind) {
      case ReplStep::kInsert:
        out += fmt::format("  insert on n{}: {} rows over {} partitions\n", s.node + 1, s.rows, s.days);
        break;
      case ReplStep::kRefused:
        out += fmt::format("  insert on n{} by a user allowed 1 partition a block: {} rows over {} partitions\n",
                           s.node + 1, s.rows, s.days);
        break;
      case ReplStep::kCut:
        out += fmt::format("  {} inserts at once on n{} ({} rows, then {} each) over {} partitions{}, their clients "
                           "gone after {} ms\n",
                           s.during, s.node + 1, s.rows, 1 + s.rows % 40, s.days,
                           s.block > 0 ? fmt::format(" in blocks of {} rows", s.block) : "", s.ms);
        break;
      case ReplStep::kPause:
        out += fmt::format("  pause {} ms\n", s.ms);
        break;
      case ReplStep::kOutage:
        out += fmt::format("  outage: ZooKeepers other than {} {} for {} ms, {} inserts meanwhile\n", s.down,
                           s.kill ? "killed" : "stopped", s.ms, s.during);
        break;
    }
  }
  return out;
}

ReplHistory DrawHistory(std::mt19937_64& rng, int steps) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  ReplHistory h;
  h.before = pick(0, 8);
  h.merged_before = h.before > 1 && pick(0, 1) == 1;
  bool outage = false;
  for (int i = 0; i < steps; ++i) {
    ReplStep s;
    const int roll = pick(0, 99);
    s.node = pick(0, 2);
    s.rows = pick(1, 40);
    s.days = pick(1, 3);
    if (roll < 58) {
      s.kind = ReplStep::kInsert;
    } else if (roll < 70) {
      // A client that goes away mid-insert (a sender killed or timed out):
      // its rows are not owed, but every replica holds them alike.
      s.kind = ReplStep::kCut;
      s.rows = pick(1, 3) == 1 ? pick(500, 5000) : s.rows;
      s.ms = pick(5, 250);
      s.during = pick(1, 4);
      // A client's own block size (a bulk loader's): one insert stored as
      // many parts, one after another.
      s.block = pick(0, 1) == 1 ? pick(20, 200) : 0;
    } else if (roll < 78) {
      s.kind = ReplStep::kRefused;
      s.days = pick(2, 3);
      s.rows = std::max(s.rows, s.days);
    } else if (roll < 90 || outage) {
      s.kind = ReplStep::kPause;
      s.ms = pick(200, 1500);
    } else {
      // One outage a short history, as a session's timeout and the heal
      // take seconds; a long run draws many histories.
      s.kind = ReplStep::kOutage;
      s.kill = pick(0, 1) == 1;
      s.down = pick(1, 3);
      s.ms = pick(1000, 6000);
      s.during = pick(0, 3);
      outage = true;
    }
    h.steps.push_back(s);
  }
  return h;
}

// A pass that read the log and then lost its Keeper before it took the
// entry (the Keeper stopped while the pass waits, paused, at that point):
// system.replicas keeps the entry queued beside the pointer and the log's
// end, one snapshot. Before, it showed "log_pointer 2, log_max_index 2,
// queue_size 0": a replica whole to whoever reads those three.
TEST_F(StandinReplicationZK, APassCutOffPartwayKeepsWhatItHadNotTakenQueued) {
  auto [n1, n2] = pausedAtTheLog("cut", 41, 3000);
  if (HasFailure()) return;
  const std::string figures =
      "SELECT log_pointer, log_max_index, queue_size, is_readonly FROM system.replicas WHERE table = 't' FORMAT TSV";
  for (int i = 1; i <= 2; ++i) ASSERT_EQ(n1->Query(fmt::format("INSERT INTO e.t VALUES ({})", i)).status, 200);
  ASSERT_EQ(n2->Query("SYSTEM SYNC REPLICA e.t").status, 200);
  ASSERT_EQ(n2->Query("SELECT count() FROM e.t").body, "2\n");
  // Entry 2: n2's pass reads it, pauses, and its Keeper stops meanwhile.
  ASSERT_EQ(n1->Query("INSERT INTO e.t VALUES (3)").status, 200);
  EXPECT_EQ(eventually(*n2, figures, "2\t2\t1\t0\n"), "2\t2\t1\t0\n");
  zk->Stop(1);
  struct Cont {
    ~Cont() { zk->Cont(1); }
  } cont;
  std::string seen = eventually(*n2, "SELECT is_readonly FROM system.replicas WHERE table = 't'", "1\n");
  EXPECT_EQ(seen, "1\n") << "the pass did not meet its Keeper gone";
  seen = n2->Query(figures).body;
  int64_t pointer = 0, end = 0, queue = 0;
  ASSERT_EQ(std::sscanf(seen.c_str(), "%ld\t%ld\t%ld", &pointer, &end, &queue), 3) << seen;
  EXPECT_GE(queue, end + 1 - pointer) << "a queue short of the log's end: " << seen;
  EXPECT_EQ(seen, "2\t2\t1\t1\n");
  zk->Cont(1);
  ASSERT_TRUE(zk->WaitQuorum(std::chrono::seconds(120)));
  EXPECT_EQ(eventually(*n2, "SELECT count() FROM e.t", "3\n"), "3\n");
  EXPECT_EQ(eventually(*n2, figures, "3\t2\t0\t0\n"), "3\t2\t0\t0\n");
  n1->Stop();
  n2->Stop();
}

// Between a pass's read of the log and its read of the first entry it has
// to take (paused there), the queue's delay is the first entry's age: it
// showed 0 beside a queue of 1 for as long as the pass took.
TEST_F(StandinReplicationZK, AQueueShownIsADelayShownFromTheLogsRead) {
  auto [n1, n2] = pausedAtTheLog("age", 42, 6000);
  if (HasFailure()) return;
  ASSERT_EQ(n1->Query("INSERT INTO e.t VALUES (1)").status, 200);
  // Within the pause the entry grows older than two seconds, its queue shown.
  EXPECT_EQ(eventually(*n2, "SELECT queue_size, absolute_delay >= 2 FROM system.replicas WHERE table = 't'", "1\t1\n"),
            "1\t1\n");
  EXPECT_EQ(eventually(*n2, "SELECT count() FROM e.t", "1\n"), "1\n");
  EXPECT_EQ(eventually(*n2, "SELECT queue_size, absolute_delay FROM system.replicas WHERE table = 't'", "0\t0\n"),
            "0\t0\n");
  n1->Stop();
  n2->Stop();
}

// A replica made after its log has entries is behind by the first one's
// age from its CREATE on, before its first pass lists the log (held here):
// it showed 0 and then the time since its CREATE.
TEST_F(StandinReplicationZK, ANewReplicaIsBehindByItsLogsFirstEntryFromItsCreateOn) {
  auto n1 = node("late1", 43), n2 = node("late2", 43);
  n2->SetEnv({"ORVANEL_STANDIN_PAUSE_AT=listing:8000"});
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  const std::string create = "CREATE TABLE e.t (a UInt64) ENGINE = ReplicatedMergeTree ORDER BY a";
  ASSERT_EQ(n1->Query("CREATE DATABASE e").status, 200);
  ASSERT_EQ(n1->Query(create).status, 200);
  ASSERT_EQ(n1->Query("INSERT INTO e.t VALUES (1)").status, 200);
  ASSERT_EQ(n1->Query("INSERT INTO e.t VALUES (2)").status, 200);
  // The entries' age is what is looked for.
  constexpr int kAge = 3;
  std::this_thread::sleep_for(std::chrono::seconds(kAge));
  const auto made = std::chrono::steady_clock::now();
  ASSERT_EQ(n2->Query("CREATE DATABASE e").status, 200);
  Reply r = n2->Query(create);
  ASSERT_EQ(r.status, 200) << r.body;
  r = n2->Query("SELECT queue_size, absolute_delay FROM system.replicas WHERE table = 't' FORMAT TSV");
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - made).count();
  int64_t queue = -1, delay = -1;
  ASSERT_EQ(std::sscanf(r.body.c_str(), "%ld\t%ld", &queue, &delay), 2) << r.body;
  EXPECT_EQ(queue, 2);
  EXPECT_GE(delay, since + kAge - 1) << "shown " << since << " s after the CREATE began";
  EXPECT_EQ(eventually(*n2, "SELECT count() FROM e.t", "2\n"), "2\n");
  EXPECT_EQ(eventually(*n2, "SELECT queue_size, absolute_delay FROM system.replicas WHERE table = 't'", "0\t0\n"),
            "0\t0\n");
}

// What each replica says of its place in the log, read throughout a
// history: its pointer never past the log's end it shows, and its queue
// holds every entry from the pointer to that end (a pass that takes long
// showed its start's pointer beside the last pass's end and queue).
class PlaceWatch {
 public:
  PlaceWatch(const std::vector<std::unique_ptr<Standin>>& nodes, const std::string& table)
      : loop_([&nodes, table, this](std::stop_token stop) {
          const size_t dot = table.find('.');
          const std::string sql = fmt::format(
              "SELECT log_pointer, log_max_index, queue_size FROM system.replicas WHERE database = '{}' AND table = "
              "'{}' FORMAT TSV",
              table.substr(0, dot), table.substr(dot + 1));
          while (!stop.stop_requested()) {
            for (size_t i = 0; i < nodes.size() && said_.empty(); ++i) {
              const std::string row(base::TrimSpace(nodes[i]->Query(sql).body));
              int64_t pointer = 0, end = 0, queue = 0;
              if (std::sscanf(row.c_str(), "%ld\t%ld\t%ld", &pointer, &end, &queue) != 3) continue;
              // An empty log and one of one entry both show 0 as its end.
              const bool empty = pointer == 0 && end == 0;
              if (pointer > end + 1 || (!empty && queue < end + 1 - pointer)) {
                said_ = fmt::format("  n{} showed log_pointer {}, log_max_index {}, queue_size {} (a pointer past the "
                                    "log's end, or a queue short of it)\n",
                                    i + 1, pointer, end, queue);
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  // "" when every look held, else the first that did not.
  std::string Stop() {
    loop_.request_stop();
    loop_.join();
    return said_;
  }

 private:
  std::string said_;  // written by the loop alone until it ends
  std::jthread loop_;
};

class ReplWorld {
 public:
  // make gives a stand-in of that name whose Keeper is the ensemble.
  ReplWorld(testutil::ZooKeeperEnsemble& zk, const std::function<std::unique_ptr<Standin>(const std::string&)>& make)
      : zk_(zk) {
    for (int i = 0; i < 3; ++i) nodes_.push_back(make(fmt::format("gen{}", i + 1)));
  }
  bool Start(std::string* why) {
    for (auto& n : nodes_) {
      if (!n->Start()) {
        *why = "a stand-in did not start: " + n->dir().string();
        return false;
      }
    }
    for (std::string sql : {"CREATE DATABASE IF NOT EXISTS g", "CREATE SETTINGS PROFILE IF NOT EXISTS capped SETTINGS "
                            "max_partitions_per_insert_block = 1",
                            "CREATE USER IF NOT EXISTS capped IDENTIFIED BY 'pw' SETTINGS PROFILE 'capped'",
                            "GRANT ALL ON *.* TO capped"}) {
      for (auto& n : nodes_) {
        Reply r = n->Query(sql);
        if (r.status != 200) {
          *why = sql + ": " + r.body;
          return false;
        }
      }
    }
    return true;
  }

  // "" when the invariant holds, else what differs.
  std::string Run(const ReplHistory& h, int attempt) {
    const std::string table = fmt::format("g.t{}", attempt);
    ids_ = 0;
    acked_.clear();
    Reply r = nodes_[0]->Query(
        "CREATE TABLE " + table +
        " (d Date, id UInt64, s String, n UInt64 MATERIALIZED id * 2) ENGINE = MergeTree PARTITION BY d ORDER BY id");
    if (r.status != 200) return "create: " + r.body;
    for (int i = 0; i < h.before; ++i) Insert(0, table, 1 + i % 5, 1 + i % 2, "");
    if (h.merged_before) (void)nodes_[0]->Query("OPTIMIZE TABLE " + table + " PARTITION ID '20270101' FINAL");
    for (std::string sql : {"DETACH TABLE " + table, "ATTACH TABLE " + table + " AS REPLICATED",
                            "SYSTEM RESTORE REPLICA " + table}) {
      r = nodes_[0]->Query(sql);
      if (r.status != 200) return sql + ": " + r.body;
    }
    const std::string def = Definition(table);
    for (int i = 1; i < 3; ++i) {
      r = nodes_[i]->Query(def);
      if (r.status != 200) return "n" + std::to_string(i + 1) + " " + def + ": " + r.body;
    }
    PlaceWatch watch(nodes_, table);
    for (const auto& s : h.steps) {
      switch (s.kind) {
        case ReplStep::kInsert:
          Insert(s.node, table, s.rows, s.days, "");
          break;
        case ReplStep::kCut: {
          // Side by side on one replica, so that most wait for their place
          // in the log when their client goes.
          std::vector<std::thread> writers;
          for (int w = 0; w < s.during; ++w) {
            writers.emplace_back(
                [&, w] { Insert(s.node, table, w == 0 ? s.rows : 1 + s.rows % 40, s.days, "", s.ms, s.block); });
          }
          for (auto& t : writers) t.join();
          break;
        }
        case ReplStep::kRefused: {
          if (Insert(s.node, table, s.rows, s.days, "capped") == 200) return "the capped user's insert was taken";
          break;
        }
        case ReplStep::kPause:
          std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
          break;
        case ReplStep::kOutage: {
          std::vector<int> gone;
          for (int id = 1; id <= 3; ++id) {
            if (id != s.down) gone.push_back(id);
          }
          for (int id : gone) s.kill ? zk_.Kill(id) : zk_.Stop(id);
          const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.ms);
          std::vector<std::thread> writers;
          for (int w = 0; w < s.during; ++w) {
            writers.emplace_back([&, w] { Insert((s.node + w) % 3, table, s.rows, s.days, ""); });
          }
          std::this_thread::sleep_until(end);
          for (int id : gone) s.kill ? zk_.Start(id) : zk_.Cont(id);
          for (auto& t : writers) t.join();
          if (!zk_.WaitQuorum(std::chrono::seconds(120))) return "the ZooKeepers did not serve again";
          break;
        }
      }
    }
    if (std::string said = watch.Stop(); !said.empty()) return said;
    return Settle(table);
  }

  // The parts every replica held at the last history that held.
  const std::string& Parts() const { return parts_; }

  void Drop(int attempt) {
    for (auto& n : nodes_) (void)n->Query(fmt::format("DROP TABLE IF EXISTS g.t{}", attempt));
  }

 private:
  // The insert's status; its rows are owed when it is 200. With cut_ms its
  // client goes away after that long, whatever the answer.
  long Insert(int node, const std::string& table, int rows, int days, const std::string& user, int cut_ms = 0,
              int block = 0) {
    std::vector<uint64_t> ids;
    std::string values;
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < rows; ++i) ids.push_back(++ids_);
    }
    static constexpr std::string_view kTexts[] = {"", "5", "five", "GET /index.html 200", "5 "};
    for (size_t i = 0; i < ids.size(); ++i) {
      values += fmt::format("{}('2027-01-0{}', {}, '{}')", i ? ", " : "", 1 + (ids[i] % days), ids[i],
                            kTexts[ids[i] % std::size(kTexts)]);
    }
    const std::string sql = "INSERT INTO " + table + " (d, id, s) VALUES " + values;
    const std::string path =
        block > 0 ? fmt::format("/?max_insert_block_size={0}&min_insert_block_size_rows={0}", block) : "/";
    Reply r = cut_ms > 0 ? nodes_[node]->Send(
                               {.path = path, .body = sql, .user = "admin", .password = "pw", .timeout_ms = cut_ms})
              : user.empty() ? nodes_[node]->Query(sql)
                             : nodes_[node]->Send({.body = sql, .user = user, .password = "pw"});
    if (r.status == 200) {
      std::lock_guard lock(mu_);
      acked_.insert(acked_.end(), ids.begin(), ids.end());
    }
    return r.status;
  }

  std::string Definition(const std::string& table) const {
    const size_t dot = table.find('.');
    Reply r = nodes_[0]->Query(fmt::format(
        "SELECT create_table_query FROM system.tables WHERE database = '{}' AND name = '{}' FORMAT TSVRaw",
        table.substr(0, dot), table.substr(dot + 1)));
    std::string def = r.body;
    while (!def.empty() && def.back() == '\n') def.pop_back();
    return def;
  }

  // Syncs every replica until they agree, or until each has applied the
  // whole log and they still differ.
  std::string Settle(const std::string& table) {
    const size_t dot = table.find('.');
    const std::string where =
        fmt::format("database = '{}' AND table = '{}'", table.substr(0, dot), table.substr(dot + 1));
    const std::string parts_sql =
        "SELECT arrayStringConcat(arraySort(groupArray(name)), ' ') FROM system.parts WHERE " + where + " AND active";
    const std::string rows_sql = "SELECT count(), uniqExact(id), sum(n), groupArray(id) FROM (SELECT id, n FROM " +
                                 table + " ORDER BY id)";
    const std::string state_sql =
        "SELECT queue_size, log_pointer, log_max_index, is_readonly, zookeeper_exception FROM system.replicas WHERE " + where;
    // An entry is never taken out of the log, so its sequence has no gap.
    const std::string log_sql = fmt::format(
        "SELECT concat(toString(count()), ' entries, the last ', toString(max(toUInt64(substring(name, 5))))) FROM "
        "system.zookeeper WHERE path = '/clickhouse/tables/31/{}/{}/log'",
        table.substr(0, dot), table.substr(dot + 1));
    std::string last;
    int still = 0;
    for (testutil::Deadline d(std::chrono::seconds(120)); d.Before();) {
      std::vector<std::string> parts, rows, states;
      for (auto& n : nodes_) {
        (void)n->Query("SYSTEM SYNC REPLICA " + table);
        parts.push_back(n->Query(parts_sql).body);
        rows.push_back(n->Query(rows_sql).body);
        states.push_back(n->Query(state_sql).body);
      }
      // Each acknowledged row once on n1 (the others hold what n1 holds).
      std::map<uint64_t, int> held;
      const std::string ids = nodes_[0]->Query("SELECT id FROM " + table + " FORMAT TSV").body;
      for (size_t at = 0; at < ids.size();) {
        const size_t nl = ids.find('\n', at);
        ++held[std::stoull(ids.substr(at, nl - at))];
        at = nl == std::string::npos ? ids.size() : nl + 1;
      }
      std::string lost;
      {
        std::lock_guard lock(mu_);
        for (uint64_t id : acked_) {
          auto it = held.find(id);
          if (it == held.end() || it->second != 1) lost += fmt::format(" {} (held {})", id, it == held.end() ? 0 : it->second);
          if (lost.size() > 200) break;
        }
      }
      const std::string entries(base::TrimSpace(nodes_[0]->Query(log_sql).body));
      const size_t sp = entries.find(' ');
      const bool whole = sp != std::string::npos &&
                         (entries.starts_with("0 ") ||
                          entries.ends_with(" the last " + std::to_string(std::stoll(entries.substr(0, sp)) - 1)));
      if (!whole) lost += "; the log has a gap (an entry was taken out): " + entries;
      // Every replica has applied the whole log (an empty log has nothing
      // to apply).
      bool level = true;
      for (const auto& st : states) {
        std::vector<std::string> c;
        std::istringstream cells(std::string(base::TrimSpace(st)));
        for (std::string cell; std::getline(cells, cell, '\t');) c.push_back(cell);
        level = level && c.size() >= 4 && c[0] == "0" && c[3] == "0" &&
                (entries.starts_with("0 ") || std::to_string(std::stoll(c[2]) + 1) == c[1]);
      }
      const bool alike = parts[0] == parts[1] && parts[1] == parts[2] && rows[0] == rows[1] && rows[1] == rows[2];
      // Alike, but one stuck on an entry for good would part from the
      // others at the next write.
      if (alike && lost.empty() && level) {
        parts_ = std::string(base::TrimSpace(parts[0]));
        return "";
      }
      last = "";
      for (int i = 0; i < 3; ++i) {
        last += fmt::format("  n{}: parts {}  rows {}  replica {}", i + 1, base::TrimSpace(parts[i]),
                            base::TrimSpace(rows[i]).substr(0, 300), states[i]);
      }
      if (!lost.empty()) last += "  acknowledged rows n1 lacks or holds twice, or the log:" + lost + "\n";
      if (alike && lost.empty()) last += "  alike, but a replica has not applied the whole log, or is read-only\n";
      // Every replica has applied the whole log, and they differ: so it stays.
      if (level && ++still >= 3) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return last;
  }

  testutil::ZooKeeperEnsemble& zk_;
  std::vector<std::unique_ptr<Standin>> nodes_;
  std::mutex mu_;
  uint64_t ids_ = 0;
  std::vector<uint64_t> acked_;
  std::string parts_;
};

TEST_F(StandinReplicationZK, GeneratedHistoriesLeaveEveryReplicaAlike) {
  testutil::ZooKeeperEnsemble three({"127.0.0.11", "127.0.0.12", "127.0.0.13"});
  ASSERT_TRUE(three.WaitQuorum(std::chrono::seconds(120))) << "no quorum:\n" << three.Log(1);
  const std::string keeper =
      "<node><host>127.0.0.11</host><port>9181</port></node><node><host>127.0.0.12</host><port>9181</port></node>"
      "<node><host>127.0.0.13</host><port>9181</port></node>";
  ReplWorld world(three, [&](const std::string& name) { return node(name, 31, "", keeper); });
  std::string why;
  ASSERT_TRUE(world.Start(&why)) << why;
  // Seed 667 draws a merged part before the conversion, the refused insert,
  // an outage with inserts during it, merges after and inserts cut off in
  // small blocks (whose store here, killed with some blocks in, was applied
  // again whole: it finds that in some runs, the long runs in most).
  const auto gen = testutil::GenFromEnv(667, 1);
  std::mt19937_64 rng(gen.seed);
  int attempt = 0;
  // Found by long runs, first: seed 28101's, a first node that had just
  // merged its own parts when it was converted (the part entries listed
  // before the merge carried no rows, and the others never took them).
  const std::vector<ReplHistory> found{
      {6, false,
       {ReplStep{.kind = ReplStep::kOutage, .node = 0, .rows = 10, .days = 2, .ms = 2472, .down = 2, .during = 3},
        ReplStep{.kind = ReplStep::kInsert, .node = 1, .rows = 37, .days = 1},
        ReplStep{.kind = ReplStep::kInsert, .node = 0, .rows = 33, .days = 3}}},
      // CI's seed, shrunk: the converted first node's own insert after its
      // part entries showed log_pointer 7 with log_max_index 5 and an empty
      // queue (its place shown from two moments).
      {4, false, {ReplStep{.kind = ReplStep::kInsert, .node = 0, .rows = 4, .days = 2}}},
  };
  for (const auto& h : found) {
    const std::string failed = world.Run(h, ++attempt);
    world.Drop(attempt);
    EXPECT_EQ(failed, "") << "a found case: the replicas differ after the heal and a sync\n" << DescribeHistory(h);
  }
  for (int n = 0; gen.More(n); ++n) {
    const ReplHistory h = DrawHistory(rng, gen.timed ? std::uniform_int_distribution<int>(8, 40)(rng) : 12);
    std::string failed = world.Run(h, ++attempt);
    world.Drop(attempt);
    if (failed.empty()) {
      std::string steps = DescribeHistory(h);
      std::replace(steps.begin(), steps.end(), '\n', ';');
      std::cout << "[ CHECK ] seed " << gen.seed << " history " << n << " held:" << steps
                << "  every replica's parts: " << world.Parts() << "\n";
      continue;
    }
    std::cout << "[ CHECK ] seed " << gen.seed << " history " << n << " failed, shrinking:\n"
              << DescribeHistory(h) << failed << std::flush;
    // Shrunk by dropping steps (and the single-node life) while it still
    // fails, each try on a table of its own.
    ReplHistory small = h;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(gen.timed ? 20 : 6);
    for (bool dropped = true; dropped && std::chrono::steady_clock::now() < until;) {
      dropped = false;
      for (size_t i = small.steps.size(); i-- > 0 && std::chrono::steady_clock::now() < until;) {
        ReplHistory fewer = small;
        fewer.steps.erase(fewer.steps.begin() + static_cast<std::ptrdiff_t>(i));
        std::string again = world.Run(fewer, ++attempt);
        world.Drop(attempt);
        if (!again.empty()) small = fewer, failed = again, dropped = true;
      }
      for (ReplHistory less : {ReplHistory{0, false, small.steps}, ReplHistory{small.before, false, small.steps}}) {
        if (less.before == small.before && less.merged_before == small.merged_before) continue;
        std::string again = world.Run(less, ++attempt);
        world.Drop(attempt);
        if (!again.empty()) {
          small = less, failed = again, dropped = true;
          break;
        }
      }
    }
    FAIL() << "seed " << gen.seed << " (history " << n << "): the replicas differ after the heal and a sync\n"
           << failed << "shrunk from " << h.steps.size() << " steps to:\n"
           << DescribeHistory(small);
  }
}


// A replica killed (SIGKILL) in the middle of an insert, at a drawn moment:
// its writer just after the entry reached the log and before its store
// here, or just after the store; a replica just after it applied an entry
// of several queued for one pass; or either at any moment of an insert.
// The invariant, after a restart and a sync: every
// replica holds the same parts by name and the same rows, each insert
// whole or absent there (an acknowledged one whole, each row once).
struct KillCase {
  std::string point;  // the stand-in's kill point; "": killed ms after the insert was sent
  int replicas = 2;
  int writer = 0;  // where the insert goes
  int killed = 0;  // the replica killed
  int rows = 10;
  int days = 1;     // partitions the rows fall in
  int block = 0;    // the client's max_insert_block_size, 0 for the default
  int queued = 1;   // inserts the killed replica (not the writer) finds in one pass; killed at the last
  int ms = 0;
  int at = 0;  // the kill point's count, 0 for queued (a merge entry among them counts too)
  // At stored or applied: the last part the entry made taken off the killed
  // replica's disk before it starts again, as a kill between the commits
  // of its parts leaves it (the engine commits them one at a time).
  bool lose = false;
  // A materialized view on every replica into a replicated table: each
  // insert's rows there once, as in the table (the writer's view fires).
  bool view = false;
};

std::string DescribeKill(const KillCase& c) {
  return fmt::format("{} replicas, {} inserts of {} rows over {} partitions{} on n{}, n{} killed {}", c.replicas,
                     c.queued, c.rows, c.days, c.block > 0 ? fmt::format(" in blocks of {}", c.block) : "",
                     c.writer + 1, c.killed + 1,
                     c.point.empty() ? fmt::format("{} ms after it was sent", c.ms)
                     : c.at > 0     ? fmt::format("at {} (its {}th)", c.point, c.at)
                                    : "at " + c.point) +
         (c.lose ? ", its last part gone from there" : "") + (c.view ? ", a view over the table" : "");
}

KillCase DrawKill(std::mt19937_64& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  KillCase c;
  c.replicas = pick(2, 3);
  c.writer = pick(0, c.replicas - 1);
  static const char* kPoints[] = {"published", "stored", "applied", "fired", ""};
  c.point = kPoints[pick(0, 4)];
  c.view = c.point == "fired" || pick(0, 1) == 1;
  // Killed in its own store or views, or in a pass applying the writer's entry.
  const bool own = c.point == "published" || c.point == "stored" || c.point == "fired" ||
                   (c.point.empty() && pick(0, 1) == 0);
  c.killed = own ? c.writer : (c.writer + pick(1, c.replicas - 1)) % c.replicas;
  c.days = pick(1, 3);
  c.rows = pick(1, 3) == 1 ? pick(1, 5) : pick(20, 60);
  c.block = pick(0, 1) == 1 ? pick(3, 20) : 0;
  c.ms = c.point.empty() ? pick(0, 300) : 0;
  c.lose = (c.point == "stored" || c.point == "applied") && pick(0, 1) == 1;
  c.queued = own || c.point.empty() ? 1 : pick(1, 3);
  return c;
}

// The last lines of each stand-in's log, for a failure's message.
std::string LogTails(const std::vector<std::unique_ptr<Standin>>& nodes) {
  std::string out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::ifstream in(nodes[i]->dir() / "standin.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    out += fmt::format("  n{}'s log:\n", i + 1);
    for (size_t l = lines.size() > 8 ? lines.size() - 8 : 0; l < lines.size(); ++l) out += "    " + lines[l] + "\n";
  }
  return out;
}

// Until the replica of db.table is writable (its first pass done), so that
// its own writes are stored at their place rather than left to the passes.
void AwaitWritable(const Standin& s, const std::string& db, const std::string& table) {
  const std::string writable =
      fmt::format("SELECT is_readonly FROM system.replicas WHERE database = '{}' AND table = '{}'", db, table);
  EXPECT_TRUE(testutil::WaitUntil([&] { return s.Query(writable).body == "0\n"; }, testutil::kWait,
                                  std::chrono::milliseconds(50)))
      << db << "." << table << " never writable on " << s.dir();
}

// Three stand-ins named <prefix>1..3, each started with the database db:
// the start of the kill and mutation generators' worlds.
std::vector<std::unique_ptr<Standin>> StartThree(const std::function<std::unique_ptr<Standin>(const std::string&)>& make,
                                                 const std::string& prefix, const std::string& db, std::string* why) {
  std::vector<std::unique_ptr<Standin>> nodes;
  for (int i = 0; i < 3; ++i) nodes.push_back(make(fmt::format("{}{}", prefix, i + 1)));
  for (auto& n : nodes) {
    if (!n->Start() || n->Query("CREATE DATABASE IF NOT EXISTS " + db).status != 200) {
      *why = "a stand-in did not start: " + n->dir().string();
      return {};
    }
  }
  return nodes;
}

class KillWorld {
 public:
  explicit KillWorld(const std::function<std::unique_ptr<Standin>(const std::string&)>& make) : make_(make) {}
  bool Start(std::string* why) {
    nodes_ = StartThree(make_, "kill", "k", why);
    return !nodes_.empty();
  }

  // "" when the invariant holds, else what differs.
  std::string Run(const KillCase& c, int attempt) {
    const std::string table = fmt::format("k.t{}", attempt);
    for (int i = 0; i < c.replicas; ++i) {
      Reply r = nodes_[i]->Query(fmt::format("CREATE TABLE {} (d Date, id UInt64) ENGINE = ReplicatedMergeTree("
                                             "'/clickhouse/tables/kill/k/t{}', '{{replica}}') PARTITION BY d ORDER BY id",
                                             table, attempt));
      if (r.status != 200) return "create: " + r.body;
      if (!c.view) continue;
      for (const std::string sql :
           {fmt::format("CREATE TABLE k.v{0} (id UInt64) ENGINE = ReplicatedMergeTree('/clickhouse/tables/kill/k/v{0}', "
                        "'{{replica}}') ORDER BY id",
                        attempt),
            fmt::format("CREATE MATERIALIZED VIEW k.mv{0} TO k.v{0} AS SELECT id FROM {1}", attempt, table)}) {
        r = nodes_[i]->Query(sql);
        if (r.status != 200) return "create: " + r.body;
      }
    }
    Standin& victim = *nodes_[c.killed];
    if (!c.point.empty()) {
      victim.Stop();
      victim.SetEnv({fmt::format("ORVANEL_STANDIN_KILL_AT={}:{}", c.point, c.at > 0 ? c.at : c.queued)});
      if (!victim.Start()) return "the armed stand-in did not start";
      AwaitWritable(victim, "k", fmt::format("t{}", attempt));
    }
    std::vector<std::pair<uint64_t, uint64_t>> inserts;  // ids from, to
    std::vector<bool> acked;
    uint64_t next = 1;
    auto insert = [&](int node) {
      const uint64_t from = next;
      std::string values;
      for (int i = 0; i < c.rows; ++i, ++next) {
        values += fmt::format("{}('2027-01-0{}', {})", i ? ", " : "", 1 + next % c.days, next);
      }
      inserts.emplace_back(from, next);
      const std::string path =
          c.block > 0 ? fmt::format("/?max_insert_block_size={0}&min_insert_block_size_rows={0}", c.block) : "/";
      Reply r = nodes_[node]->Send({.path = path,
                                    .body = "INSERT INTO " + table + " (d, id) VALUES " + values,
                                    .user = "admin",
                                    .password = "pw",
                                    .timeout_ms = 120000});
      return r.status == 200;
    };
    const bool own = c.killed == c.writer;
    std::string data_path;
    if (c.lose) {
      data_path = std::string(base::TrimSpace(
          victim.Query(fmt::format("SELECT data_paths[1] FROM system.tables WHERE database = 'k' AND name = 't{}'",
                                   attempt))
              .body));
      if (data_path.empty()) return "no data path of the table";
    }
    if (!c.point.empty()) {
      // Those for the killed replica's pass come while it is stopped, so
      // that one pass finds them all.
      if (!own) kill(victim.pid(), SIGSTOP);
      acked.resize(c.queued);
      for (int q = 0; q < c.queued; ++q) acked[q] = insert(c.writer);
      if (!own) kill(victim.pid(), SIGCONT);
    } else {
      // Killed at any moment of the insert, or after it.
      bool ok = false;
      std::thread writer([&] { ok = insert(c.writer); });
      std::this_thread::sleep_for(std::chrono::milliseconds(c.ms));
      kill(victim.pid(), SIGKILL);
      writer.join();
      acked.push_back(ok);
    }
    const bool killed = victim.Exited();
    if (!killed) victim.Stop();
    if (killed && c.lose) {
      // The part of the highest block: the last the store committed.
      fs::path last;
      int64_t top = -1;
      for (const auto& e : fs::directory_iterator(data_path)) {
        const std::string name = e.path().filename().string();
        const size_t a = name.find('_'), b = a == std::string::npos ? a : name.find('_', a + 1);
        if (!e.is_directory() || b == std::string::npos || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const int64_t block = std::stoll(name.substr(a + 1, b - a - 1));
        if (block > top) top = block, last = e.path();
      }
      if (top < 0) return "no part on the killed replica's disk in " + data_path;
      fs::remove_all(last);
    }
    victim.SetEnv({});
    if (!victim.Start()) return "the killed stand-in did not start again";
    if (!killed) return "the stand-in was not killed at " + c.point;
    return Settle(c, table, inserts, acked);
  }

  void Drop(int attempt) {
    for (auto& n : nodes_) {
      for (const char* t : {"mv", "v", "t"}) (void)n->Query(fmt::format("DROP TABLE IF EXISTS k.{}{}", t, attempt));
    }
  }

  std::string Logs() const { return LogTails(nodes_); }

 private:
  std::string Settle(const KillCase& c, const std::string& table,
                     const std::vector<std::pair<uint64_t, uint64_t>>& inserts, const std::vector<bool>& acked) {
    const size_t dot = table.find('.');
    const std::string parts_sql = fmt::format(
        "SELECT arrayStringConcat(arraySort(groupArray(name)), ' ') FROM system.parts WHERE database = 'k' AND "
        "table = '{}' AND active",
        table.substr(dot + 1));
    const std::string state_sql = fmt::format(
        "SELECT queue_size = 0 AND NOT is_readonly AND log_pointer = log_max_index + 1 FROM system.replicas WHERE "
        "database = 'k' AND table = '{}'",
        table.substr(dot + 1));
    std::string last;
    int still = 0;
    const std::string view = "k.v" + table.substr(table.find('t') + 1);
    for (testutil::Deadline d; d.Before();) {
      std::vector<std::string> parts, ids;
      bool level = true;
      std::string wrong;
      for (int i = 0; i < c.replicas; ++i) {
        (void)nodes_[i]->Query("SYSTEM SYNC REPLICA " + table);
        parts.push_back(nodes_[i]->Query(parts_sql).body);
        ids.push_back(nodes_[i]->Query("SELECT id FROM " + table + " ORDER BY id FORMAT TSV").body);
        level = level && nodes_[i]->Query(state_sql).body == "1\n";
        if (!c.view) continue;
        (void)nodes_[i]->Query("SYSTEM SYNC REPLICA " + view);
        if (nodes_[i]->Query("SELECT id FROM " + view + " ORDER BY id FORMAT TSV").body != ids.back()) {
          wrong += fmt::format("  n{}'s view rows are not its table's\n", i + 1);
        }
      }
      for (int i = 1; i < c.replicas; ++i) {
        if (parts[i] != parts[0]) wrong += fmt::format("  n{} holds parts {}  n1 {}", i + 1, parts[i], parts[0]);
        if (ids[i] != ids[0]) wrong += fmt::format("  n{}'s rows differ from n1's\n", i + 1);
      }
      std::map<uint64_t, int> held;
      for (size_t at = 0; at < ids[0].size();) {
        const size_t nl = ids[0].find('\n', at);
        ++held[std::stoull(ids[0].substr(at, nl - at))];
        at = nl == std::string::npos ? ids[0].size() : nl + 1;
      }
      for (size_t i = 0; i < inserts.size(); ++i) {
        int present = 0, twice = 0;
        for (uint64_t id = inserts[i].first; id < inserts[i].second; ++id) {
          present += held.contains(id) ? 1 : 0;
          twice += held.contains(id) && held[id] > 1 ? 1 : 0;
        }
        const int64_t n = static_cast<int64_t>(inserts[i].second - inserts[i].first);
        if (twice > 0 || (present != 0 && present != n) || (acked[i] && present != n)) {
          wrong += fmt::format("  insert {} ({}acknowledged): {} of its {} rows on n1, {} of them twice\n", i + 1,
                               acked[i] ? "" : "not ", present, n, twice);
        }
      }
      // Alike, but one stuck on an entry for good would part from the
      // others at the next write.
      if (wrong.empty() && !level) wrong = "  a replica has not applied the whole log, or is read-only\n";
      if (wrong.empty()) return "";
      last = wrong;
      // Every replica has applied the whole log, and they are wrong: so it stays.
      if (level && ++still >= 3) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return last;
  }

  std::function<std::unique_ptr<Standin>(const std::string&)> make_;
  std::vector<std::unique_ptr<Standin>> nodes_;
};

TEST_F(StandinReplicationZK, GeneratedKillsLeaveEveryInsertWholeOrAbsent) {
  KillWorld world([&](const std::string& name) { return node(name, 1); });
  std::string why;
  ASSERT_TRUE(world.Start(&why)) << why;
  int attempt = 0;
  // Each point once: the writer killed with its entry in the log and not
  // stored there (it took the entry for stored when it came back, and
  // lacked the rows the others held), or just after the store; a replica
  // killed after the second of three entries one pass applied (it applied
  // the first two again when it came back), or just after the merge the
  // first replica wrote after six inserts into one partition (it merged
  // the merged part again when it came back, into another name).
  const std::vector<KillCase> fixed{
      {.point = "published", .rows = 30, .days = 3},
      {.point = "stored", .rows = 30, .days = 3, .block = 4},
      {.point = "applied", .replicas = 3, .writer = 0, .killed = 1, .rows = 20, .days = 2, .queued = 3},
      {.point = "applied", .writer = 0, .killed = 1, .rows = 3, .days = 1, .queued = 6, .at = 7},
      // Killed between the commits of an entry's parts: on its writer (it
      // took its entry for stored and lacked a partition's rows) and on
      // another replica (it stored the entry again whole).
      {.point = "stored", .rows = 30, .days = 3, .lose = true},
      {.point = "applied", .writer = 1, .killed = 0, .rows = 30, .days = 3, .queued = 2, .lose = true},
      // An insert's view rows: its writer killed before its views ran (the
      // view never got the rows), or after, before it knew (fired again).
      {.point = "published", .rows = 20, .days = 2, .view = true},
      {.point = "fired", .rows = 20, .days = 2, .view = true},
  };
  for (const auto& c : fixed) {
    const std::string failed = world.Run(c, ++attempt);
    world.Drop(attempt);
    EXPECT_EQ(failed, "") << "a fixed case: " << DescribeKill(c) << "\n" << (failed.empty() ? "" : world.Logs());
  }
  const auto gen = testutil::GenFromEnv(281, 1);
  std::mt19937_64 rng(gen.seed);
  for (int n = 0; gen.More(n); ++n) {
    const KillCase c = DrawKill(rng);
    const std::string failed = world.Run(c, ++attempt);
    world.Drop(attempt);
    if (failed.empty()) {
      std::cout << "[ CHECK ] seed " << gen.seed << " case " << n << " held: " << DescribeKill(c) << "\n";
      continue;
    }
    // Shrunk toward fewer rows, blocks, queued inserts and replicas while it
    // still fails.
    KillCase small = c;
    std::string shown = failed;
    for (bool smaller = true; smaller;) {
      smaller = false;
      std::vector<KillCase> tries;
      if (small.rows > 1) tries.push_back(small), tries.back().rows = small.rows / 2;
      if (small.days > 1) tries.push_back(small), tries.back().days = 1;
      if (small.block > 0) tries.push_back(small), tries.back().block = 0;
      if (small.queued > 1) tries.push_back(small), tries.back().queued = small.queued - 1;
      if (small.replicas > 2 && small.writer < 2 && small.killed < 2) tries.push_back(small), tries.back().replicas = 2;
      for (const auto& t : tries) {
        std::string again = world.Run(t, ++attempt);
        world.Drop(attempt);
        if (!again.empty()) {
          small = t, shown = again, smaller = true;
          break;
        }
      }
    }
    FAIL() << "seed " << gen.seed << " (case " << n << "): " << DescribeKill(c) << "\n"
           << failed << "shrunk to: " << DescribeKill(small) << "\n"
           << shown << world.Logs();
  }
}


// Histories of inserts, mutations (UPDATE x = x + 1 and DELETE, over the
// table or in one partition, the client waiting for them or not) and
// bursts of one-row inserts into one partition that make the log's merges,
// the other ALTERs a server replicates (MATERIALIZE INDEX, CLEAR COLUMN IN
// PARTITION, DROP and DETACH PARTITION, MODIFY TTL), a client's OPTIMIZE
// FINAL, FREEZE (this replica's alone), and a mutation that fails on every
// part ended by KILL MUTATION on a drawn replica, each on a drawn replica,
// with one replica killed once: armed to kill
// itself at a drawn point (its own write in the log or stored, a pass's
// entry applied, a pass's mutation taken by the engine and not yet done)
// or SIGKILLed a drawn moment after a drawn statement was sent, and
// started again at once. The invariant after a sync: every replica holds
// the same parts by name and the same rows, each row's x the number of
// updates that matched it in the log's order (a statement not answered
// 200 applied or not, whole), and system.mutations lists each mutation
// once, done.
struct MutCond {
  char kind = 'm';  // m: k % a = b, l: k < a, y: d is day a
  int a = 2, b = 0;
};
// The other ALTERs ('a' steps), by MutStep::alter; those of a day take
// MutStep::partition.
// kColumn adds the column c<day> when the table lacks it, else drops it,
// neither with IF [NOT] EXISTS: run twice, either fails. kReplacePartition
// takes the day from <table>_src, made on its replica just before with the
// rows MutSourceKey numbers (as a restore swaps a restored day in).
enum MutAlter {
  kMaterializeIndex,
  kClearColumn,
  kDropPartition,
  kDetachPartition,
  kOptimize,
  kModifyTTL,
  kFreeze,
  kColumn,
  kReplacePartition
};
constexpr int kMutAlters = 9;
// The rows of a day a kReplacePartition step's source holds: keys apart
// from the inserts'.
constexpr int kMutSourceRows = 3;
uint64_t MutSourceKey(int day, int j) { return 100000 + static_cast<uint64_t>(10 * day + j); }
struct MutStep {
  // i: insert, u: update, d: delete, l: lightweight delete (DELETE FROM),
  // a: another ALTER or OPTIMIZE, f: a mutation that fails on every part,
  // k: KILL MUTATION of the table's mutations not done
  char kind = 'i';
  int alter = 0;  // a: a MutAlter
  int node = 0;
  int rows = 10;  // i
  int days = 1;   // i: its rows over days 1..days (k % days), or
  int day = 0;    // i: all of them on this day
  MutCond cond;   // u, d
  int partition = 0;  // u, d: IN PARTITION of this day, 0 for none; a: the day of one of a day
  bool sync = false;  // u, d: SETTINGS mutations_sync = 2; l: not lightweight_deletes_sync = 0
  int kill_ms = -1;   // the victim SIGKILLed this long after it was sent
};
struct MutHistory {
  int replicas = 2;
  int victim = 0;
  std::string point;  // the victim's kill point, "" for none
  int at = 1;
  std::vector<MutStep> steps;
};

std::string MutDay(int day) { return fmt::format("2027-01-0{}", day); }

std::string MutWhere(const MutCond& c) {
  if (c.kind == 'm') return fmt::format("k % {} = {}", c.a, c.b);
  if (c.kind == 'l') return fmt::format("k < {}", c.a);
  return fmt::format("d = '{}'", MutDay(c.a));
}

bool MutMatches(const MutCond& c, uint64_t k, int day) {
  if (c.kind == 'm') return static_cast<int>(k % static_cast<uint64_t>(c.a)) == c.b;
  if (c.kind == 'l') return k < static_cast<uint64_t>(c.a);
  return day == c.a;
}

int MutRowDay(const MutStep& st, uint64_t k) {
  return st.day > 0 ? st.day : 1 + static_cast<int>(k % static_cast<uint64_t>(st.days));
}

// The statement of an 'a', 'f' or 'k' step on the table; has_column: the
// table holds the column a kColumn step names.
std::string MutStatement(const MutStep& st, const std::string& table, bool has_column = false) {
  if (st.kind == 'f') {
    return fmt::format("ALTER TABLE {} UPDATE x = x + throwIf(k > 0, 'stuck') WHERE 1 SETTINGS mutations_sync = 0",
                       table);
  }
  if (st.kind == 'k') {
    const size_t dot = table.find('.');
    return fmt::format("KILL MUTATION WHERE database = 'm' AND table = '{}'",
                       dot == std::string::npos ? table : table.substr(dot + 1));
  }
  const std::string day = MutDay(st.partition);
  switch (st.alter) {
    case kMaterializeIndex: return fmt::format("ALTER TABLE {} MATERIALIZE INDEX ix", table);
    case kClearColumn: return fmt::format("ALTER TABLE {} CLEAR COLUMN x IN PARTITION '{}'", table, day);
    case kDropPartition: return fmt::format("ALTER TABLE {} DROP PARTITION '{}'", table, day);
    case kDetachPartition: return fmt::format("ALTER TABLE {} DETACH PARTITION '{}'", table, day);
    case kOptimize: return fmt::format("OPTIMIZE TABLE {} FINAL", table);
    case kModifyTTL: return fmt::format("ALTER TABLE {} MODIFY TTL d + INTERVAL 100 YEAR", table);
    case kReplacePartition: return fmt::format("ALTER TABLE {0} REPLACE PARTITION '{1}' FROM {0}_src", table, day);
    case kColumn:
      return has_column ? fmt::format("ALTER TABLE {} DROP COLUMN c{}", table, st.partition)
                        : fmt::format("ALTER TABLE {} ADD COLUMN c{} UInt8", table, st.partition);
    default: return fmt::format("ALTER TABLE {} FREEZE", table);
  }
}

std::string DescribeMut(const MutHistory& h) {
  std::string out = fmt::format("{} replicas, n{} {}:", h.replicas, h.victim + 1,
                                h.point.empty() ? "the victim" : fmt::format("armed at {}:{}", h.point, h.at));
  for (size_t i = 0; i < h.steps.size(); ++i) {
    const MutStep& st = h.steps[i];
    out += i == 0 ? " " : "; ";
    if (st.kind == 'i') {
      out += fmt::format("n{} inserts {} rows {}", st.node + 1, st.rows,
                         st.day > 0 ? "on " + MutDay(st.day) : fmt::format("over {} days", st.days));
    } else if (st.kind == 'a' && st.alter == kColumn) {
      out += fmt::format("n{} adds column c{} (or drops it when there)", st.node + 1, st.partition);
    } else if (st.kind == 'a' || st.kind == 'f' || st.kind == 'k') {
      out += fmt::format("n{} runs {}", st.node + 1, MutStatement(st, "t"));
    } else {
      out += fmt::format("n{} {}{} where {}{}", st.node + 1,
                         st.kind == 'u' ? "updates x = x + 1" : st.kind == 'd' ? "deletes" : "deletes (DELETE FROM)",
                         st.partition > 0 ? " in partition " + MutDay(st.partition) : "", MutWhere(st.cond),
                         st.sync ? " (waited)" : "");
    }
    if (st.kill_ms >= 0) out += fmt::format(", the victim SIGKILLed {} ms after it was sent", st.kill_ms);
  }
  return out;
}

MutHistory DrawMut(std::mt19937_64& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  MutHistory h;
  h.replicas = pick(2, 3);
  h.victim = pick(0, h.replicas - 1);
  static const char* kPoints[] = {"published", "stored", "applied", "mutating", ""};
  h.point = kPoints[pick(0, 4)];
  h.at = pick(1, 4);
  const int steps = pick(4, 9);
  uint64_t rows = 0;
  for (int i = 0; i < steps; ++i) {
    const int r = i == 0 ? 0 : pick(0, 23);
    MutStep st;
    st.node = pick(0, h.replicas - 1);
    if (r < 8) {
      st.rows = pick(1, 3) == 1 ? pick(1, 5) : pick(10, 60);
      st.days = pick(1, 3);
      rows += static_cast<uint64_t>(st.rows);
      h.steps.push_back(st);
    } else if (r < 10) {
      // A burst: six parts in one partition, which the log merges.
      st.rows = 1;
      st.day = pick(1, 3);
      for (int b = 0; b < 6; ++b, ++rows) h.steps.push_back(st);
    } else if (r >= 20) {
      st.kind = 'a';
      st.alter = pick(0, kMutAlters - 1);
      st.partition = pick(1, 3);
      h.steps.push_back(st);
    } else if (r == 19 && h.steps.back().kind == 'i') {
      // Stuck on the rows just inserted until a replica that lists it kills it.
      st.kind = 'f';
      h.steps.push_back(st);
      MutStep kill;
      kill.kind = 'k';
      kill.node = pick(0, h.replicas - 1);
      h.steps.push_back(kill);
    } else {
      st.kind = r < 16 ? 'u' : r < 18 ? 'd' : 'l';
      const int c = pick(0, 2);
      st.cond.kind = "mly"[c];
      if (c == 0) st.cond.a = pick(2, 4), st.cond.b = pick(0, st.cond.a - 1);
      if (c == 1) st.cond.a = pick(1, static_cast<int>(rows) + 10);
      if (c == 2) st.cond.a = pick(1, 3);
      st.partition = pick(0, 3) == 0 ? pick(1, 3) : 0;
      st.sync = pick(0, 1) == 1;
      h.steps.push_back(st);
    }
  }
  if (h.point.empty()) {
    // Not under a stuck mutation or its KILL: one left unanswered could
    // leave the mutation stuck for good, as on a server whose KILL never
    // reached the Keeper.
    MutStep& st = h.steps[static_cast<size_t>(pick(0, static_cast<int>(h.steps.size()) - 1))];
    if (st.kind != 'f' && st.kind != 'k') st.kill_ms = pick(0, 150);
  }
  return h;
}

class MutWorld {
 public:
  explicit MutWorld(const std::function<std::unique_ptr<Standin>(const std::string&)>& make) : make_(make) {}
  bool Start(std::string* why) {
    nodes_ = StartThree(make_, "mut", "m", why);
    return !nodes_.empty();
  }

  // "" when the invariant holds, else what differs.
  std::string Run(const MutHistory& h, int attempt) {
    const std::string name = fmt::format("t{}", attempt), table = "m." + name;
    // One a failed history left killed or armed.
    for (auto& n : nodes_) {
      if (n->pid() > 0 && !n->Exited(std::chrono::milliseconds(0))) continue;
      n->SetEnv({});
      if (!n->Start()) return "a stand-in did not start again: " + n->dir().string();
    }
    for (int i = 0; i < h.replicas; ++i) {
      Reply r = nodes_[i]->Query(fmt::format("CREATE TABLE {} (d Date, k UInt64, x UInt64, INDEX ix k TYPE minmax "
                                             "GRANULARITY 1) ENGINE = ReplicatedMergeTree('/clickhouse/tables/mut/m/"
                                             "{}', '{{replica}}') PARTITION BY d ORDER BY k",
                                             table, name));
      if (r.status != 200) return "create: " + r.body;
    }
    Standin& victim = *nodes_[h.victim];
    bool armed = !h.point.empty();
    // Not armed for the next history, however this one ends.
    struct Disarm {
      Standin& s;
      bool& armed;
      ~Disarm() {
        if (!armed) return;
        s.Stop();
        s.SetEnv({});
        (void)s.Start();
      }
    } disarm{victim, armed};
    if (armed) {
      victim.Stop();
      victim.SetEnv({fmt::format("ORVANEL_STANDIN_KILL_AT={}:{}", h.point, h.at)});
      if (!victim.Start()) return "the armed stand-in did not start";
      AwaitWritable(victim, "m", name);
    }
    bool& killed = killed_;
    killed = false;
    // Started again at once, no longer armed.
    auto revive = [&](std::chrono::milliseconds wait) -> std::string {
      if (killed || !victim.Exited(wait)) return "";
      killed = true;
      armed = false;
      victim.SetEnv({});
      if (!victim.Start()) return "the killed stand-in did not start again";
      AwaitWritable(victim, "m", name);
      return "";
    };
    std::vector<uint64_t> first;
    std::vector<bool> answered;
    uint64_t next = 1;
    for (const MutStep& st : h.steps) {
      first.push_back(next);
      std::string sql;
      if (st.kind == 'i') {
        sql = "INSERT INTO " + table + " (d, k, x) VALUES ";
        for (int r = 0; r < st.rows; ++r, ++next) {
          sql += fmt::format("{}('{}', {}, 0)", r ? ", " : "", MutDay(MutRowDay(st, next)), next);
        }
      } else if (st.kind == 'a' || st.kind == 'f' || st.kind == 'k') {
        // As the log has it: a replica behind would add a column the
        // log's next entry adds already.
        if (st.kind == 'a' && st.alter == kColumn) (void)nodes_[st.node]->Query("SYSTEM SYNC REPLICA " + table);
        const bool has = st.kind == 'a' && st.alter == kColumn &&
                         nodes_[st.node]->Query(fmt::format("SELECT count() FROM system.columns WHERE database = 'm' "
                                                            "AND table = '{}' AND name = 'c{}'",
                                                            name, st.partition))
                                 .body == "1\n";
        sql = MutStatement(st, table, has);
        if (st.kind == 'a' && st.alter == kReplacePartition) {
          // Its source, of the table's form as it is now, on its replica alone.
          std::string rows;
          for (int j = 0; j < kMutSourceRows; ++j) {
            rows += fmt::format("{}('{}', {}, 0)", j ? ", " : "", MutDay(st.partition), MutSourceKey(st.partition, j));
          }
          for (const std::string& prep : {"DROP TABLE IF EXISTS " + table + "_src",
                                          "CREATE TABLE " + table + "_src AS " + table,
                                          "INSERT INTO " + table + "_src (d, k, x) VALUES " + rows}) {
            if (Reply r = nodes_[st.node]->Query(prep); r.status != 200) {
              return fmt::format("n{} answered {} to {}: {}", st.node + 1, r.status, prep, r.body);
            }
          }
        }
        if (st.kind == 'k') {
          // Killed where it is listed, as an operator sees it there first;
          // one whose statement was lost under a kill never is.
          const std::string listed = fmt::format("SELECT count() FROM system.mutations WHERE database = 'm' AND table "
                                                 "= '{}' AND position(command, 'throwIf') > 0",
                                                 name);
          // short wait: a statement lost under a kill is never listed, and the kill goes on without it
          for (testutil::Deadline d(std::chrono::seconds(30)); d.Before();) {
            if (nodes_[st.node]->Query(listed).body != "0\n") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }
      } else if (st.kind == 'l') {
        sql = fmt::format("DELETE FROM {}{} WHERE {}{}", table,
                          st.partition > 0 ? fmt::format(" IN PARTITION '{}'", MutDay(st.partition)) : "",
                          MutWhere(st.cond), st.sync ? "" : " SETTINGS lightweight_deletes_sync = 0");
      } else {
        sql = fmt::format("ALTER TABLE {} {}{} WHERE {}{}", table, st.kind == 'u' ? "UPDATE x = x + 1" : "DELETE",
                          st.partition > 0 ? fmt::format(" IN PARTITION '{}'", MutDay(st.partition)) : "",
                          MutWhere(st.cond), st.sync ? " SETTINGS mutations_sync = 2" : "");
      }
      Reply reply;
      auto send = [&] {
        reply = nodes_[st.node]->Send({.body = sql, .user = "admin", .password = "pw", .timeout_ms = 120000});
      };
      const bool was_killed = killed;
      if (st.kill_ms >= 0 && !killed && victim.pid() > 0) {
        std::thread writer(send);
        std::this_thread::sleep_for(std::chrono::milliseconds(st.kill_ms));
        kill(victim.pid(), SIGKILL);
        writer.join();
        if (!victim.Exited()) return "the victim did not end on SIGKILL";
      } else {
        send();
      }
      // The victim's passes take the step before the next is sent, so that
      // a kill in a pass falls in it.
      const bool synced = killed || victim.pid() <= 0 || victim.Query("SYSTEM SYNC REPLICA " + table).status == 200;
      // A victim that dropped a connection ends a moment later.
      if (auto why = revive((reply.status != 200 && st.node == h.victim) || !synced ? testutil::kWait
                                                                                  : std::chrono::seconds(0));
          !why.empty()) {
        return why;
      }
      // Only a statement whose replica was killed under it may go
      // unanswered.
      const bool ok = reply.status == 200;
      if (!ok && !(killed && !was_killed && st.node == h.victim)) {
        return fmt::format("n{} answered {} to {}: {}{}", st.node + 1, reply.status, sql, reply.body, reply.error);
      }
      answered.push_back(ok);
    }
    // short wait: a kill the last step's passes made is seen; a point never reached is the common end
    if (auto why = revive(std::chrono::seconds(1)); !why.empty()) return why;
    if (armed) {
      // Never reached its point: not armed for the settling.
      armed = false;
      victim.Stop();
      victim.SetEnv({});
      if (!victim.Start()) return "the stand-in did not start again";
    }
    return Settle(h, name, first, answered);
  }

  void Drop(int attempt) {
    for (auto& n : nodes_) {
      (void)n->Query(fmt::format("DROP TABLE IF EXISTS m.t{}", attempt));
      (void)n->Query(fmt::format("DROP TABLE IF EXISTS m.t{}_src", attempt));
    }
  }
  std::string Logs() const { return LogTails(nodes_); }
  // Whether the last history's victim was killed.
  bool Killed() const { return killed_; }

 private:
  bool killed_ = false;
  struct Model {
    std::string rows;  // "k\tx\n" by k
    int mutations = 0;
  };
  // The rows after the steps, those unanswered applied as mask says.
  static Model Replay(const MutHistory& h, const std::vector<uint64_t>& first, const std::vector<size_t>& doubtful,
                      uint32_t mask) {
    std::map<uint64_t, std::pair<int, int>> rows;  // k: day, x
    Model m;
    bool ttl = false;  // a TTL set
    std::set<int> columns;  // the c<n> the table has
    for (size_t i = 0; i < h.steps.size(); ++i) {
      const auto at = std::find(doubtful.begin(), doubtful.end(), i);
      if (at != doubtful.end() && (mask & (1u << (at - doubtful.begin()))) == 0) continue;
      const MutStep& st = h.steps[i];
      if (st.kind == 'i') {
        for (uint64_t k = first[i]; k < first[i] + static_cast<uint64_t>(st.rows); ++k) rows[k] = {MutRowDay(st, k), 0};
        continue;
      }
      if (st.kind == 'k') continue;
      if (st.kind == 'f') {
        // Fails on every part with a row, and is killed: listed nowhere.
        if (rows.empty()) ++m.mutations;
        continue;
      }
      if (st.kind == 'a') {
        // MATERIALIZE INDEX, CLEAR COLUMN and MODIFY TTL (its MATERIALIZE
        // TTL, when the TTL changes: always the same one here) are mutations.
        if (st.alter == kMaterializeIndex || st.alter == kClearColumn || (st.alter == kModifyTTL && !ttl)) {
          ++m.mutations;
        }
        ttl = ttl || st.alter == kModifyTTL;
        // DROP COLUMN is a mutation (the parts rewritten without it), on an
        // empty table too; ADD COLUMN is none.
        if (st.alter == kColumn && !columns.erase(st.partition)) {
          columns.insert(st.partition);
        } else if (st.alter == kColumn) {
          ++m.mutations;
        }
        for (auto it = rows.begin(); it != rows.end();) {
          const bool day = it->second.first == st.partition;
          if (day && (st.alter == kDropPartition || st.alter == kDetachPartition || st.alter == kReplacePartition)) {
            it = rows.erase(it);
            continue;
          }
          if (day && st.alter == kClearColumn) it->second.second = 0;
          ++it;
        }
        if (st.alter == kReplacePartition) {
          for (int j = 0; j < kMutSourceRows; ++j) rows[MutSourceKey(st.partition, j)] = {st.partition, 0};
        }
        continue;
      }
      ++m.mutations;
      for (auto it = rows.begin(); it != rows.end();) {
        const bool hit = (st.partition == 0 || st.partition == it->second.first) &&
                         MutMatches(st.cond, it->first, it->second.first);
        if (hit && st.kind != 'u') {
          it = rows.erase(it);
          continue;
        }
        if (hit) ++it->second.second;
        ++it;
      }
    }
    for (const auto& [k, v] : rows) m.rows += fmt::format("{}\t{}\n", k, v.second);
    return m;
  }

  // Where got's rows part from want's, a few of them.
  static std::string RowsApart(const std::string& got, const std::string& want) {
    auto read = [](const std::string& text) {
      std::map<uint64_t, std::string> out;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) out[std::stoull(line.substr(0, tab))] = line.substr(tab + 1);
      }
      return out;
    };
    const auto g = read(got), w = read(want);
    std::string out;
    int shown = 0;
    for (const auto& [k, x] : w) {
      auto it = g.find(k);
      if (it != g.end() && it->second == x) continue;
      if (++shown > 6) break;
      out += it == g.end() ? fmt::format(" k={} absent (want x={})", k, x)
                           : fmt::format(" k={} x={} (want {})", k, it->second, x);
    }
    for (const auto& [k, x] : g) {
      if (w.contains(k) || ++shown > 6) continue;
      out += fmt::format(" k={} x={} (want it deleted)", k, x);
    }
    return out;
  }

  std::string Settle(const MutHistory& h, const std::string& name, const std::vector<uint64_t>& first,
                     const std::vector<bool>& answered) {
    std::vector<size_t> doubtful;
    for (size_t i = 0; i < answered.size(); ++i) {
      if (!answered[i]) doubtful.push_back(i);
    }
    if (doubtful.size() > 4) return fmt::format("{} statements were not answered 200", doubtful.size());
    std::vector<Model> models;
    for (uint32_t mask = 0; mask < (1u << doubtful.size()); ++mask) models.push_back(Replay(h, first, doubtful, mask));
    const std::string where = fmt::format("WHERE database = 'm' AND table = '{}'", name);
    const std::string parts_sql =
        "SELECT arrayStringConcat(arraySort(groupArray(name)), ' ') FROM system.parts " + where + " AND active";
    const std::string columns_sql = "SELECT arrayStringConcat(groupArray(name), ' ') FROM (SELECT name FROM "
                                    "system.columns " + where + " ORDER BY position)";
    const std::string mutations_sql = "SELECT count(), countIf(is_done) FROM system.mutations " + where + " FORMAT TSV";
    const std::string state_sql = "SELECT queue_size = 0 AND NOT is_readonly AND log_pointer = log_max_index + 1 "
                                  "FROM system.replicas " + where;
    std::string last;
    int still = 0;
    for (testutil::Deadline d; d.Before();) {
      std::vector<std::string> parts, rows, mutations, columns;
      bool level = true;
      for (int i = 0; i < h.replicas; ++i) {
        (void)nodes_[i]->Query("SYSTEM SYNC REPLICA m." + name);
        parts.push_back(nodes_[i]->Query(parts_sql).body);
        columns.push_back(nodes_[i]->Query(columns_sql).body);
        rows.push_back(nodes_[i]->Query("SELECT k, x FROM m." + name + " ORDER BY k FORMAT TSV").body);
        mutations.push_back(nodes_[i]->Query(mutations_sql).body);
        level = level && nodes_[i]->Query(state_sql).body == "1\n";
      }
      std::string wrong;
      for (int i = 1; i < h.replicas; ++i) {
        if (parts[i] != parts[0]) wrong += fmt::format("  n{} holds parts {}  n1 {}", i + 1, parts[i], parts[0]);
        if (columns[i] != columns[0]) {
          wrong += fmt::format("  n{} has the columns {}  n1 {}", i + 1, columns[i], columns[0]);
        }
      }
      for (int i = 0; i < h.replicas; ++i) {
        if (i > 0 && rows[i] != rows[0]) wrong += fmt::format("  n{}'s rows differ from n1's\n", i + 1);
        auto rows_of = [&](const Model& m) { return m.rows == rows[i]; };
        const auto model = std::find_if(models.begin(), models.end(), rows_of);
        if (model == models.end()) {
          wrong += fmt::format("  n{}'s rows are none of the history's:{}\n", i + 1, RowsApart(rows[i], models.back().rows));
          continue;
        }
        // A statement in doubt that matched no row leaves the rows alike
        // either way: its mutation tells.
        const bool listed = std::any_of(models.begin(), models.end(), [&](const Model& m) {
          return rows_of(m) && mutations[i] == fmt::format("{0}\t{0}\n", m.mutations);
        });
        if (!listed) {
          wrong += fmt::format("  n{}'s system.mutations lists {} (of them done), the history ran {}\n", i + 1,
                               base::TrimSpace(mutations[i]), model->mutations);
        }
      }
      // Alike, but one stuck on an entry for good would part from the
      // others at the next write.
      if (wrong.empty() && !level) wrong = "  a replica has not applied the whole log, or is read-only\n";
      if (wrong.empty()) return "";
      for (int i = 0; i < h.replicas; ++i) {
        const std::string said =
            nodes_[i]->Query("SELECT zookeeper_exception FROM system.replicas " + where + " FORMAT TSVRaw").body;
        if (!base::TrimSpace(said).empty()) wrong += fmt::format("  n{} says: {}", i + 1, said);
      }
      last = wrong;
      if (level && ++still >= 3) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return last;
  }

  std::function<std::unique_ptr<Standin>(const std::string&)> make_;
  std::vector<std::unique_ptr<Standin>> nodes_;
};

TEST_F(StandinReplicationZK, GeneratedMutationsRunOnceAcrossKills) {
  MutWorld world([&](const std::string& name) { return node(name, 1); });
  std::string why;
  ASSERT_TRUE(world.Start(&why)) << why;
  int attempt = 0;
  auto insert = [](int node, int rows, int days) { return MutStep{.node = node, .rows = rows, .days = days}; };
  auto update = [](int node, MutCond cond, int partition = 0, bool sync = false) {
    return MutStep{.kind = 'u', .node = node, .cond = cond, .partition = partition, .sync = sync};
  };
  auto alter = [](int node, int which, int day = 1) {
    return MutStep{.kind = 'a', .alter = which, .node = node, .partition = day};
  };
  // A replica killed after its pass ran an update (it ran it again when it
  // came back: x = 2 on the rows it matched), and after its own (it found
  // its entry under way and ran it again); an own insert killed after it
  // was stored, a mutation before it (the mutation's block number was not
  // counted where the store began, and the insert, taken for cut off
  // partway, stuck for good); a pass killed with the mutation taken by the
  // engine, its parts not yet done.
  const std::vector<MutHistory> fixed{
      {.victim = 1, .point = "applied", .at = 2, .steps = {insert(0, 20, 2), update(0, {'m', 2, 0})}},
      {.victim = 0, .point = "stored", .at = 2, .steps = {insert(0, 20, 2), update(0, {'m', 3, 1})}},
      {.victim = 0, .point = "stored", .at = 3,
       .steps = {insert(0, 20, 2), update(0, {'l', 10}, 0, true), insert(0, 20, 2)}},
      {.replicas = 3, .victim = 1, .point = "mutating", .at = 1,
       .steps = {insert(0, 40, 3), update(0, {'m', 2, 1}, 2), MutStep{.kind = 'd', .node = 2, .cond = {'l', 8}}}},
      // A lightweight delete, killed after it was stored on its replica (it
      // was that replica's alone: the other kept the rows).
      {.victim = 0, .point = "stored", .at = 2,
       .steps = {insert(0, 20, 2), MutStep{.kind = 'l', .node = 0, .cond = {'m', 2, 0}, .sync = true},
                 update(1, {'l', 15})}},
      // The same with the mutation before any part: no part took its
      // number, which the store's start did not count, so the insert's
      // parts, numbered after it, did not fit where its store began, and
      // the replica stayed on it for good (alike until the next write).
      {.victim = 0, .point = "stored", .at = 2, .steps = {update(0, {'l', 10}, 0, true), insert(0, 20, 2)}},
      // ALTERs run on their replica alone: MATERIALIZE INDEX took a block
      // number there (the next insert's parts named apart), DROP PARTITION
      // left the others' rows, OPTIMIZE FINAL merged one replica's parts.
      {.victim = 1, .point = "mutating", .at = 1,
       .steps = {insert(0, 20, 2), alter(0, kMaterializeIndex), alter(0, kDropPartition, 1), alter(0, kOptimize),
                 insert(0, 10, 2)}},
      // Found by seed 94: a client's OPTIMIZE FINAL killed after it ran on
      // its replica, before its place was given up, ran again from the log
      // there and merged the merged part once more (level 2 against 1).
      {.victim = 1, .point = "stored", .at = 2, .steps = {insert(1, 1, 1), alter(1, kOptimize)}},
      // A mutation stuck on every part, killed on a replica whose pass
      // waits for it (the pass took it anew once it was gone), and on its
      // own replica, where nothing waits for it (the others ran it on).
      {.victim = 1, .point = "applied", .at = 1,
       .steps = {insert(0, 20, 2), MutStep{.kind = 'f', .node = 0}, MutStep{.kind = 'k', .node = 1}, insert(1, 5, 1)}},
      {.victim = 1, .point = "applied", .at = 1,
       .steps = {insert(0, 20, 2), MutStep{.kind = 'f', .node = 0}, MutStep{.kind = 'k', .node = 0},
                 update(1, {'m', 2, 0})}},
      // The shape of seed 95's find: a replica that killed its own stuck
      // mutation, killed after a pass that took no number, numbered again
      // after what its engine held on disk, below the killed one's number
      // (the next insert's parts named apart).
      {.victim = 0, .point = "applied", .at = 2,
       .steps = {insert(1, 20, 2), MutStep{.kind = 'f', .node = 0}, MutStep{.kind = 'k', .node = 0},
                 alter(1, kDropPartition, 3), insert(1, 5, 1)}},
      // A column added, killed after it ran before its place was given up:
      // run again from the log, the ADD failed and held the log for good
      // (a pass's, and the replica's own statement's).
      {.victim = 1, .point = "applied", .at = 2, .steps = {insert(0, 10, 1), alter(0, kColumn), insert(0, 5, 1)}},
      {.victim = 0, .point = "stored", .at = 2, .steps = {insert(0, 10, 1), alter(0, kColumn), insert(1, 5, 1)}},
      // A day replaced from a table only its replica holds: killed after it
      // was stored there, before its place was given up (run again, it is
      // done: its parts are there), and in a pass applying it elsewhere.
      {.victim = 0, .point = "stored", .at = 2,
       .steps = {insert(0, 10, 2), alter(0, kReplacePartition, 1), update(1, {'m', 2, 0}), insert(1, 5, 1)}},
      {.victim = 1, .point = "applied", .at = 2,
       .steps = {insert(0, 20, 2), alter(0, kReplacePartition, 2), update(1, {'m', 2, 1}), insert(0, 5, 1)}},
      // Seed 97's find: a stuck mutation killed on another replica, and its
      // own replica's next waited update run before that one's look ended
      // it there (the engine ran both and the wait failed with 341).
      {.victim = 0, .point = "applied", .at = 1,
       .steps = {insert(0, 4, 2), MutStep{.kind = 'f', .node = 1}, MutStep{.kind = 'k', .node = 0},
                 update(1, {'l', 13}, 0, true)}},
  };
  for (const auto& h : fixed) {
    const std::string failed = world.Run(h, ++attempt);
    world.Drop(attempt);
    EXPECT_EQ(failed, "") << "a fixed case: " << DescribeMut(h) << "\n" << (failed.empty() ? "" : world.Logs());
    // A point the history never reaches checks nothing of a kill.
    EXPECT_TRUE(world.Killed()) << "the victim was not killed: " << DescribeMut(h);
  }
  const auto gen = testutil::GenFromEnv(2811, 2);
  std::mt19937_64 rng(gen.seed);
  for (int n = 0; gen.More(n); ++n) {
    const MutHistory h = DrawMut(rng);
    const std::string failed = world.Run(h, ++attempt);
    world.Drop(attempt);
    if (failed.empty()) {
      std::cout << "[ CHECK ] seed " << gen.seed << " case " << n << " held (the victim " << (world.Killed() ? "killed" : "not killed") << "): " << DescribeMut(h) << "\n";
      continue;
    }
    // Shrunk toward fewer steps, rows and replicas while it still fails.
    MutHistory small = h;
    std::string shown = failed;
    for (bool smaller = true; smaller;) {
      smaller = false;
      std::vector<MutHistory> tries;
      for (size_t i = 0; i < small.steps.size() && small.steps.size() > 1; ++i) {
        // A stuck mutation goes with its KILL, never one without the other.
        if (small.steps[i].kind == 'k') continue;
        tries.push_back(small);
        auto& steps = tries.back().steps;
        const auto at = steps.begin() + static_cast<std::ptrdiff_t>(i);
        steps.erase(at, at + (small.steps[i].kind == 'f' && i + 1 < small.steps.size() ? 2 : 1));
      }
      for (size_t i = 0; i < small.steps.size(); ++i) {
        if (small.steps[i].kind != 'i' || small.steps[i].rows < 2) continue;
        tries.push_back(small);
        tries.back().steps[i].rows /= 2;
      }
      const bool two = small.victim < 2 && std::all_of(small.steps.begin(), small.steps.end(),
                                                       [](const MutStep& st) { return st.node < 2; });
      if (small.replicas > 2 && two) tries.push_back(small), tries.back().replicas = 2;
      for (const auto& t : tries) {
        std::string again = world.Run(t, ++attempt);
        world.Drop(attempt);
        if (!again.empty()) {
          small = t, shown = again, smaller = true;
          break;
        }
      }
    }
    FAIL() << "seed " << gen.seed << " (case " << n << "): " << DescribeMut(h) << "\n"
           << failed << "shrunk to: " << DescribeMut(small) << "\n"
           << shown << world.Logs();
  }
}

}  // namespace
}  // namespace orvanel::chstandin
