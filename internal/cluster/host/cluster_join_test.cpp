// Joining with a bundle: the refusals, each before anything is written; a
// rehearsal of the whole join (the installer in join mode under a temporary
// root); the resume of a join that stopped; the membership record against a
// real state store; and, in a network namespace of its own, the Keeper's
// quorum join through real ZooKeeper reconfiguration and the voter taken out
// again when the reservation is refused.
#include "internal/cluster/host/cluster_join.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <absl/strings/str_join.h>
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/cluster/change.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/cluster/host/cluster_init.h"
#include "internal/cluster/joins.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/localca/ca.h"
#include "internal/install/installer.h"
#include "internal/cluster/local_file.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/install/tree_testing.h"
#include "internal/proc/proc.h"
#include "internal/secrets/secrets.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"
#include "internal/testutil/deadline.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cluster::host {
namespace {

const base::Context joinBg = base::Context::Background();

// A cluster of one data node (n1, 10.77.0.1, Keeper 1, shard 1) and the
// bundle it would write for a host.
struct Cluster {
  secrets::Key key = secrets::Generate();
  std::string caCert, caKey;
  cluster::Membership m;
  absl::Time made = absl::Now();

  Cluster() {
    auto made_ca = localca::NewLocalCA("join.test");
    EXPECT_TRUE(made_ca) << made_ca.error().message();
    caCert = made_ca->certPEM;
    caKey = made_ca->keyPEM;
    m.ID = cluster::NewID();
    m.Name = "orvanel";
    m.Created = json::Stamp(made);
    m.Interserver = *key.Seal("cluster.interserver", "inter-secret");
    EXPECT_TRUE(m.Add(cluster::Node{.Name = "n1",
                                    .Addr = "10.77.0.1",
                                    .Roles = {"data", "engine", "ingest"},
                                    .KeeperID = 1,
                                    .Shard = 1,
                                    .Added = json::Stamp(made)}));
  }
  // kind: "replica", "new-shard" or "ingest".
  cluster::Bundle bundle(const std::string& addr, const std::string& kind = "replica") {
    auto got = kind == "ingest" ? m.NewIngestJoin("n1", addr, made)
                                : m.NewJoin("n1", addr, kind == "new-shard" ? 2 : 1, made);
    EXPECT_TRUE(got) << got.error().message();
    cluster::Bundle b;
    b.Membership = m;
    b.From = "n1";
    b.Made = json::Stamp(made);
    b.Token = got->first;
    b.Addr = got->second.Addr;
    b.KeeperID = got->second.KeeperID;
    b.Shard = got->second.Shard;
    b.Ingest = got->second.Ingest;
    b.MasterKey = secrets::Encode(key);
    b.CACert = caCert;
    b.CAKey = caKey;
    b.ClickHousePassword = *key.Seal(secrets::kLabelClickHousePassword, "pw");
    b.ClickHouseSearchPassword = *key.Seal(secrets::kLabelClickHousePassword, "spw");
    b.EngineVersion = "1.9.0";
    auto text = b.Encode();
    EXPECT_TRUE(text);
    auto parsed = cluster::ParseBundle(*text);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return *parsed;
  }
};

class Join : public ::testing::Test {
 protected:
  std::string read(const std::string& path) { return fsutil::ReadFile(path).value_or("(missing)"); }
  std::pair<ClusterJoinResult, std::string> run(ClusterJoinOptions o) {
    if (o.Version.empty()) o.Version = "1.9.0";
    o.Out = &out;
    o.Actor = "cli:root";
    auto [res, st] = ClusterJoin(joinBg, root, sys, std::move(o));
    return {std::move(res), st ? "" : st.error().message()};
  }

  testutil::TempDir dir{"cluster-join"};
  std::string root = dir.path();
  hostpaths::Paths p{root};
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, true};
  Cluster c;
};

TEST_F(Join, EachRefusalComesBeforeAnythingIsWritten) {
  cluster::Bundle replica = c.bundle("10.77.0.2");
  cluster::Bundle shard = c.bundle("10.77.0.3", "new-shard");
  cluster::Bundle ingest = c.bundle("10.77.0.4", "ingest");
  cluster::Bundle tampered = replica;
  tampered.Token = "not-the-token";
  cluster::Bundle otherKey = replica;
  otherKey.MasterKey = secrets::Encode(secrets::Generate());
  const absl::Time late = c.made + absl::Hours(24 * 30);
  Cluster stepping;
  stepping.m.TLS = cluster::TLSState{.Clients = true};  // the flag ahead of every node: a step part way
  cluster::Bundle midStep = stepping.bundle("10.77.0.6");
  struct Case {
    std::string what;
    ClusterJoinOptions o;
    std::string says;
  } cases[] = {
      {"ingest with add-shard", {.Bundle = ingest, .Name = "n9", .AddShard = true}, "this bundle is for an ingest node, which holds no events and opens no shard"},
      {"ingest as a witness", {.Bundle = ingest, .Name = "n9", .Witness = true}, "a witness needs a bundle of its own"},
      {"add-shard as a witness", {.Bundle = replica, .Name = "n9", .Witness = true, .AddShard = true}, "a witness takes no shard; `cluster add-shard` and `--witness`"},
      {"a witness on a new shard", {.Bundle = shard, .Name = "n9", .Witness = true}, "a witness takes no shard, and this bundle opens shard 2"},
      {"add-shard of a replica bundle", {.Bundle = replica, .Name = "n9", .AddShard = true}, "the bundle is for a replica of shard 1, which has nodes; `cluster add-shard` needs a bundle from `cluster bundle --new-shard`"},
      {"join with a new-shard bundle", {.Bundle = shard, .Name = "n9"}, "this bundle opens shard 2; `orvanel cluster add-shard --bundle` does that"},
      {"expired", {.Bundle = replica, .Name = "n9", .Now = [late] { return late; }}, "the bundle expired at "},
      {"another address", {.Bundle = replica, .Addr = "10.77.0.9", .Name = "n9"}, "the bundle was made for 10.77.0.2 (`cluster bundle --for`), not 10.77.0.9"},
      {"a taken name", {.Bundle = replica, .Name = "n1"}, "the cluster already has a node named n1; --name gives this one another"},
      {"a bad name", {.Bundle = replica, .Name = "N 1"}, "node name: "},
      {"a token not in its membership", {.Bundle = tampered, .Name = "n9"}, "the bundle's token is not in its own membership; make a new bundle"},
      {"a key that opens nothing", {.Bundle = otherKey, .Name = "n9"}, "bundle: the ClickHouse password does not open with the bundle's key"},
      {"made during a TLS step", {.Bundle = midStep, .Name = "n9"}, "the bundle was made during a TLS step; make a new one once the step is finished"},
  };
  for (auto& tc : cases) {
    auto [res, err] = run(tc.o);
    EXPECT_NE(err.find(tc.says), std::string::npos) << tc.what << ": " << err;
    EXPECT_FALSE(std::filesystem::exists(p.Etc())) << tc.what << "\n" << install::testing::Tree(root);
  }
}

TEST_F(Join, AHostInstalledOrInAClusterIsRefused) {
  cluster::Bundle b = c.bundle("10.77.0.2");
  std::filesystem::create_directories(p.Etc());
  install::testing::Write(p.State(), "{}");
  auto [r1, installed] = run({.Bundle = b, .Name = "n2"});
  EXPECT_EQ(installed, fmt::format("this host has an install ({}); a node joins a cluster fresh: another host, or "
                                   "`orvanel uninstall` first",
                                   p.State()));
  std::filesystem::remove(p.State());
  cluster::Local other;
  static_cast<cluster::Membership&>(other) = c.m;
  other.This = "n1";
  install::testing::Write(p.ClusterFile(), *other.Encode());
  auto [r2, member] = run({.Bundle = b, .Name = "n2"});
  EXPECT_EQ(member, fmt::format("this host is node n1 of cluster orvanel ({}) already; `orvanel cluster status` shows it",
                                c.m.ID));
  std::filesystem::remove(p.ClusterFile());
  install::testing::Write(p.ClusterJoining(), "n2\n");
  auto [r3, marker] = run({.Bundle = b, .Name = "n2"});
  EXPECT_EQ(marker, fmt::format("{} says a join is in progress but {} is missing; remove the first and `orvanel "
                                "uninstall` before joining again",
                                p.ClusterJoining(), p.ClusterFile()));
  Cluster another;
  other.ID = another.m.ID;
  install::testing::Write(p.ClusterFile(), *other.Encode());
  auto [r4, foreign] = run({.Bundle = b, .Name = "n2"});
  EXPECT_EQ(foreign, fmt::format("this host began joining cluster orvanel ({}); this bundle is cluster {}'s",
                                 another.m.ID, c.m.ID));
}

// The whole join in a rehearsal: the secrets and the cluster file under the
// root, the installer in join mode, nothing contacted, nothing recorded;
// then a rerun resumes under the first name.
TEST_F(Join, ARehearsalWritesTheNodeAndARerunResumesIt) {
  cluster::Bundle b = c.bundle("10.77.0.2");
  auto [res, err] = run({.Bundle = b, .Addr = " 10.77.0.2 ", .Name = "n2", .Profile = "small"});
  ASSERT_EQ(err, "") << out.str();
  EXPECT_EQ(res.KeeperID, 2);
  EXPECT_EQ(res.Shard, 1);
  EXPECT_FALSE(res.NewShard);
  std::string log = out.str();
  for (std::string line : {"    node n2 at 10.77.0.2 joins cluster orvanel (" + c.m.ID + ") as a full node, a replica of shard 1, Keeper 2",
                           std::string("    Keeper 2 on port 9181, in a quorum of 2; replicas fetch on port 9010"),
                           std::string("    (rehearsal: the Keeper is not reconfigured)"),
                           std::string("    (no data node to read the tables from)"),
                           std::string("    skipped (rehearsal): the membership is not written"),
                           std::string("    the inputs are the cluster's, in the shared store; the engine applies them to Vector once it starts"),
                           std::string("    the accounts are the cluster's, in the shared store; the admin password is the one it has")}) {
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
  }
  EXPECT_LT(log.find("Cluster configuration"), log.find("ClickHouse: start and create the schema")) << log;
  EXPECT_LT(log.find("ClickHouse: start and create the schema"), log.find("Cluster membership")) << log;
  EXPECT_EQ(read(p.MasterKey()), secrets::Encode(c.key));
  EXPECT_EQ(read(p.CACert()), b.CACert);
  EXPECT_EQ(read(p.CAKey()), b.CAKey);
  EXPECT_EQ(read(p.ClusterJoining()), "n2\n");  // nothing recorded: the marker stays
  auto local = cluster::LoadCluster(root);
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->This, "n2");
  ASSERT_EQ((*local)->Nodes.size(), 2u);
  EXPECT_EQ((*local)->Nodes[1].Roles, (std::vector<std::string>{"data", "engine", "ingest"}));
  // The install took the cluster's passwords and a shared store.
  std::string users = read(p.ClickHouseUsers());
  EXPECT_NE(read(p.ClickHouseClusterConfig()).find("10.77.0.1"), std::string::npos);
  EXPECT_NE(read(p.EngineEnv()).find("ORVANEL_STORE=clickhouse"), std::string::npos) << read(p.EngineEnv());
  EXPECT_FALSE(std::filesystem::exists(p.AuditFile()));  // a rehearsal audits nothing

  // Another name is refused and names the first; the same one, with blanks
  // around it, resumes.
  out.str("");
  auto [r2, other] = run({.Bundle = b, .Name = "n7"});
  EXPECT_EQ(other, "this host began joining as node n2; the join goes on under that name, without --name n7");
  auto [r3, again] = run({.Bundle = b, .Name = " n2 "});
  ASSERT_EQ(again, "") << out.str();
  EXPECT_NE(out.str().find("    finishing the join of node n2 that stopped before the membership was written\n"),
            std::string::npos)
      << out.str();
}

TEST_F(Join, AnIngestNodeAndANewShard) {
  {
    auto [res, err] = run({.Bundle = c.bundle("10.77.0.4", "ingest"), .Name = "i1"});
    ASSERT_EQ(err, "") << out.str();
    EXPECT_EQ(res.KeeperID, 0);
    EXPECT_EQ(res.Shard, 0);
    EXPECT_NE(out.str().find("as an ingest node: it takes events and sends them to the shards, holds none and runs no "
                             "Keeper\n"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("    no Keeper here: ClickHouse uses the cluster's 1; inserts go to the shards' replicas on "
                             "port 9440\n"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(out.str().find("reconfigured"), std::string::npos) << out.str();
    auto local = cluster::LoadCluster(root);
    ASSERT_TRUE(local && *local);
    EXPECT_EQ((*local)->Nodes.back().Roles, (std::vector<std::string>{"engine", "ingest"}));
  }
  testutil::TempDir second{"cluster-join-shard"};
  root = second.path();
  out.str("");
  auto [res, err] = run({.Bundle = c.bundle("10.77.0.3", "new-shard"), .Name = "n3", .AddShard = true});
  ASSERT_EQ(err, "") << out.str();
  EXPECT_TRUE(res.NewShard);
  EXPECT_EQ(res.Shard, 2);
  EXPECT_NE(out.str().find("as a full node, the first replica of shard 2, which it opens, Keeper 2\n"),
            std::string::npos)
      << out.str();
}

// A witness in a rehearsal: every file under the root, the certificate from
// the bundle's CA at a TLS level above 0 but never the CA's key, nothing
// started, nothing recorded.
TEST_F(Join, AWitnessRehearsalWritesItsKeeperAndNeverTheCAKey) {
  c.m.Nodes[0].TLS = cluster::TLSLevel{1};
  cluster::Bundle b = c.bundle("10.77.0.5");
  auto [res, err] = run({.Bundle = b, .Name = "w1", .Witness = true});
  ASSERT_EQ(err, "") << out.str();
  EXPECT_EQ(res.KeeperID, 2);
  EXPECT_EQ(res.Shard, 0);
  EXPECT_FALSE(res.NewShard);
  std::string log = out.str();
  for (std::string line : {std::string("    node w1 at 10.77.0.5 joins cluster orvanel (") + c.m.ID + ") as a witness, Keeper 2",
                           std::string("    Keeper 2 listens on 127.0.0.1 and 10.77.0.5, port 9181; raft on 9234"),
                           std::string("    (rehearsal: nothing is started)")}) {
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(log.find("    the witness's certificate from the cluster's CA is in " + p.WitnessTLS() +
                     " (the CA's key is not kept)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(read(p.WitnessCA()), b.CACert);
  EXPECT_NE(read(p.WitnessCert()).find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(read(p.KeeperConfig()).find("<server_id>2</server_id>"), std::string::npos) << read(p.KeeperConfig());
  EXPECT_TRUE(std::filesystem::exists(p.Unit("orvanel-keeper.service")));
  EXPECT_TRUE(std::filesystem::exists(p.Unit("orvanel-witness-sync.timer")));
  EXPECT_TRUE(std::filesystem::exists(p.KeeperData() + "/snapshots"));
  EXPECT_EQ(read(p.ClusterJoining()), "w1\n");
  auto local = cluster::LoadCluster(root);
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->Nodes.back().Roles, (std::vector<std::string>{"witness"}));
  EXPECT_EQ((*local)->Nodes.back().TLS, cluster::TLSLevel{1});
  // The CA's key is nowhere under the root, nor the master key.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(read(e.path()).find(b.CAKey.substr(40, 60)), std::string::npos) << e.path();
  }
  EXPECT_FALSE(std::filesystem::exists(p.MasterKey()));
}

// With the Keeper clients on TLS the witness's Keeper listens on 9281.
TEST_F(Join, AWitnessOfAClusterWithKeeperClientsOnTLSListensOn9281) {
  c.m.Nodes[0].TLS = cluster::TLSLevel{2};
  c.m.TLS = cluster::TLSState{.Clients = true};
  auto [res, err] = run({.Bundle = c.bundle("10.77.0.5"), .Name = "w1", .Witness = true});
  ASSERT_EQ(err, "") << out.str();
  EXPECT_NE(out.str().find("    Keeper 2 listens on 127.0.0.1 and 10.77.0.5, port 9281; raft on 9234\n"),
            std::string::npos)
      << out.str();
}

// A real files store with a rival writer: before each of the first
// `rivals` writes of the record, another writer rewrites the document.
// With no other Keeper in the membership to ask, nothing shows the voter
// gone: it is reported as still in the quorum, and the record stays.
TEST_F(Join, ARefusedVoterWithNoOtherKeeperToAskIsNotTakenForGone) {
  cluster::Local local;
  local.ID = c.m.ID;
  local.Nodes.push_back(cluster::Node{.Name = "n2", .Addr = "10.77.0.2", .Roles = {"data", "engine", "ingest"},
                                      .KeeperID = 2, .Shard = 1});
  local.This = "n2";
  bool dropped = false;
  base::Error e = dropRefusedVoter(joinBg, sys, root, local, base::Error("the reservation was cancelled"), &dropped);
  EXPECT_FALSE(dropped) << e.message();
  EXPECT_EQ(e.message().find("out of the quorum already"), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("Keeper 2 is still in the quorum"), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("no other Keeper in the membership"), std::string::npos) << e.message();
}

class rivalStore : public state::Store {
 public:
  rivalStore(state::Store& in, int rivals) : in_(in), rivals_(rivals) {}
  base::Status Close() override { return in_.Close(); }
  base::Result<std::vector<std::string>> List(std::string_view prefix) override { return in_.List(prefix); }
  base::Result<state::Document> Read(std::string_view name) override {
    ++reads;
    return in_.Read(name);
  }
  base::Status Remove(std::string_view name) override { return in_.Remove(name); }
  base::Result<std::string> Stat(std::string_view name) override { return in_.Stat(name); }
  base::Result<std::string> Write(std::string_view name, std::string_view data, std::string_view expected) override {
    if (rivals_ > 0) {
      --rivals_;
      auto now = in_.Read(name);
      if (now) (void)in_.Write(name, now->data + " ", "*");
    }
    return in_.Write(name, data, expected);
  }
  int reads = 0;

 private:
  state::Store& in_;
  int rivals_;
};

TEST_F(Join, TheRecordOutlastsFiveRivalWritesAndNeverTriesASeventhTime) {
  for (int rivals : {5, 6}) {
    cluster::Bundle b = c.bundle(fmt::format("10.77.0.{}", 20 + rivals));
    auto files = state::OpenFiles(fmt::format("{}/state{}", root, rivals));
    ASSERT_TRUE(files);
    ASSERT_TRUE((*files)->Write("cluster/membership.json", *c.m.Encode(), "*"));
    rivalStore store(**files, rivals);
    cluster::Local local;
    static_cast<cluster::Membership&>(local) = b.Membership;
    ASSERT_TRUE(local.Add(cluster::Node{.Name = "n9", .Addr = b.Addr, .Roles = {"data", "engine", "ingest"},
                                        .KeeperID = b.KeeperID, .Shard = 1}));
    local.This = "n9";
    auto st = recordNode(store, local, b.Token, absl::Now());
    EXPECT_EQ(store.reads, 6) << rivals;
    if (rivals == 5) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(cluster::Parse((*files)->Read("cluster/membership.json")->data)->Nodes.back().Name, "n9");
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with("writing cluster/membership.json: ")) << st.error().message();
    }
  }
}

// The record against a real state store: the reservation consumed and the
// node added on the version read; a reservation cancelled meanwhile refuses.
class JoinRecordIT : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() + "/ch");
    standin = std::make_unique<chstandin::testing::Standin>(dir.path() + "/ch", std::vector<std::string>{"orvanel:pw"});
    ASSERT_TRUE(standin->Start()) << fsutil::ReadFile(dir.path() + "/ch/standin.log").value_or("");
    auto client = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin->port()), "");
    ASSERT_TRUE(client);
    auto opened = state::OpenClickHouse(joinBg, *client, "orvanel_meta", std::chrono::milliseconds(200));
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
  }
  void TearDown() override {
    if (store) (void)store->Close();
    if (standin) standin->Stop();
  }
  testutil::TempDir dir{"join-record"};
  std::unique_ptr<chstandin::testing::Standin> standin;
  std::unique_ptr<state::ClickHouse> store;
  Cluster c;
};

TEST_F(JoinRecordIT, TheReservationIsConsumedOnceAndACancelledOneRefuses) {
  cluster::Bundle b = c.bundle("10.77.0.2");
  ASSERT_TRUE(store->Write("cluster/membership.json", *c.m.Encode(), state::kAnyVersion));
  cluster::Local local;
  static_cast<cluster::Membership&>(local) = b.Membership;
  ASSERT_TRUE(local.Add(cluster::Node{.Name = "n2", .Addr = "10.77.0.2", .Roles = {"data", "engine", "ingest"},
                                      .KeeperID = 2, .Shard = 1}));
  local.This = "n2";
  cluster::Local again = local;
  bool refused = false;
  ASSERT_TRUE(recordNode(*store, local, b.Token, absl::Now(), &refused));
  EXPECT_FALSE(refused);
  auto doc = store->Read("cluster/membership.json");
  ASSERT_TRUE(doc);
  auto stored = cluster::Parse(doc->data);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Nodes.size(), 2u);
  EXPECT_TRUE(stored->Joins.empty());
  EXPECT_EQ(*stored->Encode(), *local.Membership::Encode());
  // Used: the second record is refused by the reservation itself.
  auto st = recordNode(*store, again, b.Token, absl::Now(), &refused);
  ASSERT_FALSE(st);
  EXPECT_TRUE(refused);
  EXPECT_EQ(cluster::Parse(store->Read("cluster/membership.json")->data)->Nodes.size(), 2u);

  // Cancelled before the record.
  cluster::Bundle b3 = c.bundle("10.77.0.3");
  ASSERT_TRUE(c.m.CancelJoin("10.77.0.3"));
  ASSERT_TRUE(store->Write("cluster/membership.json", *c.m.Encode(), state::kAnyVersion));
  cluster::Local third;
  static_cast<cluster::Membership&>(third) = b3.Membership;
  ASSERT_TRUE(third.Add(cluster::Node{.Name = "n3", .Addr = "10.77.0.3", .Roles = {"data"}, .KeeperID = 3, .Shard = 1}));
  third.This = "n3";
  refused = false;
  ASSERT_FALSE(recordNode(*store, third, b3.Token, absl::Now(), &refused));
  EXPECT_TRUE(refused);
}

// The live checks against the data node's own store and clock (the
// stand-in as the data node, reached over plain HTTP here): each refusal
// happens before anything is written.
TEST_F(JoinRecordIT, TheLiveMembershipAndClockAreCheckedBeforeAnyWrite) {
  testutil::TempDir hostDir{"join-live-host"};
  const std::string root = hostDir.path();
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, true};
  auto client = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin->port()), "");
  ASSERT_TRUE(client);
  auto run = [&](const cluster::Bundle& b, const cluster::Membership& live,
                 std::function<absl::Time()> now = nullptr) -> std::string {
    EXPECT_TRUE(store->Write("cluster/membership.json", *live.Encode(), state::kAnyVersion));
    auto [res, st] = ClusterJoin(joinBg, root, sys,
                                 {.Bundle = b, .Name = "n2", .Version = "1.9.0", .Out = &out, .Now = now,
                                  .Client = *client});
    EXPECT_FALSE(std::filesystem::exists(hostpaths::Paths{root}.Etc())) << install::testing::Tree(root);
    return st ? "" : st.error().message();
  };

  // A host whose clock is two days behind still meets the cluster's clock.
  c.made = absl::Now() - absl::Hours(72);
  cluster::Bundle old = c.bundle("10.77.0.2");
  const absl::Time behind = absl::Now() - absl::Hours(48) - absl::Hours(1);
  EXPECT_NE(run(old, c.m, [behind] { return behind; }).find("the bundle expired at "), std::string::npos);

  c.made = absl::Now();
  cluster::Bundle b = c.bundle("10.77.0.3");
  cluster::Membership used = c.m;
  (void)used.Consume(b.Token, absl::Now());
  EXPECT_EQ(run(b, used),
            "the bundle was used already, or it expired and was pruned; make a new one with `orvanel cluster bundle`");
  cluster::Membership foreign = c.m;
  foreign.ID = cluster::NewID();
  EXPECT_EQ(run(b, foreign), fmt::format("the data node's membership is cluster {}'s, the bundle's is {}'s", foreign.ID,
                                         c.m.ID));
  cluster::Membership named = c.m;
  ASSERT_TRUE(named.Add(cluster::Node{.Name = "n2", .Addr = "10.77.0.8", .Roles = {"engine", "ingest"}}));
  EXPECT_EQ(run(b, named), "the cluster has a node named n2 since the bundle was made; --name gives this one another");
  cluster::Membership tls = c.m;
  tls.Nodes[0].TLS = cluster::TLSLevel{1};
  EXPECT_EQ(run(b, tls), "the cluster's TLS changed since the bundle was made (certificates, the bundle says plain); "
                         "make a new bundle");
  cluster::Membership stepping = c.m;
  stepping.TLS = cluster::TLSState{.Clients = true};
  EXPECT_EQ(run(b, stepping), "a TLS step is under way on the cluster, or stopped part way: join once it is finished "
                              "(sudo orvanel cluster tls status on a data node)");
}

// A data node whose events table has a replica path without the shard: the
// new node would replicate another shard's events, so the table step stops.
TEST_F(JoinRecordIT, ADefinitionWithoutTheShardInItsPathIsRefused) {
  auto client = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin->port()), "");
  ASSERT_TRUE(client);
  for (std::string sql : {std::string("CREATE DATABASE IF NOT EXISTS orvanel"),
                          chstandin::testing::EventsTableStatement("orvanel"),
                          std::string("CREATE DATABASE IF NOT EXISTS standin_test"),
                          std::string("CREATE TABLE IF NOT EXISTS standin_test.replication (fail_attach UInt8) ENGINE = "
                                      "MergeTree ORDER BY tuple()"),
                          std::string("DETACH TABLE orvanel.events"),
                          std::string("ATTACH TABLE orvanel.events AS REPLICATED")}) {
    ASSERT_TRUE(client->Exec(joinBg, sql)) << sql;
  }
  testutil::TempDir hostDir{"join-tables"};
  std::ostringstream out;
  auto in = install::New("1.9.0", {.Root = hostDir.path(), .Out = &out});
  cluster::Local local;
  static_cast<cluster::Membership&>(local) = c.m;
  ASSERT_TRUE(local.Add(cluster::Node{.Name = "n2", .Addr = "10.77.0.2", .Roles = {"data", "engine", "ingest"},
                                      .KeeperID = 2, .Shard = 1}));
  local.This = "n2";
  ClusterJoinResult res;
  clusterJoin rec{.loc = local, .remote = *client, .res = &res};
  auto st = clusterTablesStep(*in, rec, joinBg, *client);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "orvanel.events: the cluster's definition has no {shard} in its replica path");
  EXPECT_TRUE(res.Tables.empty());
}

// The membership phase waits for the new node's replica of the state table
// while it comes closer to the cluster's log (a large state fetched beside
// a slow Keeper takes longer than any fixed bound), and fails one that
// stands still for the bound. The stand-in's system.replicas answers from
// its test table, its queue and delay falling a step every 400 ms.
TEST_F(JoinRecordIT, TheMembershipPhaseWaitsForAReplicaWhileItComesCloser) {
  auto client = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin->port()), "");
  ASSERT_TRUE(client);
  for (std::string sql :
       {std::string("CREATE DATABASE standin_test"),
        std::string("CREATE TABLE standin_test.replicas (database String, table String, is_readonly UInt8, "
                    "absolute_delay UInt64, queue_size UInt32, active_replicas UInt8, total_replicas UInt8, "
                    "zookeeper_exception String) ENGINE = MergeTree ORDER BY tuple()"),
        std::string("INSERT INTO standin_test.replicas VALUES ('orvanel_meta', 'documents', 0, 0, 0, 2, 2, '')")}) {
    ASSERT_TRUE(client->Exec(joinBg, sql)) << sql;
  }
  const absl::Duration bound = absl::Seconds(3);
  struct Case {
    std::string name, node, addr;
    int from, to;  // the queue (and seconds behind) at the start and at the end
    std::string fails;  // "" when the phase records the node
    bool replicated = true;  // false: system.replicas has no row of the table
  } cases[] = {
      // 20 steps of 400 ms: 8 s, well past the bound.
      {"catching up", "n2", "10.77.0.2", 20, 0, ""},
      {"standing still", "n3", "10.77.0.3", 5, 5,
       "the state table's replica came no closer to the cluster's for 3s (5 in the queue, 5 s behind)"},
      // No row: a replica of nothing is not one standing still.
      {"not replicated", "n4", "10.77.0.4", 0, 0, "the state table is not replicated here after 3s", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto set = [&](int n) {
      return client->Exec(joinBg, fmt::format("ALTER TABLE standin_test.replicas UPDATE queue_size = {0}, "
                                              "absolute_delay = {0} WHERE 1 SETTINGS mutations_sync = 2",
                                              n));
    };
    cluster::Bundle b = c.bundle(k.addr);
    ASSERT_TRUE(store->Write("cluster/membership.json", *c.m.Encode(), state::kAnyVersion));
    cluster::Local local;
    static_cast<cluster::Membership&>(local) = b.Membership;
    ASSERT_TRUE(local.Add(cluster::Node{.Name = k.node, .Addr = k.addr, .Roles = {"data", "engine", "ingest"},
                                        .KeeperID = b.KeeperID, .Shard = 1}));
    local.This = k.node;
    testutil::TempDir hostDir{"join-membership"};
    std::filesystem::create_directories(hostpaths::Paths{hostDir.path()}.Etc());
    std::ostringstream out;
    auto in = install::New("1.9.0", {.Root = hostDir.path(), .Out = &out});
    // The phase runs; the host's files it writes after are rehearsed (this
    // host has no orvanel group).
    in->rehearsal = false;
    in->waits.clickhousePort = standin->port();
    in->state.CHPassword = "pw";
    ClusterJoinResult res;
    clusterJoin rec{.loc = local, .token = b.Token, .now = [] { return absl::Now(); }, .res = &res,
                    .replicaWait = bound, .pause = absl::Milliseconds(100)};
    ASSERT_TRUE(set(k.from));
    if (!k.replicated) {
      ASSERT_TRUE(client->Exec(joinBg, "ALTER TABLE standin_test.replicas DELETE WHERE 1 SETTINGS mutations_sync = 2"));
    }
    std::atomic<bool> done{false};
    std::thread behind([&] {
      for (int n = k.from; n > k.to && !done;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_TRUE(set(--n));
      }
    });
    auto st = clusterMembershipPhase(*in, rec, joinBg);
    done = true;
    behind.join();
    if (k.fails.empty()) {
      ASSERT_TRUE(st) << st.error().message() << "\n" << out.str();
      // This store sees the phase's write at its next poll.
      EXPECT_TRUE(testutil::WaitUntil([&] {
        c.m = *cluster::Parse(store->Read("cluster/membership.json")->data);
        return c.m.Nodes.back().Name == k.node;
      })) << "the node was not recorded";
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), k.fails);
    }
  }
}

}  // namespace
}  // namespace orvanel::cluster::host

namespace orvanel::cluster::host {
namespace {

// The Keeper's quorum join against a real three-server ZooKeeper ensemble
// (reconfiguration on) in a network of the test's own: n1 (127.0.0.2,
// Keeper 1) and n3 (127.0.0.4, Keeper 3) in the quorum, n2 (127.0.0.3,
// Keeper 2) taken out first so that the join adds it again.
TEST(JoinZKLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("JoinZK.*"); }

const char kJoinZKMembership[] = R"({"id":"c0ffee000310","name":"zk","created":"2026-03-01T09:00:00Z",
  "interserver":"enc:v1:AAAA","nodes":[
  {"name":"n1","addr":"127.0.0.2","roles":["data","engine","ingest"],"keeper_id":1,"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"n3","addr":"127.0.0.4","roles":["data","engine","ingest"],"keeper_id":3,"shard":1,"added":"2026-03-01T09:00:00Z"}]})";

class JoinZK : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::InOwnNetwork() || !testutil::ZooKeeperEnsemble::Available() ||
        !testutil::FakeClickHouseAvailable()) {
      return;
    }
    zk = new testutil::ZooKeeperEnsemble({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    ready = zk->WaitQuorum(std::chrono::seconds(120));
  }
  static void TearDownTestSuite() {
    delete zk;
    zk = nullptr;
  }
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under JoinZKLauncher";
    if (!testutil::ZooKeeperEnsemble::Available()) GTEST_SKIP() << "no ZooKeeper (scripts/apt-packages.txt)";
    if (!testutil::FakeClickHouseAvailable()) GTEST_SKIP() << "no kazoo in the test venv";
    ASSERT_TRUE(ready) << "the ensemble did not come up:\n" << zk->Log(1);
    testutil::InstallFakeClickHouse(dir.path());
    setenv("FAKE_KEEPER_CONNECT_TIMEOUT", "3", 1);
    auto m = cluster::Parse(kJoinZKMembership);
    ASSERT_TRUE(m) << m.error().message();
    base = *m;
  }
  // The quorum's voters as zkCli.sh's config lists them.
  std::string voters() { return zk->Voters(); }
  bool waitVoters(const std::string& want) {
    for (testutil::Deadline d; d.Before();) {
      if (voters() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }

  // Keeper 2 out of the quorum, so that the join adds it again, and a
  // stand-in started as the host's ClickHouse, with its client.
  void keeper2OutAndAStandin() {
    std::string said;
    ASSERT_TRUE(zk->RemoveVotersUntil("13", std::chrono::seconds(120), &said)) << said;
    std::filesystem::create_directories(dir.path() + "/ch");
    standin = std::make_unique<chstandin::testing::Standin>(dir.path() + "/ch", std::vector<std::string>{"orvanel:pw"});
    ASSERT_TRUE(standin->Start()) << fsutil::ReadFile(dir.path() + "/ch/standin.log").value_or("");
    auto c = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin->port()), "");
    ASSERT_TRUE(c);
    client = *c;
  }

  static inline testutil::ZooKeeperEnsemble* zk = nullptr;
  static inline bool ready = false;
  testutil::TempDir dir{"join-zk"};
  std::unique_ptr<chstandin::testing::Standin> standin;
  std::optional<ch::Client> client;
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, false};
  cluster::Membership base;
};

TEST_F(JoinZK, TheKeeperJoinsTheQuorumAndARefusedRecordTakesItOutAgain) {
  std::string said;
  ASSERT_TRUE(zk->RemoveVotersUntil("13", std::chrono::seconds(120), &said)) << said;

  cluster::Local local;
  static_cast<cluster::Membership&>(local) = base;
  auto made = local.NewJoin("n1", "127.0.0.3", 1, absl::Now());
  ASSERT_TRUE(made) << made.error().message();
  local.Joins.back().KeeperID = 2;  // the id the ensemble's second server has
  cluster::Membership stored = local;  // the reservation, as the store holds it
  ASSERT_TRUE(local.Add(cluster::Node{.Name = "n2", .Addr = "127.0.0.3", .Roles = {"data", "engine", "ingest"},
                                      .KeeperID = 2, .Shard = 1}));
  local.This = "n2";

  auto st = joinKeeper(joinBg, sys, dir.path(), log, local, absl::Seconds(90), absl::Milliseconds(500));
  ASSERT_TRUE(st) << st.error().message() << "\n" << out.str() << zk->Log(2);
  EXPECT_TRUE(waitVoters("123")) << zk->Cli(1, {"config"});
  EXPECT_NE(out.str().find("    Keeper 2 is a follower of the quorum\n"), std::string::npos) << out.str();

  // Asked again, a Keeper's refusal that the server is there already counts
  // as taken; any other refusal does not.
  // A quorum that refuses a server not yet in step with its leader (the
  // Keeper just started on a busy host) is asked again until it takes it.
  struct Case {
    const char* says;
    int refusals;  // -1: every time
    bool taken;
  } cases[] = {
      {"Coordination::Exception: Coordination error: Bad arguments (Server with id 2 already exists)", -1, true},
      {"Coordination::Exception: Coordination error: Bad arguments (New config is invalid)", -1, false},
      {"Coordination::Exception: Coordination error: NewConfigNoQuorum (-13)", 3, true},
  };
  for (const auto& c : cases) {
    setenv("FAKE_KEEPER_RECONFIG_SAYS", c.says, 1);
    const std::string count = dir.path() + "/refusals";
    if (c.refusals >= 0) {
      std::ofstream(count) << c.refusals;
      setenv("FAKE_KEEPER_RECONFIG_REFUSALS", count.c_str(), 1);
    }
    std::ostringstream again;
    install::Log againLog{&again};
    install::Sys againSys{&againLog, false};
    auto st = joinKeeper(joinBg, againSys, dir.path(), againLog, local, absl::Seconds(90), absl::Milliseconds(500));
    unsetenv("FAKE_KEEPER_RECONFIG_SAYS");
    unsetenv("FAKE_KEEPER_RECONFIG_REFUSALS");
    if (c.refusals >= 0) {
      EXPECT_EQ(fsutil::ReadFile(count).value_or("?"), "0") << c.says;
      EXPECT_NE(again.str().find("    Keeper 2 is not yet in step with the quorum (Keeper 3 at 127.0.0.4: "),
                std::string::npos)
          << again.str();
    }
    if (c.taken) {
      EXPECT_TRUE(st) << c.says << ": " << st.error().message();
      EXPECT_NE(again.str().find("    Keeper 2 is a follower of the quorum\n"), std::string::npos) << again.str();
    } else {
      ASSERT_FALSE(st) << c.says;
      EXPECT_TRUE(st.error().message().starts_with("no Keeper took the reconfiguration: Keeper 3 at 127.0.0.4: "))
          << st.error().message();
    }
  }
  EXPECT_EQ(voters(), "123");

  // The reservation is cancelled before the record: the voter leaves again
  // and the error says so.
  ASSERT_TRUE(stored.CancelJoin("127.0.0.3"));
  auto files = state::OpenFiles(dir.path() + "/state");
  ASSERT_TRUE(files);
  ASSERT_TRUE((*files)->Write("cluster/membership.json", *stored.Encode(), "*"));
  bool refused = false;
  auto rec = recordNode(**files, local, made->first, absl::Now(), &refused);
  ASSERT_FALSE(rec);
  ASSERT_TRUE(refused);
  base::Error e = dropRefusedVoter(joinBg, sys, dir.path(), local, rec.error());
  EXPECT_NE(e.message().find("; Keeper 2 was taken out of the quorum again through Keeper 1"), std::string::npos)
      << e.message();
  EXPECT_TRUE(waitVoters("13")) << zk->Cli(1, {"config"});

  // Back in and out again, each change's answer lost with its session
  // (every Keeper's): the other Keepers' configuration shows it went through.
  setenv("FAKE_KEEPER_RECONFIG_LOSES_ANSWER", "add", 1);
  std::ostringstream backOut;
  install::Log backLog{&backOut};
  auto back = joinKeeper(joinBg, sys, dir.path(), backLog, local, absl::Seconds(90), absl::Milliseconds(500));
  ASSERT_TRUE(back) << back.error().message() << "\n" << backOut.str();
  EXPECT_NE(backOut.str().find("reconfig add \"server.2=127.0.0.3:9234\": the answer was lost with the connection; "
                               "the other Keepers' configuration lists Keeper 2\n"),
            std::string::npos)
      << backOut.str();
  EXPECT_TRUE(waitVoters("123")) << zk->Cli(1, {"config"});
  setenv("FAKE_KEEPER_RECONFIG_LOSES_ANSWER", "remove", 1);
  base::Error lost = dropRefusedVoter(joinBg, sys, dir.path(), local, rec.error());
  unsetenv("FAKE_KEEPER_RECONFIG_LOSES_ANSWER");
  EXPECT_NE(lost.message().find("; Keeper 2 was taken out of the quorum again through Keeper 1 (its answer was lost "
                                "with the connection; the other Keepers' configuration no longer lists it)"),
            std::string::npos)
      << lost.message();
  EXPECT_TRUE(waitVoters("13")) << zk->Cli(1, {"config"});
}

}  // namespace
}  // namespace orvanel::cluster::host

namespace orvanel::cluster::host {
namespace {

// The phase "Cluster membership" on a host whose ClickHouse is a stand-in
// (its state table's replica in step, as system.replicas shows it) beside
// the real ensemble: a reservation cancelled after the quorum join fails the
// phase and takes the voter out again; the next join records the node,
// rewrites the cluster file and removes the marker.
TEST_F(JoinZK, TheMembershipPhaseRecordsTheNodeOrTakesItsVoterOut) {
  ASSERT_NO_FATAL_FAILURE(keeper2OutAndAStandin());
  for (std::string sql :
       {std::string("CREATE DATABASE standin_test"),
        std::string("CREATE TABLE standin_test.replicas (database String, table String, is_readonly UInt8, "
                    "absolute_delay UInt64, queue_size UInt32, active_replicas UInt8, total_replicas UInt8, "
                    "zookeeper_exception String) ENGINE = MergeTree ORDER BY tuple()"),
        std::string("INSERT INTO standin_test.replicas VALUES ('orvanel_meta', 'documents', 0, 0, 0, 3, 3, '')")}) {
    ASSERT_TRUE(client->Exec(joinBg, sql)) << sql;
  }
  auto opened = state::OpenClickHouse(joinBg, *client, "orvanel_meta", std::chrono::milliseconds(200));
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<state::ClickHouse> store = std::move(*opened);

  testutil::TempDir hostDir{"join-zk-host"};
  hostpaths::Paths p{hostDir.path()};
  testutil::InstallFakeClickHouse(hostDir.path());
  std::filesystem::create_directories(p.Etc());
  auto attempt = [&](bool cancel) -> std::pair<base::Status, cluster::Local> {
    auto doc = store->Read("cluster/membership.json");
    cluster::Membership live = doc ? *cluster::Parse(doc->data) : base;
    auto made = live.NewJoin("n1", "127.0.0.3", 1, absl::Now());
    EXPECT_TRUE(made);
    live.Joins.back().KeeperID = 2;
    cluster::Local loc;
    static_cast<cluster::Membership&>(loc) = live;
    EXPECT_TRUE(loc.Add(cluster::Node{.Name = "n2", .Addr = "127.0.0.3", .Roles = {"data", "engine", "ingest"},
                                      .KeeperID = 2, .Shard = 1}));
    loc.This = "n2";
    if (cancel) {
      EXPECT_TRUE(live.CancelJoin("127.0.0.3"));
    }
    EXPECT_TRUE(store->Write("cluster/membership.json", *live.Encode(), state::kAnyVersion));
    std::ofstream(p.ClusterJoining()) << "n2\n";
    auto in = install::New("1.9.0", {.Root = hostDir.path(), .Out = &out});
    in->rehearsal = false;
    in->sys.Rehearsal = false;
    in->waits.clickhousePort = standin->port();
    in->state.CHPassword = "pw";
    ClusterJoinResult res;
    clusterJoin rec{.loc = loc, .token = made->first, .now = [] { return absl::Now(); }, .res = &res,
                    .pause = absl::Milliseconds(200)};
    if (auto st = joinKeeper(joinBg, in->sys, hostDir.path(), in->log, rec.loc, absl::Seconds(90),
                             absl::Milliseconds(500));
        !st) {
      return {st, {}};
    }
    EXPECT_TRUE(waitVoters("123")) << zk->Cli(1, {"config"});
    auto st = clusterMembershipPhase(*in, rec, joinBg);
    return {st, res.Local};
  };

  auto [refused, none] = attempt(true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Keeper 2 was taken out of the quorum again through Keeper 1"),
            std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(waitVoters("13")) << zk->Cli(1, {"config"});
  EXPECT_TRUE(std::filesystem::exists(p.ClusterJoining()));

  auto [ok, joined] = attempt(false);
  ASSERT_TRUE(ok) << ok.error().message() << "\n" << out.str();
  EXPECT_NE(out.str().find("    the state table is in step with the cluster\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("    node n2 is in the membership; the other nodes' engines take it up within 10s\n"),
            std::string::npos)
      << out.str();
  EXPECT_FALSE(std::filesystem::exists(p.ClusterJoining()));
  // This store sees the phase's write at its next poll.
  base::Result<cluster::Membership> stored = base::Fail("unread");
  for (testutil::Deadline d; d.Before();) {
    stored = cluster::Parse(store->Read("cluster/membership.json")->data);
    if (stored && stored->Nodes.back().Name == "n2") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Nodes.back().Name, "n2") << "the store did not see the phase's write";
  EXPECT_TRUE(stored->Joins.empty());
  EXPECT_EQ(fsutil::ReadFile(p.ClusterFile()).value_or(""), *joined.Encode() + "\n");
  EXPECT_TRUE(waitVoters("123"));
  (void)store->Close();
  standin->Stop();
}

// A join's record written ten minutes ago by its clock and renewed since:
// the changes beside it (run on n1) read it as a join still under way while
// the join holds its renewer, and its renewals end with it.
TEST_F(JoinZK, TheJoinsRecordIsRenewedWhileTheJoinRuns) {
  ASSERT_NO_FATAL_FAILURE(keeper2OutAndAStandin());
  auto opened = state::OpenClickHouse(joinBg, *client, "orvanel_meta", std::chrono::milliseconds(0));
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<state::ClickHouse> store = std::move(*opened);
  cluster::Membership live = base;
  auto made = live.NewJoin("n1", "127.0.0.3", 1, absl::Now());
  ASSERT_TRUE(made);
  live.Joins.back().KeeperID = 2;
  ASSERT_TRUE(store->Write("cluster/membership.json", *live.Encode(), state::kAnyVersion));
  cluster::Local loc;
  static_cast<cluster::Membership&>(loc) = live;
  ASSERT_TRUE(loc.Add(cluster::Node{.Name = "n2", .Addr = "127.0.0.3", .Roles = {"data", "engine", "ingest"},
                                    .KeeperID = 2, .Shard = 1}));
  loc.This = "n2";
  const auto stored = [&]() -> std::optional<cluster::ChangeRecord> {
    (void)store->Refresh(joinBg);
    auto doc = store->Read("cluster/membership.json");
    if (!doc) return std::nullopt;
    auto m = cluster::Parse(doc->data);
    return m ? m->Change : std::nullopt;
  };
  const auto liveBeside = [&](const cluster::ChangeRecord& r) {
    return cluster::ChangeRunLive(r, cluster::ChangeFacts{.This = "n1", .Now = absl::Now()});
  };

  const absl::Time started = absl::Now() - absl::Minutes(10);
  std::shared_ptr<membershipRenewer> renewing;
  auto st = joinKeeperRecorded(joinBg, sys, dir.path(), log, loc, *client, started, absl::Seconds(90),
                               absl::Milliseconds(500), &renewing, absl::Milliseconds(50));
  ASSERT_TRUE(st) << st.error().message() << "\n" << out.str();
  EXPECT_TRUE(waitVoters("123")) << zk->Cli(1, {"config"});
  std::optional<cluster::ChangeRecord> rec = stored();
  for (testutil::Deadline deadline; rec && !liveBeside(*rec) && deadline.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rec = stored();
  }
  ASSERT_TRUE(rec) << "the join's record is gone";
  EXPECT_EQ(rec->Action, "join");
  EXPECT_EQ(absl::Time(rec->Started), started);
  EXPECT_TRUE(liveBeside(*rec)) << "a join under way whose record was written ten minutes ago reads as stopped";
  renewing.reset();
  rec = stored();
  ASSERT_TRUE(rec);
  const absl::Time last = rec->Renewed;
  // The renewer's thread has ended: no later write can come.
  EXPECT_EQ(absl::Time(stored()->Renewed), last) << "renewed after the join let its renewer go";

  bool dropped = false;
  base::Error e = dropRefusedVoter(joinBg, sys, dir.path(), loc, base::Error("cleaning up"), &dropped);
  EXPECT_TRUE(dropped) << e.message();
  EXPECT_TRUE(waitVoters("13")) << zk->Cli(1, {"config"});
  (void)store->Close();
  standin->Stop();
}

}  // namespace
}  // namespace orvanel::cluster::host

namespace orvanel::cluster::host {
namespace {

// An outage of the Keepers while a join makes its tables: which servers
// stop, when after the step begins, for how long, and how long the step may
// wait for ClickHouse's Keeper session.
struct KeeperOutage {
  std::vector<int> servers;
  int startMs = 0, lengthMs = 0, withinMs = 0;
  std::string text() const {
    return fmt::format("servers {} stopped {} ms after the step began, for {} ms; the step waits {} ms",
                       absl::StrJoin(servers, ","), startMs, lengthMs, withinMs);
  }
};

// A join's table made through a stand-in beside the ensemble, while the
// Keepers are away for a drawn span (all of them, the voters 1 and 3, or
// one), as after a quorum change on a loaded host. Whatever the outage, a
// step whose wait outlasts it by more than a session's opening makes the
// table and finds it writable; a step that fails does so with the Keeper's
// own error and not before its wait is over. CI: seed 1, three outages;
// `scripts/generators-long --only outages` draws them for as long as asked.
TEST_F(JoinZK, TablesMadeWhileTheKeepersAreAwayWaitForTheSession) {
  auto conf = chstandin::testing::TempDir("join-away");
  std::filesystem::create_directories(conf / "etc");
  std::filesystem::create_directories(conf / "ch");
  ASSERT_TRUE(fsutil::WriteAtomic((conf / "etc/config.xml").string(),
                                  "<clickhouse><zookeeper>\n"
                                  "  <node><host>127.0.0.2</host><port>9181</port></node>\n"
                                  "  <node><host>127.0.0.3</host><port>9181</port></node>\n"
                                  "  <node><host>127.0.0.4</host><port>9181</port></node>\n"
                                  "  <session_timeout_ms>4000</session_timeout_ms>\n"
                                  "</zookeeper><macros><shard>1</shard><replica>n9</replica></macros></clickhouse>\n",
                                  0644));
  chstandin::testing::Standin s(conf / "ch", {"orvanel:pw"},
                                {"--config-file", (conf / "etc/config.xml").string(), "--replication", "keeper"});
  ASSERT_TRUE(s.Start()) << fsutil::ReadFile((conf / "ch/standin.log").string()).value_or("");
  auto c = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", s.port()), "");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec(joinBg, "CREATE DATABASE IF NOT EXISTS away"));

  auto gen = testutil::GenFromEnv(1, 3);
  std::mt19937_64 rng(gen.seed);
  auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  struct Ran {
    bool ok = false;
    std::string error;
    int tookMs = 0;
  };
  const uint64_t run = std::random_device{}();  // table paths apart from an earlier run's
  uint64_t made = 0;
  auto attempt = [&](const KeeperOutage& o) -> Ran {
    std::ostringstream said;
    install::Log slog{&said};
    const std::string table = fmt::format("t{}", ++made);
    const std::string create = fmt::format(
        "CREATE TABLE IF NOT EXISTS away.{0} (a UInt64) ENGINE = ReplicatedMergeTree('/clickhouse/tables/away/{1}/{0}', "
        "'{{replica}}') ORDER BY a",
        table, run);
    const auto began = std::chrono::steady_clock::now();
    std::thread away([&] {
      std::this_thread::sleep_until(began + std::chrono::milliseconds(o.startMs));
      for (int id : o.servers) zk->Stop(id);
      std::this_thread::sleep_until(began + std::chrono::milliseconds(o.startMs + o.lengthMs));
      for (int id : o.servers) zk->Cont(id);
    });
    const absl::Duration within = absl::Milliseconds(o.withinMs);
    base::Status st = keeperPatient(joinBg, slog, "away." + table, within, absl::Milliseconds(250),
                                    [&] { return c->Exec(joinBg, create); });
    if (st) {
      st = joinWritable(joinBg, slog, *c, "away", table, within, absl::Milliseconds(250));
    }
    Ran r{.ok = bool(st), .error = st ? "" : st.error().message(),
          .tookMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                            .count())};
    away.join();  // the outage runs its course before the next
    if (st) {
      // Writable: an insert goes through once the session is back.
      base::Status in = keeperPatient(joinBg, slog, "away." + table, absl::Seconds(60), absl::Milliseconds(250),
                                      [&] { return c->Exec(joinBg, fmt::format("INSERT INTO away.{} VALUES (1)", table)); });
      if (!in) r = {.ok = false, .error = "the insert after: " + in.error().message(), .tookMs = r.tookMs};
    }
    return r;
  };
  // The slack: a session opens within twice the stand-in's wait (8 s) once
  // the servers are back and elect a leader.
  auto fault = [](const KeeperOutage& o, const Ran& r) -> std::string {
    const bool outlasted = o.withinMs >= o.startMs + o.lengthMs + 20000;
    if (!r.ok && outlasted) return "failed though its wait outlasted the outage: " + r.error;
    if (!r.ok && !keeperAway(r.error)) return "failed with an error not the Keeper's: " + r.error;
    if (!r.ok && !r.error.starts_with("the insert after") && r.tookMs < o.withinMs) {
      return fmt::format("gave up after {} ms, before its wait: {}", r.tookMs, r.error);
    }
    return "";
  };
  for (uint64_t n = 0; gen.More(n); ++n) {
    KeeperOutage o;
    switch (draw(0, 2)) {
      case 0: o.servers = {1, 2, 3}; break;
      case 1: o.servers = {1, 3}; break;
      default: o.servers = {draw(1, 3)}; break;
    }
    o.startMs = draw(0, 3) == 0 ? draw(0, 2000) : 0;
    o.lengthMs = draw(500, 10000);
    o.withinMs = draw(0, 3) == 0 ? draw(1000, 4000) : 32000;
    const Ran r = attempt(o);
    std::string why = fault(o, r);
    if (why.empty()) continue;
    // Shrunk: the fewest servers and the shortest outage that still fails.
    KeeperOutage least = o;
    for (bool smaller = true; smaller;) {
      smaller = false;
      std::vector<KeeperOutage> tries;
      if (least.servers.size() > 1) {
        for (size_t i = 0; i < least.servers.size(); ++i) {
          KeeperOutage t = least;
          t.servers.erase(t.servers.begin() + static_cast<std::ptrdiff_t>(i));
          tries.push_back(t);
        }
      }
      if (least.lengthMs > 1000) tries.push_back([&] { KeeperOutage t = least; t.lengthMs /= 2; return t; }());
      if (least.startMs > 0) tries.push_back([&] { KeeperOutage t = least; t.startMs = 0; return t; }());
      for (const auto& t : tries) {
        std::string w = fault(t, attempt(t));
        if (w.empty()) continue;
        least = t;
        why = w;
        smaller = true;
        break;
      }
    }
    FAIL() << "seed " << gen.seed << ", case " << n << ": " << o.text() << "\nshrunk: " << least.text() << ": "
           << why;
  }
  s.Stop();
}

}  // namespace
}  // namespace orvanel::cluster::host
