// The command line's search on a host of a cluster, in a network of the
// test's own (testutil/zookeeper.h): this node n1 is a stand-in of its own;
// n2 (its shard's other replica), n3 and n4 (shard 2) are stand-ins behind
// haproxy on 127.0.0.2, .3 and .4 port 8443, each front requiring a client
// certificate of the cluster's CA, which the host's files under a root of
// the test's own hold, with its cluster file. Each replica's place is what
// its system.replicas and system.zookeeper are set to answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/orvanel/testutil_test.h"
#include "cmd/orvanel/spl.h"
#include "internal/cluster/membership.h"
#include "internal/hostpaths/paths.h"
#include "internal/localca/ca.h"
#include "internal/testutil/haproxy.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cmd {
namespace {

TEST(SplShardsLauncherIT, InItsOwnNetwork) { testutil::RunInOwnNetwork("SplShards.*"); }

void shardsPut(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << data;
}

class SplShards : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under SplShardsLauncherIT";
    if (!testutil::HAProxyFronts::Available()) GTEST_SKIP() << "no haproxy here: scripts/apt-packages.txt lists it";
    namespace st = chstandin::testing;
    auto ca = localca::NewLocalCA("spl-shards.test");
    ASSERT_TRUE(ca) << ca.error().message();
    shardsPut(p.CACert(), ca->certPEM);
    auto engine = ca->ca.issue({"localhost"}, {"127.0.0.1"}, {localca::ExtKeyUsage::kClientAuth});
    auto server = ca->ca.issue({"localhost"}, {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
                               {localca::ExtKeyUsage::kServerAuth});
    ASSERT_TRUE(engine && server);
    shardsPut(p.ClusterClientCert(), engine->certPEM);
    shardsPut(p.ClusterClientKey(), engine->keyPEM);
    nodes.push_back(std::make_unique<st::Standin>(st::TempDir("spl-shards-n1"), std::vector<std::string>{"orvanel:pw"}));
    ASSERT_TRUE(nodes.back()->Start());
    for (int i = 2; i <= 4; ++i) {
      nodes.push_back(
          std::make_unique<st::Standin>(st::TempDir("spl-shards-remote"), std::vector<std::string>{"orvanel:pw"}));
      ASSERT_TRUE(nodes.back()->Start());
      auto f = std::make_unique<testutil::HAProxyFronts>(
          dir.path() + fmt::format("/front-{}", i), ca->certPEM, server->certPEM + server->keyPEM,
          std::vector<testutil::HAProxyFronts::Front>{{fmt::format("127.0.0.{}:8443", i), nodes.back()->port(), true}});
      ASSERT_TRUE(f->Start()) << f->Error();
      fronts.push_back(std::move(f));
    }
    for (int i = 1; i <= 4; ++i) place(i, 0, 0);
    main = ch::Client::Open(fmt::format("http://127.0.0.1:{}", nodes[0]->port()), "")->As("orvanel", "pw");
  }
  // This host's cluster file: n1 to n4 of these shards, n1 this node.
  void cluster(const std::vector<int64_t>& shards) {
    cluster::Local l;
    l.ID = "c0ffee000430";
    l.Name = "main";
    for (size_t i = 0; i < shards.size(); ++i) {
      l.Nodes.push_back(cluster::Node{.Name = fmt::format("n{}", i + 1), .Addr = fmt::format("127.0.0.{}", i + 1),
                                      .Roles = {"data", "engine"}, .Shard = shards[i]});
    }
    l.This = "n1";
    shardsPut(p.ClusterFile(), *l.Encode());
  }
  // Node i's replica of its shard's events table, active in Keeper, with
  // this read-only flag and queue.
  void place(int i, int readonly, int queue) {
    const auto& s = *nodes[i - 1];
    const int64_t shard = i <= 2 ? 1 : 2;
    const std::string table = fmt::format("/clickhouse/tables/{}/orvanel/events", shard);
    for (std::string sql :
         {std::string("CREATE DATABASE IF NOT EXISTS standin_test"),
          std::string("CREATE TABLE IF NOT EXISTS standin_test.replicas (database String, table String, is_readonly "
                      "UInt8, absolute_delay UInt64, queue_size UInt32, active_replicas UInt8, total_replicas UInt8, "
                      "zookeeper_exception String, zookeeper_path String, replica_name String) ENGINE = Memory"),
          std::string("TRUNCATE TABLE standin_test.replicas"),
          fmt::format("INSERT INTO standin_test.replicas VALUES ('orvanel', 'events', {}, 0, {}, 2, 2, '', '{}', "
                      "'n{}')",
                      readonly, queue, table, i)}) {
      auto r = s.Query(sql);
      ASSERT_EQ(r.status, 200) << sql << ": " << r.body << r.error;
    }
    ASSERT_EQ(s.SetZooKeeper(fmt::format("('{}/replicas/n{}', 'is_active', '')", table, i)), "");
  }
  // What the command line's search here reads and says.
  std::pair<std::string, std::string> reads(std::string ca = "") {
    cliReads r = cliReadsOn(dir.path(), ca.empty() ? p.CACert() : ca, *main, *main, "orvanel");
    return {r.Cluster, r.Note(ctx, *main, "orvanel")};
  }

  testutil::TempDir dir{"spl-shards"};
  hostpaths::Paths p{dir.path()};
  std::vector<std::unique_ptr<chstandin::testing::Standin>> nodes;
  std::vector<std::unique_ptr<testutil::HAProxyFronts>> fronts;
  std::optional<ch::Client> main;
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(240));
};

// Over two shards the search reads through the cluster, as the engine's
// does, and every replica ClickHouse may read there is checked when it
// begins, each one not whole named; on one shard, this node's alone.
TEST_F(SplShards, ARunOverTheShardsSaysWhatEachShardsReplicaLacks) {
  struct one {
    std::string name;
    std::vector<int64_t> shards;
    int node = 0, readonly = 0, queue = 0;  // the replica set apart; 0: none
    bool front_stopped = false;
    std::string cluster;
    std::vector<std::string> want;  // in the note; none: no note
  };
  const std::string n3 = "the search read every shard, and ClickHouse may have read shard 2 on n3, whose replica is "
                         "not in step with the cluster: 2 entries of the log it took wait in its queue; events the "
                         "other replicas of the shard took since may be missing";
  const std::vector<one> cases{
      {.name = "every replica whole", .shards = {1, 1, 2, 2}, .cluster = "orvanel"},
      {.name = "another shard's replica with entries queued",
       .shards = {1, 1, 2, 2},
       .node = 3,
       .queue = 2,
       .cluster = "orvanel",
       .want = {n3}},
      {.name = "this shard's other replica read-only",
       .shards = {1, 1, 2, 2},
       .node = 2,
       .readonly = 1,
       .cluster = "orvanel",
       .want = {"ClickHouse may have read shard 1 on n2, whose replica is not in step with the cluster: it is "
                "read-only (it cannot reach Keeper)"}},
      {.name = "another shard's replica not answering",
       .shards = {1, 1, 2, 2},
       .node = 4,
       .front_stopped = true,
       .cluster = "orvanel",
       .want = {"ClickHouse may have read shard 2 on n4, whose replica is not in step with the cluster: it could not "
                "confirm its Keeper session when the search began"}},
      {.name = "a shard of one replica has nobody to be behind", .shards = {1, 1, 2}, .node = 3, .queue = 2,
       .cluster = "orvanel"},
      {.name = "one shard: this node's replica alone",
       .shards = {1, 1, 1, 1},
       .node = 1,
       .queue = 3,
       .want = {"the search ran on this node only, whose replica is not in step with the cluster: 3 entries of the "
                "log it took wait in its queue"}},
      {.name = "one shard: another replica's queue is not this answer's", .shards = {1, 1, 1, 1}, .node = 2,
       .queue = 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster(c.shards);
    if (c.node) place(c.node, c.readonly, c.queue);
    if (c.front_stopped) fronts[c.node - 2]->Stop();
    auto [read, note] = reads();
    if (c.front_stopped) fronts[c.node - 2]->Cont();
    if (c.node) place(c.node, 0, 0);
    EXPECT_EQ(read, c.cluster);
    if (c.want.empty()) {
      EXPECT_EQ(note, "");
    }
    for (const auto& w : c.want) EXPECT_NE(note.find(w), std::string::npos) << w << "\nin: " << note;
  }

  // The cluster's CA unreadable: the other replicas cannot be asked, and
  // the answer says so of each.
  cluster({1, 1, 2, 2});
  auto [read, note] = reads(dir.path() + "/no-such-ca.crt");
  EXPECT_EQ(read, "orvanel");
  for (const std::string n : {"shard 1 on n2,", "shard 2 on n3,", "shard 2 on n4,"}) {
    EXPECT_NE(note.find(n + " whose replica is not in step with the cluster: it could not be asked where it stands, "
                            "as no client of it was made here"),
              std::string::npos)
        << n << "\nin: " << note;
  }

  // A cluster file that does not read: the search reads this node alone,
  // and says it cannot tell what it lacks.
  shardsPut(p.ClusterFile(), "{");
  auto [alone, unread] = reads();
  EXPECT_EQ(alone, "");
  EXPECT_NE(unread.find("this host's cluster file could not be read ("), std::string::npos) << unread;
  EXPECT_NE(unread.find("events of other shards or replicas may be missing"), std::string::npos) << unread;
}

// The plan a run on such a host sends reads every shard, from the built
// command: `spl plan` and `spl run` take the same cluster file.
TEST_F(SplShards, ThePlanOnAShardedHostReadsThroughTheCluster) {
  if (testutil::Env("ORVANEL_BINARY").empty()) GTEST_SKIP() << "ORVANEL_BINARY not set";
  for (const auto& [shards, over] :
       std::vector<std::pair<std::vector<int64_t>, bool>>{{{1, 1, 2, 2}, true}, {{1, 1, 1, 1}, false}}) {
    cluster(shards);
    auto ran = testing::Run({"spl", "plan", "--db", "orvanel", "index=web | stats count by host"},
                            {{"ORVANEL_ROOT", dir.path()},
                             {"ORVANEL_CLUSTER_CA", p.CACert()},
                             {"ORVANEL_DATA", dir.path() + "/none"},
                             {"ORVANEL_CH_DSN", fmt::format("http://orvanel:pw@127.0.0.1:{}", nodes[0]->port())}});
    ASSERT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.output.find("cluster('orvanel', view(") != std::string::npos, over) << ran.output;
  }
}

}  // namespace
}  // namespace orvanel::cmd
