// `cluster status`: the hint on a host outside a cluster, the report up to
// the node table under --root (no connection at all), the quorum's lines by
// Keeper count, and, in a network of its own, a witness's report over a real
// three-server ZooKeeper ensemble.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "cmd/orvanel/cluster_cmd.h"
#include "internal/cluster/joins.h"
#include "internal/cluster/membership.h"
#include "internal/localca/ca.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/host/cluster_rebalance.h"
#include "internal/cluster/host/keeper_identity.h"
#include "internal/cluster/host/keeperclient.h"
#include "internal/doctor/doctor.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/state/files.h"
#include "internal/secrets/secrets.h"
#include <absl/time/clock.h>
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/proc/proc.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"

namespace orvanel::cmd {
namespace {

void writeStatusFile(const std::string& path, std::string_view text) {
  std::ofstream(path) << text;
}

struct statusRan {
  int status = -1;
  std::string out, err;
};

statusRan statusAt(const std::string& root) {
  std::vector<std::string> argv = {std::getenv("ORVANEL_BINARY"), "cluster", "status"};
  if (!root.empty()) argv.insert(argv.end(), {"--root", root});
  auto run = proc::Run(base::Context::Background().WithTimeout(std::chrono::seconds(120)), argv);
  EXPECT_TRUE(run) << run.error().message();
  return run ? statusRan{run->status, run->out, run->err} : statusRan{};
}

std::string membershipWith(int keepers) {
  std::string nodes;
  for (int i = 1; i <= keepers; ++i) {
    nodes += fmt::format(
        R"({}{{"name":"n{}","addr":"10.0.0.{}","roles":["data","engine","ingest"],"keeper_id":{},"shard":{},)"
        R"("added":"2026-03-01T09:00:00Z"}})",
        i == 1 ? "" : ",", i, i, i, i <= 2 ? 1 : 2);
  }
  return fmt::format(R"({{"id":"c0ffee000410","name":"main","created":"2026-03-01T09:00:00Z",)"
                     R"("interserver":"enc:v1:AAAA","nodes":[{}],"this":"n1"}})",
                     nodes);
}

class ClusterStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  }
  testutil::TempDir dir{"cluster-status"};
  hostpaths::Paths p{dir.path()};
};

TEST_F(ClusterStatus, AHostOutsideAClusterGetsTheHint) {
  auto r = statusAt(dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("this host is not in a cluster ({} is absent); `orvanel cluster init --addr IP` makes "
                               "it the first node\n",
                               p.ClusterFile()));
}

// A rehearsal root: the report ends with the node table, every Keeper count
// with its own quorum line.
TEST_F(ClusterStatus, ARehearsalStopsAfterTheNodeTable) {
  struct Case {
    int keepers;
    std::string quorum;
    std::string shards;
  } cases[] = {
      {2, "quorum:    2 Keeper(s): no failover while one is down\n", "shards:    1 (shard 1: n1, n2)\n"},
      {3, "quorum:    3 Keepers, one may be down\n", "shards:    2 (shard 1: n1, n2; shard 2: n3)\n"},
      {4, "quorum:    4 Keepers, an even count: no more failures tolerated than with 3; a witness makes it odd\n",
       "shards:    2 (shard 1: n1, n2; shard 2: n3, n4)\n"},
  };
  std::filesystem::create_directories(p.Etc());
  for (const auto& c : cases) {
    writeStatusFile(p.ClusterFile(), membershipWith(c.keepers));
    auto m = cluster::ParseLocal(membershipWith(c.keepers));
    ASSERT_TRUE(m) << m.error().message();
    auto r = statusAt(dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cluster:   main (c0ffee000410), created 2026-03-01 09:00 UTC\nthis node: n1\n" + c.shards +
                         c.quorum + "nodes:\n" + m->Summary())
        << c.keepers;
  }
}

// The change record, as a killed run left it or one under way holds it.
TEST_F(ClusterStatus, TheChangeUnderWayIsNamedBeforeTheNodeTable) {
  std::filesystem::create_directories(p.Etc());
  std::string text = membershipWith(3);
  text.insert(text.rfind(",\"this\""), R"(,"change":{"action":"remove","target":"n3","by":"n1","actor":"cli:root",)"
                                         R"("started":"2026-03-01T10:00:00Z","renewed":"2026-03-01T10:05:00Z"})");
  writeStatusFile(p.ClusterFile(), text);
  auto r = statusAt(dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("changing:  `orvanel cluster remove n3` since 2026-03-01 10:00 UTC (on n1, renewed 2026-03-01 "
                       "10:05 UTC); another change refuses until it ends, and run again it goes on from where it "
                       "stopped\nnodes:\n"),
            std::string::npos)
      << r.out;
}

TEST_F(ClusterStatus, ADamagedClusterFileIsTheOneError) {
  std::filesystem::create_directories(p.Etc());
  writeStatusFile(p.ClusterFile(), "{");
  auto r = statusAt(dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
}

// A witness (w3, Keeper 3) of n1 and n2, each Keeper a ZooKeeper server on
// its own address; this host's /etc/orvanel is the test's, bound over in the
// namespace's own mounts.
// A rebalance the journal still lists is a line of its own, and a host
// whose copy was sent twice says that it is for the operator.
TEST(ClusterStatusRebalance, TheJournalsHostsAndTheTwiceMark) {
  testutil::TempDir dir("status-rebalance");
  auto st = state::OpenFiles(dir.path());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(rebalanceStatusLine(**st), "");
  ASSERT_TRUE(cluster::host::setJournal(**st, "web-01", cluster::host::rebalanceEntry{.From = 1, .To = 2, .Twice = true}));
  ASSERT_TRUE(cluster::host::setJournal(**st, "db-01", cluster::host::rebalanceEntry{.From = 2, .To = 1}));
  EXPECT_EQ(rebalanceStatusLine(**st),
            "rebalance: stopped part-way; cluster/rebalance.json lists db-01 (from shard 2), web-01 (from shard 1; its "
            "copy was sent twice and still fell short: compare its events on both shards by hand)\n");
}

// The note on a cluster file behind the membership in Keeper names what
// differs, not only the counts of nodes (equal after a drain).
TEST(ClusterStatusNote, NamesWhatTheKeeperCopyHoldsThatTheFileDoesNot) {
  auto node = [](std::string name, int64_t shard) {
    cluster::Node n;
    n.Name = name;
    n.Addr = "10.0.0." + name.substr(1);
    n.Roles = {"data", "engine"};
    n.Shard = shard;
    n.KeeperID = std::stoi(name.substr(1));
    return n;
  };
  cluster::Membership base;
  base.Nodes = {node("n1", 1), node("n2", 1), node("n3", 1)};
  struct Case {
    std::string name;
    std::function<void(cluster::Membership&)> keeper;
    std::string want;
  } cases[] = {
      {"a drain",
       [](cluster::Membership& m) {
         m.Nodes[2].Drained = absl::Now();
         m.Change = cluster::ChangeRecord{.Action = "drain", .Target = "n3", .By = "n1"};
       },
       "n3 drained; a drain of n3 under way"},
      {"an undrain", [](cluster::Membership& m) { m.Nodes[2].Drained = {}; }, "n3 back in service"},
      {"a join and a removal",
       [&](cluster::Membership& m) {
         m.Nodes.erase(m.Nodes.begin() + 1);
         m.Nodes.push_back(node("n4", 2));
       },
       "n4 joined; n2 removed"},
      {"an address and a Keeper",
       [](cluster::Membership& m) {
         m.Nodes[0].Addr = "10.0.1.1";
         m.Nodes[1].KeeperID = 0;
       },
       "n1 at 10.0.1.1 (not 10.0.0.1); n2 no longer a Keeper"},
      {"nothing the table shows", [](cluster::Membership& m) { m.Created = absl::Now(); },
       "records that the node table does not show (the TLS state, cancelled joins, times)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster::Membership file = base, keeper = base;
    if (c.name == "an undrain") file.Nodes[2].Drained = absl::Now();
    c.keeper(keeper);
    EXPECT_EQ(membershipDifference(file, keeper), c.want);
  }
}

TEST(ClusterStatusZKLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("ClusterStatusZK.*"); }

TEST(ClusterStatusZK, AWitnessReportsItsKeepersAndNoMore) {
  if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under its launcher";
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  if (!testutil::ZooKeeperEnsemble::Available()) GTEST_SKIP() << "no ZooKeeper (scripts/apt-packages.txt)";
  testutil::ZooKeeperEnsemble zk({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
  ASSERT_TRUE(zk.WaitQuorum(std::chrono::seconds(120))) << zk.Log(1);
  testutil::TempDir etc{"status-etc"};
  ASSERT_EQ(testutil::BindOver(etc.path(), "/etc/orvanel"), "");
  writeStatusFile("/etc/orvanel/cluster.json", R"({"id":"c0ffee000420","name":"main","created":"2026-03-01T09:00:00Z",
  "interserver":"enc:v1:AAAA","nodes":[
  {"name":"n1","addr":"127.0.0.2","roles":["data","engine","ingest"],"keeper_id":1,"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"n2","addr":"127.0.0.3","roles":["data","engine","ingest"],"keeper_id":2,"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"w3","addr":"127.0.0.4","roles":["witness"],"keeper_id":3,"added":"2026-03-01T09:00:00Z"}],"this":"w3"})");
  // In this process: the command's own outbound guard would refuse a
  // Keeper port on this host's addresses, and every Keeper here is on one.
  statusRan r;
  {
    std::string file = etc.path() + "/status.out";
    int saved = ::dup(1);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    auto st = clusterCmd({"status"});
    ::dup2(saved, 1);
    ::close(saved);
    r.status = st ? 0 : 1;
    r.err = st ? "" : st.error().message();
    r.out = fsutil::ReadFile(file).value_or("");
  }
  (void)::umount("/etc/orvanel");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("quorum:    3 Keepers, one may be down\n"), std::string::npos) << r.out;
  int leaders = 0, followers = 0;
  for (int id = 1; id <= 3; ++id) {
    std::string name = id == 3 ? "w3" : fmt::format("n{}", id);
    // ZooKeeper 3.8's mntr names its followers zk_learners, which the
    // Keeper's reader does not take: only the synced count is ZooKeeper's.
    if (r.out.find(fmt::format("keeper {} ({}): leader, 2 of ", id, name)) != std::string::npos) ++leaders;
    if (r.out.find(fmt::format("keeper {} ({}): follower\n", id, name)) != std::string::npos) ++followers;
  }
  EXPECT_EQ(leaders, 1) << r.out;
  EXPECT_EQ(followers, 2) << r.out;
  EXPECT_TRUE(r.out.ends_with("this node runs a Keeper only; the replicas and the leader show on a data node\n"))
      << r.out;
}

// An outsider's znode, with an ACL of its own, under a znode an earlier
// release left open, at a Keeper that checks ACLs: the apply's pass closes
// everything else, and `cluster status` and the doctor name what is left,
// with what to do.
TEST(ClusterStatusZK, AnOutsidersZnodeIsNamedByStatusAndTheDoctor) {
  if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under its launcher";
  if (!testutil::ZooKeeperEnsemble::Available()) GTEST_SKIP() << "no ZooKeeper (scripts/apt-packages.txt)";
  if (!testutil::FakeClickHouseAvailable()) GTEST_SKIP() << "no kazoo in the test venv";
  testutil::ZooKeeperEnsemble zk({"127.0.0.1"}, true);
  ASSERT_TRUE(zk.WaitQuorum(std::chrono::seconds(120))) << zk.Log(1);
  testutil::TempDir root{"status-acl"};
  hostpaths::Paths p{root.path()};
  testutil::InstallFakeClickHouse(root.path());
  std::filesystem::create_directories(p.Etc());
  writeStatusFile(p.ClusterFile(), R"({"id":"c0ffee000430","name":"main","created":"2026-03-01T09:00:00Z",
  "interserver":"enc:v1:AAAA","nodes":[
  {"name":"n1","addr":"127.0.0.1","roles":["data","engine","ingest"],"keeper_id":1,"shard":1,"added":"2026-03-01T09:00:00Z"}],
  "this":"n1"})");
  install::Log log;
  install::Sys sys{&log, false};
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(120));
  // As an earlier release made them: open; then the outsider's, its own.
  for (const std::string path : {"/orvanel/h7old/a", "/clickhouse/h7old/tables/x"}) {
    ASSERT_TRUE(cluster::host::keeperSet(ctx, sys, root.path(), "127.0.0.1", path, "v"));
  }
  ASSERT_TRUE(cluster::host::writeKeeperIdentity(sys, root.path(), "evil:pw", ""));
  ASSERT_TRUE(cluster::host::keeperSet(ctx, sys, root.path(), "127.0.0.1", "/orvanel/h7old/evil", "x"));
  const std::string identity = cluster::host::KeeperIdentity("s3cretS3cretS3cretS3cretS3cret12");
  ASSERT_TRUE(cluster::host::writeKeeperIdentity(sys, root.path(), identity, ""));

  auto status = [&] {
    std::string file = root.path() + "/status.out";
    int saved = ::dup(1);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    auto st = clusterStatus({.ctx = &ctx, .root = root.path(), .sys = &sys});
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_TRUE(st) << st.error().message();
    std::vector<std::string> acl;
    std::istringstream in(fsutil::ReadFile(file).value_or(""));
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("keeper acl: ")) acl.push_back(l.substr(12));
    }
    return acl;
  };
  const std::string outsider =
      "/orvanel/h7old/evil carries an ACL that is not the cluster's: its identity may not even read it: someone "
      "outside the cluster made it or changed it, and nothing of the cluster touches it; find who in the Keeper's "
      "log, then remove it: on a data node, sudo /opt/orvanel/bin/clickhouse keeper-client --config-file "
      "/etc/orvanel/keeper-client.xml --host 127.0.0.1 --port 9181 -q \"rm '/orvanel/h7old/evil'\" (its parent, "
      "once closed, lets the identity delete it while it has no children; with children only the Keeper's super "
      "user can)";
  auto before = status();
  EXPECT_EQ(before.size(), 8u) << "the seven open znodes and the outsider's";
  EXPECT_NE(std::find(before.begin(), before.end(), outsider), before.end());
  EXPECT_NE(std::find_if(before.begin(), before.end(),
                         [](const std::string& l) {
                           return l.starts_with("/clickhouse/h7old admits others than the cluster's identity: a data "
                                                "node's next membership apply closes it");
                         }),
            before.end());

  auto pass = cluster::host::closeKeeperZnodes(ctx, root.path(), "127.0.0.1", identity);
  ASSERT_TRUE(pass.Status) << pass.Status.error().message();
  EXPECT_EQ(pass.Closed, 7);
  EXPECT_EQ(status(), std::vector<std::string>{outsider});

  doctor::checker ck{.paths = p};
  ck.cluster(ctx);
  const health::Check* row = nullptr;
  for (const auto& r : ck.report.rows) row = r.Name == "cluster keeper acl" ? &r : row;
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Status, health::kWarn);
  EXPECT_EQ(row->Message,
            "/orvanel/h7old/evil carries an ACL that is not the cluster's: its identity may not even read it");
  EXPECT_EQ(row->Message + ": " + row->Fix, outsider);

  // Removed as advised, nothing is left to name.
  auto [out, rm] = cluster::host::keeperClient(ctx, sys, root.path(), "127.0.0.1", "rm '/orvanel/h7old/evil'");
  ASSERT_TRUE(rm) << rm.error().message() << out;
  EXPECT_EQ(status(), std::vector<std::string>{
                          "every znode under /orvanel and /clickhouse admits the cluster's identity alone"});
}

// This host's cluster file behind the membership in Keeper (a change
// applied elsewhere a moment ago): the report says so, with what catches it
// up on a data node and on a witness, and shows Keeper's membership. The
// Keeper answers through a stand-in of ClickHouse's keeper-client, in this
// namespace's own /etc/orvanel and /opt.
TEST(ClusterStatusZK, AFileBehindKeeperSaysAnUpdateIsPending) {
  if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under its launcher";
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  testutil::TempDir etc{"pending-etc"}, opt{"pending-opt"};
  ASSERT_EQ(testutil::BindOver(etc.path(), "/etc/orvanel"), "");
  ASSERT_EQ(::mount(opt.path().c_str(), "/opt", nullptr, MS_BIND, nullptr), 0) << "cannot bind over /opt";
  std::filesystem::create_directories("/opt/orvanel/bin");
  const std::string keeper = opt / "membership.json";
  writeStatusFile("/opt/orvanel/bin/clickhouse",
                  "#!/bin/sh\nfor a; do last=$a; done\n"
                  "if [ \"$last\" = 'get /orvanel/membership' ]; then cat '" + keeper + "'; exit 0; fi\n"
                  "echo 'Code: 210. Connection refused' >&2; exit 1\n");
  ::chmod("/opt/orvanel/bin/clickhouse", 0755);
  const std::string witness = R"(,{"name":"w3","addr":"10.0.0.3","roles":["witness"],"keeper_id":3})";
  struct Case {
    std::string what, this_node, says;
  } cases[] = {
      {"a data node", "n1",
       "note:      /etc/orvanel/cluster.json is behind the membership in Keeper (in Keeper: n4 joined): an update is "
       "pending, which this host's engine applies within 10 seconds. Shown below: the membership in Keeper.\n"},
      {"a witness", "w3",
       "note:      /etc/orvanel/cluster.json is behind the membership in Keeper (in Keeper: n4 joined); `sudo orvanel "
       "cluster witness-sync`, or orvanel-witness-sync.timer runs within a minute. Shown below: the membership in "
       "Keeper.\n"},
  };
  for (const auto& c : cases) {
    // Two data nodes and the witness here; Keeper has a third data node.
    std::string here = membershipWith(2);
    here.insert(here.rfind("],\"this\""), witness);
    here.replace(here.rfind("\"this\":\"n1\""), 11, "\"this\":\"" + c.this_node + "\"");
    std::string there = here;
    there.insert(there.rfind("],\"this\""),
                 R"(,{"name":"n4","addr":"10.0.0.4","roles":["data","engine","ingest"],"keeper_id":4,"shard":1,)"
                 R"("added":"2026-03-02T09:00:00Z"})");
    writeStatusFile("/etc/orvanel/cluster.json", here);
    writeStatusFile(keeper, there);
    auto r = statusAt("");
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << ":\n" << r.out << r.err;
    // What follows is Keeper's membership: the new node is in it.
    EXPECT_NE(r.out.find("n4"), std::string::npos) << c.what << ":\n" << r.out;
  }
  (void)::umount("/opt");
  (void)::umount("/etc/orvanel");
}

}  // namespace
}  // namespace orvanel::cmd

namespace orvanel::cmd {
namespace {

// `cluster join` through the command and its hand-over row, in a rehearsal
// root: the node's files written, the closing text, the bundle kept.
TEST(ClusterJoinCmd, ARehearsedJoinThroughTheCommand) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  testutil::TempDir dir{"cluster-join-cmd"};
  secrets::Key key = secrets::Generate();
  auto ca = localca::NewLocalCA("join.cmd");
  ASSERT_TRUE(ca);
  cluster::Membership m;
  m.ID = cluster::NewID();
  m.Name = "main";
  m.Created = json::Stamp(absl::Now());
  m.Interserver = *key.Seal("cluster.interserver", "inter");
  ASSERT_TRUE(m.Add(cluster::Node{.Name = "n1", .Addr = "10.77.0.1", .Roles = {"data", "engine", "ingest"},
                                  .KeeperID = 1, .Shard = 1, .Added = json::Stamp(absl::Now())}));
  auto made = m.NewJoin("n1", "10.77.0.2", 1, absl::Now());
  ASSERT_TRUE(made);
  cluster::Bundle b;
  b.Membership = m;
  b.From = "n1";
  b.Made = json::Stamp(absl::Now());
  b.Token = made->first;
  b.Addr = "10.77.0.2";
  b.KeeperID = made->second.KeeperID;
  b.Shard = 1;
  b.MasterKey = secrets::Encode(key);
  b.CACert = ca->certPEM;
  b.CAKey = ca->keyPEM;
  b.ClickHousePassword = *key.Seal(secrets::kLabelClickHousePassword, "pw");
  b.ClickHouseSearchPassword = *key.Seal(secrets::kLabelClickHousePassword, "spw");
  b.EngineVersion = "1.9.0";
  std::string file = dir.path() + "/b.json";
  writeStatusFile(file, *b.Encode());
  std::string root = dir.path() + "/r";
  auto run = proc::Run(base::Context::Background().WithTimeout(std::chrono::seconds(120)),
                       {std::getenv("ORVANEL_BINARY"), "cluster", "join", "--bundle", file, "--root", root, "--name",
                        "n2", "--yes"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0) << run->err;
  EXPECT_NE(run->out.find(fmt::format("Node n2 (10.77.0.2) is in cluster main ({}) as a full node, a replica of shard "
                                      "1, Keeper 2.\n",
                                      m.ID)),
            std::string::npos)
      << run->out << run->err;
  EXPECT_TRUE(std::filesystem::exists(file));  // a rehearsal keeps the bundle
  auto local = cluster::LoadCluster(root);
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->This, "n2");
  // A bundle too large or cut short is refused before anything is written.
  std::string text = *b.Encode();
  std::string big = text.substr(0, text.size() - 1) + std::string(1 << 20, ' ') + "}";
  for (const auto& [what, bytes, says] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"over 1 MiB", big, "bundle: larger than 1 MiB"}, {"truncated", text.substr(0, text.size() / 2), "bundle"}}) {
    writeStatusFile(file, bytes);
    std::string other = dir.path() + "/r-" + std::to_string(bytes.size());
    auto bad = proc::Run(base::Context::Background().WithTimeout(testutil::kWait),
                         {std::getenv("ORVANEL_BINARY"), "cluster", "join", "--bundle", file, "--root", other, "--yes"});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 1) << what;
    EXPECT_NE(bad->err.find("error: " + says), std::string::npos) << what << ": " << bad->err;
    EXPECT_FALSE(std::filesystem::exists(other)) << what;
  }
  // Status of the joined rehearsal root: its two nodes, two Keepers.
  auto r = statusAt(root);
  EXPECT_NE(r.out.find("shards:    1 (shard 1: n1, n2)\nquorum:    2 Keeper(s): no failover while one is down\n"),
            std::string::npos)
      << r.out;
  // Its own bundle is used: nothing is pending at once after the join.
  EXPECT_EQ(r.out.find("pending:"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace orvanel::cmd
