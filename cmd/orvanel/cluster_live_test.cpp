// Full nodes on one host: n1, n2 and n3 on 127.0.0.2-4, each with its own
// host root, ClickHouse stand-in (its engine configuration the node's
// rendered cluster.xml), HTTPS front (haproxy with the cluster CA,
// client certificates required) and Keeper (a ZooKeeper server of one
// ensemble). n1 becomes the first node the way `cluster init` does it (its
// tables converted in place, the membership in its replicated state store);
// n2 and n3 join through the installer's join phases with a bundle's
// reservation; an insert on n1 reaches the others and `cluster status` on n1
// reports the live cluster.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/orvanel/cluster_cmd.h"
#include "internal/ch/cells.h"
#include "internal/ch/client.h"
#include "internal/cluster/membership.h"
#include "internal/fsutil/fsutil.h"
#include "internal/install/ca.h"
#include "internal/install/cluster_apply.h"
#include "internal/install/cluster_init.h"
#include "internal/install/installer.h"
#include "internal/install/join_phases.h"
#include "internal/install/paths.h"
#include "internal/schema/events.h"
#include "internal/state/clickhouse.h"
#include "internal/testutil/haproxy.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cmd {
namespace {

namespace st = chstandin::testing;

const base::Context& liveBg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

void liveWrite(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

constexpr char kLiveMembership[] = R"({"id":"c0ffee000510","name":"live","created":"2026-03-01T09:00:00Z",
  "interserver":"enc:v1:AAAA","nodes":[
  {"name":"n1","addr":"127.0.0.2","roles":["data","engine","ingest"],"keeper_id":1,"shard":1,"added":"2026-03-01T09:00:00Z"}]})";

// One node: its host root, its stand-in and the client to it.
struct LiveNode {
  std::string name, addr;
  int keeper = 0;
  std::unique_ptr<testutil::TempDir> root;
  std::unique_ptr<st::Standin> ch;
  std::string etc() const { return root->path() + "/etc/orvanel"; }
  ch::Client client() const {
    return *ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", ch->port()), "");
  }
};

class ClusterLiveZK : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::InOwnNetwork()) return;
    if (!testutil::ZooKeeperEnsemble::Available()) {
      skip_ = "no ZooKeeper here: scripts/apt-packages.txt lists Debian's zookeeper";
      return;
    }
    if (!testutil::HAProxyFronts::Available()) {
      skip_ = "no haproxy here: scripts/apt-packages.txt lists it";
      return;
    }
    if (!testutil::FakeClickHouseAvailable()) {
      skip_ = "no kazoo in the test venv (the fake keeper-client): scripts/setup";
      return;
    }
    if (!std::filesystem::exists(st::LibraryPath())) {
      skip_ = "no " + st::LibraryPath() + " (scripts/setup)";
      return;
    }
    zk_ = new testutil::ZooKeeperEnsemble({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    if (!zk_->WaitQuorum(std::chrono::seconds(120))) failed_ = "the ensemble did not come up:\n" + zk_->Log(1);
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under ClusterLiveZKLauncher";
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failed_.empty()) << failed_;
    setenv("FAKE_KEEPER_CONNECT_TIMEOUT", "3", 1);
  }

  // The quorum's voters as zkCli.sh's config lists them.
  std::string voters() {
    std::string out = zk_->Cli(1, {"config"});
    std::string ids;
    for (const char* id : {"server.1=", "server.2=", "server.3="}) {
      if (out.find(id) != std::string::npos) ids += std::string(id).substr(7, 1);
    }
    return ids;
  }
  bool waitVoters(const std::string& want) {
    for (int i = 0; i < 240; ++i) {
      if (voters() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
  static std::string eventually(const ch::Client& c, const std::string& sql, const std::string& want) {
    std::string last;
    for (int i = 0; i < 600; ++i) {
      auto r = c.Query(liveBg().WithTimeout(std::chrono::seconds(30)), sql);
      last = r ? (r->rows.empty() ? "" : ch::cell(r->rows[0], 0).String()) : r.error().message();
      if (last == want) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }

  // A node's root with the files every node has: the CA, this node's pair
  // (its client certificate towards the others), install.json and the
  // engine's store setting; its stand-in reads root's ClickHouse
  // configuration, config.d included.
  std::unique_ptr<LiveNode> makeNode(const std::string& name, const std::string& addr, int keeper) {
    auto n = std::make_unique<LiveNode>();
    n->name = name, n->addr = addr, n->keeper = keeper;
    n->root = std::make_unique<testutil::TempDir>("live-" + name);
    install::Paths p{n->root->path()};
    liveWrite(p.CACert(), ca_->certPEM);
    auto pair = ca_->ca.issue({name}, {addr}, {install::ExtKeyUsage::kServerAuth, install::ExtKeyUsage::kClientAuth});
    EXPECT_TRUE(pair) << pair.error().message();
    liveWrite(p.ClickHouseCert(), pair->certPEM);
    liveWrite(p.ClickHouseKey(), pair->keyPEM);
    liveWrite(p.State(), R"({"clickhouse_password":"pw"})");
    liveWrite(p.EngineEnv(), "ORVANEL_STORE=clickhouse\n");
    liveWrite(p.ClickHouseConfig(), "<clickhouse></clickhouse>\n");
    testutil::InstallFakeClickHouse(n->root->path());
    n->ch = std::make_unique<st::Standin>(st::TempDir("live-ch-" + name), std::vector<std::string>{"orvanel:pw"},
                                          std::vector<std::string>{"--config-file", p.ClickHouseConfig()});
    return n;
  }

  // The join of node n through the installer's phases, as `cluster join`
  // runs them: cluster.xml, ClickHouse started with it, the tables (with the
  // Keeper's quorum join) and the membership.
  void join(LiveNode& n, LiveNode& from) {
    auto store = state::OpenClickHouse(liveBg(), from.client(), "orvanel_meta", std::chrono::milliseconds(0));
    ASSERT_TRUE(store) << store.error().message();
    auto doc = (*store)->Read("cluster/membership.json");
    ASSERT_TRUE(doc) << doc.error().message();
    auto live = cluster::Parse(doc->data);
    ASSERT_TRUE(live) << live.error().message();
    // The bundle's reservation, made on the data node.
    auto made = live->NewJoin(from.name, n.addr, 1, absl::Now());
    ASSERT_TRUE(made) << made.error().message();
    live->Joins.back().KeeperID = n.keeper;  // the ensemble's server of that address
    ASSERT_TRUE((*store)->Write("cluster/membership.json", *live->Encode(), doc->version));
    (void)(*store)->Close();

    cluster::Local loc;
    static_cast<cluster::Membership&>(loc) = *live;
    ASSERT_TRUE(loc.Add(cluster::Node{.Name = n.name, .Addr = n.addr, .Roles = {"data", "engine", "ingest"},
                                      .KeeperID = n.keeper, .Shard = 1}));
    loc.This = n.name;
    std::ostringstream out;
    auto in = install::New("1.9.0", {.Root = n.root->path(), .Out = &out});
    in->rehearsal = false;
    in->sys.Rehearsal = false;
    in->state.CHPassword = "pw";
    install::ClusterJoinResult res;
    auto rec = std::make_shared<install::clusterJoin>(install::clusterJoin{
        .loc = loc, .interserver = "live-secret", .remote = from.client(), .token = made->first,
        .now = [] { return absl::Now(); }, .res = &res, .pause = absl::Milliseconds(250)});
    install::joinMode(*in, rec);
    ASSERT_TRUE(in->clusterConfig(liveBg())) << out.str();
    ASSERT_TRUE(std::filesystem::exists(install::Paths{n.root->path()}.ClickHouseClusterConfig()));
    ASSERT_EQ(n.ch->Stop(), 0);  // ClickHouse restarted with the cluster's configuration
    ASSERT_TRUE(n.ch->Start()) << fsutil::ReadFile((n.ch->dir() / "standin.log").string()).value_or("");
    in->waits.clickhousePort = n.ch->port();
    auto tables = in->clusterTables(liveBg());
    ASSERT_TRUE(tables) << tables.error().message() << "\n" << out.str();
    auto membership = in->clusterMembership(liveBg());
    ASSERT_TRUE(membership) << membership.error().message() << "\n" << out.str();
    EXPECT_EQ(res.Tables, (std::vector<std::string>{"orvanel.events", "orvanel_meta.documents"})) << out.str();
    EXPECT_NE(out.str().find("    orvanel.events: replica " + n.name + " created; the parts arrive in the background\n"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("    node " + n.name + " is in the membership"), std::string::npos) << out.str();
    EXPECT_TRUE(std::filesystem::exists(install::Paths{n.root->path()}.ClusterFile()));
  }

  // `orvanel cluster status` in this process, on a host whose /etc/orvanel is
  // node n's (bound over in this namespace's mounts).
  std::string status(const LiveNode& n) {
    std::filesystem::create_directories("/etc/orvanel");
    EXPECT_EQ(::mount(n.etc().c_str(), "/etc/orvanel", nullptr, MS_BIND, nullptr), 0) << "cannot bind /etc/orvanel";
    setenv("ORVANEL_CH_DSN", fmt::format("http://orvanel:pw@127.0.0.1:{}", n.ch->port()).c_str(), 1);
    std::string file = n.root->path() + "/status.out";
    int saved = ::dup(1);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    auto done = clusterCmd({"status"});
    ::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    unsetenv("ORVANEL_CH_DSN");
    (void)::umount("/etc/orvanel");
    EXPECT_TRUE(done) << done.error().message();
    return fsutil::ReadFile(file).value_or("");
  }

  static inline testutil::ZooKeeperEnsemble* zk_ = nullptr;
  static inline std::string skip_, failed_;
  std::optional<install::NewCA> ca_;
};

TEST(ClusterLiveZKLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("ClusterLiveZK.*"); }

TEST_F(ClusterLiveZK, InitJoinInsertAndStatusOfLiveDataNodes) {
  auto made = install::NewLocalCA("live.test");
  ASSERT_TRUE(made) << made.error().message();
  ca_ = std::move(*made);
  // The quorum starts as n1's Keeper alone; each join adds its own.
  (void)zk_->Cli(1, {"reconfig", "-remove", "2,3"});
  ASSERT_TRUE(waitVoters("1")) << zk_->Cli(1, {"config"});

  auto n1 = makeNode("n1", "127.0.0.2", 1), n2 = makeNode("n2", "127.0.0.3", 2), n3 = makeNode("n3", "127.0.0.4", 3);
  // Every node's HTTPS front: one server pair for the three addresses.
  auto server = ca_->ca.issue({"localhost"}, {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
                              {install::ExtKeyUsage::kServerAuth});
  ASSERT_TRUE(server) << server.error().message();

  // Each host installed, ClickHouse running; n1 a single host with its
  // events table and state store.
  for (const LiveNode* n : {n1.get(), n2.get(), n3.get()}) ASSERT_TRUE(n->ch->Start()) << n->name;
  {
    const ch::Client c = n1->client();
    ASSERT_TRUE(c.Exec(liveBg(), "CREATE DATABASE IF NOT EXISTS orvanel"));
    ASSERT_TRUE(c.Exec(liveBg(), schema::TableStatement("orvanel", "events", false)));
    auto store = state::OpenClickHouse(liveBg(), c, "orvanel_meta", std::chrono::milliseconds(0));
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Write("config/site.json", R"({"name":"before the cluster"})", "*"));
    (void)(*store)->Close();
    ASSERT_TRUE(c.Exec(liveBg(), "INSERT INTO orvanel.events (_time, host, source, sourcetype, _raw) FORMAT "
                                 "JSONEachRow\n{\"_time\":\"2026-03-01 09:00:00\",\"host\":\"web1\",\"source\":\"s\","
                                 "\"sourcetype\":\"t\",\"_raw\":\"before the cluster\"}\n"));
  }
  // `cluster init` on n1: cluster.xml, ClickHouse restarted with it, both
  // tables converted in place, events_all, the membership in the store and
  // in this host's cluster file.
  std::ostringstream initOut;
  install::Log initLog{&initOut};
  install::Sys sys{&initLog, false};
  auto local = cluster::ParseLocal(std::string(kLiveMembership).substr(0, sizeof(kLiveMembership) - 2) +
                                   R"(,"this":"n1"})");
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_TRUE(install::writeClusterConfig(n1->root->path(), sys, "live-secret", *local)) << initOut.str();
  ASSERT_EQ(n1->ch->Stop(), 0);
  ASSERT_TRUE(n1->ch->Start()) << fsutil::ReadFile((n1->ch->dir() / "standin.log").string()).value_or("");
  {
    const ch::Client c = n1->client();
    for (const auto& [db, table] : {std::pair{"orvanel", "events"}, std::pair{"orvanel_meta", "documents"}}) {
      auto conv = install::ConvertReplicated(liveBg(), c, db, table);
      ASSERT_TRUE(conv) << db << "." << table << ": " << conv.error().message();
    }
    ASSERT_TRUE(c.Exec(liveBg(), schema::DistributedStatement("orvanel")));
    auto store = state::OpenClickHouse(liveBg(), c, "orvanel_meta", std::chrono::milliseconds(0));
    ASSERT_TRUE(store) << store.error().message();
    auto m = cluster::Parse(kLiveMembership);
    ASSERT_TRUE(m);
    ASSERT_TRUE((*store)->Write("cluster/membership.json", *m->Encode(), "*"));
    (void)(*store)->Close();
    ASSERT_TRUE(install::writeCluster(n1->root->path(), sys, *local));
  }

  testutil::HAProxyFronts fronts(n1->root->path() + "/haproxy", ca_->certPEM, server->certPEM + server->keyPEM,
                                 {{"127.0.0.2:8443", n1->ch->port(), true}, {"127.0.0.3:8443", n2->ch->port(), true},
                                  {"127.0.0.4:8443", n3->ch->port(), true}});
  ASSERT_TRUE(fronts.Start()) << fronts.Error();

  join(*n2, *n1);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(waitVoters("12")) << zk_->Cli(1, {"config"});

  // The rows n1 held before the cluster and one inserted since, on n2.
  ASSERT_TRUE(n1->client().Exec(
      liveBg(), "INSERT INTO orvanel.events (_time, host, source, sourcetype, _raw) FORMAT JSONEachRow\n"
                "{\"_time\":\"2026-03-01 09:01:00\",\"host\":\"web2\",\"source\":\"s\",\"sourcetype\":\"t\","
                "\"_raw\":\"after the join\"}\n"));
  EXPECT_EQ(eventually(n2->client(), "SELECT arrayStringConcat(groupArray(_raw), '|') FROM (SELECT _raw FROM "
                                     "orvanel.events ORDER BY _time)",
                       "before the cluster|after the join"),
            "before the cluster|after the join");
  // n2's membership write reached n1 through the replicated state table.
  EXPECT_EQ(eventually(n1->client(), "SELECT countIf(data LIKE '%\"n2\"%') > 0 FROM orvanel_meta.documents FINAL "
                                     "WHERE name = 'cluster/membership.json'",
                       "1"),
            "1");

  join(*n3, *n1);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(waitVoters("123")) << zk_->Cli(1, {"config"});
  ASSERT_TRUE(n3->client().Exec(
      liveBg(), "INSERT INTO orvanel.events (_time, host, source, sourcetype, _raw) FORMAT JSONEachRow\n"
                "{\"_time\":\"2026-03-01 09:02:00\",\"host\":\"web3\",\"source\":\"s\",\"sourcetype\":\"t\","
                "\"_raw\":\"from n3\"}\n"));
  for (const LiveNode* n : {n1.get(), n2.get()}) {
    EXPECT_EQ(eventually(n->client(), "SELECT toString(count()) FROM orvanel.events", "3"), "3") << n->name;
  }
  // n1's cluster file takes the membership up from the store, as its
  // engine's reconciler would.
  {
    auto store = state::OpenClickHouse(liveBg(), n1->client(), "orvanel_meta", std::chrono::milliseconds(0));
    ASSERT_TRUE(store);
    auto doc = (*store)->Read("cluster/membership.json");
    ASSERT_TRUE(doc);
    cluster::Local now;
    static_cast<cluster::Membership&>(now) = *cluster::Parse(doc->data);
    now.This = "n1";
    ASSERT_EQ(now.Nodes.size(), 3u) << doc->data;
    ASSERT_TRUE(install::writeCluster(n1->root->path(), sys, now));
    (void)(*store)->Close();
  }

  const std::string out = status(*n1);
  for (const std::string& line : {
           std::string("cluster:   live (c0ffee000510), created 2026-03-01 09:00 UTC\n"),
           std::string("this node: n1\n"),
           std::string("shards:    1 (shard 1: n1, n2, n3)\n"),
           std::string("quorum:    3 Keepers, one may be down\n"),
           std::string("node n2 (127.0.0.3): ClickHouse 26.5.1.1 answers over TLS\n"),
           std::string("node n3 (127.0.0.4): ClickHouse 26.5.1.1 answers over TLS\n"),
           std::string("replica orvanel.events: 3 of 3 active, 0 s behind, 0 in the queue\n"),
           std::string("replica orvanel_meta.documents: 3 of 3 active, 0 s behind, 0 in the queue\n"),
           std::string("insert queue: empty\n"),
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "in:\n" << out;
  }
  int leaders = 0, followers = 0;
  for (int id = 1; id <= 3; ++id) {
    if (out.find(fmt::format("keeper {} (n{}): leader, 2 of ", id, id)) != std::string::npos) ++leaders;
    if (out.find(fmt::format("keeper {} (n{}): follower\n", id, id)) != std::string::npos) ++followers;
  }
  EXPECT_EQ(leaders, 1) << out;
  EXPECT_EQ(followers, 2) << out;
  EXPECT_NE(out.find("shard 1 (n1, n2, n3): read on "), std::string::npos) << out;
  EXPECT_NE(out.find(" 3 events, "), std::string::npos) << out;
  EXPECT_NE(out.find("leader:    "), std::string::npos) << out;
  std::cout << out;
}

}  // namespace
}  // namespace orvanel::cmd
