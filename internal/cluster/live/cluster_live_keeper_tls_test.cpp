// The Keeper ensemble itself moved to TLS and back by the cluster's TLS
// steps on three live data nodes (one shard, three replicas, three
// Keepers), each node a host of its own network: its stand-in, its Keeper
// (a real ZooKeeper run from the node's cluster.xml, so a restart takes up
// the level the file asks for), its haproxy front and its systemctl, which
// restarts that node's ClickHouse and Keeper together. `orvanel cluster tls
// enable --step certs`, then `--step keeper` run on n1's host as the built
// executable: every Keeper's TLS client port and its quorum's election
// port present the node's certificate, and `disable --step keeper-off`
// closes them again. A writer inserts into the nodes throughout, and every
// write acknowledged is on every replica at the end.
//
// CTest runs the way up; ORVANEL_KEEPER_TLS_SCHEDULE=full (what
// `scripts/cluster-harness test keeper-tls` sets) runs the way back too,
// then restarts n3's Keeper with a quorum certificate of another CA during
// the keeper step, which must end at the Keeper level or the one before,
// the same on all nodes, nothing lost, and moves the ensemble up and back
// once more; then SIGKILLs the keeper step and its way back at their own
// lines and runs the same command again until done (=kills runs only the
// way up and these). What it
// checked goes to standard output and to the file
// ORVANEL_TLS_SCHEDULE_REPORT names.
#include <signal.h>

#include <set>

#include "internal/cluster/live/cluster_live_tls_fronts.h"
#include "internal/base/text.h"
#include "internal/cluster/tls.h"
#include "internal/cluster/versions.h"
#include "internal/testutil/deadline.h"

namespace orvanel::cmd {
namespace {

using Clock = std::chrono::steady_clock;

class KeeperTLSLive : public ClusterLiveFixture<KeeperTLSLive> {
 public:
  static bool OwnNetworks() { return true; }

 protected:
  static int64_t levelOfAll(const cluster::Membership& m) {
    int64_t l = -2;
    for (const auto& n : m.Nodes) {
      const auto at = static_cast<int64_t>(n.TLS);
      if (l == -2) l = at;
      if (l != at) return -1;
    }
    return l;
  }
  static std::string levels(const cluster::Membership& m) {
    std::string out;
    for (const auto& n : m.Nodes) out += fmt::format("{}{}={}", out.empty() ? "" : " ", n.Name, static_cast<int>(n.TLS));
    return out;
  }
  // The quorum's voters as n's Keeper lists them.
  static std::string votersAt(const LiveNode& n) {
    auto r = proc::Run(liveBg().WithTimeout(testutil::kWait),
                       {testutil::ZooKeeperEnsemble::Bin() + "/zkCli.sh", "-server", n.addr + ":9181", "config"});
    std::string ids;
    for (int id = 1; id <= 9 && r; ++id) {
      if (r->out.find(fmt::format("server.{}=", id)) != std::string::npos) ids += std::to_string(id);
    }
    return ids;
  }
  static bool waitVotersAt(const LiveNode& n, const std::string& want) {
    for (testutil::Deadline d; d.Before();) {
      if (votersAt(n) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
};

TEST(KeeperTLSLiveLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("KeeperTLSLive.*"); }

TEST_F(KeeperTLSLive, TheEnsembleMovesToTLSAndBackWithNoWriteLost) {
  const std::string form = testutil::Env("ORVANEL_KEEPER_TLS_SCHEDULE");
  const bool full = form == "full", kills = full || form == "kills";
  if (!proc::LookPath("openssl")) GTEST_SKIP() << "no openssl here: the Keepers' certificates are not read";
  if (!proc::LookPath("nsenter")) GTEST_SKIP() << "no nsenter here: the nodes' processes cannot enter their networks";
  const auto began = Clock::now();

  std::vector<std::unique_ptr<LiveNode>> nodes;
  for (int i = 1; i <= 3; ++i) {
    nodes.push_back(makeNode(fmt::format("n{}", i), fmt::format("10.77.0.{}", i + 1), i));
    if (HasFatalFailure()) return;
  }
  LiveNode& n1 = *nodes[0];
  hostpaths::Paths p1{n1.root->path()};
  auto ca = liveFirstHost(n1);
  ASSERT_TRUE(ca) << ca.error().message();
  for (const auto& n : nodes) prepareHost(*n);
  liveWrite(p1.EngineEnv(), "ORVANEL_STORE=clickhouse\nORVANEL_CH_DSN=http://orvanel:pw@127.0.0.1:8123\n");
  for (const auto& n : nodes) {
    ASSERT_TRUE(n->start()) << n->name << ": " << fsutil::ReadFile((n->ch->dir() / "standin.log").string()).value_or("");
  }
  std::vector<std::unique_ptr<nodeFront>> fronts;
  liveTLSSetUp(n1, nodes, *ca, &fronts);
  if (HasFatalFailure()) return;
  // A log's lines less the repeats of one wait's query, its last 6000 characters.
  auto tail = [](const std::string& s) {
    std::string kept;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) {
      if (line.find("cluster/membership.json'") == std::string::npos) kept += line.substr(0, 300) + "\n";
    }
    return kept.size() > 6000 ? kept.substr(kept.size() - 6000) : kept;
  };
  auto keeperLog = [&](const LiveNode& n) {
    return n.name + "'s Keeper:\n" + fsutil::ReadFile(n.root->path() + "/keeper.log").value_or("") + n.name +
           "'s stand-in (its end):\n" +
           tail(fsutil::ReadFile((n.ch->dir() / "standin.log").string()).value_or(""));
  };

  std::ostringstream initOut;
  install::Log initLog{&initOut};
  install::Sys sys{&initLog, false};
  auto [init, initSt] = initFirst(n1, sys);
  ASSERT_TRUE(initSt) << initSt.error().message() << "\n" << initOut.str() << keeperLog(n1);
  ASSERT_TRUE(waitVotersAt(n1, "1")) << keeperLog(n1);
  for (size_t i = 1; i < nodes.size(); ++i) {
    join(*nodes[i], n1);
    if (HasFatalFailure()) {
      std::cout << keeperLog(n1) << keeperLog(*nodes[i]);
      return;
    }
    for (const auto& n : nodes) {
      if (n->name > nodes[i]->name) break;
      ASSERT_EQ(eventually(n->client(),
                           fmt::format("SELECT toString(countIf(data LIKE '%\"{}\"%') > 0) FROM orvanel_meta.documents "
                                       "WHERE name = 'cluster/membership.json'",
                                       nodes[i]->name),
                           "1"),
                "1")
          << nodes[i]->name << "'s membership write on " << n->name << "\n" << keeperLog(*n);
    }
  }
  ASSERT_TRUE(waitVotersAt(n1, "123")) << keeperLog(n1);
  {
    auto store = state::OpenClickHouse(liveBg(), n1.client(), "orvanel_meta", std::chrono::milliseconds(0));
    ASSERT_TRUE(store) << store.error().message();
    for (const auto& n : nodes) {
      auto w = cluster::WriteNodeVersions(**store, {.Node = n->name, .Engine = "1.9.0", .ClickHouse = "26.5.1.1",
                                                    .Seen = absl::Now(), .Via = std::string(cluster::kViaEngine)});
      ASSERT_TRUE(w) << w.error().message();
    }
    (void)(*store)->Close();
  }
  std::vector<std::unique_ptr<nodeEngine>> engines;
  for (size_t i = 1; i < nodes.size(); ++i) {
    hostpaths::Paths p{nodes[i]->root->path()};
    liveWrite(p.State(), R"({"engine_version":"1.9.0","clickhouse_password":"pw","clickhouse_search_password":"spw"})");
    // The CA beside ClickHouse's pair, as the install leaves it: without it
    // a node's level stays plain whatever the membership says.
    liveWrite(p.ClickHouseCA(), ca->certPEM);
    engines.push_back(std::make_unique<nodeEngine>(*nodes[i], [this, &n1] { return membership(n1); }));
  }
  for (auto& f : fronts) f->follow();
  auto applies = [&] {
    std::string out;
    for (auto& e : engines) out += e->said();
    return out;
  };
  const auto setUp = Clock::now();
  say(fmt::format("three data nodes, each in a network of its own, up in {} s ({} form)", secondsSince(began),
                  full ? "full" : kills ? "kills" : "short"));

  std::vector<ch::Client> clients;
  for (const auto& n : nodes) clients.push_back(n->client());
  countedWriter writer(clients);

  auto text = [](const std::string& file) { return fsutil::ReadFile(file).value_or(""); };
  static int runs = 0;
  auto start = [&](bool enable, const std::string& step, std::string* out) {
    *out = n1.root->path() + fmt::format("/tls-{}.out", ++runs);
    return runOn(n1, {"cluster", "tls", enable ? "enable" : "disable", "--step", step, "--yes", "--wait", "60s"},
                 *out);
  };
  auto everyLog = [&] {
    std::string out = applies();
    for (const auto& n : nodes) {
      out += keeperLog(*n) + n->name + "'s systemctl:\n" +
             fsutil::ReadFile(sysdir(*n) + "/argv.log").value_or("") + n->name + "'s cluster.xml:\n" +
             fsutil::ReadFile(hostpaths::Paths{n->root->path()}.ClickHouseClusterConfig()).value_or("");
    }
    return out;
  };
  // What a Keeper's port presents to n1's client pair.
  const std::string caFile = hostpaths::Paths{n1.root->path()}.ClickHouseCA();
  auto presented = [&](const LiveNode& to, int port) {
    return presentedSerial(fmt::format("{}:{}", to.addr, port), caFile, n1);
  };
  std::vector<std::string> checked;
  auto check = [&](const std::string& line) {
    checked.push_back(line);
    say(line);
  };
  // One step run to its end; the level all nodes are at after it.
  auto step = [&](bool enable, const std::string& name, int64_t want) {
    const auto t0 = Clock::now();
    std::string out;
    pid_t pid = start(enable, name, &out);
    EXPECT_EQ(waitExit(pid, std::chrono::seconds(900)), 0) << text(out) << everyLog();
    auto m = membership(n1);
    EXPECT_TRUE(m);
    const int64_t now = m ? levelOfAll(*m) : -1;
    EXPECT_EQ(now, want) << (m ? levels(*m) : "") << "\n" << text(out);
    EXPECT_FALSE(m && m->TLS && m->TLS->Step) << "no step record left behind: " << text(out);
    check(fmt::format("{} --step {}: every node at level {} in {} s", enable ? "enable" : "disable", name, now,
                      secondsSince(t0)));
    return now;
  };
  // Every Keeper's TLS client port and its election port present its
  // node's certificate (at the Keeper level), or nothing (below it).
  auto keepersAt = [&](int64_t level) {
    for (const auto& n : nodes) {
      // Below the Keeper level a port presents no certificate at all.
      const std::string want = level >= 2 ? fileSerial(*n) : "none";
      auto seen = [&](int port) {
        const std::string got = presented(*n, port);
        return got.starts_with("serial=") ? got : "none";
      };
      std::string tlsPort, election;
      for (testutil::Deadline d; d.Before();) {
        tlsPort = seen(9281), election = seen(3888);
        if (tlsPort == want && election == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      EXPECT_EQ(tlsPort, want) << n->name << "'s TLS client port\n" << keeperLog(*n);
      EXPECT_EQ(election, want) << n->name << "'s election port\n" << keeperLog(*n);
    }
    EXPECT_TRUE(waitVotersAt(n1, "123")) << everyLog();
    check(fmt::format("every Keeper's TLS client and election ports {}, the quorum 1, 2, 3",
                      level >= 2 ? "present its node's certificate" : "present nothing"));
  };

  int64_t level = step(true, "certs", 1);
  if (!HasFailure()) level = step(true, "keeper", 2);
  if (!HasFailure()) keepersAt(2);
  // The way back, in the full form (CTest's run ends at the Keeper level,
  // within its budget).
  if (full && !HasFailure()) level = step(false, "keeper-off", 1);
  if (full && !HasFailure()) keepersAt(1);

  if (full && !HasFailure()) {
    // n3's Keeper restarted with a quorum pair of another CA within the
    // step: the step ends at the Keeper level or the one before, the same
    // on every node, with no record left.
    auto other = localca::NewLocalCA("elsewhere.test");
    ASSERT_TRUE(other) << other.error().message();
    auto wrong = other->ca.NodeCert({"localhost"}, {nodes[2]->addr});
    ASSERT_TRUE(wrong) << wrong.error().message();
    const std::string key = nodes[2]->root->path() + "/wrong.key", store = nodes[2]->root->path() + "/wrong.pem";
    liveWrite(key, wrong->keyPEM, std::filesystem::perms(0600));
    const std::string pk8 = liveShell("openssl pkcs8 -topk8 -nocrypt -in " + key);
    ASSERT_TRUE(pk8.starts_with("-----BEGIN PRIVATE KEY-----")) << pk8;
    liveWrite(store, pk8 + "\n" + wrong->certPEM, std::filesystem::perms(0600));
    nodes[2]->onHost([&] { nodes[2]->keeperEnv = "FAKE_KEEPER_QUORUM_KEYSTORE=" + store; });
    const auto t0 = Clock::now();
    std::string out;
    pid_t pid = start(true, "keeper", &out);
    const int rc = waitExit(pid, std::chrono::seconds(600));
    EXPECT_NE(rc, -1) << "the step did not end: " << text(out) << everyLog();
    nodes[2]->onHost([&] { nodes[2]->keeperEnv.clear(); });
    auto m = membership(n1);
    ASSERT_TRUE(m);
    const int64_t now = levelOfAll(*m);
    EXPECT_TRUE(now == 1 || now == 2) << levels(*m) << "\n" << text(out) << everyLog();
    EXPECT_FALSE(m->TLS && m->TLS->Step) << "no step record left behind: " << text(out);
    check(fmt::format("enable --step keeper with n3's Keeper on a quorum certificate of another CA: exit {}, level "
                      "1 -> {} in {} s",
                      rc, now, secondsSince(t0)));
    level = now < 0 ? level : now;
    // n3's own pair again: the ensemble to TLS and back once more.
    if (!HasFailure()) {
      if (level == 2) {
        ASSERT_TRUE(nodes[2]->restart()) << keeperLog(*nodes[2]);
      } else {
        level = step(true, "keeper", 2);
      }
      if (!HasFailure()) keepersAt(2);
      if (!HasFailure()) level = step(false, "keeper-off", 1);
      if (!HasFailure()) keepersAt(1);
    }
  }

  // The keeper step and its way back SIGKILLed at their own lines, then the
  // same command again until done: the ensemble ends at the level asked
  // for, the same on every node, every Keeper's ports presenting what that
  // level says, and no record left.
  struct killAt {
    std::string name;
    bool enable;
    std::string at;  // the printed line it waits for
  };
  const std::vector<killAt> killSchedule{
      {"enable --step keeper, SIGKILL at the flip's line", true, "] the flip: "},
      {"disable --step keeper-off, SIGKILL at the flip's line", false, "] the flip: "},
      {"enable --step keeper, SIGKILL once the flip saw the quorum and a write", true,
       "the quorum holds and writes go through"},
      {"disable --step keeper-off, SIGKILL at its last phase's line", false, "[2/"},
  };
  for (const auto& k : killSchedule) {
    if (!kills || HasFailure()) break;
    SCOPED_TRACE(k.name);
    const std::string name = k.enable ? "keeper" : "keeper-off";
    const int64_t asked = k.enable ? 2 : 1;
    // The schedule alternates; a level already at the one asked for goes
    // the other way first.
    if (level == asked) level = step(!k.enable, k.enable ? "keeper-off" : "keeper", k.enable ? 1 : 2);
    if (HasFailure()) break;
    const auto t0 = Clock::now();
    std::string out;
    pid_t pid = start(k.enable, name, &out);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitOutput(out, k.at, pid, std::chrono::seconds(300))) << text(out) << everyLog();
    ::kill(-pid, SIGKILL);
    ASSERT_NE(waitExit(pid), -1);
    std::string log = text(out);
    int reruns = 0, rc = -1;
    do {
      ASSERT_LT(reruns, 3) << "not done after three reruns: " << log << everyLog();
      ++reruns;
      pid = start(k.enable, name, &out);
      rc = waitExit(pid, std::chrono::seconds(600));
      log += "\n--- rerun " + std::to_string(reruns) + "\n" + text(out);
    } while (rc != 0 && text(out).find("refused: the next step is ") == std::string::npos);
    auto m = membership(n1);
    ASSERT_TRUE(m);
    const int64_t now = levelOfAll(*m);
    EXPECT_EQ(now, asked) << "a rerun ends at the level asked for: " << levels(*m) << "\n" << log << everyLog();
    EXPECT_FALSE(m->TLS && m->TLS->Step) << "no step record left behind: " << log;
    if (HasFailure()) break;
    keepersAt(now);
    level = now;
    check(fmt::format("{}: killed, {} rerun(s), level {} -> {} in {} s", k.name, reruns, asked == 2 ? 1 : 2, now,
                      secondsSince(t0)));
  }

  // Every acknowledged write on every replica.
  const std::vector<std::string> acked = writer.stop();
  EXPECT_GT(acked.size(), 0u);
  for (const auto& n : nodes) {
    const std::vector<std::string> lost = countedWriter::lacking(*n, acked);
    EXPECT_TRUE(lost.empty()) << n->name << " lacks " << lost.size() << " acknowledged writes, first "
                              << (lost.empty() ? "" : lost.front());
  }
  check(fmt::format("writes: {} acknowledged, {} refused or timed out, none missing on any of the {} replicas",
                    acked.size(), writer.failed.load(), nodes.size()));
  say(fmt::format("{} checks{}, schedule {} s, in all {} s (level {} at the end)", checked.size(),
                  HasFailure() ? " (FAILED)" : "", secondsSince(setUp), secondsSince(began), level));
}

}  // namespace
}  // namespace orvanel::cmd
