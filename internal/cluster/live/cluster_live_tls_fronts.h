// What the live TLS suites put beside the fixture's nodes: a haproxy front
// per node that serves the node's own ClickHouse pair as ClickHouse reloads
// its files, and a node's engine reduced to its reconciler's part in a step
// (each new membership applied on the node's root, in this process).
//
//   nodeFront f(*n2, ca, serverPEM);  f.start();  f.follow();
//   nodeEngine e2(*n2, [&] { return membership(*n1); });   // ends with the object
//   countedWriter w({n1->client(), n2->client()});  auto acked = w.stop();
#pragma once

#include <algorithm>
#include <atomic>
#include <set>

#include <absl/strings/str_join.h>

#include "internal/cluster/live/cluster_live_fixture.h"

namespace orvanel::cmd {

// A node's haproxy front on its address: the cluster's CA, no client asked
// for a certificate (strict: one of the CA's demanded, as ClickHouse's
// HTTPS port at the strict level), and the server pair it is given.
// follow() makes it serve the node's own ClickHouse pair and start again
// whenever the node writes a new one, as ClickHouse reloads its files.
struct nodeFront {
  const LiveNode& n;
  std::string ca, pem, error;
  bool strict = false;  // guarded by mu
  std::unique_ptr<testutil::HAProxyFronts> proxy;
  std::jthread watch;
  std::mutex mu;
  nodeFront(const LiveNode& node, std::string caPEM, std::string serverPEM)
      : n(node), ca(std::move(caPEM)), pem(std::move(serverPEM)) {}
  ~nodeFront() {
    if (watch.joinable()) watch.request_stop(), watch.join();
  }
  bool start() {
    std::lock_guard lock(mu);
    proxy.reset();
    proxy = std::make_unique<testutil::HAProxyFronts>(
        n.root->path() + "/haproxy", ca, pem,
        std::vector<testutil::HAProxyFronts::Front>{{n.addr + ":8443", n.ch->port(), strict}});
    proxy->RunThrough(n.inNet({}));  // on the node's own network, when it has one
    if (proxy->Start()) return true;
    error = proxy->Error();
    return false;
  }
  // Started again asking (or not) for a client certificate.
  bool demandCertificates(bool on) {
    {
      std::lock_guard lock(mu);
      strict = on;
    }
    return start();
  }
  void follow() {
    watch = std::jthread([this](std::stop_token stop) {
      hostpaths::Paths p{n.root->path()};
      std::string served;
      while (!stop.stop_requested()) {
        std::string cert = fsutil::ReadFile(p.ClickHouseCert()).value_or("");
        std::string key = fsutil::ReadFile(p.ClickHouseKey()).value_or("");
        if (!cert.empty() && !key.empty() && cert != served) {
          // A key not yet written beside its certificate fails haproxy's
          // check: the next look tries again.
          pem = cert + key;
          if (start()) served = cert;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }
};

// What both TLS suites set up once their nodes' stand-ins run: the events
// table and the state store's table on n1, one server pair of ca for every
// node's address, and each node's front serving it. A failure is fatal in
// the caller (HasFatalFailure).
inline void liveTLSSetUp(const LiveNode& n1, const std::vector<std::unique_ptr<LiveNode>>& nodes,
                         const localca::NewCA& ca, std::vector<std::unique_ptr<nodeFront>>* fronts) {
  ASSERT_TRUE(n1.client().Exec(liveBg(), "CREATE DATABASE IF NOT EXISTS orvanel"));
  ASSERT_TRUE(n1.client().Exec(liveBg(), schema::TableStatement("orvanel", "events", false)));
  {
    auto store = state::OpenClickHouse(liveBg(), n1.client(), "orvanel_meta", std::chrono::milliseconds(0));
    ASSERT_TRUE(store) << store.error().message();
    (void)(*store)->Close();
  }
  std::vector<std::string> addrs;
  for (const auto& n : nodes) addrs.push_back(n->addr);
  auto server = ca.ca.issue({"localhost"}, addrs, {localca::ExtKeyUsage::kServerAuth}, absl::Now() - absl::Hours(1));
  ASSERT_TRUE(server) << server.error().message();
  for (const auto& n : nodes) {
    fronts->push_back(std::make_unique<nodeFront>(*n, ca.certPEM, server->certPEM + server->keyPEM));
    ASSERT_TRUE(fronts->back()->start()) << fronts->back()->error;
  }
}

// Node n's engine as far as a TLS step needs it: every membership read()
// gives that differs from the last applied is applied on n's root, as its
// reconciler would. What each apply said is kept for a failure's message.
struct nodeEngine {
  std::mutex mu;
  std::string applies;  // guarded by mu
  std::jthread loop;
  nodeEngine(const LiveNode& n, std::function<std::optional<cluster::Membership>()> read) {
    loop = std::jthread([this, &n, read = std::move(read)](std::stop_token stop) {
      // Its probes of 127.0.0.1 and its systemctl are its host's.
      if (n.own() && ::setns(n.netfd, CLONE_NEWNET) != 0) return;
      std::string applied;
      while (!stop.stop_requested()) {
        if (auto m = read()) {
          auto text = m->Encode();
          if (text && *text != applied) {
            std::ostringstream o;
            install::Log l{&o};
            install::Sys s{&l, false};
            auto [report, st] = cluster::host::ApplyMembership(n.root->path(), s, *m);
            if (st) applied = *text;
            std::lock_guard lock(mu);
            applies += n.name + ": " + absl::StrJoin(report, "; ") +
                       (st ? "" : "; error: " + st.error().message()) + "\n" + o.str();
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  std::string said() {
    std::lock_guard lock(mu);
    return applies;
  }
};

// Each host's engine's part in following the membership read() gives (its
// root helper's apply, which no host here runs), for as long as appliers
// live; once every host's cluster.json lists every node, a stand-in whose
// cluster.xml changed starts again (it reads its engine configuration at
// its start only).
inline void followMembership(const std::vector<LiveNode*>& nodes,
                             const std::function<std::optional<cluster::Membership>()>& read,
                             std::vector<std::unique_ptr<nodeEngine>>* appliers) {
  std::vector<std::string> before;
  for (LiveNode* n : nodes) {
    before.push_back(fsutil::ReadFile(hostpaths::Paths{n->root->path()}.ClickHouseClusterConfig()).value_or(""));
    appliers->push_back(std::make_unique<nodeEngine>(*n, read));
  }
  auto everyHostKnowsAll = [&] {
    return std::all_of(nodes.begin(), nodes.end(), [&](const LiveNode* n) {
      auto local = cluster::LoadCluster(n->root->path());
      return local && *local && (*local)->Nodes.size() == nodes.size();
    });
  };
  bool known = false;
  for (testutil::Deadline d; !(known = everyHostKnowsAll()) && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::string said;
  for (const auto& a : *appliers) said += a->said();
  ASSERT_TRUE(known) << "a host's cluster.json lacks a node:\n" << said;
  for (size_t i = 0; i < nodes.size(); ++i) {
    LiveNode& n = *nodes[i];
    if (fsutil::ReadFile(hostpaths::Paths{n.root->path()}.ClickHouseClusterConfig()).value_or("") == before[i]) continue;
    bool up = false;
    n.onHost([&] {
      (void)n.ch->Stop();
      up = n.ch->Start();
    });
    ASSERT_TRUE(up) << n.name << "'s ClickHouse did not start on its new cluster.xml";
  }
}

// One line of what a schedule checked, also to the file
// ORVANEL_TLS_SCHEDULE_REPORT names (the launcher keeps the output to itself).
inline void say(const std::string& line) {
  std::cout << "[ SCHEDULE ] " << line << "\n" << std::flush;
  if (const std::string report = testutil::Env("ORVANEL_TLS_SCHEDULE_REPORT"); !report.empty()) {
    std::ofstream(report, std::ios::app) << line << "\n";
  }
}

inline int64_t secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t).count();
}

// Inserts one event every 100 ms into the nodes in turn and keeps the ones
// acknowledged; a node that does not answer within its bound only costs an
// unacknowledged write. Given the nodes' collectors (one per client, in
// order), every other event is a line sent to one of them instead, kept
// once the collector took it.
struct countedWriter {
  std::vector<ch::Client> clients;
  std::vector<const Collector*> collectors;
  std::mutex mu;
  std::vector<std::string> acked;  // guarded by mu
  // When each of acked was acknowledged, the node it went through, and
  // whether a collector took it (which the cluster acknowledges only once
  // the collector's sink wrote it, after its retries).
  std::vector<std::chrono::steady_clock::time_point> ackedAt;  // guarded by mu
  std::vector<size_t> ackedVia;                                // guarded by mu
  std::vector<bool> ackedCollected;                            // guarded by mu
  std::atomic<int> failed{0};
  // While above 1: every turn inserts this many rows at once, directly,
  // numbered on (a burst, as a busy sender's).
  std::atomic<int> burst{0};
  std::jthread loop;
  explicit countedWriter(std::vector<ch::Client> cs, std::vector<const Collector*> via = {})
      : clients(std::move(cs)), collectors(std::move(via)) {
    loop = std::jthread([this](std::stop_token stop) {
      for (int seq = 0, turn = 0; !stop.stop_requested(); ++seq, ++turn) {
        if (const int rows = burst.load(); rows > 1) {
          const size_t to = static_cast<size_t>(turn) % clients.size();
          std::string body;
          for (int i = 0; i < rows; ++i) {
            body += "{\"_time\":\"2026-03-01 09:00:00\",\"index\":\"main\",\"host\":\"writer\",\"source\":"
                    "\"tls-writer\",\"sourcetype\":\"t\",\"_raw\":\"" + fmt::format("w{}", seq + i) + "\"}\n";
          }
          auto w = clients[to].Exec(liveBg().WithTimeout(std::chrono::seconds(5)),
                                    "INSERT INTO orvanel.events (_time, `index`, host, source, sourcetype, _raw) "
                                    "FORMAT JSONEachRow\n" + body);
          if (w) {
            std::lock_guard lock(mu);
            const auto now = std::chrono::steady_clock::now();
            for (int i = 0; i < rows; ++i) {
              acked.push_back(fmt::format("w{}", seq + i));
              ackedAt.push_back(now);
              ackedVia.push_back(to);
              ackedCollected.push_back(false);
            }
          } else {
            failed += rows;
          }
          seq += rows - 1;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        const std::string raw = fmt::format("w{}", seq);
        if (!collectors.empty() && seq % 2 == 1) {
          const size_t to = static_cast<size_t>(seq / 2) % collectors.size();
          if (send(*collectors[to], raw)) {
            std::lock_guard lock(mu);
            acked.push_back(raw);
            ackedAt.push_back(std::chrono::steady_clock::now());
            ackedVia.push_back(to);
            ackedCollected.push_back(true);
          } else {
            ++failed;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        auto w = clients[seq % clients.size()].Exec(
            liveBg().WithTimeout(std::chrono::seconds(5)),
            "INSERT INTO orvanel.events (_time, `index`, host, source, sourcetype, _raw) FORMAT JSONEachRow\n"
            "{\"_time\":\"2026-03-01 09:00:00\",\"index\":\"main\",\"host\":\"writer\",\"source\":\"tls-writer\","
            "\"sourcetype\":\"t\","
            "\"_raw\":\"" + raw + "\"}\n");
        if (w) {
          std::lock_guard lock(mu);
          acked.push_back(raw);
          ackedAt.push_back(std::chrono::steady_clock::now());
          ackedVia.push_back(seq % clients.size());
          ackedCollected.push_back(false);
        } else {
          ++failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  std::vector<std::string> stop() {
    loop.request_stop();
    if (loop.joinable()) loop.join();
    std::lock_guard lock(mu);
    return acked;
  }
  // Every write in acked on node n, waited for the tests' wait as
  // replication catches up: the ones it lacks.
  static std::vector<std::string> lacking(const LiveNode& n, const std::vector<std::string>& acked) {
    std::set<std::string> want(acked.begin(), acked.end()), on;
    testutil::WaitUntil(
        [&] {
          on.clear();
          auto r = n.client().Query(liveBg().WithTimeout(std::chrono::seconds(30)),
                                    "SELECT _raw FROM orvanel.events WHERE source = 'tls-writer'");
          if (r) {
            for (const auto& row : r->rows) on.insert(ch::cell(row, 0).String());
          }
          return std::includes(on.begin(), on.end(), want.begin(), want.end());
        },
        testutil::kWait, std::chrono::milliseconds(200));
    std::vector<std::string> lost;
    std::set_difference(want.begin(), want.end(), on.begin(), on.end(), std::back_inserter(lost));
    return lost;
  }
};

}  // namespace orvanel::cmd
