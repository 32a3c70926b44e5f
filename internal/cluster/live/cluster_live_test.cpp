// Full nodes on one host: n1 to n4 on 10.77.0.2-5 (a tap device of the
// test's own network, so the addresses are this host's and not loopback),
// each with its own host root, ClickHouse stand-in (its engine configuration
// the node's rendered cluster.xml), HTTPS front (haproxy with the cluster
// CA, no client certificate asked before the TLS steps) and Keeper (a ZooKeeper server of one
// ensemble). `ClusterInit` makes n1 the first node (its tables converted in
// place, the membership in its replicated state store) and `ClusterBundle`
// writes a bundle for each new address. n2 joins by the built `orvanel
// cluster join` on a host of its own (a mount namespace with n2's files):
// refused under faketime two days behind, killed in the membership phase
// and resumed, refused once more when its bundle is cancelled meanwhile
// (its Keeper leaves the quorum again), then finished with a new bundle.
// n3 (a new shard) and n4 (an ingest node) run the join's checks and the
// installer's join phases in this process. An insert on one node reaches
// the others, every host's files follow the membership as its engine's
// apply leaves them, n1's and n2's engines run as `orvanel serve` on
// them, and `cluster status` on n1 reports the live cluster and its
// leader.
#include "internal/cluster/live/cluster_live_tls_fronts.h"
#include "internal/testutil/deadline.h"

namespace orvanel::cmd {
namespace {

class ClusterLiveZK : public ClusterLiveFixture<ClusterLiveZK> {};

bool liveFaketime() { return !testutil::FakeTimeArgv("+0").empty() && proc::LookPath("openssl").has_value(); }

// argv under a clock offset from ours (libfaketime).
std::vector<std::string> liveSkewed(std::string_view offset, std::vector<std::string> argv) {
  std::vector<std::string> out = testutil::FakeTimeArgv(offset);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// The cluster's CA as a cluster made days before has it: valid from three
// days back (openssl under faketime), so a host whose clock is two days
// behind still verifies the cluster's certificates. Without faketime, one
// from now.
base::Result<localca::NewCA> liveCA(const std::string& dir) {
  if (!liveFaketime()) return localca::NewLocalCA("live.test");
  const std::string key = dir + "/ca.pkcs8", sec1 = dir + "/ca.key", cert = dir + "/ca.crt";
  auto made = proc::Run(liveBg(), liveSkewed("-3d", {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days", "3650",
                                   "-subj", "/CN=Orvanel local CA (live.test)", "-addext",
                                   "basicConstraints=critical,CA:TRUE,pathlen:0", "-addext",
                                   "keyUsage=critical,digitalSignature,keyCertSign,cRLSign"}),
                        {.merge_stderr = true});
  if (!made || made->status != 0) return base::Failf("openssl req: {}", made ? made->out : made.error().message());
  auto converted = proc::Run(liveBg(), {"openssl", "ec", "-in", key, "-out", sec1}, {.merge_stderr = true});
  if (!converted || converted->status != 0) {
    return base::Failf("openssl ec: {}", converted ? converted->out : converted.error().message());
  }
  localca::NewCA out;
  out.certPEM = ORV_TRY(fsutil::ReadFile(cert));
  out.keyPEM = ORV_TRY(fsutil::ReadFile(sec1));
  out.ca = ORV_TRY(localca::ParseLocalCA(out.certPEM, out.keyPEM));
  return out;
}

TEST(ClusterLiveZKLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("ClusterLiveZK.*"); }

TEST_F(ClusterLiveZK, InitJoinInsertAndStatusOfLiveDataNodes) {
  // The quorum starts as n1's Keeper alone; each join adds its own.
  std::string said;
  ASSERT_TRUE(shrinkVoters("1", &said)) << said;

  auto n1 = makeNode("n1", "10.77.0.2", 1), n2 = makeNode("n2", "10.77.0.3", 2), n3 = makeNode("n3", "10.77.0.4", 3);
  auto n4 = makeNode("n4", "10.77.0.5", 0);  // an ingest node: no Keeper, no shard
  // n1, an installed single host: its master key, local CA, install record
  // and state store in ClickHouse, its events table with a row.
  hostpaths::Paths p1{n1->root->path()};
  auto ca = liveCA(n1->root->path());
  ASSERT_TRUE(ca) << ca.error().message();
  liveWrite(p1.CACert(), ca->certPEM);
  liveWrite(p1.CAKey(), ca->keyPEM);
  liveWrite(p1.MasterKey(), secrets::Encode(secrets::Generate()), std::filesystem::perms(0440));
  liveWrite(p1.CAKey(), ca->keyPEM, std::filesystem::perms(0600));
  std::filesystem::create_directories(p1.EngineData());
  liveWrite(p1.State(), R"({"engine_version":"1.9.0","clickhouse_password":"pw","clickhouse_search_password":"spw"})");
  liveWrite(p1.EngineEnv(), "ORVANEL_STORE=clickhouse\n");
  // Every host's ClickHouse runs; the joiners' are fresh.
  // n2 joins by the real command: its stand-in is its ClickHouse, which the
  // installer's systemctl starts on 8123.
  prepareHost(*n2);
  for (const LiveNode* n : {n1.get(), n3.get(), n4.get()}) ASSERT_TRUE(n->ch->Start()) << n->name;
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
  // The fronts ask for no certificate, as ClickHouse's own HTTPS port does
  // before the TLS steps (verificationMode none): until the certificates
  // step no engine has a client certificate to present.
  testutil::HAProxyFronts* fronts = nullptr;
  {
    auto server = ca->ca.issue({"localhost"}, {"10.77.0.2", "10.77.0.3", "10.77.0.4"},
                               {localca::ExtKeyUsage::kServerAuth}, absl::Now() - absl::Hours(72));
    ASSERT_TRUE(server) << server.error().message();
    fronts = new testutil::HAProxyFronts(
        n1->root->path() + "/haproxy", ca->certPEM, server->certPEM + server->keyPEM,
        {{"10.77.0.2:8443", n1->ch->port(), false}, {"10.77.0.3:8443", n2->ch->port(), false},
         {"10.77.0.4:8443", n3->ch->port(), false}});
  }
  std::unique_ptr<testutil::HAProxyFronts> owned(fronts);
  ASSERT_TRUE(fronts->Start()) << fronts->Error();

  // `cluster init --addr 10.77.0.2 --name n1 --cluster live --no-backup`.
  std::ostringstream initOut;
  install::Log initLog{&initOut};
  install::Sys sys{&initLog, false};
  auto [init, initSt] = initFirst(*n1, sys);
  ASSERT_TRUE(initSt) << initSt.error().message() << "\n" << initOut.str()
                      << fsutil::ReadFile((n1->ch->dir() / "standin.log").string()).value_or("");
  EXPECT_EQ(init.Replicated, (std::vector<std::string>{"orvanel.events", "orvanel_meta.documents"}));
  EXPECT_NE(initOut.str().find("    orvanel.events: MergeTree, writable\n"), std::string::npos) << initOut.str();

  // A host whose clock is two days behind takes no bundle the cluster
  // counts expired: made two days ago by that clock, refused on the data
  // node's, and nothing written.
  {
    std::ostringstream staleOut;
    install::Log staleLog{&staleOut};
    install::Sys staleSys{&staleLog, false};
    const auto behind = [] { return absl::Now() - absl::Hours(48); };
    const std::string file = n1->root->path() + "/stale.json";
    auto made = cluster::host::ClusterBundle(
        liveBg(), p1, staleSys,
        {.Out = file, .For = n2->addr, .Actor = "cli:root", .Client = n1->client(), .Now = behind});
    ASSERT_TRUE(made) << made.error().message() << "\n" << staleOut.str();
    auto bundle = cluster::ParseBundle(*fsutil::ReadFile(file));
    ASSERT_TRUE(bundle) << bundle.error().message();
    auto [none, st] = cluster::host::joinChecks(
        liveBg(), n2->root->path(), staleSys,
        {.Bundle = *bundle, .Name = "n2", .Version = "1.9.0", .Now = behind, .Client = n1->client()});
    ASSERT_FALSE(st) << staleOut.str();
    EXPECT_TRUE(st.error().message().starts_with("the bundle expired at ")) << st.error().message();
    EXPECT_FALSE(std::filesystem::exists(hostpaths::Paths{n2->root->path()}.ClusterFile()));
    // The command on a host whose clock is two days behind: by its own
    // clock the bundle is good, by the data node's it expired.
    if (liveFaketime()) {
      const std::string skewed = n2->root->path() + "/join-skewed.out";
      pid_t pid = runOnHost(*n2,
                            liveSkewed("-2d", {"/usr/local/bin/orvanel", "cluster", "join", "--bundle", file, "--name", "n2", "--yes"}),
                            skewed);
      ASSERT_GT(pid, 0);
      EXPECT_EQ(waitExit(pid, std::chrono::seconds(120)), 1);
      const std::string text = fsutil::ReadFile(skewed).value_or("");
      EXPECT_NE(text.find("data node n1 (10.77.0.2) answers over TLS"), std::string::npos) << text;
      EXPECT_NE(text.find("error: the bundle expired at "), std::string::npos) << text;
      hostpaths::Paths p2{n2->root->path()};
      for (const std::string& path : {p2.ClusterFile(), p2.ClusterJoining(), p2.MasterKey(), p2.State()}) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path << "\n" << text;
      }
    }
  }

  // `orvanel cluster join --bundle b.json --name n2 --yes` on n2, the built
  // executable on n2's host. Not real there: systemd (the fake systemctl
  // answers, and restarts the stand-in), the downloads (the binaries are in
  // place), and the helper, Vector and the engine, which nothing starts.
  auto makeBundle = [&](const std::string& file) -> std::optional<cluster::Bundle> {
    std::ostringstream bundleOut;
    install::Log bundleLog{&bundleOut};
    install::Sys bundleSys{&bundleLog, false};
    auto made = cluster::host::ClusterBundle(
        liveBg(), p1, bundleSys, {.Out = file, .For = n2->addr, .Actor = "cli:root", .Client = n1->client()});
    if (!made) {
      ADD_FAILURE() << made.error().message() << "\n" << bundleOut.str();
      return std::nullopt;
    }
    auto b = cluster::ParseBundle(*fsutil::ReadFile(file));
    if (!b) ADD_FAILURE() << b.error().message();
    return b ? std::optional<cluster::Bundle>(*b) : std::nullopt;
  };
  // While set, n2's state table says it is behind after each restart of its
  // ClickHouse, so the membership phase waits there.
  auto stallMembership = [&](bool on) {
    std::lock_guard lock(n2->restartMu);
    n2->afterRestart = nullptr;
    if (on) {
      n2->afterRestart = [&] {
        EXPECT_EQ(n2->ch->SetReplicas("('orvanel', 'events', 0, 0, 0, 2, 2, ''), "
                                      "('orvanel_meta', 'documents', 0, 0, 3, 2, 2, '')"),
                  "");
      };
    } else {
      EXPECT_EQ(n2->ch->Query("DROP TABLE IF EXISTS standin_test.replicas").status, 200);
    }
  };
  auto membershipDoc = [&] { return membership(*n1); };

  auto nodeNames = [](const cluster::Membership& m) {
    std::vector<std::string> names;
    for (const auto& node : m.Nodes) names.push_back(node.Name);
    return names;
  };

  // `orvanel cluster join --bundle b.json --name n2 --yes` on n2, the built
  // executable on n2's host. Not real there: systemd (the fake systemctl
  // answers, and restarts the stand-in), the downloads (the binaries are in
  // place), and the helper, Vector and the engine, which nothing starts.
  const std::string bundleFile = n1->root->path() + "/bundle-n2.json";
  auto bundle = makeBundle(bundleFile);
  ASSERT_TRUE(bundle);
  const std::vector<std::string> joinArgs{"cluster", "join", "--bundle", bundleFile, "--name", "n2", "--yes"};
  hostpaths::Paths p2{n2->root->path()};
  {
    // Before its join, n2's host is in no cluster: the one hint line.
    const std::string file = n2->root->path() + "/status-before.out";
    pid_t pid = runOn(*n2, {"cluster", "status"}, file);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid), 0);
    EXPECT_EQ(fsutil::ReadFile(file).value_or(""),
              "this host is not in a cluster (/etc/orvanel/cluster.json is absent); `orvanel cluster init --addr IP` "
              "makes it the first node\n");
  }
  {
    // The first run is killed in the membership phase.
    stallMembership(true);
    const std::string first = n2->root->path() + "/join-1.out";
    pid_t pid = runOn(*n2, joinArgs, first);
    ASSERT_GT(pid, 0);
    const bool reached = waitOutput(first, "==> Cluster membership\n", pid, std::chrono::seconds(240));
    ::kill(-pid, SIGKILL);
    EXPECT_EQ(waitExit(pid), 128 + SIGKILL);
    const std::string out = fsutil::ReadFile(first).value_or("");
    ASSERT_TRUE(reached) << out;
    EXPECT_EQ(out.find("is in the membership"), std::string::npos) << out;
    EXPECT_EQ(out.find("finishing the join"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::exists(p2.ClusterJoining())) << out;
    EXPECT_TRUE(waitVoters("12")) << zk_->Cli(1, {"config"});
  }
  {
    // What the rerun's checks take and refuse: the first name, blanks
    // around --name taken; another name refused naming the first.
    std::ostringstream again;
    install::Log againLog{&again};
    install::Sys againSys{&againLog, false};
    auto [rerun, rst] =
        cluster::host::joinChecks(liveBg(), n2->root->path(), againSys,
                                  {.Bundle = *bundle, .Name = " n2 ", .Version = "1.9.0", .Client = n1->client()});
    ASSERT_TRUE(rst) << rst.error().message() << "\n" << again.str();
    auto other =
        cluster::host::joinChecks(liveBg(), n2->root->path(), againSys,
                                  {.Bundle = *bundle, .Name = "other", .Version = "1.9.0", .Client = n1->client()});
    ASSERT_FALSE(other.second);
    EXPECT_NE(other.second.error().message().find("this host began joining as node n2"), std::string::npos)
        << other.second.error().message();
  }
  {
    // The rerun finishes the join: its Keeper, added by the first run, is
    // asked for again and counts as taken (ZooKeeper accepts the same
    // server again without a word; ClickHouse Keeper's "already" is taken
    // the same way). Then the bundle is cancelled on n1 between the quorum
    // join and the record: the record is refused, and the voter leaves the
    // quorum again.
    const std::string second = n2->root->path() + "/join-2.out";
    pid_t pid = runOn(*n2, joinArgs, second);
    ASSERT_GT(pid, 0);
    const bool reached = waitOutput(second, "==> Cluster membership\n", pid, std::chrono::seconds(240));
    std::string out = fsutil::ReadFile(second).value_or("");
    if (!reached) ::kill(-pid, SIGKILL);
    ASSERT_TRUE(reached) << out;
    for (const std::string& line : {
             std::string("finishing the join of node n2 that stopped before the membership was written\n"),
             // The join's Keeper sessions carry the cluster's identity.
             std::string("keeper-client --config-file /etc/orvanel/keeper-client.xml --host 10.77.0.2 --port 9181 -q "
                         "\"reconfig add \\\"server.2=10.77.0.3:9234\\\"\"\n"
                         "    Keeper 2 is a follower of the quorum\n"),
         }) {
      EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << out;
    }
    {
      auto store = state::OpenClickHouse(liveBg(), n1->client(), "orvanel_meta", std::chrono::milliseconds(0));
      ASSERT_TRUE(store) << store.error().message();
      auto doc = (*store)->Read("cluster/membership.json");
      ASSERT_TRUE(doc) << doc.error().message();
      auto m = cluster::Parse(doc->data);
      ASSERT_TRUE(m) << m.error().message();
      ASSERT_TRUE(m->CancelJoin(n2->addr));
      ASSERT_TRUE((*store)->Write("cluster/membership.json", *m->Encode(), doc->version));
      (void)(*store)->Close();
    }
    stallMembership(false);
    const int rc = waitExit(pid, std::chrono::seconds(240));
    out = fsutil::ReadFile(second).value_or("");
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("; Keeper 2 was taken out of the quorum again through Keeper 1"), std::string::npos) << out;
    EXPECT_TRUE(waitVoters("1")) << zk_->Cli(1, {"config"});
    auto m = membershipDoc();
    ASSERT_TRUE(m);
    EXPECT_EQ(nodeNames(*m), std::vector<std::string>{"n1"});
  }
  {
    // With a new bundle the next run finishes the join: one node added.
    const std::string again = n1->root->path() + "/bundle-n2-again.json";
    bundle = makeBundle(again);
    ASSERT_TRUE(bundle);
    std::vector<std::string> args = joinArgs;
    args[3] = again;
    const std::string third = n2->root->path() + "/join-3.out";
    pid_t pid = runOn(*n2, args, third);
    ASSERT_GT(pid, 0);
    const int rc = waitExit(pid, std::chrono::seconds(300));
    const std::string out = fsutil::ReadFile(third).value_or("");
    ASSERT_EQ(rc, 0) << out;
    for (const std::string& line : {
             std::string("finishing the join of node n2 that stopped before the membership was written\n"),
             std::string("orvanel.events: replica n2 created; the parts arrive in the background\n"),
             std::string("node n2 is in the membership"),
             fmt::format("\nNode n2 (10.77.0.3) is in cluster live ({}) as a full node, a replica of shard 1, Keeper "
                         "2.\n",
                         init.Local.ID),
             std::string("  tables:         orvanel.events, orvanel_meta.documents (a replica's parts arrive"),
             fmt::format("  bundle:         {} deleted;", again),
         }) {
      EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << out;
    }
    EXPECT_FALSE(std::filesystem::exists(p2.ClusterJoining())) << "the marker goes once the node is recorded";
    EXPECT_FALSE(std::filesystem::exists(again));
    auto kept = cluster::LoadCluster(n2->root->path());
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->This, "n2");
    EXPECT_EQ((*kept)->FindJoin(bundle->Token), nullptr) << "the reservation is used";
    auto m = membershipDoc();
    ASSERT_TRUE(m);
    EXPECT_EQ(nodeNames(*m), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(m->FindJoin(bundle->Token), nullptr);
  }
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
  EXPECT_EQ(eventually(n1->client(), "SELECT toString(countIf(data LIKE '%\"n2\"%') > 0) FROM orvanel_meta.documents "
                                     "WHERE name = 'cluster/membership.json'",
                       "1"),
            "1");

  // n3 opens shard 2 (`cluster bundle --new-shard`, `cluster add-shard`):
  // its events table starts empty at the second shard's path, its state
  // table is a replica at the first shard's.
  join(*n3, *n1, As::kNewShard);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(waitVoters("123")) << zk_->Cli(1, {"config"});
  EXPECT_EQ(eventually(n3->client(), "SELECT toString(count()) FROM orvanel.events", "0"), "0");
  ASSERT_TRUE(n3->client().Exec(
      liveBg(), "INSERT INTO orvanel.events (_time, host, source, sourcetype, _raw) FORMAT JSONEachRow\n"
                "{\"_time\":\"2026-03-01 09:02:00\",\"host\":\"web3\",\"source\":\"s\",\"sourcetype\":\"t\","
                "\"_raw\":\"on shard 2\"}\n"));
  ASSERT_TRUE(n1->client().Exec(liveBg(), "SYSTEM SYNC REPLICA orvanel.events"));
  EXPECT_EQ(eventually(n1->client(), "SELECT toString(count()) FROM orvanel.events", "2"), "2");
  EXPECT_EQ(eventually(n3->client(), "SELECT zookeeper_path FROM system.replicas WHERE table = 'documents'",
                       "/clickhouse/tables/1/orvanel_meta/documents"),
            "/clickhouse/tables/1/orvanel_meta/documents");
  EXPECT_EQ(eventually(n3->client(), "SELECT zookeeper_path FROM system.replicas WHERE table = 'events'",
                       "/clickhouse/tables/2/orvanel/events"),
            "/clickhouse/tables/2/orvanel/events");
  // The shared state reached the new shard: n1's document from before the
  // cluster.
  EXPECT_EQ(eventually(n3->client(), "SELECT toString(count()) FROM orvanel_meta.documents WHERE name = "
                                     "'config/site.json'",
                       "1"),
            "1");
  // n4 joins as an ingest node: the state table's replica at the first
  // shard's path, the events tables Distributed over the shards.
  join(*n4, *n1, As::kIngest);
  if (HasFatalFailure()) return;
  EXPECT_EQ(voters(), "123") << "an ingest node adds no Keeper";
  EXPECT_EQ(eventually(n4->client(), "SELECT toString(count()) FROM orvanel_meta.documents WHERE name = "
                                     "'config/site.json'",
                       "1"),
            "1");
  EXPECT_EQ(eventually(n4->client(), "SELECT engine FROM system.tables WHERE database = 'orvanel' AND name = 'events'",
                       "Distributed"),
            "Distributed");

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
    ASSERT_EQ(now.Nodes.size(), 4u) << doc->data;
    EXPECT_TRUE(now.Joins.empty()) << "both reservations used: " << doc->data;
    ASSERT_TRUE(cluster::host::writeCluster(n1->root->path(), sys, now));
    (void)(*store)->Close();
  }

  // The replicas' figures as they settle once the join's writes are fetched.
  const std::string out = statusShowing(
      *n1, {"replica orvanel.events: 2 of 2 active, 0 s behind, 0 in the queue\n",
            "replica orvanel_meta.documents: 4 of 4 active, 0 s behind, 0 in the queue\n",
            ", 2 of 2 active, 0 s behind; 2 events, ", "shard 2 (n3): read on n3, 1 of 1 active, 0 s behind; 1 events, "});
  for (const std::string& line : {
           fmt::format("cluster:   live ({}), created ", init.Local.ID),
           std::string("this node: n1\n"),
           std::string("shards:    2 (shard 1: n1, n2; shard 2: n3)\n"),
           std::string("quorum:    3 Keepers, one may be down\n"),
           std::string("node n2 (10.77.0.3): ClickHouse 26.5.1.1 answers over TLS\n"),
           std::string("node n3 (10.77.0.4): ClickHouse 26.5.1.1 answers over TLS\n"),
           std::string("replica orvanel.events: 2 of 2 active, 0 s behind, 0 in the queue\n"),
           std::string("replica orvanel_meta.documents: 4 of 4 active, 0 s behind, 0 in the queue\n"),
           std::string("insert queue: empty\n"),
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << out;
  }
  int leaders = 0, followers = 0;
  for (int id = 1; id <= 3; ++id) {
    // ZooKeeper 3.8's mntr names its followers zk_learners, which the
    // Keeper's reader does not take: only the synced count is ZooKeeper's.
    if (out.find(fmt::format("keeper {} (n{}): leader, 2 of ", id, id)) != std::string::npos) ++leaders;
    if (out.find(fmt::format("keeper {} (n{}): follower\n", id, id)) != std::string::npos) ++followers;
  }
  EXPECT_EQ(leaders, 1) << out;
  EXPECT_EQ(followers, 2) << out;
  EXPECT_NE(out.find("shard 1 (n1, n2): read on "), std::string::npos) << out;
  EXPECT_NE(out.find(", 2 of 2 active, 0 s behind; 2 events, "), std::string::npos) << out;
  EXPECT_NE(out.find("shard 2 (n3): read on n3, 1 of 1 active, 0 s behind; 1 events, "), std::string::npos) << out;
  EXPECT_NE(out.find("\nleader:    none holds the lease\n"), std::string::npos) << "no engine runs yet: " << out;
  {
    // Under --root, n1's files read as a rehearsal's: the report ends with
    // the node table, though every Keeper and replica here answers.
    auto rehearsed = proc::Run(liveBg().WithTimeout(testutil::kWait),
                               {testutil::Env("ORVANEL_BINARY"), "cluster", "status", "--root", n1->root->path()});
    ASSERT_TRUE(rehearsed) << rehearsed.error().message();
    EXPECT_EQ(rehearsed->status, 0) << rehearsed->err;
    auto kept = cluster::LoadCluster(n1->root->path());
    ASSERT_TRUE(kept && *kept);
    EXPECT_TRUE(rehearsed->out.ends_with("\nnodes:\n" + (*kept)->Summary())) << rehearsed->out;
    EXPECT_EQ(rehearsed->out.find("\nkeeper "), std::string::npos) << rehearsed->out;
  }

  // On the ingest node: what the installer leaves there (its install
  // record, ClickHouse's pair from the cluster's CA, the store setting).
  {
    hostpaths::Paths p4{n4->root->path()};
    liveWrite(p4.State(),
              R"({"engine_version":"1.9.0","clickhouse_password":"pw","clickhouse_search_password":"spw"})");
    liveWrite(p4.EngineEnv(), "ORVANEL_STORE=clickhouse\n");
    auto pair = ca->ca.issue({"localhost"}, {"127.0.0.1", "10.77.0.5"},
                             {localca::ExtKeyUsage::kServerAuth, localca::ExtKeyUsage::kClientAuth});
    ASSERT_TRUE(pair);
    liveWrite(p4.ClickHouseCert(), pair->certPEM);
    liveWrite(p4.ClickHouseKey(), pair->keyPEM, std::filesystem::perms(0600));
  }
  // n3's install record, as the installer leaves it (its join ran here).
  if (hostpaths::Paths p3{n3->root->path()}; !std::filesystem::exists(p3.State())) {
    liveWrite(p3.State(),
              R"({"engine_version":"1.9.0","clickhouse_password":"pw","clickhouse_search_password":"spw"})");
  }
  // Every host's files as its engine's apply leaves them (these hosts run
  // no root helper): n2's cluster.json from its join knew no n3 or n4, and
  // n1's ClickHouse no second shard. The appliers end with the test.
  std::vector<std::unique_ptr<nodeEngine>> appliers;
  ASSERT_NO_FATAL_FAILURE(followMembership({n1.get(), n2.get(), n3.get(), n4.get()},
                                           [&] { return membership(*n1); }, &appliers));

  // The engines, `orvanel serve` on their hosts with their files: n1's
  // (its engine.env made here) takes the lease through the shared store,
  // n2's (as the join installed it) then runs beside it, and the status
  // names the leader.
  const std::vector<std::string> lease{"ORVANEL_REQUEST_BUDGET=off", "ORVANEL_TEST_LEASE_TTL=3s",
                                       "ORVANEL_TEST_CLUSTER_EVERY=500ms"};
  std::vector<std::string> env1{fmt::format("ORVANEL_CH_DSN=http://orvanel:pw@127.0.0.1:{}", n1->ch->port()),
                                "ORVANEL_DATA=/var/lib/orvanel/engine",
                                fmt::format("ORVANEL_ADDR=127.0.0.1:{}", testutil::FreePort())};
  env1.insert(env1.end(), lease.begin(), lease.end());
  auto served1 = serveOn(*n1, env1);
  ASSERT_GT(served1->pid, 0);
  ASSERT_TRUE(waitOutput(served1->out, "this engine leads the cluster", served1->pid, std::chrono::seconds(120)))
      << fsutil::ReadFile(served1->out).value_or("");
  std::vector<std::string> env2{fmt::format("ORVANEL_ADDR=127.0.0.1:{}", testutil::FreePort())};
  env2.insert(env2.end(), lease.begin(), lease.end());
  auto served2 = serveOn(*n2, env2);
  ASSERT_GT(served2->pid, 0);
  EXPECT_TRUE(waitOutput(served2->out, "msg=listening", served2->pid, std::chrono::seconds(120)))
      << fsutil::ReadFile(served2->out).value_or("");
  // Each engine reaches the other replica of its shard for searches, not
  // only its own.
  EXPECT_TRUE(waitOutput(served2->out, "msg=\"replica takes searches\" node=n1", served2->pid,
                         std::chrono::seconds(120)))
      << fsutil::ReadFile(served2->out).value_or("");
  EXPECT_TRUE(waitOutput(served1->out, "msg=\"replica takes searches\" node=n2", served1->pid,
                         std::chrono::seconds(120)))
      << fsutil::ReadFile(served1->out).value_or("");
  // n2's engine writes its version record soon after it listens, not before.
  std::string led = status(*n1);
  for (testutil::Deadline d(std::chrono::seconds(120));
       led.find("\n  n2               engine ") == std::string::npos && d.Before();) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    led = status(*n1);
  }
  EXPECT_NE(led.find("\nleader:    n1\n"), std::string::npos) << led;
  EXPECT_NE(led.find("\nversions:\n  n1               engine "), std::string::npos) << led;
  EXPECT_NE(led.find("\nbackup shard 1: n1 takes it; none recorded yet\n"), std::string::npos) << led;
  EXPECT_NE(led.find("\n  n2               engine "), std::string::npos) << "n2's engine records its versions: " << led;
  EXPECT_EQ(fsutil::ReadFile(served2->out).value_or("").find("this engine leads the cluster"), std::string::npos)
      << "n1 holds the lease: " << fsutil::ReadFile(served2->out).value_or("");

  // The engines write documents as they run: a settled moment is waited for.
  const std::string ingest = statusShowing(
      *n4, {"replica orvanel_meta.documents: 4 of 4 active, 0 s behind, 0 in the queue\n",
            "shard 2 (n3): read on n3, 1 of 1 active, 0 s behind; 1 events, "});
  for (const std::string& line : {
           std::string("this node: n4\n"),
           std::string("node n1 (10.77.0.2): ClickHouse 26.5.1.1 answers over TLS\n"),
           std::string("this node is an ingest node: its events table routes to the shards, which hold the events\n"),
           std::string("replica orvanel_meta.documents: 4 of 4 active, 0 s behind, 0 in the queue\n"),
           std::string("insert queue: empty\n"),
       }) {
    EXPECT_NE(ingest.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << ingest;
  }
  EXPECT_EQ(ingest.find("replica orvanel.events"), std::string::npos) << ingest;
  EXPECT_NE(ingest.find("shard 2 (n3): read on n3, 1 of 1 active, 0 s behind; 1 events, "), std::string::npos)
      << ingest;

  // A replica that stops: n1's status says so on its lines.
  ASSERT_EQ(n2->ch->Stop(), 0);
  EXPECT_EQ(eventually(n1->client(), "SELECT toString(active_replicas) FROM system.replicas WHERE table = 'events'",
                       "1"),
            "1");
  const std::string down = status(*n1);
  EXPECT_NE(down.find("node n2 (10.77.0.3): ClickHouse not answering over TLS: "), std::string::npos) << down;
  EXPECT_NE(down.find("replica orvanel.events: 1 of 2 active, "), std::string::npos) << down;
  EXPECT_NE(down.find("replica orvanel_meta.documents: 3 of 4 active, "), std::string::npos) << down;
}

}  // namespace
}  // namespace orvanel::cmd
