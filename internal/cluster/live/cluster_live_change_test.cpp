// The cluster changes killed at every step, on the live cluster: n1 made the
// first node, n2 and n3 joined as its replicas (three Keepers, one shard),
// each node's engine played by a thread here that applies the stored
// membership to the node's files and restarts its stand-in when cluster.xml
// changed (the stand-in reads it at start only). The change runs as the
// built `orvanel cluster ... --yes` on n1's host; a run is SIGKILLed at a
// step line named by its title (a rerun's plan is numbered afresh), and the
// same command runs again until it ends on its own; every kill asked for
// must land. A sender inserts 20 events a second into the nodes the change
// leaves alone throughout. Afterwards the membership, the Keepers' voters
// and every acknowledged event must be as after an uninterrupted run. Two
// removals from n1's and n2's hosts must not both go through: one finishes,
// the other refuses or fails. A bundle's cancel and a node's change of
// address are killed the same way.
#include <signal.h>

#include <atomic>
#include <map>
#include <set>

#include <absl/strings/str_join.h>

#include "internal/cluster/live/cluster_live_fixture.h"
#include "internal/cluster/host/cluster_apply.h"
#include "internal/cluster/host/cluster_tls_files.h"
#include "internal/json/json.h"
#include "internal/cluster/versions.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cmd {
namespace {

// What the step lines of a run's output say: [k/N] and the title.
struct stepLine {
  int k = 0, n = 0;
  std::string title;
};
std::vector<stepLine> stepLines(const std::string& out) {
  std::vector<stepLine> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("==> [")) continue;
    stepLine s;
    if (std::sscanf(line.c_str(), "==> [%d/%d]", &s.k, &s.n) != 2) continue;
    s.title = line.substr(line.find(']') + 2);
    lines.push_back(std::move(s));
  }
  return lines;
}

// The steps of the plan a run printed before its first step ("What
// happens, in order:" and its numbered lines), in order.
std::vector<std::string> planSteps(const std::string& out) {
  std::vector<std::string> steps;
  std::istringstream in(out);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "What happens, in order:") {
      inside = true;
      continue;
    }
    if (!inside) continue;
    size_t dot = line.find(". ");
    if (!line.starts_with("  ") || dot == std::string::npos) break;
    steps.push_back(line.substr(dot + 2));
  }
  return steps;
}

// The steps of a schedule's first plan that no run reached, as "[k/N]
// text": reached holds the plan text of every step line any run printed. A
// rerun's plan words a step as the first did up to what the run before
// left (its times, what it does meanwhile): texts alike in their first 40
// characters, or one the start of the other, are one step.
std::vector<std::string> unreachedSteps(const std::vector<std::string>& first, const std::vector<std::string>& reached) {
  const auto same = [](const std::string& a, const std::string& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n == a.size() || n == b.size() || n >= 40;
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < first.size(); ++i) {
    if (std::any_of(reached.begin(), reached.end(), [&](const std::string& r) { return same(r, first[i]); })) continue;
    out.push_back(fmt::format("[{}/{}] {}", i + 1, first.size(), first[i]));
  }
  return out;
}

// The removal's first plan (as `cluster remove n3` prints it), and what the
// reruns of a schedule reached: a step of the first plan no run reached is
// named, so the schedule fails instead of passing with the step's kill
// never tried (a removal whose drain was killed past its mark planned on
// without the cluster.xml step, and the schedule printed that and passed).
TEST(LiveScheduleSteps, AStepOfTheFirstPlanNoRunReachedIsNamed) {
  const std::vector<std::string> first{
      "Drain n3: no searches or scheduled work go to it (waits up to 2m0s for every node's list)",
      "Every node's cluster.xml without n3; each node's ClickHouse reloads it",
      "The shard's other replicas take everything it holds (waits up to 2m0s)",
      "Retire n3's replicas",
      "Keeper 3 out of the quorum",
      "Remove n3 from the membership",
      "Recorded",
  };
  struct tc {
    std::string name;
    std::vector<std::string> reached;
    std::vector<std::string> want;
  };
  const std::vector<tc> cases{
      {"every step reached", first, {}},
      {"the cluster.xml step in no run",
       {first[0], "Drained already", first[2], first[3], first[4], first[5], first[6]},
       {"[2/7] Every node's cluster.xml without n3; each node's ClickHouse reloads it"}},
      {"a rerun's wording past its first 40 characters is its own",
       {"Drain n3: no searches or scheduled work go to it (waits up to 1m12s for every node's list)", first[1],
        first[2], first[3], first[4], first[5], first[6]},
       {}},
      {"a text the start of the other", {"Drain n3", first[1], first[2], first[3], first[4], first[5], "Recorded"}, {}},
      {"two steps in no run, the last among them",
       {first[0], first[1], first[2], first[4], first[5]},
       {"[4/7] Retire n3's replicas", "[7/7] Recorded"}},
      {"no run reached any", {}, {"[1/7] Drain n3: no searches or scheduled work go to it (waits up to 2m0s for every "
                                  "node's list)",
                                  "[2/7] Every node's cluster.xml without n3; each node's ClickHouse reloads it",
                                  "[3/7] The shard's other replicas take everything it holds (waits up to 2m0s)",
                                  "[4/7] Retire n3's replicas", "[5/7] Keeper 3 out of the quorum",
                                  "[6/7] Remove n3 from the membership", "[7/7] Recorded"}},
  };
  for (const auto& c : cases) EXPECT_EQ(unreachedSteps(first, c.reached), c.want) << c.name;
  EXPECT_TRUE(unreachedSteps({}, {"Drained already"}).empty()) << "no first plan printed";
}

std::string lastLines(const std::string& out, size_t count = 12) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return absl::StrJoin(lines, "\n");
}

class LiveChangeZK : public ClusterLiveFixture<LiveChangeZK> {
 protected:
  void TearDown() override {
    sender_.reset();
    engines_.reset();
    fronts_.reset();
    if (socat_ > 0) ::kill(-socat_, SIGTERM), ::waitpid(socat_, nullptr, 0);
    socat_ = -1;
    keeperMover_ = {};
    raft_.clear();
  }

  // n1 made the first node, n2 and n3 joined as its replicas; the Keepers
  // 1, 2 and 3 the quorum. The ensemble's tree from an earlier test is gone.
  // own: batches of events n1 holds before it forms the cluster, as a
  // single node's own life leaves them (parts numbered there, some merged),
  // which `cluster init` converts and the joined nodes fetch.
  void makeCluster(int own = 0) {
    (void)zk_->Cli(1, {"deleteall", "/clickhouse"});
    (void)zk_->Cli(1, {"deleteall", "/orvanel"});
    std::string said;
    ASSERT_TRUE(shrinkVoters("1", &said)) << said;
    n1_ = makeNode("n1", "10.77.0.2", 1), n2_ = makeNode("n2", "10.77.0.3", 2), n3_ = makeNode("n3", "10.77.0.4", 3);
    hostpaths::Paths p1{n1_->root->path()};
    auto ca = liveFirstHost(*n1_);
    ASSERT_TRUE(ca) << ca.error().message();
    // The changes run on n1's host: its stand-in is its ClickHouse on 8123.
    prepareHost(*n1_);
    liveWrite(p1.EngineEnv(), fmt::format("ORVANEL_STORE=clickhouse\nORVANEL_CH_DSN=http://orvanel:pw@127.0.0.1:{}\n",
                                          n1_->ch->port()));
    for (const LiveNode* n : nodes()) ASSERT_TRUE(n->ch->Start()) << n->name;
    ASSERT_TRUE(n1_->client().Exec(liveBg(), "CREATE DATABASE IF NOT EXISTS orvanel"));
    ASSERT_TRUE(n1_->client().Exec(liveBg(), schema::TableStatement("orvanel", "events", false)));
    for (int b = 0; b < own; ++b) {
      std::string rows;
      for (int i = 0; i < 5; ++i) {
        rows += fmt::format("{{\"_time\":\"2026-02-{:02} 10:00:00\",\"host\":\"web{}\",\"source\":\"s\",\"sourcetype\":"
                            "\"t\",\"_raw\":\"own-{}-{}\"}}\n",
                            1 + b % 3, i, b, i);
      }
      ASSERT_TRUE(n1_->client().Exec(
          liveBg(), "INSERT INTO orvanel.events (_time, host, source, sourcetype, _raw) FORMAT JSONEachRow\n" + rows));
      if (b == own / 2) ASSERT_TRUE(n1_->client().Exec(liveBg(), "OPTIMIZE TABLE orvanel.events FINAL"));
    }
    {
      auto store = state::OpenClickHouse(liveBg(), n1_->client(), "orvanel_meta", std::chrono::milliseconds(0));
      ASSERT_TRUE(store) << store.error().message();
      (void)(*store)->Close();
    }
    auto server = ca->ca.issue({"localhost"}, {"10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5"},
                               {localca::ExtKeyUsage::kServerAuth}, absl::Now() - absl::Hours(1));
    ASSERT_TRUE(server) << server.error().message();
    fronts_ = std::make_unique<testutil::HAProxyFronts>(
        n1_->root->path() + "/haproxy", ca->certPEM, server->certPEM + server->keyPEM,
        std::vector<testutil::HAProxyFronts::Front>{{"10.77.0.2:8443", n1_->ch->port(), true},
                                                    {"10.77.0.3:8443", n2_->ch->port(), true},
                                                    {"10.77.0.4:8443", n3_->ch->port(), true},
                                                    // n3's host has 10.77.0.5 too, the address it
                                                    // moves to (set-address)
                                                    {"10.77.0.5:8443", n3_->ch->port(), true}});
    ASSERT_TRUE(fronts_->Start()) << fronts_->Error();
    std::ostringstream initOut;
    install::Log initLog{&initOut};
    install::Sys sys{&initLog, false};
    auto [init, initSt] = initFirst(*n1_, sys);
    ASSERT_TRUE(initSt) << initSt.error().message() << "\n" << initOut.str();
    // Each join's membership write reaches n1's replica of the state before
    // the next bundle is made there, or the write of one would hide the
    // other's.
    for (LiveNode* n : {n2_.get(), n3_.get()}) {
      join(*n, *n1_);
      if (HasFatalFailure()) return;
      ASSERT_EQ(eventually(n1_->client(),
                           fmt::format("SELECT toString(countIf(data LIKE '%\"{}\"%') > 0) FROM orvanel_meta.documents "
                                       "WHERE name = 'cluster/membership.json'",
                                       n->name),
                           "1"),
                "1");
    }
    // The joiners' install records, as their installs left them: their
    // engines' applies read them.
    for (const LiveNode* n : {n2_.get(), n3_.get()}) {
      liveWrite(hostpaths::Paths{n->root->path()}.State(),
                R"({"engine_version":"1.9.0","clickhouse_password":"pw","clickhouse_search_password":"spw"})");
    }
    ASSERT_TRUE(waitVoters("123")) << zk_->Cli(1, {"config"});
    // n1's Keeper on n1's loopback too, where a node's own Keeper answers.
    if (proc::LookPath("socat")) {
      socat_ = testutil::Spawn({"socat", "TCP-LISTEN:9181,bind=127.0.0.1,fork,reuseaddr", "TCP:10.77.0.2:9181"},
                               {.out = n1_->root->path() + "/socat.out", .new_group = true});
    }
    engines_ = std::make_unique<engines>(*this);
    // The first passes bring every node's files to the membership (and
    // restart the stand-ins whose cluster.xml the joins left otherwise):
    // the schedules start after them.
    for (testutil::Deadline d; engines_->passes.load() < 2 && d.Before();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    waitAnswering();
  }

  std::vector<LiveNode*> nodes() { return {n1_.get(), n2_.get(), n3_.get()}; }
  // Node n's host made ready to run the changes too, as n1's is: its
  // ClickHouse in engine.env, and the pair from the cluster's CA its install
  // leaves, with which it reaches the other nodes.
  void commandsOn(const LiveNode& n) {
    hostpaths::Paths p1{n1_->root->path()}, p{n.root->path()};
    liveWrite(p.EngineEnv(),
              fmt::format("ORVANEL_STORE=clickhouse\nORVANEL_CH_DSN=http://orvanel:pw@127.0.0.1:{}\n", n.ch->port()));
    auto ca = localca::LoadLocalCA(p1.CACert(), p1.CAKey());
    ASSERT_TRUE(ca) << ca.error().message();
    auto pair = ca->issue({"localhost"}, {"127.0.0.1", n.addr},
                          {localca::ExtKeyUsage::kServerAuth, localca::ExtKeyUsage::kClientAuth});
    ASSERT_TRUE(pair) << pair.error().message();
    liveWrite(p.ClickHouseCert(), pair->certPEM);
    liveWrite(p.ClickHouseKey(), pair->keyPEM, std::filesystem::perms(0600));
  }
  // The address the quorum's configuration lists for server id; "" when none.
  std::string serverAddr(int id) {
    const std::string config = zk_->Cli(1, {"config"}), key = fmt::format("server.{}=", id);
    const size_t at = config.find(key);
    if (at == std::string::npos) return "";
    return config.substr(at + key.size(), config.find(':', at) - at - key.size());
  }
  LiveNode* node(const std::string& name) {
    for (LiveNode* n : nodes()) {
      if (n->name == name) return n;
    }
    return nullptr;
  }

  // Each node's engine as far as the changes need it: the stored membership
  // applied to the node's files every half second, its ClickHouse restarted
  // when its cluster.xml changed, and its record in the store kept fresh (a
  // change of another node's address asks for it). A node out of the
  // membership is left alone, as its engine stops applying.
  struct engines {
    LiveChangeZK& t;
    std::map<std::string, std::string> served;  // cluster.xml each stand-in started with
    std::mutex mu;
    std::string log;
    std::atomic<int> passes{0};
    std::jthread loop;
    explicit engines(LiveChangeZK& test) : t(test) {
      for (LiveNode* n : t.nodes()) {
        served[n->name] = fsutil::ReadFile(hostpaths::Paths{n->root->path()}.ClickHouseClusterConfig()).value_or("");
      }
      loop = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          pass();
          ++passes;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
      });
    }
    void pass() {
      auto m = t.membership(*t.n1_);
      if (!m) return;
      if (auto store = state::OpenClickHouse(liveBg(), t.n1_->client(), "orvanel_meta", std::chrono::milliseconds(0))) {
        for (const auto& n : m->Nodes) {
          (void)cluster::WriteNodeVersions(**store, {.Node = n.Name, .Engine = "1.9.0", .Roles = n.Roles,
                                                     .Seen = absl::Now(), .Via = std::string(cluster::kViaEngine)});
        }
        (void)(*store)->Close();
      }
      for (LiveNode* n : t.nodes()) {
        if (!cluster::host::FindNode(*m, n->name)) continue;
        std::ostringstream o;
        install::Log l{&o};
        install::Sys s{&l, false};
        auto [report, st] = cluster::host::ApplyMembership(n->root->path(), s, *m);
        const std::string xml =
            fsutil::ReadFile(hostpaths::Paths{n->root->path()}.ClickHouseClusterConfig()).value_or("");
        std::lock_guard lock(mu);
        if (!st) log += n->name + ": " + st.error().message() + "\n";
        if (xml == served[n->name]) continue;
        bool up = n->ch->Stop() == 0 && n->ch->Start();
        log += fmt::format("{}: ClickHouse restarted for its new cluster.xml{}\n", n->name, up ? "" : " (failed)");
        if (up) served[n->name] = xml;
      }
    }
  };

  // 20 events a second, each a row of its own, into the named nodes in turn;
  // the ones whose insert was acknowledged are kept.
  struct sender {
    std::vector<LiveNode*> to;
    std::mutex mu;
    std::vector<std::string> acked;
    int sent = 0, failed = 0;
    std::jthread loop;
    explicit sender(std::vector<LiveNode*> targets) : to(std::move(targets)) {
      loop = std::jthread([this](std::stop_token stop) {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; !stop.stop_requested(); ++i) {
          LiveNode* n = to[static_cast<size_t>(i) % to.size()];
          const std::string raw = fmt::format("ev-{}", i);
          auto r = n->client().Exec(
              liveBg().WithTimeout(std::chrono::seconds(10)),
              fmt::format("INSERT INTO orvanel.events (_time, host, source, sourcetype, _raw) FORMAT JSONEachRow\n"
                          "{{\"_time\":\"2026-03-01 10:00:00\",\"host\":\"web{}\",\"source\":\"s\",\"sourcetype\":"
                          "\"t\",\"_raw\":\"{}\"}}\n",
                          i % 7, raw));
          {
            std::lock_guard lock(mu);
            ++sent;
            if (r) {
              acked.push_back(raw);
            } else {
              ++failed;
            }
          }
          next += std::chrono::milliseconds(50);
          std::this_thread::sleep_until(next);
        }
      });
    }
    void stop() {
      loop.request_stop();
      if (loop.joinable()) loop.join();
    }
  };

  // What a schedule did: the last run's output, the step titles its kills
  // landed at in order, and the steps it was to kill and could not.
  struct schedule {
    std::string out;
    std::vector<std::string> landed, unreached;
  };
  // The kills of a schedule, each once: a step's title (at its line in
  // whichever run reaches it), "#k" (the first run's k-th step line, whose
  // plan is the one previewed), or "*" (every step of every run's plan: a
  // run is killed at its first step line whose title no kill has landed at
  // yet, so a rerun's renumbered plan is killed step by step too), or
  // "title>text" (that step killed once its output shows text, not at its
  // line: past its action, where a kill at the line may land either side).
  static inline const std::string kEveryStep = "*";
  // One schedule: `orvanel cluster args... --yes` on n1's host, run again
  // until a run ends on its own, each run killed (SIGKILL to its group) at
  // the first step line that is one of the kills not landed yet. A run that
  // ends with an error is run again too (at most four such in a row); done
  // says whether an ending counts as the change made: the exit 0, or a
  // refusal of a change already in place. Each run and each kill is
  // printed; a kill that did not land (its step never came, or the run ended
  // before the signal) fails the test, named, and so does a step of the
  // first plan that no rerun's plan had under "*".
  schedule runKilled(const std::vector<std::string>& args, const std::vector<std::string>& kills,
                     const std::function<bool(int rc, const std::string& out)>& done) {
    std::vector<std::string> argv{"cluster"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--yes");
    const std::string what = absl::StrJoin(args, " ");
    const bool every = std::find(kills.begin(), kills.end(), kEveryStep) != kills.end();
    std::set<std::string> wanted(kills.begin(), kills.end()), hit, seen;
    wanted.erase(kEveryStep);
    std::map<std::string, std::string> past;  // a step's title: the text its kill waits for
    for (const auto& k : kills) {
      if (size_t gt = k.find('>'); gt != std::string::npos) past[k.substr(0, gt)] = k.substr(gt + 1);
    }
    schedule sched;
    int errors = 0;
    const auto due = [&](int run, const stepLine& s) {
      if (hit.count(s.title) || past.count(s.title)) return false;
      return every || wanted.count(s.title) || (run == 1 && wanted.count(fmt::format("#{}", s.k)));
    };
    // The first plan's steps, and the numbers of those a run of the same
    // plan printed: a rerun after a kill past a step's action plans from
    // what that run left, so a step of the first plan can be out of reach.
    std::vector<std::string> first;
    std::vector<std::string> printed;  // the plan texts of steps some run printed
    const auto finish = [&] {
      for (const auto& t : every ? seen : wanted) {
        if (!hit.count(t)) sched.unreached.push_back(t);
      }
      for (const auto& [title, text] : past) {
        if (every && !hit.count(title + ">" + text)) sched.unreached.push_back(title + ">" + text);
      }
      check("{}: killed at {} step lines: {}", what, sched.landed.size(), absl::StrJoin(sched.landed, " | "));
      EXPECT_TRUE(sched.unreached.empty()) << what << ": no kill landed at " << absl::StrJoin(sched.unreached, " | ");
      if (!sched.unreached.empty()) check("{}: not killed at {}", what, absl::StrJoin(sched.unreached, " | "));
      if (every) {
        for (const auto& step : unreachedSteps(first, printed)) {
          check("{}: step {} of the first plan was in no rerun's plan (the run before had done it or made it "
                "moot)",
                what, step.substr(0, 110));
          // A step no run was killed at is a step whose kill this schedule
          // never tried: the schedule falls short of what it says it does.
          sched.unreached.push_back(step.substr(0, 110));
          ADD_FAILURE() << what << ": step " << step << " of the first plan was killed in no run (no rerun's plan had it)";
        }
      }
      return sched;
    };
    for (int run = 1; run <= 24; ++run) {
      const std::string file = n1_->root->path() + fmt::format("/{}-{}.out", absl::StrJoin(args, "-"), ++outs_);
      // As an operator would: again once the nodes answer (their engines
      // restart their ClickHouse for a new cluster.xml).
      waitAnswering();
      pid_t pid = runOn(*n1_, argv, file);
      if (pid <= 0) return sched;
      std::optional<stepLine> at;
      const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(6);
      int rc = -2;
      while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          break;
        }
        const std::string text = fsutil::ReadFile(file).value_or("");
        for (const auto& s : stepLines(text)) {
          if (due(run, s)) {
            at = s;
            break;
          }
          const auto p = past.find(s.title);
          if (p == past.end() || hit.count(s.title)) continue;
          const size_t line = text.find(fmt::format("==> [{}/{}] {}", s.k, s.n, s.title));
          if (line != std::string::npos && text.find(p->second, line) != std::string::npos) {
            at = s;
            break;
          }
        }
        if (at) break;
        // Short: a last step may take little longer than this.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (rc == -2 && !at) {
        ::kill(-pid, SIGKILL);
        (void)waitExit(pid);
        ADD_FAILURE() << what << ": run " << run << " did not end in 6 minutes:\n" << fsutil::ReadFile(file).value_or("");
        sched.out = fsutil::ReadFile(file).value_or("");
        return sched;
      }
      if (at) {
        ::kill(-pid, SIGKILL);
        const int ended = waitExit(pid);
        EXPECT_NE(ended, -1) << what << ": run " << run << " did not end after its SIGKILL";
        if (ended != 128 + SIGKILL && ended >= 0) {
          check("{}: run {} ended before its kill at [{}/{}] {} landed", what, run, at->k, at->n, at->title);
          at.reset();
          rc = ended;
        }
      }
      const std::string out = fsutil::ReadFile(file).value_or("");
      const std::vector<std::string> plan = planSteps(out);
      if (run == 1) first = plan;
      for (const auto& s : stepLines(out)) {
        // A killed run's line is seen up to where it was killed.
        if (at && s.k > at->k) break;
        seen.insert(s.title);
        if (s.k >= 1 && static_cast<size_t>(s.k) <= plan.size()) printed.push_back(plan[s.k - 1]);
      }
      if (at) {
        check("{}: run {} killed at [{}/{}] {}", what, run, at->k, at->n, at->title);
        if (onKill_) onKill_();
        hit.insert(at->title);
        if (run == 1) hit.insert(fmt::format("#{}", at->k));
        if (auto p = past.find(at->title); p != past.end()) hit.insert(p->first + ">" + p->second);
        sched.landed.push_back(fmt::format("[{}/{}] {}", at->k, at->n, at->title));
        errors = 0;
        continue;
      }
      if (done(rc, out)) {
        check("{}: run {} ended on its own (exit {}): {}", what, run, rc, firstError(out, rc));
        sched.out = out;
        return finish();
      }
      check("{}: run {} failed (exit {}): {}", what, run, rc, firstError(out, rc));
      if (++errors > 4) {
        ADD_FAILURE() << what << ": run " << run << " failed a fifth time in a row:\n" << out;
        sched.out = out;
        return sched;
      }
    }
    ADD_FAILURE() << what << ": not done in 24 runs";
    return sched;
  }
  // Until every node's ClickHouse answers with its events table writable,
  // one wait for all of them.
  void waitAnswering() {
    testutil::Deadline d;
    for (LiveNode* n : nodes()) {
      while (d.Before()) {
        auto r = n->client().Query(liveBg().WithTimeout(std::chrono::seconds(5)),
                                   "SELECT toString(count()) FROM system.replicas WHERE is_readonly");
        if (r && !r->rows.empty() && ch::cell(r->rows[0], 0).String() == "0") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
  }
  template <typename... A>
  static void check(fmt::format_string<A...> f, A&&... a) {
    // Flushed at once: the runs' forks would copy what is buffered.
    std::cout << "[ CHECK ] " << fmt::format(f, std::forward<A>(a)...) << std::endl;
  }
  static std::string firstError(const std::string& out, int rc) {
    if (rc == 0) return "done";
    size_t at = out.rfind("error: ");
    if (at == std::string::npos) return lastLines(out, 3);
    return out.substr(at, out.find('\n', at) - at);
  }

  // The names of the membership's nodes, each with " (drained)" when it is.
  static std::vector<std::string> listed(const cluster::Membership& m) {
    std::vector<std::string> out;
    for (const auto& n : m.Nodes) out.push_back(n.Name + (n.IsDrained() ? " (drained)" : ""));
    return out;
  }

  // What an uninterrupted run leaves: these nodes in the membership, these
  // Keepers voting, and every acknowledged event once on each data node
  // listed, none twice.
  void expectSettled(const std::string& what, const std::vector<std::string>& want, const std::string& voters_want) {
    std::optional<cluster::Membership> m;
    for (testutil::Deadline d; !(m = membership(*n1_)) && d.Before();)
      std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(m) << what << ": no membership on n1";
    EXPECT_EQ(listed(*m), want) << what;
    EXPECT_TRUE(waitVoters(voters_want)) << what << ": " << zk_->Cli(1, {"config"});
    std::string keepers;
    for (const auto& k : m->Keepers()) keepers += std::to_string(k.KeeperID);
    EXPECT_EQ(keepers, voters_want) << what << ": the membership's Keepers against the quorum's";
    std::vector<std::string> acked;
    {
      std::lock_guard lock(sender_->mu);
      acked = sender_->acked;
    }
    for (const auto& n : m->Nodes) {
      LiveNode* ln = node(n.Name);
      ASSERT_TRUE(ln) << n.Name;
      // Replication runs behind: the events acknowledged so far reach every
      // replica within the one wait, or are lost.
      std::vector<std::string> lost, twice;
      size_t rows = 0;
      for (testutil::Deadline d; d.Before();) {
        auto r = ln->client().Query(
            liveBg().WithTimeout(std::chrono::seconds(20)),
            "SELECT _raw, count() FROM orvanel.events WHERE startsWith(_raw, 'ev-') GROUP BY _raw");
        lost.clear(), twice.clear();
        if (!r) {
          lost.push_back(r.error().message());
        } else {
          std::map<std::string, int64_t> have;
          for (const auto& row : r->rows) have[ch::cell(row, 0).String()] = ch::toInt(ch::cell(row, 1));
          rows = have.size();
          for (const auto& raw : acked) {
            if (!have.count(raw)) lost.push_back(raw);
          }
          for (const auto& [raw, count] : have) {
            if (count > 1) twice.push_back(raw);
          }
        }
        if (lost.empty() && twice.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      EXPECT_TRUE(lost.empty()) << what << ": " << n.Name << " lacks " << lost.size() << " acknowledged events: "
                                << absl::StrJoin(lost.begin(), lost.begin() + std::min<size_t>(lost.size(), 10), ", ");
      EXPECT_TRUE(twice.empty()) << what << ": " << n.Name << " holds " << twice.size() << " events twice: "
                                 << absl::StrJoin(twice.begin(), twice.begin() + std::min<size_t>(twice.size(), 10),
                                                  ", ");
      check("{}: {} holds {} of {} acknowledged events, {} twice ({} of the sender's rows)", what, n.Name,
            acked.size() - lost.size(), acked.size(), twice.size(), rows);
    }
    check("{}: membership {}; Keepers {} voting", what, absl::StrJoin(listed(*m), ", "), voters_want);
  }

  // Once the inserts pause every replica holds the same parts by name and
  // the same events, as a server's replicas do, within the minute.
  void expectTablesAgree(const std::string& what) {
    const std::string names =
        "SELECT arrayStringConcat(groupArray(name), ' ') FROM (SELECT name FROM system.parts WHERE database = "
        "'orvanel' AND table = 'events' AND active ORDER BY name)";
    const std::string rows =
        "SELECT concat(toString(count()), ' events, ', toString(countIf(startsWith(_raw, 'own-'))), ' own, hash ', "
        "toString(sum(cityHash64(_raw)))) FROM orvanel.events";
    std::map<std::string, std::string> held, events;
    for (testutil::Deadline d; d.Before();) {
      std::set<std::string> distinct;
      for (LiveNode* n : nodes()) {
        if (!n) continue;
        (void)n->client().Exec(liveBg().WithTimeout(std::chrono::seconds(30)), "SYSTEM SYNC REPLICA orvanel.events");
        auto r = n->client().Query(liveBg().WithTimeout(std::chrono::seconds(30)), names);
        auto e = n->client().Query(liveBg().WithTimeout(std::chrono::seconds(30)), rows);
        held[n->name] = r && !r->rows.empty() ? ch::cell(r->rows[0], 0).String() : "failed";
        events[n->name] = e && !e->rows.empty() ? ch::cell(e->rows[0], 0).String() : "failed";
        distinct.insert(held[n->name] + " | " + events[n->name]);
      }
      if (distinct.size() == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (const auto& [name, parts] : held) {
      EXPECT_EQ(parts, held["n1"]) << what << ": " << name << "'s parts against n1's";
      EXPECT_EQ(events[name], events["n1"]) << what << ": " << name << "'s events against n1's";
    }
    check("{}: every node holds {} in the parts {}", what, events["n1"], held["n1"]);
  }

  // The audit lines on n1 of that event that say the change was done.
  int doneAudits(std::string_view event) {
    int n = 0;
    std::istringstream in(fsutil::ReadFile(hostpaths::Paths{n1_->root->path()}.AuditFile()).value_or(""));
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      if (!v || !v->is_object()) continue;
      const json::Value* e = v->Find("event");
      const json::Value* ok = v->Find("ok");
      if (e && e->AsString() == event && ok && ok->AsBool()) ++n;
    }
    return n;
  }

  std::string enginesLog() {
    if (!engines_) return "";
    std::lock_guard lock(engines_->mu);
    return engines_->log;
  }

  std::unique_ptr<LiveNode> n1_, n2_, n3_;
  std::unique_ptr<testutil::HAProxyFronts> fronts_;
  std::unique_ptr<engines> engines_;
  std::unique_ptr<sender> sender_;
  pid_t socat_ = -1;
  std::vector<testutil::Listening> raft_;  // on n3's addresses' Raft port
  std::jthread keeperMover_;  // n3's Keeper following its server line
  int outs_ = 0;
  std::function<void()> onKill_;  // after each kill
};

// Each schedule in a namespace of its own; CI runs the first.
TEST(LiveChangeZKLauncher, DrainAndUndrain) { testutil::RunInOwnNetwork("LiveChangeZK.DrainAndUndrain*"); }
TEST(LiveChangeZKLauncher, Remove) { testutil::RunInOwnNetwork("LiveChangeZK.Remove*"); }
TEST(LiveChangeZKLauncher, TwoRemovalsAtOnce) { testutil::RunInOwnNetwork("LiveChangeZK.TwoRemovals*"); }
TEST(LiveChangeZKLauncher, RemoveAfterMerges) { testutil::RunInOwnNetwork("LiveChangeZK.RemoveAfterMerges*"); }
TEST(LiveChangeZKLauncher, RemoveAfterAKeeperOutage) {
  testutil::RunInOwnNetwork("LiveChangeZK.RemoveAfterAKeeperOutage*");
}
TEST(LiveChangeZKLauncher, BundleCancel) { testutil::RunInOwnNetwork("LiveChangeZK.BundleCancel*"); }
TEST(LiveChangeZKLauncher, SetAddress) { testutil::RunInOwnNetwork("LiveChangeZK.SetAddress*"); }

// A drain is done once n2 is drained in the membership: a rerun after the
// membership write takes the killed run's record over and finishes it (one
// killed after it cleared its record is refused as drained already, which
// the run takes for done, as an undrain's rerun that finds n2 in service);
// either way the change is audited as done. So each step line
// is a run of its own, from n2 in service: the drain killed there, run again
// until done, then the undrain killed at its own step of that number (its
// last past that) and run again.
TEST_F(LiveChangeZK, DrainAndUndrainKilledAtEachStep) {
  ASSERT_NO_FATAL_FAILURE(makeCluster());
  sender_ = std::make_unique<sender>(std::vector<LiveNode*>{n1_.get(), n3_.get()});
  const auto drained = [](int rc, const std::string& out) {
    return rc == 0 || out.find("error: refused: n2 is drained already, since ") != std::string::npos;
  };
  const auto undrained = [](int rc, const std::string& out) {
    return rc == 0 || out.find("error: n2 is not drained: it is in service") != std::string::npos;
  };
  const std::vector<std::string> drain{"drain", "n2"}, undrain{"undrain", "n2"};
  // The time n2 left service is the killed run's when it wrote it: a
  // rerun does not move it.
  absl::Time left;
  const auto drainedAt = [&] {
    auto m = membership(*n1_);
    const cluster::Node* n = m ? cluster::host::FindNode(*m, "n2") : nullptr;
    return n && n->IsDrained() ? absl::Time(n->Drained) : absl::Time();
  };
  onKill_ = [&] { left = drainedAt(); };
  // The drain's plan has five steps.
  for (int k = 1; k <= 5; ++k) {
    left = absl::Time();
    // A run killed after its membership write is finished by its rerun,
    // which audits it: every schedule leaves a line saying it was done.
    const int drains = doneAudits("cluster.drain"), undrains = doneAudits("cluster.undrain");
    runKilled(drain, {fmt::format("#{}", k)}, drained);
    if (HasFailure()) break;
    EXPECT_GT(doneAudits("cluster.drain"), drains) << "drain n2 killed at step " << k << " was never audited as done";
    expectSettled(fmt::format("drain n2 killed at step {}", k), {"n1", "n2 (drained)", "n3"}, "123");
    if (left != absl::Time()) {
      EXPECT_EQ(drainedAt(), left) << "the rerun moved the time n2 was drained";
      check("drain n2 killed at step {}: drained since the killed run's {}", k, absl::FormatTime(left));
    }
    runKilled(undrain, {fmt::format("#{}", std::min(k, 2))}, undrained);
    if (HasFailure()) break;
    EXPECT_GT(doneAudits("cluster.undrain"), undrains)
        << "undrain n2 killed at step " << std::min(k, 2) << " was never audited as done";
    expectSettled(fmt::format("undrain n2 killed at step {}", std::min(k, 2)), {"n1", "n2", "n3"}, "123");
    if (HasFailure()) break;
  }
  sender_->stop();
  expectSettled("drain and undrain", {"n1", "n2", "n3"}, "123");
  if (HasFailure()) std::cout << "engines:\n" << enginesLog();
}

// The removal goes on from where it stopped: each run is killed at the
// first step of its plan that no run was killed at yet, by title (a rerun's
// plan is numbered afresh), until one ends on its own; every step of every
// plan was killed once, and every step of the first plan was in some run's.
// The drain is killed once its mark is written: a kill at its line landed
// either side of the write, and the rerun after the write is the one that
// must still wait for every node's list.
TEST_F(LiveChangeZK, RemoveKilledAtEachStep) {
  ASSERT_NO_FATAL_FAILURE(makeCluster());
  sender_ = std::make_unique<sender>(std::vector<LiveNode*>{n1_.get(), n2_.get()});
  const std::vector<std::string> kills{"Drain n3>n3 is drained in the membership", kEveryStep};
  runKilled({"remove", "n3"}, kills, [](int rc, const std::string& out) {
    return rc == 0 || out.find("error: the cluster has no node named \"n3\"") != std::string::npos;
  });
  // Killed after its last membership write, its rerun finishes it: audited.
  EXPECT_GE(doneAudits("cluster.remove"), 1) << "remove n3 was never audited as done";
  sender_->stop();
  expectSettled("remove n3", {"n1", "n2"}, "12");
  if (HasFailure()) std::cout << "engines:\n" << enginesLog();
}

// A removal once the replicas have merged their events' parts again and
// again (inserts through n1 and n2 until every node's parts are of level 6,
// as a cluster's are minutes after it formed): each replica performs the
// merges the log gives, so once the inserts pause every node holds parts of
// the same names, and the removal passes its wait for the others to hold
// n3's events.
TEST_F(LiveChangeZK, RemoveAfterMerges) {
  // n1 formed the cluster holding events of its own (the issue's fault: it
  // kept parts numbered in its single-node life, and the others numbered
  // their blocks apart from it).
  ASSERT_NO_FATAL_FAILURE(makeCluster(12));
  const auto formed = std::chrono::steady_clock::now();
  sender_ = std::make_unique<sender>(std::vector<LiveNode*>{n1_.get(), n2_.get()});
  // Merged again and again, as minutes of a sender's inserts leave them.
  const std::string merged =
      "SELECT toString(max(level) >= 6) FROM system.parts WHERE database = 'orvanel' AND table = 'events' AND active";
  for (LiveNode* n : nodes()) EXPECT_EQ(eventually(n->client(), merged, "1"), "1") << n->name << " merged nothing";
  // The harness's run (ORVANEL_MERGED_MINUTES, 15 there) goes on inserting
  // that long from the forming, as the removal that failed came minutes
  // after its cluster formed: the inserts' span itself, not a wait.
  if (const int minutes = std::atoi(testutil::Env("ORVANEL_MERGED_MINUTES").c_str()); minutes > 0) {
    std::this_thread::sleep_until(formed + std::chrono::minutes(minutes));
    std::lock_guard lock(sender_->mu);
    check("merged: {} inserts in {} minutes from the forming, {} acknowledged", sender_->sent, minutes,
          sender_->acked.size());
  }
  const std::string levels =
      "SELECT toString(max(level)) FROM system.parts WHERE database = 'orvanel' AND table = 'events' AND active";
  auto top = n3_->client().Query(liveBg().WithTimeout(std::chrono::seconds(30)), levels);
  check("merged: every node's events hold a merged part (n3's highest level {})",
        top && !top->rows.empty() ? ch::cell(top->rows[0], 0).String() : "unknown");
  // Once the inserts pause, the replicas hold parts of the same names, as a
  // server's replicas do: they performed the same merges.
  sender_->stop();
  expectTablesAgree("merged");
  const std::string file = n1_->root->path() + "/remove-merged.out";
  waitAnswering();
  pid_t pid = runOn(*n1_, {"cluster", "remove", "n3", "--yes"}, file);
  ASSERT_GT(pid, 0);
  const int rc = waitExit(pid, std::chrono::minutes(8));
  const std::string out = fsutil::ReadFile(file).value_or("");
  check("remove n3 after merges: exit {}: {}", rc, firstError(out, rc));
  EXPECT_EQ(rc, 0) << lastLines(out, 30);
  EXPECT_NE(out.find(": nothing is left on n3 alone"), std::string::npos) << lastLines(out, 30);
  expectSettled("remove n3 after merges", {"n1", "n2"}, "12");
  if (HasFailure()) std::cout << "engines:\n" << enginesLog();
}

// A removal after a Keeper outage: two of the three ZooKeepers stopped for
// 15 s while every node inserts, then back. The replicas' tables agree
// after the heal (a write that failed here stays in the log for every
// replica, and none is stored out of its place), and the removal passes
// its wait for the others to hold n3's events.
TEST_F(LiveChangeZK, RemoveAfterAKeeperOutage) {
  ASSERT_NO_FATAL_FAILURE(makeCluster(12));
  sender_ = std::make_unique<sender>(std::vector<LiveNode*>{n1_.get(), n2_.get(), n3_.get()});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  zk_->Stop(2);
  zk_->Stop(3);
  std::this_thread::sleep_for(std::chrono::seconds(15));  // the outage itself, not a wait for a state
  zk_->Cont(2);
  zk_->Cont(3);
  ASSERT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120))) << "the Keepers did not serve again";
  // Inserts go on past the heal, as a cluster's do.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  sender_->stop();
  {
    std::lock_guard lock(sender_->mu);
    check("outage: {} inserts sent, {} acknowledged", sender_->sent, sender_->acked.size());
  }
  expectTablesAgree("after the Keeper outage");
  const std::string file = n1_->root->path() + "/remove-outage.out";
  waitAnswering();
  pid_t pid = runOn(*n1_, {"cluster", "remove", "n3", "--yes"}, file);
  ASSERT_GT(pid, 0);
  const int rc = waitExit(pid, std::chrono::minutes(8));
  const std::string out = fsutil::ReadFile(file).value_or("");
  check("remove n3 after a Keeper outage: exit {}: {}", rc, firstError(out, rc));
  EXPECT_EQ(rc, 0) << lastLines(out, 30);
  expectSettled("remove n3 after a Keeper outage", {"n1", "n2"}, "12");
  if (HasFailure()) std::cout << "engines:\n" << enginesLog();
}

// `remove n2` on n1's host beside `remove n3` on n2's, started together
// from one preview of the cluster: each alone leaves two Keepers, both
// would leave one. Two hosts, so no host's lock holds either back: the
// membership's change record and its version do. One goes through; the
// other refuses, having changed nothing: its node is in the membership, in
// service, its Keeper voting.
TEST_F(LiveChangeZK, TwoRemovalsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(makeCluster());
  ASSERT_NO_FATAL_FAILURE(commandsOn(*n2_));
  sender_ = std::make_unique<sender>(std::vector<LiveNode*>{n1_.get()});
  const std::string a = n1_->root->path() + "/remove-n2.out", b = n2_->root->path() + "/remove-n3.out";
  waitAnswering();
  pid_t pa = runOn(*n1_, {"cluster", "remove", "n2", "--yes"}, a);
  pid_t pb = runOn(*n2_, {"cluster", "remove", "n3", "--yes"}, b);
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  const int ra = waitExit(pa, std::chrono::minutes(8)), rb = waitExit(pb, std::chrono::minutes(8));
  const std::string oa = fsutil::ReadFile(a).value_or(""), ob = fsutil::ReadFile(b).value_or("");
  for (const auto& [name, rc, out] : {std::tuple{"n2", ra, oa}, std::tuple{"n3", rb, ob}}) {
    std::vector<std::string> titles;
    for (const auto& s : stepLines(out)) titles.push_back(fmt::format("[{}/{}]", s.k, s.n));
    check("remove {}: exit {} after {}: {}", name, rc, titles.empty() ? "no step" : absl::StrJoin(titles, " "),
          firstError(out, rc));
  }
  ASSERT_TRUE((ra == 0) != (rb == 0)) << "exactly one removal goes through:\n--- remove n2\n"
                                      << oa << "\n--- remove n3\n"
                                      << ob;
  const std::string gone = ra == 0 ? "n2" : "n3", kept = ra == 0 ? "n3" : "n2";
  const std::string& other = ra == 0 ? ob : oa;
  sender_->stop();
  waitAnswering();
  std::optional<cluster::Membership> m;
  for (testutil::Deadline d; !(m = membership(*n1_)) && d.Before();)
    std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(m) << "no membership on n1 after the removals";
  EXPECT_NE(other.find("error: refused: "), std::string::npos) << "the other refuses:\n" << other;
  EXPECT_EQ(other.find("==> [2/"), std::string::npos) << "the other went past its first step:\n" << other;
  const std::string voting = ra == 0 ? "13" : "12";
  expectSettled("two removals", {"n1", kept}, voting);
  if (HasFailure()) std::cout << "--- remove n2\n" << oa << "\n--- remove n3\n" << ob << "\nengines:\n" << enginesLog();
}

// `remove n3` on n2's host started seconds after `remove n2` on n1's, once
// n2's removal has written the membership (its plan was made from what that
// left, so the version check of the first write does not hold it back):
// each alone leaves two Keepers, both one. Another host's lock knows
// nothing of the first: the membership's change record does. The second
// refuses, naming the run under way, and changes nothing; the first goes
// through.
TEST_F(LiveChangeZK, TwoRemovalsSecondsApart) {
  ASSERT_NO_FATAL_FAILURE(makeCluster());
  ASSERT_NO_FATAL_FAILURE(commandsOn(*n2_));
  sender_ = std::make_unique<sender>(std::vector<LiveNode*>{n1_.get()});
  const std::string a = n1_->root->path() + "/apart-n2.out", b = n2_->root->path() + "/apart-n3.out";
  pid_t pa = runOn(*n1_, {"cluster", "remove", "n2", "--yes"}, a);
  ASSERT_GT(pa, 0);
  // Past its first step line: n2 is drained in the membership.
  bool past = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!past && std::chrono::steady_clock::now() < until) {
    for (const auto& s : stepLines(fsutil::ReadFile(a).value_or(""))) past = past || s.k >= 2;
    if (!past) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(past) << fsutil::ReadFile(a).value_or("");
  pid_t pb = runOn(*n2_, {"cluster", "remove", "n3", "--yes"}, b);
  ASSERT_GT(pb, 0);
  const int rb = waitExit(pb, std::chrono::minutes(4)), ra = waitExit(pa, std::chrono::minutes(8));
  const std::string oa = fsutil::ReadFile(a).value_or(""), ob = fsutil::ReadFile(b).value_or("");
  check("remove n2: exit {}: {}; remove n3 seconds later: exit {}: {}", ra, firstError(oa, ra), rb,
        firstError(ob, rb));
  EXPECT_EQ(ra, 0) << oa;
  EXPECT_NE(rb, 0) << ob;
  EXPECT_NE(ob.find("error: refused: "), std::string::npos) << ob;
  EXPECT_NE(ob.find("`orvanel cluster remove n2`"), std::string::npos) << "the refusal names the run under way:\n" << ob;
  EXPECT_EQ(ob.find("==> [1/"), std::string::npos) << "the second removal began a step:\n" << ob;
  sender_->stop();
  waitAnswering();
  expectSettled("remove n2, then remove n3 seconds later", {"n1", "n3"}, "13");
  if (HasFailure()) std::cout << "--- remove n2\n" << oa << "\n--- remove n3\n" << ob << "\nengines:\n" << enginesLog();
}

// A bundle made on n1 for 10.77.0.5 and cancelled there, the cancel killed
// at each of its step lines in turn and run again until done: once the
// reservation is out of the membership a rerun finds no bundle to cancel,
// which the run takes for done (as a drain's rerun finds the node drained).
// Each time, as after an uninterrupted cancel: the membership keeps its
// three nodes and no join, the Keepers 1, 2 and 3 vote, no node's users.xml
// admits the address, the bundle's file and its record are gone (n1's engine
// sweeps them when the cancel's run did not), and every acknowledged event is
// on every node. Each node's stand-in reads its users.xml, so the cancel's
// wait for the nodes' users sees the address go (system.users). CTest kills
// at the first two lines, the harness at all four.
TEST_F(LiveChangeZK, BundleCancelKilledAtEachStep) {
  standinReadsUsers_ = true;
  ASSERT_NO_FATAL_FAILURE(makeCluster());
  sender_ = std::make_unique<sender>(std::vector<LiveNode*>{n1_.get(), n2_.get(), n3_.get()});
  const std::string addr = "10.77.0.5";
  // A rerun after a kill finishes the cancel it finds half done (and audits
  // it); a refusal that no bundle is waiting would leave it unaudited.
  const auto cancelled = [&](int rc, const std::string&) { return rc == 0; };
  const auto admitted = [&](const LiveNode& n) {
    return fsutil::ReadFile(hostpaths::Paths{n.root->path()}.ClickHouseUsers()).value_or("").find(addr) !=
           std::string::npos;
  };
  const int last = testutil::Env("ORVANEL_TEST_SCHEDULES").empty() ? 2 : 4;
  for (int k = 1; k <= last; ++k) {
    const std::string file = n1_->root->path() + fmt::format("/bundle-{}.json", k);
    {
      std::ostringstream out;
      install::Log log{&out};
      install::Sys sys{&log, false};
      auto made = cluster::host::ClusterBundle(liveBg(), hostpaths::Paths{n1_->root->path()}, sys,
                                               {.Out = file, .For = addr, .Actor = "cli:root", .Client = n1_->client()});
      ASSERT_TRUE(made) << made.error().message() << "\n" << out.str();
    }
    // The reservation reached every node's users.xml through its engine.
    bool in = false;
    for (testutil::Deadline d; !in && d.Before();) {
      in = admitted(*n1_) && admitted(*n2_) && admitted(*n3_);
      if (!in) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(in) << "the bundle's address reached not every node's users.xml\n" << enginesLog();
    // And each node's ClickHouse shows it, as the cancel's wait reads it.
    for (const LiveNode* n : nodes()) {
      EXPECT_EQ(eventually(n->client(),
                           fmt::format("SELECT count() > 0 FROM system.users WHERE has(host_ip, '{}')", addr), "1"),
                "1")
          << n->name << "'s system.users does not admit " << addr;
    }
    std::string record;
    if (auto before = membership(*n1_)) {
      for (const auto& j : before->Joins) {
        if (j.Addr == addr) record = hostpaths::Paths{n1_->root->path()}.ClusterBundles() + "/" + j.Hash + ".json";
      }
    }
    ASSERT_TRUE(std::filesystem::exists(record)) << "no record of the bundle: " << record;
    const int audited = doneAudits("cluster.bundle_cancel");
    const std::string out = runKilled({"bundle", "--cancel", addr}, {fmt::format("#{}", k)}, cancelled).out;
    if (HasFailure()) break;
    const std::string what = fmt::format("bundle --cancel killed at step {}", k);
    EXPECT_GT(doneAudits("cluster.bundle_cancel"), audited) << what << ": the cancel was never audited as done";
    if (out.find("] No node admits " + addr + "\n") != std::string::npos) {
      EXPECT_NE(out.find("    no node that answers (n1, n2, n3) admits " + addr + "\n"), std::string::npos)
          << what << ": the wait for the nodes' users ran out:\n" << lastLines(out, 20);
      check("{}: the last run saw no node's users admit {}", what, addr);
    }
    expectSettled(what, {"n1", "n2", "n3"}, "123");
    auto m = membership(*n1_);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Joins.empty()) << what << ": the reservation stays";
    EXPECT_EQ(m->Cancelled.size(), static_cast<size_t>(k)) << what;
    std::vector<std::string> still;
    for (testutil::Deadline deadline; deadline.Before();) {
      still.clear();
      for (const LiveNode* n : nodes()) {
        if (admitted(*n)) still.push_back(n->name + "'s users.xml");
      }
      if (std::filesystem::exists(file)) still.push_back(file);
      if (std::filesystem::exists(record)) still.push_back(record);
      if (still.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(still.empty()) << what << ": still there: " << absl::StrJoin(still, ", ");
    check("{}: no join reserved, {} cancelled in all, the address admitted nowhere, the bundle's file and record "
          "gone",
          what, m->Cancelled.size());
    if (HasFailure()) break;
  }
  sender_->stop();
  expectSettled("bundle --cancel", {"n1", "n2", "n3"}, "123");
  if (HasFailure()) std::cout << "engines:\n" << enginesLog();
}

// n3 moved from 10.77.0.4 to 10.77.0.5 (`set-address n3 10.77.0.5` on n1),
// killed at a step line and run again until done. n3's host has both
// addresses (a front on each to its ClickHouse, a listener on each one's Raft
// port), and its Keeper, ZooKeeper's server 3 here, restarts on the address
// the quorum's configuration lists for it once that changes, as a host's
// Keeper follows its server line. Once the membership has the new address a
// rerun finds it there, which the run takes for done; so each step line is a
// run of its own: the move killed there, then the move back killed at its
// own step of that number. After each, as after an uninterrupted run: n3 at
// the address in the membership and not moving, the Keepers 1, 2 and 3
// voting with 3 there, and every acknowledged event on every node; a run
// that reaches the registration check finds n3's replicas at the new address
// in Keeper (each stand-in's replica writes its host node as a server's does
// once it restarts there). CTest moves once, killed at the first line and at
// the one after the membership's write.
TEST_F(LiveChangeZK, SetAddressKilledAtEachStep) {
  ASSERT_NO_FATAL_FAILURE(makeCluster());
  const std::string old = "10.77.0.4", addr = "10.77.0.5";
  for (const std::string& a : {old, addr}) {
    raft_.emplace_back(a, 9234, 64);
    ASSERT_TRUE(raft_.back().ok()) << raft_.back().error();
  }
  keeperMover_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (const std::string listed = serverAddr(3); !listed.empty() && listed != zk_->Addr(3)) {
        zk_->Move(3, listed);
        check("Keeper 3 restarted on {}: the quorum's configuration lists it there", listed);
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  sender_ = std::make_unique<sender>(std::vector<LiveNode*>{n1_.get(), n2_.get()});
  const auto moved = [&](const std::string& to, const std::string& what) {
    expectSettled(what, {"n1", "n2", "n3"}, "123");
    auto m = membership(*n1_);
    ASSERT_TRUE(m) << what;
    const cluster::Node* n3 = cluster::host::FindNode(*m, "n3");
    ASSERT_TRUE(n3) << what;
    EXPECT_EQ(n3->Addr, to) << what;
    EXPECT_EQ(n3->Moving, "") << what << ": the mark stays";
    const std::string listed = serverAddr(3);
    EXPECT_EQ(listed, to) << what << ": Keeper 3's server line\n" << zk_->Cli(1, {"config"});
    check("{}: n3 at {} in the membership{}; Keeper 3 votes at {}", what, n3->Addr,
          n3->Moving.empty() ? ", not moving" : ", moving to " + n3->Moving, listed);
  };
  const auto move = [&](const std::string& to, const std::vector<std::string>& kills) {
    const std::string out = runKilled({"set-address", "n3", to}, kills, [&](int rc, const std::string& out) {
      return rc == 0 || out.find("error: " + to + " is n3's address already") != std::string::npos;
    }).out;
    if (HasFailure()) return;
    if (out.find("] n3's replicas registered at " + to + "\n") != std::string::npos) {
      EXPECT_NE(out.find("    n3's replicas are registered at " + to + "\n"), std::string::npos)
          << "the registration check ran out:\n" << lastLines(out, 20);
      check("set-address n3 {}: the last run found n3's replicas registered at {} in Keeper", to, to);
    }
    moved(to, fmt::format("set-address n3 {} killed at {}", to, absl::StrJoin(kills, ", ")));
  };
  if (testutil::Env("ORVANEL_TEST_SCHEDULES").empty()) {
    // Past the membership's write a rerun finds the address there and checks
    // the replicas' registration.
    move(addr, {"#1", "n3's ClickHouse restarts on " + addr});
  } else {
    // The plan has seven steps.
    for (int k = 1; k <= 7 && !HasFailure(); ++k) {
      move(addr, {fmt::format("#{}", k)});
      if (!HasFailure()) move(old, {fmt::format("#{}", k)});
    }
  }
  sender_->stop();
  if (HasFailure()) std::cout << "engines:\n" << enginesLog();
}

}  // namespace
}  // namespace orvanel::cmd
