// The change run record: its text helpers, the wait, the conditional
// membership edit on a real files store, the replica facts against a
// ClickHouse stand-in of the test's own (and a server that only ever says
// TOO_MANY_SIMULTANEOUS_QUERIES, which no stand-in says), and the steps'
// statements on names that need quoting.
#include "internal/cluster/host/cluster_change.h"
#include "internal/cluster/host/join_phases.h"
#include "internal/cluster/host/cluster_tls_files.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <filesystem>
#include <sstream>
#include <thread>

#include <absl/strings/ascii.h>
#include <absl/strings/str_join.h>
#include <absl/strings/str_split.h>

#include "internal/ch/cells.h"
#include "internal/fsutil/fsutil.h"
#include "internal/install/host_testing.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/state/files.h"
#include "internal/state/forwarding.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cluster::host {
namespace {

const char kChangeMembership[] = R"({"id":"c0ffee000219","name":"prod","created":"2026-03-01T09:00:00Z",
  "interserver":"enc:v1:AAAA","nodes":[
  {"name":"n1","addr":"10.77.0.11","roles":["data","engine"],"keeper_id":1,"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"n2","addr":"10.77.0.12","roles":["data","engine"],"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"n3","addr":"10.77.0.13","roles":["data","engine"],"keeper_id":2,"shard":2,"added":"2026-03-01T09:00:00Z"},
  {"name":"n4","addr":"10.77.0.14","roles":["data","engine"],"shard":2,"added":"2026-03-01T09:00:00Z"},
  {"name":"w1","addr":"10.77.0.15","roles":["witness"],"keeper_id":3,"added":"2026-03-01T09:00:00Z"}]})";

cluster::Membership changeMembership() {
  auto m = cluster::Parse(kChangeMembership);
  EXPECT_TRUE(m) << m.error().message();
  return *m;
}

TEST(ChangeText, ServerLinesAndShortForms) {
  const std::string config =
      "server.1=10.0.0.5:9234;participant;1\n  server.31=10.0.0.9:9234;participant;1\n"
      "   server.3=10.0.0.7:9234;participant;1\nserver.4=[fd00::7]:9234\n";
  struct Case {
    int64_t id;
    std::string want;
  } cases[] = {{1, "10.0.0.5:9234"}, {3, "10.0.0.7:9234"}, {31, "10.0.0.9:9234"}, {4, "[fd00::7]:9234"}, {2, ""}};
  for (const auto& c : cases) EXPECT_EQ(serverLine(config, c.id), c.want) << c.id;

  EXPECT_TRUE(sameServer("[fd00::7]:9234", "[fd00:0::7]:9234"));
  EXPECT_TRUE(sameServer("", " "));
  EXPECT_FALSE(sameServer("10.0.0.7:9234", "10.0.0.7:9235"));
  EXPECT_FALSE(sameServer("10.0.0.7:9234", ""));
  EXPECT_EQ(peerAddr("fd00::7"), "[fd00::7]:9234");
  EXPECT_EQ(peerAddr("10.0.0.7"), "10.0.0.7:9234");

  EXPECT_EQ(shortErr(base::Error("first line\nsecond line")), "first line");
  std::string long_line(250, 'x');
  EXPECT_EQ(shortErr(long_line), std::string(200, 'x') + "...");
  EXPECT_EQ(firstLine("host: 10.0.0.1\nport: 9009\n"), "host: 10.0.0.1");
  EXPECT_EQ(firstLine("one"), "one");
  EXPECT_EQ(chString("a'b\\c\nd"), "'a\\'b\\\\c\\nd'");
}

TEST(ChangeParts, AnActivePartIsCoveredByPartsThatSpanItsRangeInItsPartition) {
  auto part = [](std::string_view partition, std::string_view name) { return *parsePart(partition, name); };
  EXPECT_FALSE(parsePart("202601", "202602_1_1_0"));
  EXPECT_FALSE(parsePart("202601", "202601_x_1_0"));
  auto p = parsePart("2026-01", "2026-01_3_9_2_11");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Min, 3);
  EXPECT_EQ(p->Max, 9);

  std::vector<PartRange> x = {part("202601", "202601_1_4_1"), part("202602", "202602_5_5_0")};
  struct Case {
    std::string name;
    std::vector<PartRange> twin;
    std::string missing;  // "" when all covered
  } cases[] = {
      {"merged wider", {part("202601", "202601_0_10_3"), part("202602", "202602_5_5_0")}, ""},
      {"same parts", x, ""},
      {"range cut short", {part("202601", "202601_1_3_1"), part("202602", "202602_5_5_0")}, "202601_1_4_1"},
      {"other partition", {part("202601", "202601_1_4_1"), part("202603", "202603_5_5_0")}, "202602_5_5_0"},
      {"twin empty", {}, "202601_1_4_1"},
      // A merge queued on the twin: its sources hold every block between them.
      {"unmerged sources",
       {part("202601", "202601_1_2_0"), part("202601", "202601_3_4_0"), part("202602", "202602_5_5_0")},
       ""},
      {"overlapping pieces", {part("202601", "202601_0_3_1"), part("202601", "202601_2_9_1"), part("202602", "202602_5_5_0")}, ""},
      {"a block between pieces missing",
       {part("202601", "202601_1_2_0"), part("202601", "202601_4_4_0"), part("202602", "202602_5_5_0")},
       "202601_1_4_1"},
      {"the last block missing", {part("202601", "202601_1_3_0"), part("202602", "202602_5_5_0")}, "202601_1_4_1"},
      {"a piece of another partition fills nothing",
       {part("202601", "202601_1_2_0"), part("202603", "202603_3_4_0"), part("202602", "202602_5_5_0")},
       "202601_1_4_1"},
  };
  for (const auto& c : cases) {
    auto got = uncovered(x, c.twin);
    EXPECT_EQ(got ? got->Name : "", c.missing) << c.name;
  }
}

const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value kNone;
  const json::Value* f = v.Find(key);
  return f ? *f : kNone;
}

// The membership in the files store of an installed root.
cluster::Membership changeMembershipOf(const std::string& root) {
  auto store = state::OpenFiles(hostpaths::Paths{root}.EngineData());
  EXPECT_TRUE(store);
  auto r = readMembership(**store, "c0ffee000219");
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->second : cluster::Membership{};
}

// A run over a files store holding the membership, nothing applied here.
struct RunFixture {
  testutil::TempDir dir;
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, true};
  std::shared_ptr<state::Store> store;
  changeRun run;

  explicit RunFixture(const cluster::Membership& m = changeMembership()) {
    auto files = state::OpenFiles(dir.path() + "/state");
    EXPECT_TRUE(files);
    store = std::move(*files);
    EXPECT_TRUE(store->Write(kMembershipDoc, *m.Encode(), "*"));
    run.p = hostpaths::Paths{dir.path() + "/root"};
    run.sys = &sys;
    static_cast<cluster::Membership&>(run.loc) = m;
    run.loc.This = "n1";
    run.st = store.get();
    run.noApply = true;
    run.opt.Poll = absl::Milliseconds(10);
    run.opt.Wait = absl::Milliseconds(300);
    run.defaults();
  }
  cluster::Membership stored() {
    auto r = readMembership(*store, "c0ffee000219");
    EXPECT_TRUE(r) << r.error().message();
    return r->second;
  }
};

TEST(ChangeWait, RunsTheCheckFirstAndNamesWhatItAwaited) {
  RunFixture f;
  f.run.opt.Poll = absl::Hours(1);  // a pause would hang the test
  int calls = 0;
  EXPECT_TRUE(f.run.waitFor("x", [&]() -> base::Result<bool> { return ++calls > 0; }));
  EXPECT_EQ(calls, 1);

  // A clock that jumps a minute per reading: deadline at +3m, readings after
  // the checks at +2m, +3m (not past it yet) and +4m; the check runs once
  // more after the pause in which the deadline passed.
  auto t = std::make_shared<absl::Time>(absl::FromUnixSeconds(1'800'000'000));
  f.run.opt.Now = [t] { return *t += absl::Minutes(1); };
  f.run.opt.Poll = absl::Milliseconds(1);
  f.run.opt.Wait = absl::Minutes(2);
  calls = 0;
  auto st = f.run.waitFor("the Keepers' configuration", [&]() -> base::Result<bool> {
    ++calls;
    return false;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the Keepers' configuration: not within 2m0s: not yet");
  EXPECT_EQ(calls, 3);

  auto err = f.run.waitFor("n2 at 10.0.0.9", [&]() -> base::Result<bool> { return base::Fail("no route"); });
  EXPECT_EQ(err.error().message(), "n2 at 10.0.0.9: not within 2m0s: no route");
}

TEST(ChangeMembershipRead, AnotherClustersOrABrokenDocumentIsAnError) {
  RunFixture f;
  auto other = readMembership(*f.store, "beef00000001");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the store's membership is cluster c0ffee000219's, this node's copy says beef00000001");
  ASSERT_TRUE(f.store->Write(kMembershipDoc, "{\"id\":", "*"));
  auto broken = readMembership(*f.store, "c0ffee000219");
  ASSERT_FALSE(broken);
  ASSERT_TRUE(f.store->Remove(kMembershipDoc));
  auto gone = readMembership(*f.store, "c0ffee000219");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), state::kErrNoSuchDocument));
  EXPECT_EQ(gone.error().message().rfind("reading cluster/membership.json: ", 0), 0u) << gone.error().message();
}

// Loses every conditional write: another writer bumps the document first.
class AlwaysBehind : public state::Forwarding {
 public:
  using Forwarding::Forwarding;
  std::atomic<int> writes{0};
  base::Result<std::string> Write(std::string_view name, std::string_view data, std::string_view expected) override {
    if (expected != "*") {
      ++writes;
      auto cur = inner_->Read(name);
      if (cur) (void)inner_->Write(name, cur->data + " ", "*");
    }
    return inner_->Write(name, data, expected);
  }
};

TEST(ChangeUpdate, RacingEditsBothLandAndSixLossesEndIt) {
  RunFixture f;
  changeRun other = f.run;
  std::thread a([&] {
    for (int i = 0; i < 5; ++i) {
      auto r = f.run.update([&](cluster::Membership& m) -> base::Status {
        m.Nodes[1].Moving = "10.77.0.2" + std::to_string(i);
        return base::kOk;
      });
      EXPECT_TRUE(r) << r.error().message();
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 5; ++i) {
      auto r = other.update([&](cluster::Membership& m) -> base::Status {
        m.Nodes[3].Drained = absl::FromUnixSeconds(1'800'000'000 + i);
        return base::kOk;
      });
      EXPECT_TRUE(r) << r.error().message();
    }
  });
  a.join();
  b.join();
  auto m = f.stored();
  EXPECT_EQ(m.Nodes[1].Moving, "10.77.0.24");
  EXPECT_EQ(absl::Time(m.Nodes[3].Drained), absl::FromUnixSeconds(1'800'000'004));

  auto behind = std::make_shared<AlwaysBehind>(f.store);
  f.run.st = behind.get();
  auto lost = f.run.update([](cluster::Membership&) { return base::kOk; });
  ASSERT_FALSE(lost);
  EXPECT_EQ(behind->writes.load(), 6);
  EXPECT_TRUE(base::Is(lost.error(), state::kErrDocumentChanged));
  EXPECT_EQ(lost.error().message().rfind("writing cluster/membership.json: ", 0), 0u) << lost.error().message();

  // An edit that fails writes nothing.
  f.run.st = f.store.get();
  auto before = f.store->Read(kMembershipDoc)->version;
  auto refused = f.run.update([](cluster::Membership&) { return base::Fail("no"); });
  EXPECT_EQ(refused.error().message(), "no");
  EXPECT_EQ(f.store->Read(kMembershipDoc)->version, before);
}

// Two changes planned on one version: the first to write goes on, the
// other's first write is refused and writes nothing; its later writes race
// as any.
TEST(ChangeUpdate, TheFirstWriteOfARunNeedsTheVersionItsPlanWasMadeFrom) {
  RunFixture f;
  changeRun other = f.run;
  const std::string planned = f.store->Read(kMembershipDoc)->version;
  f.run.planned = other.planned = planned;
  ASSERT_TRUE(other.update([](cluster::Membership& m) {
    m.Nodes[3].Drained = absl::FromUnixSeconds(1'800'000'000);
    return base::kOk;
  }));
  const std::string after = f.store->Read(kMembershipDoc)->version;
  int edits = 0;
  auto refused = f.run.update([&](cluster::Membership& m) {
    ++edits;
    m.Nodes[1].Drained = absl::FromUnixSeconds(1'800'000'001);
    return base::kOk;
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrChangeRefused));
  EXPECT_EQ(refused.error().message(),
            "refused: the membership changed since this run's plan was made (another change or a join wrote it "
            "meanwhile); nothing was changed: preview again");
  EXPECT_EQ(edits, 0);
  EXPECT_EQ(f.store->Read(kMembershipDoc)->version, after);
  EXPECT_FALSE(f.stored().Nodes[1].IsDrained());
  // The run that wrote first writes on, whoever writes between.
  ASSERT_TRUE(f.store->Write(kMembershipDoc, f.store->Read(kMembershipDoc)->data, after));
  ASSERT_TRUE(other.update([](cluster::Membership& m) { return m.Remove("n4"); }));
  // Lost on the write itself: refused as well, not tried again.
  auto behind = std::make_shared<AlwaysBehind>(f.store);
  changeRun late = f.run;
  late.planned = f.store->Read(kMembershipDoc)->version;
  late.st = behind.get();
  auto lost = late.update([](cluster::Membership&) { return base::kOk; });
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), kErrChangeRefused)) << lost.error().message();
  EXPECT_EQ(behind->writes.load(), 1);
  // After a step that changed something else (a DETACH, a quorum change, a
  // move) the write is not refused: the run would be left half done.
  changeRun acted = f.run;
  acted.planned = "an older version";
  acted.acted = true;
  EXPECT_TRUE(acted.update([](cluster::Membership&) { return base::kOk; }));
}

TEST(ChangeUpdate, AnEditThatLeavesThisNodeOutIsNotAppliedHere) {
  RunFixture f;
  f.run.noApply = false;
  // Applying here fails on this bare root, which shows as a note.
  ASSERT_TRUE(f.run.update([](cluster::Membership&) { return base::kOk; }));
  ASSERT_EQ(f.run.res.Notes.size(), 1u) << f.out.str();
  EXPECT_EQ(f.run.res.Notes[0].rfind("this node's files not brought to the membership yet", 0), 0u);
  ASSERT_TRUE(f.run.update([](cluster::Membership& m) { return m.Remove("n1"); }));
  EXPECT_EQ(f.run.res.Notes.size(), 1u) << f.out.str();
  EXPECT_EQ(f.stored().Nodes.size(), 4u);
}

TEST(ChangeDrain, AFreshDrainOfTheShardsOtherReplicaRefusesAndWritesNothing) {
  auto m = changeMembership();
  RunFixture f(m);
  f.run.opt.Node = "n3";
  f.run.plan.Steps = {"a", "b", "c"};
  // n4 was drained by another run after this plan was made.
  ASSERT_TRUE(f.run.update([](cluster::Membership& mm) {
    mm.Nodes[3].Drained = absl::FromUnixSeconds(1'800'000'000);
    return base::kOk;
  }));
  auto before = f.store->Read(kMembershipDoc)->version;
  auto st = f.run.drain(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "node n4 was drained meanwhile: draining n3 would leave shard 2 without a replica in service; nothing was "
            "changed");
  EXPECT_EQ(f.store->Read(kMembershipDoc)->version, before);
}

TEST(ChangeRemove, NoTwinInServiceAndInStepStopsTheRemoval) {
  RunFixture f;
  f.run.plan.Steps = {"a", "b", "c"};
  f.run.facts.Replicas["n4"] = {.Answering = true, .ReadOnly = false, .Delay = 31};
  auto m = f.stored();
  auto st = f.run.syncTwins(m.Nodes[2], m, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no other replica of shard 2 is in service and in step: nothing was removed");
  // A drain alone keeps the node a replica: nothing to lose.
  EXPECT_TRUE(f.run.syncTwins(m.Nodes[2], m, false));
}

TEST(ChangeQuorumHost, TheLeaderFirstAndNeverTheLeavingKeeper) {
  RunFixture f;
  struct Case {
    std::string name;
    std::map<int64_t, cluster::KeeperFact> facts;
    int64_t leave;
    std::string want;  // an address, or the error
  } cases[] = {
      {"leader preferred",
       {{1, {true, "follower", ""}}, {2, {true, "leader", ""}}, {3, {true, "follower", ""}}},
       3,
       "10.77.0.13"},
      {"leaving one leads",
       {{1, {true, "follower", ""}}, {2, {true, "follower", ""}}, {3, {true, "leader", ""}}},
       3,
       "10.77.0.11"},
      {"observer and silent passed over",
       {{1, {false, "observer", ""}}, {2, {true, "follower", ""}}, {3, {true, "leader", ""}}},
       3,
       "10.77.0.13"},
      {"only the leaving one", {{1, {false, "", "refused"}}, {3, {true, "leader", ""}}}, 3, "no Keeper but 3 answers"},
  };
  for (const auto& c : cases) {
    f.run.facts.Keepers = c.facts;
    auto h = f.run.quorumHost(c.leave);
    EXPECT_EQ(h ? *h : h.error().message(), c.want) << c.name;
  }
}

// The Keepers' side through the hooks: what ZooKeeper cannot show here (an
// IPv6 peer, a client that says "Error" on standard output).
TEST(ChangeKeeperMove, AnIPv6PeerGoesInBracketsAndAnErrorInAnyCaseStops) {
  auto m = changeMembership();
  m.Nodes[4].Addr = "fd00::15";
  RunFixture f(m);
  static_cast<cluster::Membership&>(f.run.loc) = m;
  f.run.facts.Membership = m;
  f.run.facts.Keepers = {{1, {true, "leader", ""}}, {2, {true, "follower", ""}}, {3, {true, "follower", ""}}};
  std::string config = "server.1=10.77.0.11:9234;participant;1\nserver.2=10.77.0.13:9234;participant;1\n"
                       "server.3=[fd00::15]:9234;participant;1\n";
  std::vector<std::string> sent;
  std::string answer;
  f.run.opt.Keeper = [&](const base::Context&, const std::string& host, const std::string& cmd) -> base::Result<std::string> {
    if (cmd == "get /keeper/config") return config;
    sent.push_back(host + " " + cmd);
    if (cmd.starts_with("reconfig add")) config = "server.1=10.77.0.11:9234\nserver.2=10.77.0.13:9234\nserver.3=[fd00:0::16]:9234";
    return answer;
  };
  f.run.opt.Probe = [](const base::Context&, const std::string& hp) -> base::Result<cluster::KeeperInfo> {
    if (hp == "10.77.0.11:9181") return cluster::KeeperInfo{.State = "leader", .Followers = 2, .SyncedFollowers = 2};
    return cluster::KeeperInfo{.State = "follower"};
  };
  auto st = f.run.keeperMove("fd00::16", m.Nodes[4]);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(sent, (std::vector<std::string>{"10.77.0.11 reconfig remove \"3\"",
                                            "10.77.0.11 reconfig add \"server.3=[fd00::16]:9234\""}));
  EXPECT_NE(f.out.str().find("    Keeper 3 follows at fd00::16: 2 of 2 followers in sync"), std::string::npos)
      << f.out.str();

  config = "server.1=10.77.0.11:9234\nserver.2=10.77.0.13:9234\nserver.3=[fd00::15]:9234";
  answer = "Coordination ERROR: bad arguments\n";
  sent.clear();
  auto bad = f.run.keeperMove("fd00::16", m.Nodes[4]);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "reconfig remove \"3\" through the Keeper at 10.77.0.11: Coordination ERROR: bad arguments");
  EXPECT_EQ(sent.size(), 1u);
  auto removal = f.run.keeperRemove(m.Nodes[4]);
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().message(), "reconfig remove 3 through the Keeper at 10.77.0.11: Coordination ERROR: bad arguments");
}

// An HTTP server that answers every request with ClickHouse's refusal of
// one query too many.
class TooManyServer {
 public:
  TooManyServer() {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(listening_.fd(), nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        ++requests;
        std::string body =
            "Code: 202. DB::Exception: Too many simultaneous queries. Maximum: 100. "
            "(TOO_MANY_SIMULTANEOUS_QUERIES) (version 24.8.1.1)\n";
        std::string resp = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                           "X-ClickHouse-Exception-Code: 202\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~TooManyServer() {
    listening_.Shutdown();
    thread_.join();
  }
  int port() const { return listening_.port(); }
  std::atomic<int> requests{0};

 private:
  testutil::Listening listening_;
  std::thread thread_;
};

TEST(ChangeReplicaFact, TooManyQueriesIsTriedThreeTimesASecondApart) {
  TooManyServer server;
  RunFixture f;
  f.run.opt.Open = [&](const cluster::Node&, const std::string&) {
    return ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", server.port()), "");
  };
  auto m = f.stored();
  auto began = std::chrono::steady_clock::now();
  cluster::Node ingest = m.Nodes[1];
  ingest.Roles = {"ingest", "engine"};
  for (const auto& node : {m.Nodes[1], ingest}) {
    int before = server.requests.load();
    auto fact = f.run.replicaFact(node);
    EXPECT_FALSE(fact.Answering);
    EXPECT_NE(fact.Error.find("TOO_MANY_SIMULTANEOUS_QUERIES"), std::string::npos) << fact.Error;
    EXPECT_EQ(fact.Error.find('\n'), std::string::npos);
    EXPECT_EQ(server.requests.load() - before, 3) << node.Name;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  // Any other failure is taken at once.
  f.run.opt.Open = [](const cluster::Node&, const std::string&) -> base::Result<ch::Client> {
    return base::Fail("CA certificate: no such file");
  };
  auto fact = f.run.replicaFact(m.Nodes[1]);
  EXPECT_EQ(fact.Error, "CA certificate: no such file");
}

TEST(ChangeDial, TheDefaultConnectsThroughTheEgressDialAndClosesAtOnce) {
  TooManyServer server;
  RunFixture f;
  auto c = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  EXPECT_TRUE(f.run.dial(c, fmt::format("127.0.0.1:{}", server.port())));
  testutil::HeldPort closed;
  auto refused = f.run.dial(c, fmt::format("127.0.0.1:{}", closed.port()));
  EXPECT_FALSE(refused);
}

TEST(ChangeGather, AnObserverIsNotAnsweringAndEveryTaskEndsBeforeTheReads) {
  RunFixture f;
  f.run.opt.Probe = [](const base::Context&, const std::string& hostport) -> base::Result<cluster::KeeperInfo> {
    if (hostport == "10.77.0.11:9181") return cluster::KeeperInfo{.State = "leader"};
    if (hostport == "10.77.0.13:9181") return cluster::KeeperInfo{.State = "observer"};
    return base::Fail("dial 10.77.0.15:9181: connection refused");
  };
  std::atomic<int> opened{0};
  f.run.opt.Open = [&](const cluster::Node& n, const std::string&) -> base::Result<ch::Client> {
    ++opened;
    return base::Failf("no route to {}", n.Name);
  };
  auto facts = f.run.gather(f.stored());
  EXPECT_EQ(opened.load(), 4);  // the witness is no engine
  ASSERT_EQ(facts.Keepers.size(), 3u);
  EXPECT_TRUE(facts.Keepers[1].Answering);
  EXPECT_FALSE(facts.Keepers[2].Answering);
  EXPECT_EQ(facts.Keepers[2].State, "observer");
  EXPECT_EQ(facts.Keepers[3].Error, "dial 10.77.0.15:9181: connection refused");
  ASSERT_EQ(facts.Replicas.size(), 4u);
  EXPECT_EQ(facts.Replicas["n3"].Error, "no route to n3");
  EXPECT_EQ(facts.This, "n1");
  EXPECT_EQ(facts.Leader, "");
  EXPECT_FALSE(facts.Round);
}

// A stand-in of the suite's own, started once for it: Suite names its
// folder (kDir) and gives the stand-in's arguments (args, which may write
// files in the folder first). Each test starts without standin_test and
// with its run's clients the stand-in's.
template <typename Suite>
class standinSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    namespace st = chstandin::testing;
    dir_ = new std::filesystem::path(st::TempDir(Suite::kDir));
    std::filesystem::create_directories(*dir_ / "ch");
    standin_ = new st::Standin(*dir_ / "ch", {"orvanel:pw"}, Suite::args(*dir_));
    if (!standin_->Start()) failed_ = "the stand-in did not start";
  }
  static void TearDownTestSuite() {
    if (standin_) standin_->Stop();
    delete standin_;
    standin_ = nullptr;
  }
  static std::vector<std::string> args(const std::filesystem::path&) { return {}; }
  void SetUp() override {
    ASSERT_TRUE(failed_.empty()) << failed_;
    auto c = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin_->port()), "");
    ASSERT_TRUE(c);
    client_ = *c;
    (void)client_->Exec(ctx_, "DROP DATABASE IF EXISTS standin_test");
    f_.run.client = *client_;
    f_.run.opt.Open = [c = *client_](const cluster::Node&, const std::string&) { return c; };
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline chstandin::testing::Standin* standin_ = nullptr;
  static inline std::string failed_;
  base::Context ctx_ = base::Context::Background();
  std::optional<ch::Client> client_;
  RunFixture f_;
};

// Against a stand-in of this suite's own, which holds the database orvanel.
class ChangeStandIn : public standinSuite<ChangeStandIn> {
 public:
  static constexpr const char* kDir = "change";

 protected:
  void SetUp() override {
    standinSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(client_->Exec(ctx_, "DROP DATABASE IF EXISTS orvanel"));
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE orvanel"));
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE TABLE orvanel.events (x UInt64) ENGINE = MergeTree ORDER BY x"));
  }
  void replicasRow(std::string_view values) {
    ASSERT_TRUE(client_->Exec(ctx_, std::string("INSERT INTO standin_test.replicas VALUES ") + std::string(values)));
  }
  void replicas(std::string_view values) {
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE IF NOT EXISTS standin_test"));
    ASSERT_TRUE(client_->Exec(ctx_,
                              "CREATE TABLE standin_test.replicas (database String, table String, zookeeper_path "
                              "String, replica_is_active Map(String, UInt8), is_readonly UInt8, absolute_delay "
                              "UInt64, queue_size UInt32, active_replicas UInt8, total_replicas UInt8, "
                              "zookeeper_exception String) ENGINE = Memory"));
    replicasRow(values);
  }
};

TEST_F(ChangeStandIn, ANotReplicatedEventsTableAnswersReadOnly) {
  auto m = f_.stored();
  auto fact = f_.run.replicaFact(m.Nodes[1]);
  EXPECT_TRUE(fact.Answering);
  EXPECT_TRUE(fact.ReadOnly);
  EXPECT_EQ(fact.Delay, 0);
  EXPECT_EQ(fact.Error, "the events table is not replicated");

  replicas("('orvanel', 'events', '/clickhouse/tables/1/orvanel/events', {'n1': 1, 'n2': 1}, 0, 12, 0, 2, 2, '')");
  fact = f_.run.replicaFact(m.Nodes[1]);
  EXPECT_TRUE(fact.Answering);
  EXPECT_FALSE(fact.ReadOnly);
  EXPECT_EQ(fact.Delay, 12);
  EXPECT_EQ(fact.Error, "");
}

TEST_F(ChangeStandIn, TheClusterListWaitEndsInANoteNamingTheNodesBehind) {
  auto m = f_.stored();
  f_.run.facts.Replicas["n3"] = {.Error = "down"};  // not asked
  // The stand-in's cluster orvanel does not list 10.77.0.12: "not listed"
  // holds at once, "listed" never does.
  f_.run.waitListed("10.77.0.12", false, m);
  EXPECT_NE(f_.out.str().find("    every node that answers (n1, n2, n4) has the new list"), std::string::npos)
      << f_.out.str();
  EXPECT_TRUE(f_.run.res.Notes.empty());
  f_.run.waitListed("10.77.0.12", true, m);
  ASSERT_EQ(f_.run.res.Notes.size(), 1u);
  EXPECT_EQ(f_.run.res.Notes[0],
            "every node's cluster.xml: not within 300ms: still behind: n1, n2, n4; those nodes take the membership "
            "when their engines next look");
}

TEST_F(ChangeStandIn, NamesFromClickHouseAreQuotedInTheStatements) {
  // A table whose name ends a backquoted identifier unless it is escaped.
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE TABLE orvanel.`ev``il` (x UInt64) ENGINE = MergeTree ORDER BY x"));
  replicas("('orvanel', 'ev`il', '/clickhouse/tables/1/orvanel/ev`il', {'n1': 1, 'n2': 1}, 0, 0, 0, 2, 2, '')");
  auto m = f_.stored();
  f_.run.facts.Replicas["n2"] = {.Answering = true};
  f_.run.facts.Replicas["n1"] = {.Answering = true};

  // The sync reaches the table itself: the stand-in says it is not replicated.
  auto sync = f_.run.syncTwins(m.Nodes[1], m, true);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().message().rfind("SYSTEM SYNC REPLICA orvanel.ev`il on n1: ", 0), 0u)
      << sync.error().message();
  EXPECT_NE(sync.error().message().find("not replicated"), std::string::npos) << sync.error().message();

  ASSERT_TRUE(client_->Exec(ctx_, "CREATE TABLE standin_test.zookeeper (path String, name String, value String) "
                                  "ENGINE = Memory"));
  auto retired = f_.run.retireReplicas(m.Nodes[1]);
  ASSERT_TRUE(retired) << retired.error().message();
  auto left = client_->Query(ctx_, "SELECT count() FROM system.tables WHERE database = 'orvanel' AND name = 'ev`il'");
  ASSERT_TRUE(left);
  EXPECT_EQ(ch::toInt(ch::cell(left->rows[0], 0)), 0);
  EXPECT_NE(f_.out.str().find("    n2: orvanel.ev`il detached (its parts stay on the node's disk)"), std::string::npos)
      << f_.out.str();
  EXPECT_NE(f_.out.str().find("    0 replica record(s) of n2 dropped from Keeper"), std::string::npos);
}

TEST_F(ChangeStandIn, TheTwinCheckComparesPartsAndSkipsADetachedNode) {
  ASSERT_TRUE(client_->Exec(ctx_, "INSERT INTO orvanel.events VALUES (1), (2), (3)"));
  // No shared table to sync; the twin is the same server, so it covers the node.
  replicas("('orvanel', 'events', '/clickhouse/tables/1/orvanel/events', {'n1': 1}, 0, 0, 0, 1, 1, '')");
  auto m = f_.stored();
  f_.run.facts.Replicas["n1"] = {.Answering = true};
  f_.run.facts.Replicas["n2"] = {.Answering = true};
  ASSERT_TRUE(f_.run.syncTwins(m.Nodes[1], m, true));
  EXPECT_NE(f_.out.str().find("    n1 holds 3 events, n2 3: nothing is left on n2 alone"), std::string::npos)
      << f_.out.str();

  f_.run.facts.Replicas["n2"] = {.Answering = true, .ReadOnly = true, .Error = "the events table is not replicated"};
  ASSERT_TRUE(f_.run.syncTwins(m.Nodes[1], m, true));
  EXPECT_NE(f_.out.str().find("    n2's tables are detached already"), std::string::npos) << f_.out.str();
}

// A removal that takes a stopped run's record over finds the node drained,
// perhaps by that run a moment before it was killed: it waits for every
// node's list to be without the node before the twins' check, as the run
// that wrote the mark would have. One with no record to take over has
// nothing to wait for (the drain that marked it waited).
TEST_F(ChangeStandIn, ARemovalTakingAStoppedRunOverWaitsForTheListsOfTheNodeItFindsDrained) {
  replicas("('orvanel', 'events', '/clickhouse/tables/1/orvanel/events', {'n1': 1}, 0, 0, 0, 1, 1, '')");
  ASSERT_TRUE(f_.run.update([](cluster::Membership& m) {
    m.Nodes[1].Drained = absl::FromUnixSeconds(1'780'306'200);  // 2026-06-01 09:30 UTC
    return base::kOk;
  }));
  f_.run.facts.Replicas["n1"] = {.Answering = true};
  f_.run.facts.Replicas["n2"] = {.Answering = true};
  f_.run.facts.Replicas["n3"] = {.Error = "down"};  // not asked
  f_.run.opt.Node = "n2";
  for (bool resuming : {false, true}) {
    SCOPED_TRACE(resuming ? "taking a record over" : "no record");
    f_.out.str("");
    f_.run.step = 0;
    f_.run.resuming = resuming;
    f_.run.plan.Steps = std::vector<std::string>(resuming ? 3 : 2, "step");
    ASSERT_TRUE(f_.run.drain(false)) << f_.out.str();
    const std::string out = f_.out.str();
    std::vector<std::string> lines{"==> [1/{0}] Drained already\n", "    n2 is drained since 2026-06-01 09:30 UTC\n"};
    if (resuming) {
      lines.push_back("==> [2/{0}] Every node's cluster.xml without n2\n");
      lines.push_back("    every node that answers (n1, n2, n4) has the new list\n");
    }
    lines.push_back("==> [{1}/{0}] The shard's other replicas take everything it holds\n");
    lines.push_back("    n1 holds 0 events, n2 0: nothing is left on n2 alone\n");
    size_t at = 0;
    for (const auto& l : lines) {
      const std::string line = fmt::format(fmt::runtime(l), resuming ? 3 : 2, resuming ? 3 : 2);
      size_t next = out.find(line, at);
      ASSERT_NE(next, std::string::npos) << line << out;
      at = next + line.size();
    }
    EXPECT_EQ(out.find("cluster.xml") != std::string::npos, resuming) << out;
  }
}

TEST_F(ChangeStandIn, ARemovalRunAgainAfterItsDetachDetachesWhatIsLeftAndGoesOnToTheEnd) {
  // The first run was killed after n2's events table and before its other
  // replicated table (here orvanel.left), which n2 still lists.
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE TABLE orvanel.`left` (x UInt8) ENGINE = MergeTree ORDER BY x"));
  replicas("('orvanel', 'left', '/clickhouse/tables/1/orvanel/left', {'n1': 1}, 0, 0, 0, 1, 1, '')");
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE TABLE standin_test.zookeeper (path String, name String, value String) "
                                  "ENGINE = Memory"));
  ASSERT_TRUE(f_.run.update([](cluster::Membership& m) {
    m.Nodes[1].Drained = absl::FromUnixSeconds(1'780'306'200);  // 2026-06-01 09:30 UTC
    return base::kOk;
  }));
  // The first run detached n2's tables: it still answers, read-only.
  f_.run.facts.Replicas["n1"] = {.Answering = true};
  f_.run.facts.Replicas["n2"] = {.Answering = true, .ReadOnly = true, .Error = "the events table is not replicated"};
  f_.run.opt.Node = "n2";
  f_.run.plan.Steps = std::vector<std::string>(5, "step");
  auto st = f_.run.remove();
  ASSERT_TRUE(st) << st.error().message() << "\n" << f_.out.str();
  std::string out = f_.out.str();
  size_t at = 0;
  for (std::string line : {"==> [1/5] Drained already\n", "    n2 is drained since 2026-06-01 09:30 UTC\n",
                           "==> [2/5] The shard's other replicas take everything it holds\n",
                           "    n2's tables are detached already\n", "==> [3/5] Retire n2's replicas\n",
                           "    n2: orvanel.left detached (its parts stay on the node's disk)\n",
                           "    0 replica record(s) of n2 dropped from Keeper\n",
                           "==> [4/5] Remove n2 from the membership\n",
                           "    n2 is out of the membership: 4 node(s) left, 3 Keeper(s); every node's engine takes it "
                           "within 10s\n",
                           "==> [5/5] Recorded\n"}) {
    size_t next = out.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << out;
    at = next + line.size();
  }
  EXPECT_EQ(f_.stored().Nodes.size(), 4u);
  auto left = client_->Query(ctx_, "SELECT count() FROM system.tables WHERE database = 'orvanel' AND name = 'left'");
  ASSERT_TRUE(left);
  EXPECT_EQ(ch::toInt(ch::cell(left->rows[0], 0)), 0) << "the table the first run did not reach is detached";
}

TEST_F(ChangeStandIn, AnAddressWhereTheNodeDoesNotAnswerTakesTheMarkBack) {
  f_.run.opt.Node = "n2";
  f_.run.plan.NewAddr = "10.77.0.22";
  f_.run.plan.Steps = std::vector<std::string>(8, "step");
  // The stand-in has no macros: the node never answers as itself.
  auto st = f_.run.setAddress();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("n2 at 10.77.0.22: not within 300ms: ClickHouse over TLS: ", 0), 0u)
      << st.error().message();
  EXPECT_NE(st.error().message().find("; the mark is taken back and n2 keeps 10.77.0.12. Give n2 the address "
                                      "10.77.0.22 first (and keep its engine running), or run `sudo orvanel cluster "
                                      "set-address n2 10.77.0.22` on n2 itself"),
            std::string::npos)
      << st.error().message();
  auto m = f_.stored();
  EXPECT_EQ(m.Nodes[1].Moving, "");
  EXPECT_EQ(m.Nodes[1].Addr, "10.77.0.12");
  EXPECT_NE(f_.out.str().find("==> [1/8] Mark n2 as moving to 10.77.0.22\n==> [2/8] n2 answers at 10.77.0.22\n"),
            std::string::npos)
      << f_.out.str();

  // A rerun that finds the mark writes nothing for it.
  ASSERT_TRUE(f_.run.update([](cluster::Membership& mm) {
    mm.Nodes[1].Moving = "10.77.0.22";
    return base::kOk;
  }));
  auto before = f_.store->Read(kMembershipDoc)->version;
  f_.run.step = 0;
  (void)f_.run.setAddress();
  EXPECT_NE(f_.out.str().find("==> [1/8] n2 is moving to 10.77.0.22 already\n"), std::string::npos) << f_.out.str();
  EXPECT_NE(f_.store->Read(kMembershipDoc)->version, before);  // only the mark taken back
  EXPECT_EQ(f_.stored().Nodes[1].Moving, "");
}

TEST_F(ChangeStandIn, TheRegistrationCheckReadsEachReplicaRecordsHostLine) {
  replicas("('orvanel', 'audit', '/clickhouse/tables/1/orvanel/audit', {'n1': 1, 'n2': 1}, 0, 0, 0, 2, 2, '')");
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE TABLE standin_test.zookeeper (path String, name String, value String) "
                                  "ENGINE = Memory"));
  auto m = f_.stored();
  const cluster::Node& n2 = m.Nodes[1];
  auto nodes = [&](std::string_view values) {
    ASSERT_TRUE(client_->Exec(ctx_, "TRUNCATE TABLE standin_test.zookeeper"));
    if (!values.empty()) {
      ASSERT_TRUE(client_->Exec(ctx_, std::string("INSERT INTO standin_test.zookeeper VALUES ") + std::string(values)));
    }
  };
  struct Case {
    std::string name;
    std::string values;
    std::string err;  // "" when it holds
  } cases[] = {
      {"new host on one path, none on the other",
       "('/clickhouse/tables/1/orvanel/audit/replicas/n2', 'host', 'host: 10.77.0.22\\nport: 9009\\n')", ""},
      {"old host, multi-line",
       "('/clickhouse/tables/1/orvanel/events/replicas/n2', 'host', 'host: 10.77.0.12\\nport: 9009\\n')",
       "n2's replicas at 10.77.0.22 in Keeper: not within 300ms: /clickhouse/tables/1/orvanel/events/replicas/n2 still "
       "says host: 10.77.0.12"},
      {"no record anywhere", "", "n2's replicas at 10.77.0.22 in Keeper: not within 300ms: no replica of it found in Keeper"},
  };
  for (const auto& c : cases) {
    nodes(c.values);
    auto st = f_.run.registeredAt("10.77.0.22", n2);
    EXPECT_EQ(st ? "" : st.error().message(), c.err) << c.name;
  }
}

TEST_F(ChangeStandIn, TheLocalRepairRunsOnlyWhenThisNodesClickHouseIsDown) {
  f_.run.opt.Addr = "not an address";
  EXPECT_TRUE(f_.run.localFirst());  // the stand-in answers
  f_.run.client = *ch::Client::Open("http://orvanel:pw@127.0.0.1:1", "");
  EXPECT_TRUE(f_.run.localFirst());  // a rehearsal
  install::Sys live{&f_.log, false};
  f_.run.sys = &live;
  auto st = f_.run.localFirst();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "\"not an address\" is not an IP address");
  EXPECT_FALSE(std::filesystem::exists(f_.run.p.Etc()));
}

// A stand-in configured as node n2 of shard 1: its macro replica says n2 and
// its cluster orvanel lists n1's and n2's addresses.
class ChangeAsNode : public standinSuite<ChangeAsNode> {
 public:
  static constexpr const char* kDir = "change-node";
  static std::vector<std::string> args(const std::filesystem::path& dir) {
    install::testing::Write((dir / "config.xml").string(), R"(<clickhouse>
    <macros><cluster>orvanel</cluster><shard>1</shard><replica>n2</replica></macros>
    <remote_servers><orvanel><shard>
        <replica><host>10.77.0.11</host><port>9440</port></replica>
        <replica><host>10.77.0.12</host><port>9440</port></replica>
    </shard></orvanel></remote_servers>
</clickhouse>
)");
    return {"--config-file", (dir / "config.xml").string()};
  }

 protected:
  void SetUp() override {
    standinSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE standin_test"));
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE TABLE standin_test.zookeeper (path String, name String, value String) "
                                    "ENGINE = Memory"));
  }
};

TEST_F(ChangeAsNode, TheAddressChangesWhenTheNodeAnswersThereAsItself) {
  ASSERT_TRUE(client_->Exec(ctx_, "INSERT INTO standin_test.zookeeper VALUES ('/clickhouse/tables/1/orvanel/events/"
                                  "replicas/n2', 'host', 'host: 10.77.0.22\\nport: 9009\\n')"));
  f_.run.opt.Node = "n2";
  f_.run.plan.NewAddr = "10.77.0.22";
  f_.run.plan.Steps = std::vector<std::string>(6, "step");
  auto st = f_.run.setAddress();
  ASSERT_TRUE(st) << st.error().message() << "\n" << f_.out.str();
  auto m = f_.stored();
  EXPECT_EQ(m.Nodes[1].Addr, "10.77.0.22");
  EXPECT_EQ(m.Nodes[1].Moving, "");
  for (std::string line : {"==> [1/6] Mark n2 as moving to 10.77.0.22\n", "    n2 answers at 10.77.0.22 over TLS as itself\n",
                           "==> [3/6] n2's address is 10.77.0.22 in the membership\n",
                           "    n2's engine rewrites its files and restarts its ClickHouse within 10s\n",
                           "    n2's replicas are registered at 10.77.0.22\n", "==> [6/6] Recorded\n"}) {
    EXPECT_NE(f_.out.str().find(line), std::string::npos) << line << f_.out.str();
  }
  EXPECT_TRUE(f_.run.res.Notes.empty());
}

TEST_F(ChangeAsNode, AnAddressWhereAnotherNodeAnswersKeepsTheOldOne) {
  f_.run.opt.Node = "n3";
  f_.run.plan.NewAddr = "10.77.0.23";
  f_.run.plan.Steps = std::vector<std::string>(7, "step");
  auto st = f_.run.setAddress();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("n3 at 10.77.0.23: not within 300ms: the ClickHouse at 10.77.0.23 is node "
                                       "\"n2\", not n3; the mark is taken back and n3 keeps 10.77.0.13.",
                                       0),
            0u)
      << st.error().message();
  auto m = f_.stored();
  EXPECT_EQ(m.Nodes[2].Addr, "10.77.0.13");
  EXPECT_EQ(m.Nodes[2].Moving, "");
}

TEST_F(ChangeAsNode, TheListWaitHoldsOnceEveryNodeListsTheAddress) {
  auto m = f_.stored();
  f_.run.waitListed("10.77.0.12", true, m);
  EXPECT_TRUE(f_.run.res.Notes.empty()) << f_.out.str();
  EXPECT_NE(f_.out.str().find("    every node that answers (n1, n2, n3, n4) has the new list"), std::string::npos)
      << f_.out.str();
}

// A whole run on an installed-looking root: its cluster file, engine.env
// naming the files store, the membership in that store; every node's
// ClickHouse is the stand-in, every Keeper answers through the hooks, and
// systemctl is the fake.
class ChangeRunner : public ChangeStandIn {
 protected:
  void SetUp() override {
    ChangeStandIn::SetUp();
    if (HasFatalFailure()) return;
    root_ = f_.dir.path() + "/host";
    hostpaths::Paths p{root_};
    std::filesystem::create_directories(p.Etc());
    std::filesystem::create_directories(p.EngineData());
    install::testing::Write(p.EngineEnv(), "ORVANEL_STORE=files\n");
    old_path_ = testutil::Env("PATH");
    setenv("PATH", (testutil::SourcePath("internal/install/testdata/service-steps").string() + ":" + old_path_).c_str(), 1);
    setenv("FAKE_SYSTEMCTL_DIR", f_.dir.path().c_str(), 1);
    auto store = state::OpenFiles(p.EngineData());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Write(kMembershipDoc, *changeMembership().Encode(), "*"));
    local("n1");
    replicas("('orvanel', 'events', '/clickhouse/tables/1/orvanel/events', {'n1': 1, 'n2': 1}, 0, 0, 0, 2, 2, '')");
  }
  void TearDown() override {
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
  }
  void local(const std::string& self) {
    cluster::Local l;
    static_cast<cluster::Membership&>(l) = changeMembership();
    l.This = self;
    install::testing::Write(hostpaths::Paths{root_}.ClusterFile(), *l.Encode());
  }
  ClusterChangeOptions opts(std::string action, std::string node) {
    ClusterChangeOptions o{.Action = std::move(action), .Node = std::move(node), .Actor = "cli:root"};
    o.Client = *client_;
    o.Open = [c = *client_](const cluster::Node&, const std::string&) { return c; };
    o.Probe = [](const base::Context&, const std::string& hp) -> base::Result<cluster::KeeperInfo> {
      return cluster::KeeperInfo{.State = hp.starts_with("10.77.0.11:") ? "leader" : "follower"};
    };
    o.Keeper = [](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
      return std::string();
    };
    o.Dial = [](const base::Context&, const std::string&) { return base::kOk; };
    o.Poll = absl::Milliseconds(10);
    o.Wait = absl::Milliseconds(300);
    return o;
  }
  std::string audit() { return fsutil::ReadFile(hostpaths::Paths{root_}.AuditFile()).value_or(""); }
  // The root of node's host beside this one's, on the same files store.
  std::string hostSharingTheStore(const std::string& node) {
    const std::string root = f_.dir.path() + "/host-" + node;
    hostpaths::Paths p{root};
    std::filesystem::create_directories(p.Etc());
    std::filesystem::create_directories(std::filesystem::path(p.EngineData()).parent_path());
    std::filesystem::create_directory_symlink(hostpaths::Paths{root_}.EngineData(), p.EngineData());
    install::testing::Write(p.EngineEnv(), "ORVANEL_STORE=files\n");
    cluster::Local l;
    static_cast<cluster::Membership&>(l) = changeMembership();
    l.This = node;
    install::testing::Write(p.ClusterFile(), *l.Encode());
    return root;
  }
  // The Keepers' hook over a quorum of voters, Keeper v at 10.77.0.1v: its
  // configuration lists them, a removal takes one out, and each quorum
  // change goes into sent as "HOST COMMAND".
  static decltype(ClusterChangeOptions::Keeper) quorumOf(std::set<int64_t>& voters, std::vector<std::string>& sent) {
    return [&voters, &sent](const base::Context&, const std::string& host,
                            const std::string& cmd) -> base::Result<std::string> {
      if (cmd == "get /keeper/config") {
        std::string config;
        for (int64_t v : voters) config += fmt::format("server.{}=10.77.0.{}:9234;participant;1\n", v, 10 + v);
        return config;
      }
      if (cmd.starts_with("reconfig")) sent.push_back(host + " " + cmd);
      if (constexpr std::string_view kRemove = "reconfig remove \""; cmd.starts_with(kRemove)) {
        int64_t gone = 0;
        std::from_chars(cmd.data() + kRemove.size(), cmd.data() + cmd.size(), gone);
        voters.erase(gone);
      }
      return std::string();
    };
  }

  std::string root_, old_path_;
};

TEST_F(ChangeRunner, ADryRunAndARefusalAreNotAuditedAndAFailedStepIs) {
  std::vector<std::string> planned;
  auto o = opts("drain", "n2");
  o.DryRun = true;
  o.Planned = [&](const cluster::Plan& p) { planned.push_back(p.Node); };
  auto [dry, dst] = ClusterChange(ctx_, root_, f_.sys, o);
  ASSERT_TRUE(dst) << dst.error().message() << f_.out.str();
  ASSERT_TRUE(dry.Plan);
  EXPECT_FALSE(dry.Done);
  EXPECT_EQ(planned, std::vector<std::string>{"n2"});
  EXPECT_EQ(audit(), "");

  // The twins' sync fails on the stand-in: the events table is not replicated there.
  install::Sys live{&f_.log, false};
  auto [failed, fst] = ClusterChange(ctx_, root_, live, opts("drain", "n2"));
  ASSERT_FALSE(fst);
  EXPECT_FALSE(failed.Done);
  EXPECT_EQ(fst.error().message().rfind("SYSTEM SYNC REPLICA orvanel.events on n1: ", 0), 0u) << fst.error().message();
  auto line = json::Parse(audit());
  ASSERT_TRUE(line) << audit();
  EXPECT_EQ(at(*line, "event").AsString(), "cluster.drain");
  EXPECT_FALSE(at(*line, "ok").AsBool());
  EXPECT_EQ(at(*line, "target").AsString(), "n2");
  EXPECT_EQ(at(at(*line, "details"), "kind").AsString(), failed.Plan->Kind);
  EXPECT_TRUE(absl::Time(changeMembershipOf(root_).Nodes[1].Drained) != base::kZeroTime);

  // Drained now, its record kept for the rerun: an undrain beside it is
  // refused, and not audited.
  std::string before = audit();
  auto [refused, rst] = ClusterChange(ctx_, root_, live, opts("undrain", "n2"));
  ASSERT_FALSE(rst);
  EXPECT_TRUE(base::Is(rst.error(), kErrChangeRefused));
  EXPECT_EQ(rst.error().message().rfind("refused: `orvanel cluster drain n2`", 0), 0u) << rst.error().message();
  EXPECT_TRUE(refused.Plan);
  EXPECT_EQ(audit(), before);
}

TEST_F(ChangeRunner, AWitnessRemovalRunsToTheEndAndIsAuditedAsDone) {
  std::string config = "server.1=10.77.0.11:9234;participant;1\nserver.2=10.77.0.13:9234;participant;1\n"
                       "server.3=10.77.0.15:9234;participant;1\n";
  std::vector<std::string> sent;
  auto o = opts("remove", "w1");
  o.Force = true;  // an even count of Keepers left is only a warning then
  o.Keeper = [&](const base::Context&, const std::string& host, const std::string& cmd) -> base::Result<std::string> {
    if (cmd == "get /keeper/config") return config;
    sent.push_back(host + " " + cmd);
    if (cmd == "reconfig remove \"3\"") config = config.substr(0, config.rfind("server.3="));
    return std::string();
  };
  hostpaths::Paths p{root_};
  install::testing::Write(p.EngineData() + "/cluster/nodes/w1.json", "{}");
  install::Sys live{&f_.log, false};
  auto [res, st] = ClusterChange(ctx_, root_, live, o);
  ASSERT_TRUE(st) << st.error().message() << "\n" << f_.out.str();
  EXPECT_TRUE(res.Done);
  ASSERT_TRUE(res.Plan);
  EXPECT_EQ(sent, (std::vector<std::string>{"10.77.0.11 ls /orvanel/nodes", "10.77.0.11 reconfig remove \"3\"",
                                            "10.77.0.11 rm /orvanel/nodes/w1"}));
  auto m = changeMembershipOf(root_);
  EXPECT_EQ(m.Nodes.size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(p.EngineData() + "/cluster/nodes/w1.json"));
  auto line = json::Parse(audit());
  ASSERT_TRUE(line) << audit();
  EXPECT_EQ(at(*line, "event").AsString(), "cluster.remove");
  EXPECT_TRUE(at(*line, "ok").AsBool());
  EXPECT_EQ(at(*line, "actor").AsString(), "cli:root");
  EXPECT_EQ(at(at(*line, "details"), "keeper_id").AsInt64(), 3);
  EXPECT_TRUE(at(at(*line, "details"), "forced").AsBool());
  auto text = json::Marshal(res);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("{\"plan\":{", 0), 0u) << *text;
  EXPECT_NE(text->find(",\"done\":true"), std::string::npos) << *text;
}

TEST_F(ChangeRunner, ADrainAndItsUndrainRunTheirStepsInThePlansNumbers) {
  // n2 shares no table here, so only the events are compared.
  ASSERT_TRUE(client_->Exec(ctx_, "TRUNCATE TABLE standin_test.replicas"));
  replicasRow("('orvanel', 'events', '/clickhouse/tables/1/orvanel/events', {'n1': 1}, 0, 0, 0, 2, 2, '')");
  ASSERT_TRUE(client_->Exec(ctx_, "INSERT INTO orvanel.events VALUES (7)"));
  auto [drained, dst] = ClusterChange(ctx_, root_, f_.sys, opts("drain", "n2"));
  ASSERT_TRUE(dst) << dst.error().message() << "\n" << f_.out.str();
  EXPECT_TRUE(drained.Done);
  size_t steps = drained.Plan->Steps.size();
  for (size_t i = 1; i <= steps; ++i) {
    EXPECT_NE(f_.out.str().find(fmt::format("==> [{}/{}] ", i, steps)), std::string::npos) << f_.out.str();
  }
  EXPECT_EQ(f_.out.str().find(fmt::format("==> [{}/{}] ", steps + 1, steps)), std::string::npos) << f_.out.str();
  EXPECT_NE(f_.out.str().find("    n1 holds 1 events, n2 1: nothing is left on n2 alone"), std::string::npos)
      << f_.out.str();
  EXPECT_FALSE(changeMembershipOf(root_).Nodes[1].Drained.IsZero());

  // The stand-in's cluster never lists n2's address: the undrain still ends,
  // with a note naming every node behind.
  auto [back, bst] = ClusterChange(ctx_, root_, f_.sys, opts("undrain", "n2"));
  ASSERT_TRUE(bst) << bst.error().message() << "\n" << f_.out.str();
  EXPECT_TRUE(back.Done);
  // (Beside the note that this bare root's files were not brought along.)
  EXPECT_TRUE(std::any_of(back.Notes.begin(), back.Notes.end(), [](const std::string& n) {
    return n.find("every node's cluster.xml: not within 300ms: still behind: n1, n2, n3, n4") != std::string::npos;
  })) << f_.out.str();
  EXPECT_TRUE(changeMembershipOf(root_).Nodes[1].Drained.IsZero());
  EXPECT_EQ(audit(), "");  // rehearsals
}

TEST_F(ChangeRunner, AWitnessOrAHostOutsideAClusterRunsNothing) {
  local("w1");
  ASSERT_TRUE(std::filesystem::remove(hostpaths::Paths{root_}.EngineEnv()));  // a store read would fail otherwise
  auto [w, wst] = ClusterChange(ctx_, root_, f_.sys, opts("drain", "n2"));
  EXPECT_EQ(wst.error().message(), "a change to a node runs on a data or ingest node; w1 is a witness");
  EXPECT_FALSE(w.Plan);
  std::filesystem::remove(hostpaths::Paths{root_}.ClusterFile());
  auto [n, nst] = ClusterChange(ctx_, root_, f_.sys, opts("drain", "n2"));
  EXPECT_EQ(nst.error().message(), "this host is not in a cluster");
  EXPECT_EQ(audit(), "");
}


// The membership in the runner's store, edited.
void editStored(const std::string& root, const std::function<void(cluster::Membership&)>& edit) {
  auto store = state::OpenFiles(hostpaths::Paths{root}.EngineData());
  ASSERT_TRUE(store);
  auto r = readMembership(**store, "c0ffee000219");
  ASSERT_TRUE(r) << r.error().message();
  edit(r->second);
  ASSERT_TRUE((*store)->Write(kMembershipDoc, *r->second.Encode(), r->first));
}

// A run killed after its change reached the membership left its record: the
// same command run again takes the record over, finishes (audited, committed)
// and says so, where it was refused as done already and never recorded. The
// record's run is gone either by this host's lock, free, or by its renewal,
// too old on another node.
TEST_F(ChangeRunner, ARunKilledAfterItsMembershipWriteIsFinishedByItsRerun) {
  ASSERT_TRUE(client_->Exec(ctx_, "TRUNCATE TABLE standin_test.replicas"));
  replicasRow("('orvanel', 'events', '/clickhouse/tables/1/orvanel/events', {'n1': 1}, 0, 0, 0, 2, 2, '')");
  const absl::Time now = absl::Now();
  struct Case {
    std::string name;
    std::string action, node, addr;
    std::function<void(cluster::Membership&)> left;  // what the killed run wrote
    std::string by;
    absl::Time renewed;
    std::string said;  // a step line of the rerun
  } cases[] = {
      {"drain", "drain", "n2", "",
       [&](cluster::Membership& m) { m.Nodes[1].Drained = now - absl::Minutes(1); }, "n1", now,
       "] n2 is drained already"},
      {"drain on another node", "drain", "n2", "",
       [&](cluster::Membership& m) { m.Nodes[1].Drained = now - absl::Minutes(1); }, "n3", now - absl::Minutes(6),
       "] n2 is drained already"},
      {"undrain", "undrain", "n2", "", [](cluster::Membership&) {}, "n1", now, "] n2 is in service already"},
      {"remove", "remove", "n4", "", [](cluster::Membership& m) { ASSERT_TRUE(m.Remove("n4")); }, "n1", now,
       "] n4 is out of the membership already"},
      {"remove-shard", "remove-shard", "2", "",
       [](cluster::Membership& m) {
         ASSERT_TRUE(m.Remove("n4"));
         ASSERT_TRUE(m.Remove("n3"));
       },
       "n1", now, "] Shard 2's nodes are out of the membership already"},
      {"set-address", "set-address", "n2", "10.77.0.22",
       [](cluster::Membership& m) { m.Nodes[1].Addr = "10.77.0.22"; }, "n1", now,
       "] n2's address is 10.77.0.22 in the membership already"},
      {"bundle --cancel", "bundle-cancel", "10.77.0.60", "", [](cluster::Membership&) {}, "n1", now,
       "] The reservation for 10.77.0.60 is out already"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(hostpaths::Paths{root_}.AuditFile());
    editStored(root_, [&](cluster::Membership& m) {
      m = changeMembership();
      c.left(m);
      m.Change = cluster::ChangeRecord{.Action = c.action,
                                       .Target = c.node,
                                       .Addr = c.addr,
                                       .By = c.by,
                                       .Actor = "cli:root",
                                       .Started = now - absl::Minutes(10),
                                       .Renewed = c.renewed};
    });
    f_.out.str("");
    int commits = 0;
    auto o = opts(c.action, c.node);
    o.Addr = c.addr;
    o.Commit = [&] {
      ++commits;
      // Committed before the record goes: a run killed here is finished again.
      EXPECT_TRUE(changeMembershipOf(root_).Change) << "the record went before the commit";
    };
    install::Sys live{&f_.log, false};
    auto [res, st] = ClusterChange(ctx_, root_, live, o);
    ASSERT_TRUE(st) << st.error().message() << "\n" << f_.out.str();
    EXPECT_TRUE(res.Done);
    EXPECT_EQ(commits, 1);
    EXPECT_NE(f_.out.str().find(c.said), std::string::npos) << f_.out.str();
    ASSERT_TRUE(res.Plan);
    const size_t steps = res.Plan->Steps.size();
    EXPECT_NE(f_.out.str().find(fmt::format("==> [{}/{}] Recorded", steps, steps)), std::string::npos)
        << f_.out.str();
    EXPECT_TRUE(std::any_of(res.Notes.begin(), res.Notes.end(), [&](const std::string& n) {
      return n.find("stopped before its end; this run took its record over") != std::string::npos;
    })) << absl::StrJoin(res.Notes, "\n");
    auto line = json::Parse(audit());
    ASSERT_TRUE(line) << audit();
    EXPECT_TRUE(at(*line, "ok").AsBool()) << audit();
    EXPECT_EQ(at(*line, "target").AsString(), c.node);
    EXPECT_FALSE(changeMembershipOf(root_).Change) << "the record outlived the run";
  }
}

// A drain that failed after its drained mark keeps its record, as a killed
// one does, so that the same command run again finishes it (the others'
// check, the audit) where it was refused as drained already; run again and
// failing again, it keeps it still. A removal failing at the same check
// clears it: its rerun goes on over a drained node without it.
TEST_F(ChangeRunner, AFailedDrainKeepsItsRecordForTheRerunThatFinishesIt) {
  install::Sys live{&f_.log, false};
  struct Case {
    std::string action;
    int failures;  // runs that fail at the twins' sync before it is mended
    bool kept;
  } cases[] = {{"drain", 1, true}, {"drain", 2, true}, {"remove", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} failing {} time(s)", c.action, c.failures));
    editStored(root_, [](cluster::Membership& m) { m = changeMembership(); });
    ASSERT_TRUE(client_->Exec(ctx_, "TRUNCATE TABLE standin_test.replicas"));
    // n2 shares the events table, which the stand-in does not replicate: the sync fails.
    replicasRow("('orvanel', 'events', '/clickhouse/tables/1/orvanel/events', {'n1': 1, 'n2': 1}, 0, 0, 0, 2, 2, "
                "'')");
    std::filesystem::remove(hostpaths::Paths{root_}.AuditFile());
    for (int i = 0; i < c.failures; ++i) {
      auto [failed, fst] = ClusterChange(ctx_, root_, live, opts(c.action, "n2"));
      ASSERT_FALSE(fst);
      EXPECT_NE(fst.error().message().find("SYSTEM SYNC REPLICA orvanel.events on n1: "), std::string::npos)
          << fst.error().message();
      auto m = changeMembershipOf(root_);
      EXPECT_FALSE(m.Nodes[1].Drained.IsZero());
      ASSERT_EQ(m.Change.has_value(), c.kept) << f_.out.str();
      if (c.kept) {
        EXPECT_EQ(m.Change->Action, c.action);
        EXPECT_TRUE(std::any_of(failed.Notes.begin(), failed.Notes.end(), [](const std::string& n) {
          return n.find("the change record stays: `sudo orvanel cluster drain n2` run again") != std::string::npos;
        })) << absl::StrJoin(failed.Notes, "\n");
      }
    }
    if (!c.kept) continue;
    ASSERT_TRUE(client_->Exec(ctx_, "TRUNCATE TABLE standin_test.replicas"));
    replicasRow("('orvanel', 'events', '/clickhouse/tables/1/orvanel/events', {'n1': 1}, 0, 0, 0, 2, 2, '')");
    f_.out.str("");
    auto [res, st] = ClusterChange(ctx_, root_, live, opts(c.action, "n2"));
    ASSERT_TRUE(st) << st.error().message() << "\n" << f_.out.str();
    EXPECT_TRUE(res.Done);
    EXPECT_NE(f_.out.str().find("] n2 is drained already"), std::string::npos) << f_.out.str();
    EXPECT_FALSE(changeMembershipOf(root_).Change) << "the record outlived the run";
    std::vector<std::string> lines = absl::StrSplit(absl::StripTrailingAsciiWhitespace(audit()), '\n');
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.failures + 1)) << audit();
    auto last = json::Parse(lines.back());
    ASSERT_TRUE(last) << audit();
    EXPECT_TRUE(at(*last, "ok").AsBool()) << audit();
  }
}

// A bundle's cancel beside a join with it that stopped: the voter the join
// added (the quorum lists it, the membership does not) goes before the
// reservation, as the plan's first step says, and the quorum ends as before
// the join; a join that stopped before its Keeper joined leaves nothing to
// take out. A cancel killed after its record replaced the join's finds the
// voter again through the reservation on its rerun. A join still running
// keeps its voter, which it takes out itself on finding its token gone.
TEST_F(ChangeRunner, ABundlesCancelTakesOutTheVoterItsStoppedJoinAdded) {
  const absl::Time now = absl::Now();
  struct Case {
    std::string name;
    std::string action, by;  // the record the stopped run left
    bool voting;             // the join's Keeper in the quorum
    bool running = false;    // the record renewed a moment ago
  } cases[] = {
      {"a join that stopped after its Keeper joined", "join", "n5", true},
      {"a cancel killed after it took the join's record over", "bundle-cancel", "n1", true},
      {"a join that stopped before its Keeper joined", "join", "n5", false},
      {"a join still running", "join", "n5", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = 0;
    editStored(root_, [&](cluster::Membership& m) {
      m = changeMembership();
      auto made = m.NewJoin("n1", "10.77.0.16", 2, now);
      ASSERT_TRUE(made) << made.error().message();
      id = made->second.KeeperID;
      m.Change = cluster::ChangeRecord{.Action = c.action,
                                       .Target = c.action == "join" ? "n5" : "10.77.0.16",
                                       .Addr = c.action == "join" ? "10.77.0.16" : "",
                                       .By = c.by,
                                       .Started = now - absl::Minutes(10),
                                       .Renewed = c.running ? now : now - absl::Minutes(10)};
    });
    ASSERT_NE(id, 0);
    const bool takesOut = c.voting && !c.running;
    std::set<int64_t> voters = {1, 2, 3};
    if (c.voting) voters.insert(id);
    std::vector<std::string> sent;
    auto o = opts("bundle-cancel", "10.77.0.16");
    o.Keeper = quorumOf(voters, sent);
    f_.out.str("");
    install::Sys live{&f_.log, false};
    auto [res, st] = ClusterChange(ctx_, root_, live, o);
    ASSERT_TRUE(st) << st.error().message() << "\n" << f_.out.str();
    EXPECT_EQ(voters.count(id), takesOut ? 0u : static_cast<size_t>(c.voting)) << f_.out.str();
    ASSERT_TRUE(res.Plan);
    const bool stepped = !res.Plan->Steps.empty() && res.Plan->Steps[0].starts_with(fmt::format(
                                                         "Take Keeper {} out of the quorum (reconfig remove {})", id, id));
    EXPECT_EQ(stepped, takesOut) << absl::StrJoin(res.Plan->Steps, "\n");
    if (c.running) {
      EXPECT_TRUE(std::any_of(res.Plan->Warnings.begin(), res.Plan->Warnings.end(), [&](const std::string& w) {
        return w.starts_with("the join with the bundle on n5 runs (since ") &&
               w.ends_with(fmt::format("it takes Keeper {} out of the quorum itself once it finds its token gone; "
                                       "should the join stop before that, this command run again takes it out",
                                       id));
      })) << absl::StrJoin(res.Plan->Warnings, "\n");
    }
    if (takesOut) {
      EXPECT_EQ(sent, std::vector<std::string>{fmt::format("10.77.0.11 reconfig remove \"{}\"", id)});
      EXPECT_NE(f_.out.str().find(fmt::format("==> [1/{}] Take Keeper {} out of the quorum\n", res.Plan->Steps.size(), id)),
                std::string::npos)
          << f_.out.str();
      EXPECT_NE(f_.out.str().find(fmt::format("    Keeper {}, which a join with the bundle added before it stopped, is "
                                              "out of the quorum: 3 vote(s), as before the join\n",
                                              id)),
                std::string::npos)
          << f_.out.str();
    } else {
      EXPECT_TRUE(sent.empty()) << absl::StrJoin(sent, "\n");
    }
    const auto after = changeMembershipOf(root_);
    EXPECT_TRUE(after.Joins.empty());
    EXPECT_FALSE(after.Change) << "the record outlived the run";
  }
}

// A cancel beside a join that runs leaves the join its voter; the join then
// stops before taking it out (killed after its Keeper joined, its record
// replaced by the cancel's, or one of its own written after the cancel and
// left). The cancel run again finds the voter through the cancelled
// reservation's record and takes it out, so that the quorum ends as before
// the join; a third run finds nothing left. A join that still runs keeps
// its voter and the rerun says so.
TEST_F(ChangeRunner, ACancelRunAgainTakesOutTheVoterAJoinBesideItLeft) {
  const absl::Time now = absl::Now();
  struct Case {
    std::string name;
    std::optional<absl::Time> renewed;  // the join's record after the cancel, last renewed then
  } cases[] = {
      {"the join's record replaced by the cancel's", std::nullopt},
      {"a record of the join's own, stopped", now - absl::Minutes(10)},
      {"a record of the join's own, renewed a moment ago", now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = 0;
    const auto joinRecord = [&](absl::Time renewed) {
      return cluster::ChangeRecord{.Action = "join", .Target = "n5", .Addr = "10.77.0.16", .By = "n5",
                                   .Started = now - absl::Minutes(10), .Renewed = renewed};
    };
    editStored(root_, [&](cluster::Membership& m) {
      m = changeMembership();
      auto made = m.NewJoin("n1", "10.77.0.16", 2, now);
      ASSERT_TRUE(made) << made.error().message();
      id = made->second.KeeperID;
      m.Change = joinRecord(now);
    });
    ASSERT_NE(id, 0);
    std::set<int64_t> voters = {1, 2, 3, id};
    std::vector<std::string> sent;
    auto o = opts("bundle-cancel", "10.77.0.16");
    o.Keeper = quorumOf(voters, sent);
    install::Sys live{&f_.log, false};
    const auto run = [&] {
      f_.out.str("");
      return ClusterChange(ctx_, root_, live, o);
    };
    auto [first, fst] = run();
    ASSERT_TRUE(fst) << fst.error().message() << "\n" << f_.out.str();
    EXPECT_TRUE(sent.empty()) << "the cancel beside a running join took its voter: " << absl::StrJoin(sent, "\n");
    const auto cancelled = changeMembershipOf(root_);
    ASSERT_TRUE(cancelled.Joins.empty());
    ASSERT_FALSE(cancelled.Cancelled.empty());
    EXPECT_EQ(cancelled.Cancelled.back().Addr, "10.77.0.16");
    EXPECT_EQ(cancelled.Cancelled.back().KeeperID, id);
    if (c.renewed) editStored(root_, [&](cluster::Membership& m) { m.Change = joinRecord(*c.renewed); });

    auto [again, ast] = run();
    if (c.renewed && *c.renewed == now) {
      ASSERT_FALSE(ast);
      EXPECT_EQ(ast.error().message(),
                fmt::format("no bundle for 10.77.0.16 is waiting to be used, and none is: it was cancelled, and the "
                            "join with it on n5 runs (since {}), its Keeper {} voting; the join takes it out itself "
                            "once it finds its token gone, and this command run again does if the join stops first",
                            absl::FormatTime("%Y-%m-%d %H:%M UTC", now - absl::Minutes(10), absl::UTCTimeZone()), id));
      EXPECT_TRUE(sent.empty()) << absl::StrJoin(sent, "\n");
      EXPECT_EQ(voters.count(id), 1u);
      std::cout << fmt::format("[ CHECK ] {}: run again the cancel leaves Keeper {} to the join, saying so", c.name, id)
                << std::endl;
      continue;
    }
    ASSERT_TRUE(ast) << ast.error().message() << "\n" << f_.out.str();
    ASSERT_TRUE(again.Plan);
    EXPECT_EQ(again.Plan->Keeper, id);
    ASSERT_EQ(again.Plan->Steps.size(), 2u) << absl::StrJoin(again.Plan->Steps, "\n");
    EXPECT_TRUE(again.Plan->Steps[0].starts_with(fmt::format("Take Keeper {} out of the quorum (reconfig remove {}): "
                                                             "a join with the cancelled bundle for 10.77.0.16",
                                                             id, id)))
        << again.Plan->Steps[0];
    EXPECT_EQ(sent, std::vector<std::string>{fmt::format("10.77.0.11 reconfig remove \"{}\"", id)});
    EXPECT_EQ(voters, (std::set<int64_t>{1, 2, 3}));
    EXPECT_NE(f_.out.str().find(fmt::format("==> [1/2] Take Keeper {} out of the quorum\n", id)), std::string::npos)
        << f_.out.str();
    EXPECT_NE(f_.out.str().find("==> [2/2] Recorded\n"), std::string::npos) << f_.out.str();
    EXPECT_FALSE(changeMembershipOf(root_).Change) << "the record outlived the run";

    // Nothing is left: the bundle is not waiting, as after any cancel.
    sent.clear();
    auto [third, tst] = run();
    ASSERT_FALSE(tst);
    EXPECT_EQ(tst.error().message(), "no bundle for 10.77.0.16 is waiting to be used, and none is");
    EXPECT_TRUE(sent.empty()) << absl::StrJoin(sent, "\n");
    std::cout << fmt::format("[ CHECK ] {}: the cancel left Keeper {} to the join; run again it took it out (Keepers "
                             "{} voting); a third run: {}",
                             c.name, id, absl::StrJoin(voters, ""), tst.error().message())
              << std::endl;
  }
}

// A join that reaches its membership write while its bundle's cancel runs
// stops as on a cancelled token (so the membership phase takes its voter out
// again), not as beside another change, which would leave the voter in.
TEST_F(ChangeRunner, AJoinBesideItsBundlesCancelStopsAsOnACancelledToken) {
  std::string token;
  cluster::Node joining;
  editStored(root_, [&](cluster::Membership& m) {
    auto made = m.NewJoin("n1", "10.77.0.16", 2, absl::Now());
    ASSERT_TRUE(made) << made.error().message();
    token = made->first;
    joining = cluster::Node{.Name = "n5", .Addr = "10.77.0.16", .Roles = {"data", "engine"},
                            .KeeperID = made->second.KeeperID, .Shard = 2};
    m.Change = cluster::ChangeRecord{.Action = "bundle-cancel", .Target = "10.77.0.16", .By = "n1",
                                     .Started = absl::Now(), .Renewed = absl::Now()};
  });
  cluster::Local local;
  static_cast<cluster::Membership&>(local) = changeMembershipOf(root_);
  ASSERT_TRUE(local.Add(joining));
  local.This = "n5";
  auto store = state::OpenFiles(hostpaths::Paths{root_}.EngineData());
  ASSERT_TRUE(store);
  const auto before = changeMembershipOf(root_);
  bool refused = false;
  auto st = recordNode(**store, local, token, absl::Now(), &refused);
  ASSERT_FALSE(st);
  EXPECT_TRUE(refused) << st.error().message();
  EXPECT_EQ(st.error().message().rfind("the bundle is being cancelled (`orvanel cluster bundle --cancel 10.77.0.16` "
                                       "since ",
                                       0),
            0u)
      << st.error().message();
  EXPECT_EQ(*changeMembershipOf(root_).Encode(), *before.Encode());
}

// One change at a time: while `remove w1` runs on n1 (held at its Keeper
// step), `remove n3` on n1 is refused by the host's lock and on n3's host by
// the record, each naming the run under way and changing nothing; once the
// first ends its record is gone and the next change may start. A record
// that stopped (its lock free) is not the same change's: that refuses too,
// until --force.
TEST_F(ChangeRunner, ASecondChangeBesideARunningOneRefusesNamingItAndChangesNothing) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go = false;
  std::string config = "server.1=10.77.0.11:9234;participant;1\nserver.2=10.77.0.13:9234;participant;1\n"
                       "server.3=10.77.0.15:9234;participant;1\n";
  auto first = opts("remove", "w1");
  first.Force = true;
  first.Keeper = [&](const base::Context&, const std::string&, const std::string& cmd) -> base::Result<std::string> {
    std::unique_lock lock(mu);
    if (cmd == "get /keeper/config") {
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
      return config;
    }
    if (cmd == "reconfig remove \"3\"") config = config.substr(0, config.rfind("server.3="));
    return std::string();
  };
  install::Sys live{&f_.log, false};
  std::pair<ClusterChangeResult, base::Status> firstOut;
  std::thread t([&] { firstOut = ClusterChange(ctx_, root_, live, first); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testutil::kWait, [&] { return held; }));
  }
  const auto before = changeMembershipOf(root_);
  ASSERT_TRUE(before.Change);
  EXPECT_EQ(before.Change->Action, "remove");
  EXPECT_EQ(before.Change->Target, "w1");

  // On n1 itself: the lock.
  std::ostringstream hereOut;
  install::Log hereLog{&hereOut};
  install::Sys here{&hereLog, false};
  auto [r1, s1] = ClusterChange(ctx_, root_, here, opts("remove", "n3"));
  ASSERT_FALSE(s1);
  EXPECT_TRUE(base::Is(s1.error(), kErrChangeRefused)) << s1.error().message();
  EXPECT_EQ(s1.error().message().rfind("refused: another change run is under way on this host (`orvanel cluster "
                                       "remove w1` since ",
                                       0),
            0u)
      << s1.error().message();

  // On n3's host, sharing the store: the record.
  const std::string other = hostSharingTheStore("n3");
  std::ostringstream thereOut;
  install::Log thereLog{&thereOut};
  install::Sys there{&thereLog, false};
  for (const auto& [action, node] : {std::pair{"remove", "n2"}, std::pair{"drain", "n4"}}) {
    auto o = opts(action, node);
    auto [r2, s2] = ClusterChange(ctx_, other, there, o);
    ASSERT_FALSE(s2) << action << " " << node;
    EXPECT_TRUE(base::Is(s2.error(), kErrChangeRefused)) << s2.error().message();
    EXPECT_EQ(s2.error().message().rfind("refused: `orvanel cluster remove w1` runs since ", 0), 0u)
        << s2.error().message();
    EXPECT_NE(s2.error().message().find("(on n1, cli:root)"), std::string::npos) << s2.error().message();
    EXPECT_EQ(thereOut.str().find("==> [1/"), std::string::npos) << thereOut.str();
  }
  auto during = changeMembershipOf(root_);
  EXPECT_EQ(*during.Encode(), *before.Encode()) << "a refused change wrote the membership";
  EXPECT_EQ(audit(), "") << "a refused change was audited";

  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_TRUE(firstOut.second) << firstOut.second.error().message() << "\n" << f_.out.str();
  auto after = changeMembershipOf(root_);
  EXPECT_FALSE(after.Change);
  EXPECT_EQ(after.Nodes.size(), 4u);

  // A record that stopped part way, its lock free here: another change
  // refuses until --force passes it.
  editStored(root_, [&](cluster::Membership& m) {
    m.Change = cluster::ChangeRecord{
        .Action = "drain", .Target = "n4", .By = "n1", .Started = absl::Now(), .Renewed = absl::Now()};
  });
  auto [r3, s3] = ClusterChange(ctx_, root_, here, opts("drain", "n2"));
  ASSERT_FALSE(s3);
  EXPECT_EQ(s3.error().message().rfind("refused: `orvanel cluster drain n4`, started at ", 0), 0u)
      << s3.error().message();
  EXPECT_NE(s3.error().message().find("stopped before its end"), std::string::npos) << s3.error().message();
  auto dry = opts("drain", "n2");
  dry.DryRun = true;
  dry.Force = true;
  auto [r4, s4] = ClusterChange(ctx_, root_, here, dry);
  ASSERT_TRUE(s4) << s4.error().message();
  ASSERT_TRUE(r4.Plan);
  EXPECT_TRUE(r4.Plan->Refusals.empty());
  EXPECT_TRUE(std::any_of(r4.Plan->Warnings.begin(), r4.Plan->Warnings.end(), [](const std::string& w) {
    return w.rfind("passed with --force: `orvanel cluster drain n4`", 0) == 0;
  }));
}

// `remove w1` (the witness, Keeper 3) on n1 and `remove n3` (Keeper 2) on
// n2's host, started together: both planned from one version of the
// membership, each alone leaving two Keepers, both one. The first to write
// its record goes on to its end; the other refuses at that write, before its
// first step, and changes nothing: its node stays in the membership and in
// service, its Keeper in the quorum, and it is not audited. Each order in
// turn.
TEST_F(ChangeRunner, ARemovalAndAWitnessRemovalAtOnceOneGoesOnAndTheOtherRefuses) {
  const std::string n2host = hostSharingTheStore("n2");
  replicasRow("('orvanel', 'events', '/clickhouse/tables/2/orvanel/events', {'n3': 1, 'n4': 1}, 0, 0, 0, 2, 2, '')");
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE TABLE standin_test.zookeeper (path String, name String, value String) "
                                  "ENGINE = Memory"));
  // ends: the run goes to its end here when it is the first. n3's removal
  // stops at its twins' sync, since the stand-in's events table is not
  // replicated: by then it has drained n3, which the other must not undo.
  struct removal {
    std::string node, root;
    int64_t keeper;
    bool ends;
  };
  const removal w1{"w1", root_, 3, true}, n3{"n3", n2host, 2, false};
  for (const auto& [first, second] : {std::pair{w1, n3}, std::pair{n3, w1}}) {
    SCOPED_TRACE("remove " + first.node + " first");
    editStored(root_, [](cluster::Membership& m) { m = changeMembership(); });
    for (const std::string& r : {root_, n2host}) (void)std::filesystem::remove(hostpaths::Paths{r}.AuditFile());
    std::mutex mu;
    std::condition_variable cv;
    int planned = 0;
    std::string go;  // the removal let past its plan
    std::set<int64_t> voters = {1, 2, 3};
    std::vector<std::string> sent;
    const auto quorum = quorumOf(voters, sent);
    struct out {
      std::ostringstream text;
      install::Log log{&text};
      install::Sys sys{&log, false};
      std::pair<ClusterChangeResult, base::Status> res;
    } a, b;
    const auto start = [&](const removal& r, out& o) {
      auto opt = opts("remove", r.node);
      opt.Force = true;  // an even count of Keepers left is only a warning then
      opt.Keeper = [&](const base::Context& c, const std::string& host, const std::string& cmd) {
        std::lock_guard lock(mu);
        return quorum(c, host, cmd);
      };
      opt.Planned = [&, name = r.node](const cluster::Plan&) {
        std::unique_lock lock(mu);
        ++planned;
        cv.notify_all();
        cv.wait(lock, [&] { return go == name; });
      };
      return std::thread([&o, &r, opt, this] { o.res = ClusterChange(ctx_, r.root, o.sys, opt); });
    };
    std::thread ta = start(first, a), tb = start(second, b);
    const auto let = [&](const std::string& name) {
      std::lock_guard lock(mu);
      go = name;
      cv.notify_all();
    };
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, testutil::kWait, [&] { return planned == 2; }));
    }
    let(first.node);
    ta.join();
    let(second.node);
    tb.join();
    if (first.ends) {
      ASSERT_TRUE(a.res.second) << a.res.second.error().message() << "\n" << a.text.str();
    } else {
      EXPECT_NE(a.text.str().find("==> [1/"), std::string::npos) << a.text.str();
    }
    ASSERT_FALSE(b.res.second) << b.text.str();
    EXPECT_TRUE(base::Is(b.res.second.error(), kErrChangeRefused)) << b.res.second.error().message();
    EXPECT_EQ(b.res.second.error().message().rfind("refused: the membership changed since this run's plan was made",
                                                   0),
              0u)
        << b.res.second.error().message();
    EXPECT_EQ(b.text.str().find("==> [1/"), std::string::npos) << "the second began a step:\n" << b.text.str();
    const auto m = changeMembershipOf(root_);
    const cluster::Node* left = FindNode(m, second.node);
    ASSERT_TRUE(left) << second.node << " left the membership";
    EXPECT_FALSE(left->IsDrained()) << second.node << " was drained";
    EXPECT_FALSE(m.Change) << "a record outlived the runs";
    std::set<int64_t> want = {1, 2, 3};
    if (first.ends) {
      EXPECT_FALSE(FindNode(m, first.node)) << first.node << " is still in the membership";
      want.erase(first.keeper);
    }
    EXPECT_EQ(voters, want) << absl::StrJoin(sent, "\n");
    EXPECT_EQ(m.Keepers().size(), want.size());
    // The refused one is not audited (the audit log is the store's folder,
    // which n2's host reaches through a link that the audit does not follow).
    const std::string audits = audit();
    EXPECT_EQ(audits.find("\"target\":\"" + second.node + "\""), std::string::npos) << audits;
    if (first.root == root_) {
      EXPECT_NE(audits.find("\"target\":\"" + first.node + "\""), std::string::npos) << audits;
    }
    std::cout << fmt::format("[ CHECK ] remove {} and remove {} at once: the first {}; the second refused before its "
                             "first step ({}); membership {}; Keepers {} voting",
                             first.node, second.node, first.ends ? "went to its end" : "went on past its first step",
                             firstLine(b.res.second.error().message()), [&] {
                               std::vector<std::string> names;
                               for (const auto& n : m.Nodes) names.push_back(n.Name + (n.IsDrained() ? " (drained)" : ""));
                               return absl::StrJoin(names, ", ");
                             }(),
                             absl::StrJoin(voters, ""))
              << std::endl;
  }
}

// A join beside a removal, each way round. The join's membership writes
// (its record, written before its Keeper enters the quorum, and the node's
// record) refuse beside the removal's record; the removal refuses beside the
// join's record, which holds from the Keeper's entry until the node is
// recorded. Each names the other and changes nothing.
TEST_F(ChangeRunner, AJoinAndARemovalRefuseBesideEachOtherAndChangeNothing) {
  std::string token;
  cluster::Node joining;
  editStored(root_, [&](cluster::Membership& m) {
    auto made = m.NewJoin("n1", "10.77.0.16", 2, absl::Now());
    ASSERT_TRUE(made) << made.error().message();
    token = made->first;
    joining = cluster::Node{.Name = "n5", .Addr = "10.77.0.16", .Roles = {"data", "engine"},
                            .KeeperID = made->second.KeeperID, .Shard = 2};
  });
  cluster::Local local;
  static_cast<cluster::Membership&>(local) = changeMembershipOf(root_);
  ASSERT_TRUE(local.Add(joining));
  local.This = "n5";
  auto store = state::OpenFiles(hostpaths::Paths{root_}.EngineData());
  ASSERT_TRUE(store);

  // The removal's record, its run alive on n3.
  editStored(root_, [](cluster::Membership& m) {
    m.Change = cluster::ChangeRecord{.Action = "remove", .Target = "w1", .By = "n3", .Actor = "cli:root",
                                     .Started = absl::Now(), .Renewed = absl::Now()};
  });
  const auto before = changeMembershipOf(root_);
  struct Case {
    const char* what;
    std::function<base::Status()> write;
  } cases[] = {
      {"the join's record", [&] { return takeJoinRecord(**store, local, absl::Now()); }},
      {"the node's record",
       [&] {
         cluster::Local l = local;
         return recordNode(**store, l, token, absl::Now());
       }},
  };
  for (const auto& c : cases) {
    base::Status st = c.write();
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(base::Is(st.error(), kErrChangeRefused)) << c.what << ": " << st.error().message();
    EXPECT_EQ(st.error().message().rfind("refused: `orvanel cluster remove w1` runs since ", 0), 0u)
        << c.what << ": " << st.error().message();
    EXPECT_NE(st.error().message().find("(on n3, cli:root)"), std::string::npos) << st.error().message();
    EXPECT_NE(st.error().message().find("; nothing was changed"), std::string::npos) << st.error().message();
    EXPECT_EQ(*changeMembershipOf(root_).Encode(), *before.Encode()) << c.what << " wrote the membership";
  }

  // The removal ended: the join writes its record, and a change beside it
  // refuses naming it.
  editStored(root_, [](cluster::Membership& m) { m.Change.reset(); });
  ASSERT_TRUE(takeJoinRecord(**store, local, absl::Now()));
  const auto joined = changeMembershipOf(root_);
  ASSERT_TRUE(joined.Change);
  EXPECT_EQ(joined.Change->Action, "join");
  EXPECT_EQ(joined.Change->Target, "n5");
  EXPECT_EQ(joined.Change->By, "n5");
  EXPECT_EQ(joined.Change->Addr, "10.77.0.16");
  install::Sys live{&f_.log, false};
  for (const auto& [action, node] : {std::pair{"remove", "w1"}, std::pair{"remove", "n3"}, std::pair{"drain", "n2"}}) {
    auto [r, s] = ClusterChange(ctx_, root_, live, opts(action, node));
    ASSERT_FALSE(s) << action << " " << node;
    EXPECT_TRUE(base::Is(s.error(), kErrChangeRefused)) << s.error().message();
    EXPECT_EQ(s.error().message().rfind("refused: `orvanel cluster join --bundle FILE` runs since ", 0), 0u)
        << action << " " << node << ": " << s.error().message();
    EXPECT_NE(s.error().message().find("(on n5)"), std::string::npos) << s.error().message();
  }
  EXPECT_EQ(*changeMembershipOf(root_).Encode(), *joined.Encode()) << "a refused change wrote the membership";
  EXPECT_EQ(audit(), "") << "a refused change was audited";

  // The join run again takes its own record over; the node's record clears it.
  ASSERT_TRUE(takeJoinRecord(**store, local, absl::Now()));
  cluster::Local l = local;
  auto recorded = recordNode(**store, l, token, absl::Now());
  ASSERT_TRUE(recorded) << recorded.error().message();
  const auto after = changeMembershipOf(root_);
  EXPECT_FALSE(after.Change);
  EXPECT_EQ(after.Nodes.size(), 6u);
  EXPECT_TRUE(after.Joins.empty());
}

TEST(ChangeReconfig, ALostAnswerWithNoOtherKeeperToAskIsNotTakenForDone) {
  RunFixture f;
  f.run.opt.Keeper = [](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
    return base::Fail("keeper-client: Coordination::Exception: Connection loss");
  };
  // No Keeper answered this run's probes: none can say the removal went through.
  f.run.facts.Keepers.clear();
  auto st = f.run.reconfigThrough("127.0.0.2", "reconfig remove \"3\"", "reconfig remove 3", 3, "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no other Keeper answered this run to say whether it went through"),
            std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace orvanel::cluster::host
