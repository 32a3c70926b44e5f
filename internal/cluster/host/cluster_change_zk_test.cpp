// The Keeper quorum changes against a real three-server ZooKeeper ensemble
// (reconfiguration on) in a network of the test's own: n1 (127.0.0.2,
// Keeper 1), n2 (127.0.0.3, Keeper 2) and the witness w1 (127.0.0.4, Keeper
// 3). keeper-client is the fake of testdata/keeper over kazoo, which shows
// and takes the quorum configuration in ClickHouse Keeper's form. The tests
// run in order: the removal of Keeper 3 is undone by its move back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/fsutil/fsutil.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/cluster/host/keeperclient.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/state/files.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"

namespace orvanel::cluster::host {
namespace {

TEST(ChangeZKLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("ChangeZK.*"); }

const char kChangeZKMembership[] = R"({"id":"c0ffee000220","name":"zk","created":"2026-03-01T09:00:00Z",
  "interserver":"enc:v1:AAAA","nodes":[
  {"name":"n1","addr":"127.0.0.2","roles":["data","engine"],"keeper_id":1,"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"n2","addr":"127.0.0.3","roles":["data","engine"],"keeper_id":2,"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"w1","addr":"127.0.0.4","roles":["witness"],"keeper_id":3,"added":"2026-03-01T09:00:00Z"}]})";

class ChangeZK : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::InOwnNetwork()) return;
    zk_ = testutil::StartSuiteEnsemble({"127.0.0.2", "127.0.0.3", "127.0.0.4"}, &skip_, &failed_);
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under ChangeZKLauncher";
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failed_.empty()) << failed_;
    testutil::InstallFakeClickHouse(dir_.path());
    setenv("FAKE_CLICKHOUSE_LOG", (dir_.path() + "/clickhouse.log").c_str(), 1);
    setenv("FAKE_KEEPER_CONNECT_TIMEOUT", "3", 1);
    auto m = cluster::Parse(kChangeZKMembership);
    ASSERT_TRUE(m) << m.error().message();
    auto files = state::OpenFiles(dir_.path() + "/state");
    ASSERT_TRUE(files);
    store_ = std::move(*files);
    ASSERT_TRUE(store_->Write(kMembershipDoc, *m->Encode(), "*"));
    run_.p = hostpaths::Paths{dir_.path()};
    run_.sys = &sys_;
    static_cast<cluster::Membership&>(run_.loc) = *m;
    run_.loc.This = "n1";
    run_.st = store_.get();
    run_.noApply = true;
    run_.opt.Poll = absl::Milliseconds(500);
    run_.opt.Wait = absl::Seconds(60);
    run_.opt.Open = [](const cluster::Node& n, const std::string&) -> base::Result<ch::Client> {
      return base::Failf("{} has no ClickHouse here", n.Name);
    };
    run_.defaults();
    ASSERT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120))) << "the ensemble lost its quorum";
    run_.facts = run_.gather(*m);
  }
  // The log's folder goes with the test: a suite run after this one in the
  // same process would have keeper-client fail writing to it.
  void TearDown() override {
    unsetenv("FAKE_CLICKHOUSE_LOG");
    unsetenv("FAKE_KEEPER_CONNECT_TIMEOUT");
  }
  // The reconfig and rm commands keeper-client was given, in order.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    std::istringstream in(fsutil::ReadFile(dir_.path() + "/clickhouse.log").value_or(""));
    for (std::string line; std::getline(in, line);) {
      size_t q = line.find("\"-q\", ");
      if (q == std::string::npos) continue;
      std::string rest = line.substr(q + 6);
      auto cmd = json::Parse(rest.substr(0, rest.rfind(']')));
      if (cmd && cmd->is_string() && (cmd->AsString().starts_with("reconfig ") || cmd->AsString().starts_with("rm "))) {
        out.push_back(cmd->AsString());
      }
    }
    return out;
  }
  std::string leaderAddr() {
    for (int id = 1; id <= 3; ++id) {
      if (run_.facts.Keepers[id].State == "leader") return zk_->Addr(id);
    }
    return "";
  }
  std::string log() const { return out_.str(); }
  // Keeper 3 out of the quorum already (a move whose remove went through)
  // and the commands' record cleared.
  void keeper3RemovedAlready() {
    auto config = run_.keeperConfig("127.0.0.2");
    ASSERT_TRUE(config) << config.error().message();
    if (!serverLine(*config, 3).empty()) {
      ASSERT_NO_FATAL_FAILURE(leadElsewhere());
      ASSERT_TRUE(run_.keeper(base::Context::Background(), "127.0.0.2", "reconfig remove \"3\""));
    }
    std::filesystem::remove(dir_.path() + "/clickhouse.log");
  }
  // A leader that removes itself drops its followers' sessions, and with
  // them the answer to the command: let another server lead first. Server 3
  // stays down until one of the others leads, since restarted at once it can
  // win the election again (the highest id wins among equals); it then joins
  // as a follower.
  void leadElsewhere() {
    run_.facts = run_.gather(run_.loc);
    for (int tries = 0; tries < 3 && leaderAddr() == zk_->Addr(3); ++tries) {
      zk_->Kill(3);
      ASSERT_TRUE(zk_->WaitLeaderAmong({1, 2})) << "no leader without server 3";
      zk_->Start(3);
      ASSERT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120))) << "the ensemble lost its quorum";
      run_.facts = run_.gather(run_.loc);
    }
    ASSERT_FALSE(leaderAddr().empty());
    ASSERT_NE(leaderAddr(), zk_->Addr(3));
  }

  // Server want leads: the leader is killed (and restarted) until it does,
  // the highest id winning among equals.
  void leadOn(int want) {
    for (int tries = 0; tries < 5; ++tries) {
      run_.facts = run_.gather(run_.loc);
      std::string l = leaderAddr();
      if (l == zk_->Addr(want)) return;
      int id = 0;
      for (int i = 1; i <= 3; ++i) {
        if (l == zk_->Addr(i)) id = i;
      }
      ASSERT_NE(id, 0) << "no leader";
      zk_->Kill(id);
      ASSERT_TRUE(id == 1 ? zk_->WaitLeaderAmong({2, 3})
                          : zk_->WaitLeaderAmong({1, 3}))
          << "no leader without server " << id;
      zk_->Start(id);
      ASSERT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120))) << "the ensemble lost its quorum";
    }
    run_.facts = run_.gather(run_.loc);
    ASSERT_EQ(leaderAddr(), zk_->Addr(want));
  }

  static inline testutil::ZooKeeperEnsemble* zk_ = nullptr;
  static inline std::string skip_, failed_;
  testutil::TempDir dir_;
  std::ostringstream out_;
  install::Log log_{&out_};
  install::Sys sys_{&log_, false};
  std::unique_ptr<state::Store> store_;
  changeRun run_;
};

TEST_F(ChangeZK, AMoveToTheAddressItHasSendsNothingAndWaitsForTheFollowers) {
  ASSERT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120)));
  auto st = run_.keeperMove("127.0.0.4", run_.loc.Nodes[2]);
  ASSERT_TRUE(st) << st.error().message() << "\n" << log();
  EXPECT_TRUE(commands().empty());
  EXPECT_NE(log().find("    Keepers 1=127.0.0.2, 2=127.0.0.3 agree"), std::string::npos) << log();
  // ZooKeeper's mntr counts its followers as learners, so only the synced
  // count is ClickHouse Keeper's.
  EXPECT_NE(log().find("    Keeper 3 follows at 127.0.0.4: 2 of "), std::string::npos) << log();
}

TEST_F(ChangeZK, ARemovalThatTheConfigurationDoesNotMatchStopsBeforeItsReconfig) {
  // Another run took Keeper 2 out of the membership already: the live
  // configuration still lists it.
  ASSERT_TRUE(run_.update([](cluster::Membership& m) { return m.Remove("n2"); }));
  auto st = run_.keeperRemove(run_.loc.Nodes[2]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the Keepers' configuration lists 1, 2, the membership 1: another change is under way; preview again");
  EXPECT_TRUE(commands().empty());
  auto config = run_.keeperConfig("127.0.0.2");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(serverLine(*config, 3), "127.0.0.4:9234") << *config;
}

TEST_F(ChangeZK, TheWitnessLeavesThroughTheLeaderAndARemovalBesideItStopsBeforeItsReconfig) {
  ASSERT_NO_FATAL_FAILURE(leadElsewhere());
  std::string leader = leaderAddr();
  auto st = run_.keeperRemove(run_.loc.Nodes[2]);
  ASSERT_TRUE(st) << st.error().message() << "\n" << log();
  EXPECT_EQ(commands(), (std::vector<std::string>{"reconfig remove \"3\""}));
  EXPECT_NE(log().find("    Keeper 3 taken out of the quorum through the Keeper at " + leader), std::string::npos)
      << log();
  EXPECT_NE(log().find("    Keepers 1=127.0.0.2, 2=127.0.0.3 agree"), std::string::npos) << log();
  for (int id : {1, 2}) {
    auto config = run_.keeperConfig(zk_->Addr(id));
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(serverLine(*config, 3), "") << *config;
    EXPECT_EQ(serverLine(*config, 1), "127.0.0.2:9234") << *config;
  }

  // Another run removing n2 meanwhile, before this one wrote the membership:
  // two of three votes would go.
  auto beside = run_.keeperRemove(run_.loc.Nodes[1]);
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error().message(),
            "the Keepers' configuration lists 1, the membership 1, 3: another change is under way; preview again");
  EXPECT_EQ(commands().size(), 1u);

  // The whole removal run again: the Keeper step sends nothing, the witness
  // leaves the membership and its records go.
  ASSERT_TRUE(keeperSet(base::Context::Background(), sys_, dir_.path(), "127.0.0.2", "/orvanel/nodes/w1", "{}"));
  ASSERT_TRUE(store_->Write("cluster/nodes/w1.json", "{}", "*"));
  run_.opt.Node = "w1";
  run_.plan.Steps = std::vector<std::string>(3, "step");
  auto removed = run_.remove();
  ASSERT_TRUE(removed) << removed.error().message() << "\n" << log();
  EXPECT_EQ(commands(), (std::vector<std::string>{"reconfig remove \"3\"", "rm /orvanel/nodes/w1"}));
  size_t step = log().find("==> [1/3] Keeper 3 out of the quorum\n");
  ASSERT_NE(step, std::string::npos) << log();
  EXPECT_NE(log().find("    Keeper 3 is out of the quorum already\n", step), std::string::npos) << log();
  EXPECT_NE(log().find("    w1 is out of the membership: 2 node(s) left, 2 Keeper(s); every node's engine takes it "
                       "within 10s\n==> [3/3] Recorded"),
            std::string::npos)
      << log();
  auto r = readMembership(*store_, "c0ffee000220");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.Nodes.size(), 2u);
  EXPECT_TRUE(run_.res.Notes.empty()) << log();
  EXPECT_TRUE(base::Is(store_->Read("cluster/nodes/w1.json"), state::kErrNoSuchDocument));
  auto gone = run_.keeper(base::Context::Background(), "127.0.0.2", "get /orvanel/nodes/w1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), kErrNoZnode)) << gone.error().message();
}

TEST_F(ChangeZK, AMoveAfterItsRemoveWentThroughSendsOnlyTheAdd) {
  ASSERT_NO_FATAL_FAILURE(keeper3RemovedAlready());
  auto st = run_.keeperMove("127.0.0.4", run_.loc.Nodes[2]);
  ASSERT_TRUE(st) << st.error().message() << "\n" << log();
  EXPECT_EQ(commands(), (std::vector<std::string>{"reconfig add \"server.3=127.0.0.4:9234\""}));
  EXPECT_NE(log().find("    Keeper 3 follows at 127.0.0.4: 2 of "), std::string::npos) << log();
  EXPECT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120)));
}

// The quorum refuses the add while the moved Keeper is not yet in step with
// its leader (NewConfigNoQuorum, a Keeper still starting on a busy host):
// the add is sent again until it is taken.
TEST_F(ChangeZK, AnAddRefusedUntilTheMovedKeeperIsInStepIsSentAgain) {
  ASSERT_NO_FATAL_FAILURE(keeper3RemovedAlready());
  const std::string count = dir_.path() + "/refusals";
  std::ofstream(count) << 2;
  setenv("FAKE_KEEPER_RECONFIG_SAYS", "Coordination::Exception: Coordination error: NewConfigNoQuorum (-13)", 1);
  setenv("FAKE_KEEPER_RECONFIG_REFUSALS", count.c_str(), 1);
  auto st = run_.keeperMove("127.0.0.4", run_.loc.Nodes[2]);
  unsetenv("FAKE_KEEPER_RECONFIG_SAYS");
  unsetenv("FAKE_KEEPER_RECONFIG_REFUSALS");
  ASSERT_TRUE(st) << st.error().message() << "\n" << log();
  EXPECT_EQ(fsutil::ReadFile(count).value_or("?"), "0");
  EXPECT_EQ(commands(), (std::vector<std::string>(3, "reconfig add \"server.3=127.0.0.4:9234\"")));
  EXPECT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120)));
}

// The leading Keeper leaves with its lead not moved first: the follower the
// change goes through loses its session as the leader goes, and the run
// reads the configuration again through the others and goes on.
TEST_F(ChangeZK, TheLeadingKeeperLeavesWithoutItsLeadMovedFirst) {
  auto config = run_.keeperConfig("127.0.0.2");
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_NE(serverLine(*config, 3), "") << "Keeper 3 is in the quorum to begin with: " << *config;
  ASSERT_NO_FATAL_FAILURE(leadOn(3));
  std::filesystem::remove(dir_.path() + "/clickhouse.log");
  auto st = run_.keeperRemove(run_.loc.Nodes[2]);
  ASSERT_TRUE(st) << st.error().message() << "\n" << log();
  EXPECT_EQ(commands(), (std::vector<std::string>{"reconfig remove \"3\""}));
  EXPECT_NE(log().find("    Keeper 3 taken out of the quorum through the Keeper at "), std::string::npos) << log();
  for (int id : {1, 2}) {
    auto after = run_.keeperConfig(zk_->Addr(id));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(serverLine(*after, 3), "") << *after;
  }

  // The run killed after its membership write: w1's records outlive it
  // until the next run, which removes what the membership no longer names.
  run_.facts = run_.gather(run_.loc);
  for (std::string node : {"w1", "n2"}) {
    // The Keepers elect a leader after the leader left: one may refuse a
    // while on a loaded host.
    base::Status put;
    ASSERT_TRUE(testutil::WaitUntil([&] {
      put = keeperSet(base::Context::Background(), sys_, dir_.path(), "127.0.0.2", "/orvanel/nodes/" + node, "{}");
      return put.has_value();
    })) << put.error().message();
    ASSERT_TRUE(store_->Write("cluster/nodes/" + node + ".json", "{}", "*"));
  }
  auto written = run_.update([](cluster::Membership& m) { return m.Remove("w1"); });
  ASSERT_TRUE(written) << written.error().message();
  run_.strayRecords(*written);
  EXPECT_TRUE(base::Is(store_->Read("cluster/nodes/w1.json"), state::kErrNoSuchDocument));
  EXPECT_TRUE(store_->Read("cluster/nodes/n2.json"));
  auto gone = run_.keeper(base::Context::Background(), "127.0.0.2", "get /orvanel/nodes/w1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), kErrNoZnode)) << gone.error().message();
  EXPECT_TRUE(run_.keeper(base::Context::Background(), "127.0.0.2", "get /orvanel/nodes/n2")) << log();
  EXPECT_NE(log().find("/orvanel/nodes/w1 removed from Keeper: w1 is not in the membership"), std::string::npos)
      << log();
  EXPECT_TRUE(run_.res.Notes.empty()) << log();

  // Keeper 3 back, for the suite's next run.
  auto back = run_.keeperMove("127.0.0.4", run_.loc.Nodes[2]);
  ASSERT_TRUE(back) << back.error().message() << "\n" << log();
  EXPECT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120)));
}

}  // namespace
}  // namespace orvanel::cluster::host
