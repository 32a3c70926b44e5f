// The TLS steps on the live cluster: n1 made the first node, n2 joined as
// its replica, and `orvanel cluster tls ...` run as the built executable on
// n1's host. First `enable --step certs --yes` while neither haproxy front
// takes up a node's new certificate, so the step waits on n1 until Ctrl-C
// (SIGINT) ends it: the run undoes the step, every node is back at its level
// before, and the step's record is gone, as a second `cluster tls status`
// shows. Then, with each front serving its node's own pair and taking up a
// new one as ClickHouse reloads its files, the same step goes through and
// `cluster tls rotate --yes` renews both: what openssl s_client reads from
// each front is a new serial, the one of the node's certificate file.
// Last, n2's front demands a client certificate, as ClickHouse's HTTPS
// port does at the strict level: n1's `orvanel serve` still takes n2 for
// searches with the certificate the certificates step gave its engine.
#include <signal.h>

#include "internal/cluster/live/cluster_live_tls_fronts.h"
#include "internal/cluster/host/cluster_tls_files.h"
#include "internal/cluster/tls.h"
#include "internal/cluster/versions.h"
#include "internal/base/text.h"
#include "internal/testutil/deadline.h"
#include <absl/strings/str_join.h>

namespace orvanel::cmd {
namespace {

class LiveTLSZK : public ClusterLiveFixture<LiveTLSZK> {
 public:
  static std::vector<std::string> EnsembleAddrs() { return {"10.77.0.2", "10.77.0.3"}; }

 protected:
  static int64_t levelOf(const cluster::Membership& m, const std::string& name) {
    for (const auto& n : m.Nodes) {
      if (n.Name == name) return static_cast<int64_t>(n.TLS);
    }
    return -1;
  }
  // `orvanel cluster tls status` on n's host.
  std::string tlsStatus(const LiveNode& n, const std::string& name) {
    const std::string file = n.root->path() + "/" + name;
    pid_t pid = runOn(n, {"cluster", "tls", "status"}, file);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid), 0) << fsutil::ReadFile(file).value_or("");
    return fsutil::ReadFile(file).value_or("");
  }
};

TEST(LiveTLSZKLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("LiveTLSZK.*"); }

TEST_F(LiveTLSZK, AnInterruptedStepIsUndoneThenARotationRenewsWhatEachFrontPresents) {
  std::string said;
  ASSERT_TRUE(shrinkVoters("1", &said)) << said;

  auto n1 = makeNode("n1", "10.77.0.2", 1), n2 = makeNode("n2", "10.77.0.3", 2);
  hostpaths::Paths p1{n1->root->path()};
  auto ca = liveFirstHost(*n1);
  ASSERT_TRUE(ca) << ca.error().message();
  // The step runs on n1's host: its stand-in is its ClickHouse on 8123.
  prepareHost(*n1);
  liveWrite(p1.EngineEnv(), fmt::format("ORVANEL_STORE=clickhouse\nORVANEL_CH_DSN=http://orvanel:pw@127.0.0.1:{}\n",
                                        n1->ch->port()));
  for (const LiveNode* n : {n1.get(), n2.get()}) ASSERT_TRUE(n->ch->Start()) << n->name;
  ASSERT_TRUE(n1->client().Exec(liveBg(), "CREATE DATABASE IF NOT EXISTS orvanel"));
  ASSERT_TRUE(n1->client().Exec(liveBg(), schema::TableStatement("orvanel", "events", false)));
  {
    auto store = state::OpenClickHouse(liveBg(), n1->client(), "orvanel_meta", std::chrono::milliseconds(0));
    ASSERT_TRUE(store) << store.error().message();
    (void)(*store)->Close();
  }
  // The fronts keep the one server certificate (the server purpose alone)
  // whatever the nodes issue themselves, and ask no client for one, as a
  // cluster before its first step.
  auto server = ca->ca.issue({"localhost"}, {"10.77.0.2", "10.77.0.3"}, {localca::ExtKeyUsage::kServerAuth},
                             absl::Now() - absl::Hours(1));
  ASSERT_TRUE(server) << server.error().message();
  nodeFront f1(*n1, ca->certPEM, server->certPEM + server->keyPEM), f2(*n2, ca->certPEM, server->certPEM + server->keyPEM);
  ASSERT_TRUE(f1.start()) << f1.error;
  ASSERT_TRUE(f2.start()) << f2.error;

  std::ostringstream initOut;
  install::Log initLog{&initOut};
  install::Sys sys{&initLog, false};
  auto [init, initSt] = initFirst(*n1, sys);
  ASSERT_TRUE(initSt) << initSt.error().message() << "\n" << initOut.str();
  join(*n2, *n1);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitVoters("12")) << zk_->Cli(1, {"config"});
  // n1's Keeper on n1's loopback too, as a node's own Keeper listens there:
  // the apply on n1 probes 127.0.0.1:9181 for the level its servers run, and
  // without an answer there watches 45 s for a restart on its way up.
  struct forward {
    pid_t pid = -1;
    ~forward() {
      if (pid > 0) ::kill(-pid, SIGTERM), ::waitpid(pid, nullptr, 0);
    }
  } loopback;
  if (proc::LookPath("socat")) {
    loopback.pid = testutil::Spawn({"socat", "TCP-LISTEN:9181,bind=127.0.0.1,fork,reuseaddr", "TCP:10.77.0.2:9181"},
                                   {.out = n1->root->path() + "/socat.out", .new_group = true});
  } else {
    std::cout << "[ NOTE ] no socat: n1's Keeper does not answer on its loopback, and each apply there waits 45 s\n";
  }
  {
    // Both engines' version records, as their engines write them.
    auto store = state::OpenClickHouse(liveBg(), n1->client(), "orvanel_meta", std::chrono::milliseconds(0));
    ASSERT_TRUE(store) << store.error().message();
    for (const char* name : {"n1", "n2"}) {
      auto w = cluster::WriteNodeVersions(**store, {.Node = name, .Engine = "1.9.0", .ClickHouse = "26.5.1.1",
                                                    .Seen = absl::Now(), .Via = std::string(cluster::kViaEngine)});
      ASSERT_TRUE(w) << w.error().message();
    }
    (void)(*store)->Close();
  }
  auto was = membership(*n1);
  ASSERT_TRUE(was);
  ASSERT_EQ(levelOf(*was, "n1"), 0);
  ASSERT_EQ(levelOf(*was, "n2"), 0);

  // The step as the real command, interrupted in its wait on a node.
  const std::string out = n1->root->path() + "/enable.out";
  pid_t pid = runOn(*n1, {"cluster", "tls", "enable", "--step", "certs", "--yes", "--wait", "5m"}, out);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitOutput(out, "[1/1] certificates with both purposes on n1, n2", pid, std::chrono::seconds(150)))
      << fsutil::ReadFile(out).value_or("");
  // Under way: the membership has the step's record and n1 at its new level,
  // and the status says so. The level is the phase's first write, which the
  // run retries for two minutes, each try bounded by the store's 30 s: a
  // loaded host's replicated write can take most of that.
  constexpr auto kLevelWrite = std::chrono::seconds(150);
  std::optional<cluster::Membership> during;
  for (testutil::Deadline d(kLevelWrite); d.Before();) {
    during = membership(*n1);
    if (during && levelOf(*during, "n1") == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto levelWritten = std::chrono::steady_clock::now();
  ASSERT_TRUE(during) << "n1's membership not read";
  EXPECT_EQ(levelOf(*during, "n1"), 1) << "n1 at its new level in the membership within " << kLevelWrite.count()
                                       << " s of the phase's start; the run said: "
                                       << fsutil::ReadFile(out).value_or("");
  ASSERT_TRUE(during->TLS && during->TLS->Step) << "the step's record while it runs";
  EXPECT_EQ(during->TLS->Step->Name, "certs");
  EXPECT_EQ(during->TLS->Step->By, "n1");
  const std::string first = tlsStatus(*n1, "status-during.out");
  EXPECT_NE(first.find("step:      certs, started on n1 at "), std::string::npos) << first;
  // The phase's own apply on n1, after its write, ends with SYSTEM RELOAD
  // CONFIG, bounded at 30 s; past that the run is in its wait on n1, whose
  // front still shows the certificate with the server purpose alone (--wait 5m).
  EXPECT_FALSE(waitOutput(out, "Undoing the step", pid,
                          std::chrono::duration_cast<std::chrono::seconds>(
                              levelWritten + std::chrono::seconds(35) - std::chrono::steady_clock::now())))
      << "still waiting when the signal comes: " << fsutil::ReadFile(out).value_or("");
  ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the run ended before the signal: "
                                                 << fsutil::ReadFile(out).value_or("");

  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const int rc = waitExit(pid, std::chrono::seconds(240));
  const std::string text = fsutil::ReadFile(out).value_or("");
  EXPECT_NE(rc, 0) << text;
  EXPECT_NE(rc, -1) << "the undo did not end: " << text;
  EXPECT_NE(text.find("Undoing the step"), std::string::npos) << text;
  EXPECT_NE(text.find("the step was undone and the cluster is as it was before it"), std::string::npos) << text;
  EXPECT_EQ(text.find(": not within "), std::string::npos) << "the signal, not the wait, ended the phase: " << text;

  auto after = membership(*n1);
  ASSERT_TRUE(after);
  EXPECT_EQ(levelOf(*after, "n1"), 0) << text;
  EXPECT_EQ(levelOf(*after, "n2"), 0) << text;
  EXPECT_FALSE(after->TLS && after->TLS->Step) << "the step's record is cleared: " << text;
  const std::string second = tlsStatus(*n1, "status-after.out");
  EXPECT_EQ(second.find("step:"), std::string::npos) << second;
  EXPECT_NE(second.find("stage:     plain"), std::string::npos) << second;
  EXPECT_NE(second.find("next:      sudo orvanel cluster tls enable"), std::string::npos) << second;

  // A rotation over the fronts: each front serves its node's pair and takes
  // up a new one, n2's files follow the membership as its engine's
  // reconciler brings them (in this process), and the certificates step
  // goes through first; then `cluster tls rotate --yes`.
  if (!proc::LookPath("openssl")) {
    GTEST_SKIP() << "no openssl here: the serials the fronts present are not read";
  }
  // n2's install record, as its install left it and its TLS folder (the join
  // here is in this process and makes neither).
  liveWrite(hostpaths::Paths{n2->root->path()}.State(),
            R"({"engine_version":"1.9.0","clickhouse_password":"pw","clickhouse_search_password":"spw"})");
  std::filesystem::create_directories(
      std::filesystem::path(hostpaths::Paths{n2->root->path()}.ClickHouseCert()).parent_path());
  f1.follow();
  f2.follow();
  nodeEngine engine2(*n2, [&] { return membership(*n1); });
  const std::string certsOut = n1->root->path() + "/certs.out";
  pid = runOn(*n1, {"cluster", "tls", "enable", "--step", "certs", "--yes", "--wait", "1m"}, certsOut);
  ASSERT_GT(pid, 0);
  const int certsRC = waitExit(pid, std::chrono::seconds(180));
  ASSERT_EQ(certsRC, 0) << fsutil::ReadFile(certsOut).value_or("") << "\nn2's applies: " << engine2.said();
  const std::string caFile = n1->root->path() + "/front-ca.pem";
  liveWrite(caFile, ca->certPEM);
  hostpaths::Paths p2{n2->root->path()};
  auto inFile = [](const LiveNode& n) { return fileSerial(n); };
  auto settled = [&](const LiveNode& n) { return settledSerial(n, caFile, *n1); };
  const std::string before1 = settled(*n1), before2 = settled(*n2);
  ASSERT_TRUE(before1.starts_with("serial=")) << before1;
  ASSERT_TRUE(before2.starts_with("serial=")) << before2;

  const std::string rotateOut = n1->root->path() + "/rotate.out";
  pid = runOn(*n1, {"cluster", "tls", "rotate", "--yes"}, rotateOut);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(waitExit(pid, std::chrono::seconds(240)), 0) << fsutil::ReadFile(rotateOut).value_or("");
  EXPECT_NE(fsutil::ReadFile(rotateOut).value_or("").find(
                "rotated: every data and ingest node serves and presents a certificate issued now"),
            std::string::npos)
      << fsutil::ReadFile(rotateOut).value_or("");
  for (const auto& [n, was] : {std::pair<const LiveNode*, std::string>{n1.get(), before1}, {n2.get(), before2}}) {
    const std::string now = settled(*n);
    EXPECT_TRUE(now.starts_with("serial=")) << n->name << ": " << now;
    EXPECT_NE(now, was) << n->name << " presents the certificate from before the rotation";
    EXPECT_EQ(now, inFile(*n)) << n->name << " presents its certificate file's";
  }

  // n2's front demands a client certificate of the cluster's CA, as its
  // ClickHouse's HTTPS port does from the strict step on. A client without
  // one is refused; n1's engine (`orvanel serve` on its host), presenting
  // the certificate the certificates step gave it, takes n2 for searches.
  ASSERT_TRUE(f2.demandCertificates(true)) << f2.error;
  {
    const std::string n2URL = "https://10.77.0.3:8443";
    auto bare = cluster::host::clientTLS(n1->root->path() + "/no.crt", n1->root->path() + "/no.key", caFile);
    ASSERT_TRUE(bare) << bare.error().message();
    auto refused = bare->Apply(n2->client().ForServer(n2URL));
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_FALSE(refused->Query(liveBg().WithTimeout(std::chrono::seconds(30)), "SELECT 1"))
        << "the strict front took a client with no certificate";
    auto engine = cluster::host::EngineClusterTLS(n1->root->path());
    ASSERT_TRUE(engine) << engine.error().message();
    auto taken = engine->Apply(n2->client().ForServer(n2URL));
    ASSERT_TRUE(taken) << taken.error().message();
    auto answer = taken->Query(liveBg().WithTimeout(std::chrono::seconds(30)), "SELECT 1");
    EXPECT_TRUE(answer) << "n1's engine certificate at n2's strict front: " << answer.error().message();
  }
  auto served = serveOn(*n1, {fmt::format("ORVANEL_CH_DSN=http://orvanel:pw@127.0.0.1:{}", n1->ch->port()),
                              "ORVANEL_DATA=/var/lib/orvanel/engine",
                              fmt::format("ORVANEL_ADDR=127.0.0.1:{}", testutil::FreePort()),
                              "ORVANEL_REQUEST_BUDGET=off", "ORVANEL_TEST_LEASE_TTL=3s",
                              "ORVANEL_TEST_CLUSTER_EVERY=500ms"});
  ASSERT_GT(served->pid, 0);
  EXPECT_TRUE(waitOutput(served->out, "msg=\"replica takes searches\" node=n2", served->pid,
                         std::chrono::seconds(120)))
      << fsutil::ReadFile(served->out).value_or("");
  say("n2's front demands a certificate of the cluster's CA: a client without one is refused, and n1's engine "
      "presents the one the certificates step gave it and takes n2 for searches");
}

}  // namespace
}  // namespace orvanel::cmd
