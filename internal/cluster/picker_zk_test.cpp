// A search's confirmation on a node whose Keeper is cut from its quorum, in
// a network of the test's own: three real ZooKeeper servers, this node n1's
// on 127.0.0.3, and n1's replica a stand-in whose own read of its record
// (system.zookeeper) the test sets to "active", as a replica's long-lived
// session on the cut Keeper reads it until that Keeper notices the cut.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/cluster/keeper_session.h"
#include "internal/cluster/picker.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cluster {
namespace {

TEST(PickerQuorumLauncherIT, InItsOwnNetwork) { testutil::RunInOwnNetwork("PickerQuorumZK.*"); }

Node keeperNode(std::string name, std::string addr, int64_t keeper_id) {
  Node n;
  n.Name = std::move(name);
  n.Addr = std::move(addr);
  n.Roles = {"data", "engine"};
  n.Shard = 1;
  n.KeeperID = keeper_id;
  return n;
}

class PickerQuorumZK : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::InOwnNetwork() || !testutil::ZooKeeperEnsemble::Available()) return;
    zk = new testutil::ZooKeeperEnsemble({"127.0.0.1", "127.0.0.2", "127.0.0.3"});
    ready = zk->WaitQuorum(std::chrono::seconds(120));
  }
  static void TearDownTestSuite() {
    delete zk;
    zk = nullptr;
  }
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under PickerQuorumLauncherIT";
    if (!testutil::ZooKeeperEnsemble::Available()) GTEST_SKIP() << "no ZooKeeper (scripts/apt-packages.txt)";
    if (testutil::Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    ASSERT_TRUE(ready) << "no quorum: " << zk->Log(1);
  }
  static testutil::ZooKeeperEnsemble* zk;
  static bool ready;
};
testutil::ZooKeeperEnsemble* PickerQuorumZK::zk = nullptr;
bool PickerQuorumZK::ready = false;

TEST_F(PickerQuorumZK, ACutKeeperCannotConfirmFromWhatItLastKnew) {
  const std::string record = "/t/replicas/n1";
  for (const std::string& p : std::vector<std::string>{"/t", "/t/replicas", record, record + "/is_active"}) zk->Cli(1, {"create", p, "x"});

  chstandin::testing::Standin own(chstandin::testing::TempDir("picker-quorum"), {"orvanel:pw"});
  ASSERT_TRUE(own.Start());
  for (std::string sql :
       {std::string("CREATE DATABASE IF NOT EXISTS standin_test"),
        std::string("CREATE TABLE IF NOT EXISTS standin_test.replicas (database String, table String, is_readonly "
                    "UInt8, absolute_delay UInt64, queue_size UInt32, active_replicas UInt8, total_replicas UInt8, "
                    "zookeeper_exception String, zookeeper_path String, replica_name String) ENGINE = Memory"),
        std::string("INSERT INTO standin_test.replicas VALUES ('orvanel', 'events', 0, 0, 0, 3, 3, '', '/t', 'n1')")}) {
    auto r = own.Query(sql);
    ASSERT_EQ(r.status, 200) << sql << ": " << r.body << r.error;
  }
  ASSERT_EQ(own.SetZooKeeper(fmt::format("('{}', 'is_active', '')", record)), "");

  Picker p;
  auto c = std::make_shared<const ch::Client>(
      ch::Client::Open(fmt::format("http://127.0.0.1:{}", own.port()), "")->As("orvanel", "pw"));
  p.Local = {.Node = "n1", .Local = true, .Client = c, .Search = c};
  p.Logger = std::make_shared<logx::Logger>(std::make_shared<logx::MemorySink>(), false, logx::Level::kDebug);
  // n2 and n3 stand for the other replicas that take writes; never picked
  // while n1 is in step.
  p.Open = [&](const Node&) -> base::Result<Replica> { return Replica{.Client = c, .Search = c}; };
  std::vector<std::string> dialed;
  p.Keeper = [&](const base::Context& ctx, const KeeperPoint& k) {
    dialed.push_back(k.Addr);
    return KeeperSession::Open(ctx, k.Addr, nullptr, "");
  };
  auto ctx = base::Context::Background();

  // Gone from the quorum while the replica's own read still has it.
  {
    auto s = KeeperSession::Open(ctx.WithTimeout(std::chrono::seconds(10)), zk->HostPort(3), nullptr, "");
    ASSERT_TRUE(s) << s.error().message();
    auto st = confirmInQuorum(*s, "/t/replicas/n9");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "/t/replicas/n9 is not active in the Keeper quorum");
  }

  // n1's Keeper a follower, then the leader, cut from the other two (both
  // stopped): it still serves what it last knew to a session it holds (a
  // replica's), but a search on n1 is not confirmed.
  for (std::string role : {"follower", "leader"}) {
    SCOPED_TRACE("n1's Keeper the " + role);
    int cut = 0;
    for (int id = 1; id <= 3 && cut == 0; ++id) cut = zk->State(id) == role ? id : 0;
    ASSERT_NE(cut, 0) << "no " << role;
    std::vector<Node> nodes{keeperNode("n1", zk->Addr(cut), cut)};
    std::vector<int> others;
    for (int id = 1; id <= 3; ++id) {
      if (id == cut) continue;
      others.push_back(id);
      nodes.push_back(keeperNode("n" + std::to_string(nodes.size() + 1), zk->Addr(id), id));
    }
    p.SetMembership(Membership{.Nodes = nodes});
    p.ProbeAll(ctx);
    dialed.clear();
    ASSERT_EQ(p.PickConfirmed(ctx).OutOfStep, "");
    EXPECT_EQ(dialed.empty() ? "" : dialed.front(), zk->HostPort(cut)) << "this node's Keeper first";

    // The command line's check, which reads n1's ClickHouse alone: a
    // picker with no remote replicas opened, only the membership.
    Picker cli;
    cli.Local = {.Node = "n1", .Local = true, .Client = c};
    cli.Keeper = p.Keeper;
    cli.SetMembership(Membership{.Nodes = nodes});
    Picker lone;
    lone.Local = cli.Local;
    lone.Keeper = p.Keeper;
    lone.SetMembership(Membership{.Nodes = {nodes[0]}});
    ASSERT_EQ(cli.LocalConfirmed(ctx), "");

    auto held = KeeperSession::Open(ctx.WithTimeout(std::chrono::seconds(30)), zk->HostPort(cut), nullptr, "");
    ASSERT_TRUE(held) << held.error().message();
    for (int id : others) zk->Stop(id);
    auto begun = std::chrono::steady_clock::now();
    Replica r = p.PickConfirmed(ctx);
    auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_NE(r.OutOfStep.find("could not confirm its Keeper session"), std::string::npos) << r.OutOfStep;
    // Its replica's ClickHouse alone still says it is whole (as the command
    // line read it before); through the quorum it cannot be confirmed.
    EXPECT_EQ(OwnPlaceNote(ctx, *c, "orvanel"), "");
    const std::string note = cli.LocalConfirmed(ctx);
    EXPECT_NE(note.find("the search ran on this node only"), std::string::npos) << note;
    EXPECT_NE(note.find("could not confirm its Keeper session"), std::string::npos) << note;
    EXPECT_EQ(lone.LocalConfirmed(ctx), "") << "a lone replica's answer is whole";
    // The bound, and a loaded machine's slack past it.
    EXPECT_LT(took, kConfirmLimit + std::chrono::seconds(10));
    // A leader answers a sync itself; a follower must reach its leader.
    if (role == "follower") EXPECT_FALSE(confirmInQuorum(*held, record)) << "a sync finished on a cut follower";
    for (int id : others) zk->Cont(id);
    ASSERT_TRUE(zk->WaitQuorum(std::chrono::seconds(120))) << "the quorum back after the cut";
    // Until a search is confirmed again, the quorum back.
    bool again = false;
    for (testutil::Deadline d; !(again = p.PickConfirmed(ctx).OutOfStep.empty()) && d.Before();)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(again) << "no search confirmed within the tests' wait of the quorum's return";
  }
}

// A pick whose Keeper confirms it, read where it stands in its table's log
// at the moment of the search: through the quorum its log pointer against
// the log's end and its queue, through its own ClickHouse its read-only
// flag and queue. A replica that has not carried out every entry the log
// held when the search began says how far behind it is; one that catches
// up within the limit answers whole.
TEST_F(PickerQuorumZK, APickBehindTheLogSaysHowFar) {
  const std::string table = "/p", record = table + "/replicas/n1";
  for (const std::string& p : std::vector<std::string>{table, table + "/log", table + "/log/log-0000000000",
                                                       table + "/log/log-0000000001", table + "/log/log-0000000002",
                                                       table + "/replicas", record, record + "/is_active"}) {
    zk->Cli(1, {"create", p, "x"});
  }
  zk->Cli(1, {"create", record + "/log_pointer", "3"});

  chstandin::testing::Standin own(chstandin::testing::TempDir("picker-behind"), {"orvanel:pw"});
  ASSERT_TRUE(own.Start());
  auto replicaRow = [&](int readonly, int queue) {
    for (std::string sql :
         {std::string("CREATE DATABASE IF NOT EXISTS standin_test"),
          std::string("CREATE TABLE IF NOT EXISTS standin_test.replicas (database String, table String, is_readonly "
                      "UInt8, absolute_delay UInt64, queue_size UInt32, active_replicas UInt8, total_replicas UInt8, "
                      "zookeeper_exception String, zookeeper_path String, replica_name String) ENGINE = Memory"),
          std::string("TRUNCATE TABLE standin_test.replicas"),
          fmt::format("INSERT INTO standin_test.replicas VALUES ('orvanel', 'events', {}, 0, {}, 3, 3, '', '{}', "
                      "'n1')",
                      readonly, queue, table)}) {
      auto r = own.Query(sql);
      ASSERT_EQ(r.status, 200) << sql << ": " << r.body << r.error;
    }
  };
  replicaRow(0, 0);
  ASSERT_EQ(own.SetZooKeeper(fmt::format("('{}', 'is_active', '')", record)), "");

  Picker p;
  auto c = std::make_shared<const ch::Client>(
      ch::Client::Open(fmt::format("http://127.0.0.1:{}", own.port()), "")->As("orvanel", "pw"));
  p.Local = {.Node = "n1", .Local = true, .Client = c, .Search = c};
  p.Logger = std::make_shared<logx::Logger>(std::make_shared<logx::MemorySink>(), false, logx::Level::kDebug);
  p.Open = [&](const Node&) -> base::Result<Replica> { return Replica{.Client = c, .Search = c}; };
  p.Keeper = [&](const base::Context& ctx, const KeeperPoint& k) { return KeeperSession::Open(ctx, k.Addr, nullptr, ""); };
  p.SetMembership(Membership{.Nodes = {keeperNode("n1", zk->Addr(1), 1), keeperNode("n2", zk->Addr(2), 2),
                                       keeperNode("n3", zk->Addr(3), 3)}});
  auto ctx = base::Context::Background();
  p.ProbeAll(ctx);
  ASSERT_EQ(p.PickConfirmed(ctx).OutOfStep, "") << "a replica that applied the whole log";

  struct behind {
    std::string name;
    int readonly = 0, queue = 0;
    std::string pointer = "3";
    bool queued = false;  // an entry in its queue in Keeper
    std::string want;
  };
  const std::vector<behind> cases{
      {.name = "its pointer two entries short of the log's end",
       .pointer = "1",
       .want = "it had not taken the last 2 entries of the replicated log when the search began (its log pointer 1 "
               "of 3)"},
      {.name = "no pointer yet", .pointer = "", .want = "it had not taken the last 3 entries"},
      {.name = "an entry in its queue in Keeper", .queued = true, .want = "1 entry of the log it took waits"},
      {.name = "entries in its queue as its ClickHouse says", .queue = 4, .want = "4 entries of the log it took wait"},
      {.name = "read-only", .readonly = 1, .want = "it is read-only (it cannot reach Keeper)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    replicaRow(k.readonly, k.queue);
    if (k.pointer.empty()) {
      zk->Cli(1, {"delete", record + "/log_pointer"});
    } else if (k.pointer != "3") {
      zk->Cli(1, {"set", record + "/log_pointer", k.pointer});
    }
    if (k.queued) {
      zk->Cli(1, {"create", record + "/queue", ""});
      zk->Cli(1, {"create", record + "/queue/queue-0000000000", "get"});
    }
    const auto begun = std::chrono::steady_clock::now();
    Replica r = p.PickConfirmed(ctx);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(r.Node, "n1");
    EXPECT_NE(r.OutOfStep.find(k.want), std::string::npos) << r.OutOfStep;
    EXPECT_NE(r.OutOfStep.find("the search ran on n1 only"), std::string::npos) << r.OutOfStep;
    EXPECT_LT(took, kConfirmLimit + std::chrono::seconds(10));
    if (k.queued) zk->Cli(1, {"deleteall", record + "/queue"});
    if (k.pointer.empty()) {
      zk->Cli(1, {"create", record + "/log_pointer", "3"});
    } else if (k.pointer != "3") {
      zk->Cli(1, {"set", record + "/log_pointer", "3"});
    }
  }

  // Behind at the search's start, caught up within the limit: whole.
  replicaRow(0, 2);
  std::jthread catchUp([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    replicaRow(0, 0);
  });
  EXPECT_EQ(p.PickConfirmed(ctx).OutOfStep, "");
  catchUp.join();

  // A search over two shards, where ClickHouse picks each shard's replica:
  // every replica of a shard of two is checked, and each one behind named.
  // (Every replica's client here is the one stand-in, so all share its
  // record.)
  auto sharded = [&](std::string name, std::string addr, int64_t id, int64_t shard) {
    Node n = keeperNode(std::move(name), std::move(addr), id);
    n.Shard = shard;
    return n;
  };
  p.SetMembership(Membership{.Nodes = {sharded("n1", zk->Addr(1), 1, 1), sharded("n2", zk->Addr(2), 2, 1),
                                       sharded("n3", zk->Addr(3), 3, 2), sharded("n4", "127.0.0.9", 0, 2)}});
  EXPECT_EQ(p.ShardsConfirmed(ctx), "");
  zk->Cli(1, {"set", record + "/log_pointer", "2"});
  const std::string note = p.ShardsConfirmed(ctx);
  for (const std::string& want :
       {std::string("ClickHouse may have read shard 1 on n1, whose replica is not in step with the cluster: it had "
                    "not taken the last 1 entry of the replicated log"),
        std::string("shard 1 on n2,"), std::string("shard 2 on n3,"), std::string("shard 2 on n4,")}) {
    EXPECT_NE(note.find(want), std::string::npos) << want << "\n" << note;
  }
  zk->Cli(1, {"set", record + "/log_pointer", "3"});
}

}  // namespace
}  // namespace orvanel::cluster
