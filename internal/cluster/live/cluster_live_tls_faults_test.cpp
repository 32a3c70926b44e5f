// The TLS levels' schedule of interruptions on four live data nodes (one
// shard, four replicas, four Keepers): `orvanel cluster tls enable|disable`
// run on n1's host as the built executable, and at a line it prints (a
// phase, or the undo's) one fault: SIGKILL, then the same command again
// until it is done; SIGINT or SIGHUP, whose undo must finish; SIGINT and
// then SIGKILL in the undo; n1's ClickHouse, which holds the state store the
// command writes through, or n3's frozen for a while; the command's clock
// 20 s ahead under faketime. Each ends with every node at the level asked for or the one
// before, the same on all, no step record left, and `cluster tls status`
// saying so; a writer inserts into the nodes throughout, and every write
// acknowledged is on every replica at the end. A rotation's new serials
// are read with openssl s_client from every node, with that node's client
// certificate, off every node's front.
//
// CTest runs the short schedule; ORVANEL_TLS_SCHEDULE=full (what
// `scripts/cluster-harness test tls-faults` sets) runs all of it, and
// ORVANEL_TLS_SCHEDULE=bench only times steps up and down
// (ORVANEL_TLS_BENCH_ROUNDS of each, bench/cluster/tls_step_bench.sh). What it
// checked goes to standard output and, as the launcher keeps that to
// itself, to the file ORVANEL_TLS_SCHEDULE_REPORT names.
#include <signal.h>

#include <atomic>
#include <set>

#include "internal/cluster/live/cluster_live_tls_fronts.h"
#include "internal/base/text.h"
#include "internal/cluster/tls.h"
#include "internal/cluster/versions.h"
#include "internal/testutil/deadline.h"

namespace orvanel::cmd {
namespace {

using Clock = std::chrono::steady_clock;

class TLSFaultsLive : public ClusterLiveFixture<TLSFaultsLive> {
 public:
  static std::vector<std::string> EnsembleAddrs() { return {"10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5"}; }

 protected:
  // Every node's recorded level when all agree, else -1.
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
};

TEST(TLSFaultsLiveLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("TLSFaultsLive.*"); }

// One interruption of the schedule.
struct entry {
  std::string name;
  bool enable = true;
  std::string at;         // the printed line it waits for
  std::string fault;      // "kill", "int", "hup", "int-then-kill", "freeze-store", "freeze-n3", "clock-kill"
  bool shortForm = false;  // in the CTest run
};

TEST_F(TLSFaultsLive, EveryInterruptionEndsAtTheLevelAskedOrTheOneBeforeAndNoWriteIsLost) {
  const std::string form = testutil::Env("ORVANEL_TLS_SCHEDULE");
  const bool full = form == "full", bench = form == "bench";
  if (!proc::LookPath("openssl")) GTEST_SKIP() << "no openssl here: the serials the fronts present are not read";
  const bool faketime = !testutil::FakeTimeArgv("+0").empty();
  const auto began = Clock::now();
  std::string said;
  ASSERT_TRUE(shrinkVoters("1", &said)) << said;

  std::vector<std::unique_ptr<LiveNode>> nodes;
  for (int i = 1; i <= 4; ++i) nodes.push_back(makeNode(fmt::format("n{}", i), fmt::format("10.77.0.{}", i + 1), i));
  LiveNode& n1 = *nodes[0];
  hostpaths::Paths p1{n1.root->path()};
  auto ca = liveFirstHost(n1);
  ASSERT_TRUE(ca) << ca.error().message();
  prepareHost(n1);
  liveWrite(p1.EngineEnv(), fmt::format("ORVANEL_STORE=clickhouse\nORVANEL_CH_DSN=http://orvanel:pw@127.0.0.1:{}\n",
                                        n1.ch->port()));
  for (const auto& n : nodes) ASSERT_TRUE(n->ch->Start()) << n->name;
  std::vector<std::unique_ptr<nodeFront>> fronts;
  liveTLSSetUp(n1, nodes, *ca, &fronts);
  if (HasFatalFailure()) return;

  std::ostringstream initOut;
  install::Log initLog{&initOut};
  install::Sys sys{&initLog, false};
  auto [init, initSt] = initFirst(n1, sys);
  ASSERT_TRUE(initSt) << initSt.error().message() << "\n" << initOut.str();
  for (size_t i = 1; i < nodes.size(); ++i) {
    join(*nodes[i], n1);
    if (HasFatalFailure()) return;
    // The joined node wrote the membership through its own replica: the
    // next bundle is made from n1's once that write has reached it.
    for (const auto& n : nodes) {
      if (n->name > nodes[i]->name) break;
      ASSERT_EQ(eventually(n->client(),
                           fmt::format("SELECT toString(countIf(data LIKE '%\"{}\"%') > 0) FROM orvanel_meta.documents "
                                       "WHERE name = 'cluster/membership.json'",
                                       nodes[i]->name),
                           "1"),
                "1")
          << nodes[i]->name << "'s membership write on " << n->name;
    }
  }
  ASSERT_TRUE(waitVoters("1234")) << zk_->Cli(1, {"config"});
  // n1's Keeper on n1's loopback too, where the apply on n1 probes it.
  struct forward {
    pid_t pid = -1;
    ~forward() {
      if (pid > 0) ::kill(-pid, SIGTERM), ::waitpid(pid, nullptr, 0);
    }
  } loopback;
  if (proc::LookPath("socat")) {
    loopback.pid = testutil::Spawn({"socat", "TCP-LISTEN:9181,bind=127.0.0.1,fork,reuseaddr", "TCP:10.77.0.2:9181"},
                                   {.out = n1.root->path() + "/socat.out", .new_group = true});
  }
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
  // The other nodes' install records and TLS folders (their joins here run
  // in this process and make neither), then their engines.
  std::vector<std::unique_ptr<nodeEngine>> engines;
  for (size_t i = 1; i < nodes.size(); ++i) {
    hostpaths::Paths p{nodes[i]->root->path()};
    liveWrite(p.State(), R"({"engine_version":"1.9.0","clickhouse_password":"pw","clickhouse_search_password":"spw"})");
    std::filesystem::create_directories(std::filesystem::path(p.ClickHouseCert()).parent_path());
    engines.push_back(std::make_unique<nodeEngine>(*nodes[i], [this, &n1] { return membership(n1); }));
  }
  for (auto& f : fronts) f->follow();
  auto applies = [&] {
    std::string out;
    for (auto& e : engines) out += e->said();
    return out;
  };
  const auto setUp = Clock::now();
  say(fmt::format("four data nodes up in {} s ({} form)", secondsSince(began),
                  full ? "full" : bench ? "bench" : "short"));

  std::vector<ch::Client> clients;
  for (const auto& n : nodes) clients.push_back(n->client());
  countedWriter writer(clients);

  static int runs = 0;
  // The command on n1's host; clock: faketime's offset for it, "" for none.
  auto start = [&](bool enable, const std::string& clock, std::string* out) {
    *out = n1.root->path() + fmt::format("/tls-{}.out", ++runs);
    std::vector<std::string> argv;
    if (!clock.empty()) argv = testutil::FakeTimeArgv(clock);
    for (const char* a : {"/usr/local/bin/orvanel", "cluster", "tls", enable ? "enable" : "disable", "--step",
                          enable ? "certs" : "certs-off", "--yes", "--wait", "40s"}) {
      argv.push_back(a);
    }
    return runOnHost(n1, argv, *out);
  };
  auto text = [](const std::string& file) { return fsutil::ReadFile(file).value_or(""); };
  // Done: it ended well, or its step is behind it (a rerun after a kill
  // whose step the take-over found finished).
  auto done = [&](int rc, const std::string& out) {
    return rc == 0 || text(out).find("refused: the next step is ") != std::string::npos;
  };
  // `orvanel cluster tls status` on n1's host.
  auto status = [&] {
    std::string out;
    out = n1.root->path() + fmt::format("/status-{}.out", ++runs);
    pid_t pid = runOn(n1, {"cluster", "tls", "status"}, out);
    EXPECT_EQ(waitExit(pid, std::chrono::seconds(240)), 0) << text(out);
    return text(out);
  };

  std::vector<entry> schedule = {
      {"enable, SIGKILL once its phase saw the quorum and a write", true, "the quorum holds and writes go through",
       "kill", true},
      {"disable, SIGINT at its phase line", false, "[1/1] no client certificate presented by n1, n2, n3, n4", "int",
       true},
      {"enable, SIGKILL at its phase line", true, "[1/1] certificates with both purposes on n1, n2, n3, n4", "kill",
       false},
      {"disable, SIGKILL at its phase line", false, "[1/1] no client certificate presented by", "kill", false},
      {"disable, SIGKILL once its phase saw the quorum and a write", false, "the quorum holds and writes go through",
       "kill", false},
      {"enable, SIGINT at its phase line", true, "[1/1] certificates with both purposes on", "int", false},
      {"enable, SIGINT at its phase line, SIGKILL in the undo", true, "[1/1] certificates with both purposes on",
       "int-then-kill", false},
      {"enable, the state store's node frozen 10 s in the phase", true, "[1/1] certificates with both purposes on",
       "freeze-store", false},
      {"disable, the state store's node frozen 10 s in the phase", false, "[1/1] no client certificate presented by",
       "freeze-store", false},
      {"enable, n3's ClickHouse frozen 10 s in the phase", true, "[1/1] certificates with both purposes on",
       "freeze-n3", false},
      {"disable, SIGHUP (a dropped session) at its phase line", false, "[1/1] no client certificate presented by",
       "hup", false},
      {"enable with n1's clock 20 s ahead, SIGKILL at its phase line, rerun on the true clock", true,
       "[1/1] certificates with both purposes on", "clock-kill", false},
  };
  std::vector<std::string> checked;
  int64_t level = 0;
  if (bench) {
    // Each step up and down as the operator runs it, timed from the start
    // of the command to its end.
    const int rounds = std::max(1, std::atoi(testutil::Env("ORVANEL_TLS_BENCH_ROUNDS").c_str()));
    for (int r = 0; r < rounds; ++r) {
      for (bool enable : {true, false}) {
        std::string out;
        const auto t0 = Clock::now();
        pid_t pid = start(enable, "", &out);
        ASSERT_EQ(waitExit(pid, std::chrono::seconds(240)), 0) << text(out) << applies();
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        checked.push_back(fmt::format("step {}: {:.1f} s", enable ? "certs" : "certs-off", took));
        say(checked.back());
      }
    }
  }
  for (const auto& e : schedule) {
    if (bench) break;
    if (!full && !e.shortForm) continue;
    if (e.fault == "clock-kill" && !faketime) {
      checked.push_back("skipped (no faketime): " + e.name);
      continue;
    }
    // The schedule alternates where it can: an entry that goes the way the
    // level cannot go starts from the other end first.
    if (e.enable == (level == 1)) {
      std::string out;
      pid_t pid = start(!e.enable, "", &out);
      ASSERT_EQ(waitExit(pid, std::chrono::seconds(240)), 0) << text(out) << applies();
      level = e.enable ? 0 : 1;
    }
    SCOPED_TRACE(e.name);
    const auto t0 = Clock::now();
    const int64_t before = level, asked = e.enable ? 1 : 0;
    std::string out;
    const absl::Time launched = absl::Now();
    pid_t pid = start(e.enable, e.fault == "clock-kill" ? "+20s" : "", &out);
    ASSERT_GT(pid, 0);
    const bool saw = waitOutput(out, e.at, pid, std::chrono::seconds(150));
    ASSERT_TRUE(saw) << text(out);
    std::string what;
    if (e.fault == "clock-kill") {
      // The skewed clock is the run's: its record starts 20 s after the
      // true time it was launched at, or more.
      std::optional<cluster::Membership> m;
      for (testutil::Deadline d; !(m && m->TLS && m->TLS->Step) && d.Before();) {
        m = membership(n1);
        if (!(m && m->TLS && m->TLS->Step)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(m && m->TLS && m->TLS->Step) << text(out);
      const absl::Duration ahead = absl::Time(m->TLS->Step->Started) - launched;
      EXPECT_GE(ahead, absl::Seconds(19)) << "the run's clock is not ahead: " << text(out);
      ::kill(-pid, SIGKILL);
      what = fmt::format("killed, its record started {} s after its true launch", absl::ToInt64Seconds(ahead));
    } else if (e.fault == "kill") {
      ::kill(-pid, SIGKILL);
      what = "killed";
    } else if (e.fault == "int" || e.fault == "hup") {
      ::kill(pid, e.fault == "int" ? SIGINT : SIGHUP);
      what = e.fault == "int" ? "interrupted" : "hung up";
    } else if (e.fault == "int-then-kill") {
      ::kill(pid, SIGINT);
      if (waitOutput(out, "[back 1/", pid)) {
        ::kill(-pid, SIGKILL);
        what = "interrupted, killed in its undo";
      } else {
        what = "interrupted (it ended before its undo's first phase)";
      }
    } else if (e.fault.starts_with("freeze-")) {
      const pid_t store = (e.fault == "freeze-store" ? n1 : *nodes[2]).ch->pid();
      ASSERT_GT(store, 0);
      ASSERT_EQ(::kill(store, SIGSTOP), 0);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      ::kill(store, SIGCONT);
      what = e.fault == "freeze-store" ? "ran on with its store frozen 10 s" : "ran on with n3's ClickHouse frozen 10 s";
    }
    int rc = waitExit(pid, std::chrono::seconds(300));
    ASSERT_NE(rc, -1) << "the run did not end: " << text(out);
    std::string log = text(out);
    int reruns = 0;
    if (what.starts_with("killed") || what.ends_with("killed in its undo")) {
      // The same command again (on the true clock) until it is done.
      do {
        ASSERT_LT(reruns, 3) << "not done after three reruns: " << log << applies();
        ++reruns;
        pid = start(e.enable, "", &out);
        rc = waitExit(pid, std::chrono::seconds(300));
        log += "\n--- rerun " + std::to_string(reruns) + "\n" + text(out);
      } while (!done(rc, out));
    }
    auto m = membership(n1);
    ASSERT_TRUE(m);
    const int64_t now = levelOfAll(*m);
    EXPECT_TRUE(now == asked || now == before) << levels(*m) << "\n" << log;
    if (reruns > 0) {
      EXPECT_EQ(now, asked) << "a rerun ends at the level asked for: " << log;
    }
    EXPECT_FALSE(m->TLS && m->TLS->Step) << "no step record left behind: " << log;
    const std::string st = status();
    EXPECT_NE(st.find(now == 1 ? "stage:     certificates in place" : "stage:     plain"), std::string::npos) << st;
    EXPECT_EQ(st.find("step:"), std::string::npos) << st;
    level = now < 0 ? level : now;
    checked.push_back(fmt::format("{}: {}, {} rerun(s), level {} -> {} (asked {}) in {} s", e.name, what, reruns,
                                  before, now, asked, secondsSince(t0)));
    say(checked.back());
    if (HasFailure()) break;
  }

  // A rotation at the certificates' level: every node reads every front's
  // new serial with its own client certificate.
  if (!HasFailure() && !bench) {
    if (level == 0) {
      std::string out;
      pid_t pid = start(true, "", &out);
      ASSERT_EQ(waitExit(pid, std::chrono::seconds(240)), 0) << text(out) << applies();
    }
    const std::string caFile = n1.root->path() + "/front-ca.pem";
    liveWrite(caFile, ca->certPEM);
    auto presented = [&](const LiveNode& from, const LiveNode& to) {
      return presentedSerial(to.addr + ":8443", caFile, from);
    };
    auto inFile = [](const LiveNode& n) { return fileSerial(n); };
    auto settled = [&](const LiveNode& n) { return settledSerial(n, caFile, n1); };
    std::map<std::string, std::string> was;
    for (const auto& n : nodes) {
      was[n->name] = settled(*n);
      ASSERT_TRUE(was[n->name].starts_with("serial=")) << n->name << ": " << was[n->name];
    }
    const auto t0 = Clock::now();
    const std::string rotateOut = n1.root->path() + "/rotate.out";
    pid_t pid = runOn(n1, {"cluster", "tls", "rotate", "--yes"}, rotateOut);
    ASSERT_EQ(waitExit(pid, std::chrono::seconds(240)), 0) << text(rotateOut) << applies();
    for (const auto& to : nodes) {
      const std::string now = settled(*to);
      EXPECT_NE(now, was[to->name]) << to->name << " presents the certificate from before the rotation";
      EXPECT_EQ(now, inFile(*to)) << to->name << " presents its certificate file's";
      for (const auto& from : nodes) {
        EXPECT_EQ(presented(*from, *to), now) << from->name << " reads another serial off " << to->name;
      }
    }
    checked.push_back(fmt::format("rotation: {} new serials, each read from all {} nodes with their own client "
                                  "certificates, in {} s",
                                  nodes.size(), nodes.size(), secondsSince(t0)));
    say(checked.back());
  }

  // Every acknowledged write on every replica.
  const std::vector<std::string> acked = writer.stop();
  EXPECT_GT(acked.size(), 0u);
  for (const auto& n : nodes) {
    const std::vector<std::string> lost = countedWriter::lacking(*n, acked);
    EXPECT_TRUE(lost.empty()) << n->name << " lacks " << lost.size() << " acknowledged writes, first "
                              << (lost.empty() ? "" : lost.front());
  }
  checked.push_back(fmt::format("writes: {} acknowledged, {} refused or timed out, none missing on any of the {} "
                                "replicas",
                                acked.size(), writer.failed.load(), nodes.size()));
  say(checked.back());
  say(fmt::format("{} checks{}, schedule {} s, in all {} s", checked.size(), HasFailure() ? " (FAILED)" : "",
                  secondsSince(setUp), secondsSince(began)));
}

}  // namespace
}  // namespace orvanel::cmd
