// The TLS step runner end to end on two data nodes without Keepers: each
// node's ClickHouse is a haproxy front on its own loopback address
// (127.0.94.10 and .11, port 8443) over one ClickHouse stand-in, presenting
// a certificate of the cluster CA; the state store is this root's files
// store. What a node shows is what its front presents, so a front with a
// server-only certificate is a node that never shows its certificate.
// The fronts' addresses are fixed, so the suite runs in a network of its
// own: in the host's, a second run of it (another build's, a second suite
// beside this one) binds the same addresses beside this one's fronts, as
// haproxy binds with SO_REUSEPORT, and the kernel shares the connections
// out: a node then answers with the other run's CA or refuses this run's
// client certificate, and reads as plain or not answering.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/ch/cells.h"
#include "internal/ch/client.h"
#include "internal/cluster/versions.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/localca/ca.h"
#include "internal/cluster/membership.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/cluster/host/cluster_tls.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/install/unixfs.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/relay.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cluster::host {
namespace {

const char kStepMembership[] = R"({"id":"c0ffee000223","name":"tls","created":"2026-03-01T09:00:00Z",
  "interserver":"enc:v1:AAAA","nodes":[
  {"name":"n0","addr":"127.0.94.10","roles":["data","engine"],"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"n1","addr":"127.0.94.11","roles":["data","engine"],"shard":1,"added":"2026-03-01T09:00:00Z"}]})";

TEST(TLSStepLiveLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("TLSStepLive.*"); }

class TLSStepLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::InOwnNetwork()) return;
    namespace st = chstandin::testing;
    dir_ = new std::filesystem::path(st::TempDir("tls-step"));
    std::filesystem::create_directories(*dir_ / "ch");
    standin_ = new st::Standin(*dir_ / "ch", {"orvanel:pw"});
    if (!standin_->Start()) failed_ = "the stand-in did not start";
  }
  static void TearDownTestSuite() {
    if (standin_) standin_->Stop();
    delete standin_;
    standin_ = nullptr;
  }

  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under TLSStepLiveLauncher";
    if (!std::filesystem::exists("/usr/sbin/haproxy")) GTEST_SKIP() << "no haproxy here: scripts/apt-packages.txt lists it";
    ASSERT_TRUE(failed_.empty()) << failed_;
    auto c = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin_->port()), "");
    ASSERT_TRUE(c);
    client_ = *c;
    ASSERT_TRUE(client_->Exec(ctx_, "DROP DATABASE IF EXISTS standin_test"));
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE standin_test"));
    ASSERT_TRUE(client_->Exec(ctx_,
                              "CREATE TABLE standin_test.replicas (database String, table String, zookeeper_path "
                              "String, replica_is_active Map(String, UInt8), is_readonly UInt8, absolute_delay "
                              "UInt64, queue_size UInt32, active_replicas UInt8, total_replicas UInt8, "
                              "zookeeper_exception String) ENGINE = Memory"));
    ASSERT_TRUE(client_->Exec(ctx_, "INSERT INTO standin_test.replicas VALUES ('orvanel', 'events', "
                                    "'/clickhouse/tables/1/orvanel/events', {'n0': 1, 'n1': 1}, 0, 0, 0, 2, 2, '')"));

    for (auto d : {p.Etc(), p.EngineData(), p.TLS(), p.ClickHouseTLS()}) std::filesystem::create_directories(d);
    ASSERT_TRUE(fsutil::WriteAtomic(p.EngineEnv(), "ORVANEL_STORE=files\n", 0600));
    ASSERT_TRUE(fsutil::WriteAtomic(p.State(), R"({"clickhouse_password":"pw"})", 0600));
    auto made = localca::NewLocalCA("n0");
    ASSERT_TRUE(made);
    ASSERT_TRUE(fsutil::WriteAtomic(p.CACert(), made->certPEM, 0644));
    ASSERT_TRUE(fsutil::WriteAtomic(p.CAKey(), made->keyPEM, 0600));
    ASSERT_TRUE(fsutil::WriteAtomic(p.ClickHouseCA(), made->certPEM, 0644));
    ca_ = std::move(made->ca);
    auto mine = ca_->NodeCert({"n0"}, {"127.0.94.10"});
    ASSERT_TRUE(mine);
    ASSERT_TRUE(fsutil::WriteAtomic(p.ClickHouseCert(), mine->certPEM, 0644));
    ASSERT_TRUE(fsutil::WriteAtomic(p.ClickHouseKey(), mine->keyPEM, 0600));

    auto m = cluster::Parse(kStepMembership);
    ASSERT_TRUE(m) << m.error().message();
    membership_ = *m;
    writeLocal("n0");
    auto files = state::OpenFiles(p.EngineData());
    ASSERT_TRUE(files);
    store_ = std::move(*files);
    ASSERT_TRUE(store_->Write(kMembershipDoc, *m->Encode(), "*"));
    for (std::string n : {"n0", "n1"}) record(n);
  }
  void TearDown() override { fronts_.reset(); }

  void writeLocal(const std::string& self) {
    cluster::Local l;
    static_cast<cluster::Membership&>(l) = membership_;
    l.This = self;
    ASSERT_TRUE(fsutil::WriteAtomic(p.ClusterFile(), *l.Encode(), 0644));
  }
  void record(const std::string& node) {
    ASSERT_TRUE(cluster::WriteNodeVersions(
        *store_, {.Node = node,
                  .Engine = "1.6.0",
                  .Seen = absl::Now(),
                  .Via = std::string(cluster::kViaEngine),
                  .TLSClient = base::FormatRFC3339Nano(absl::Now() + absl::Hours(24 * 700))}));
  }

  // Both fronts; n1's presents a certificate with the server purpose alone
  // when serverOnly. verify: haproxy's word for asking a client certificate.
  // n1Backend: the port n1's front passes to (0: the stand-in's).
  void fronts(bool serverOnly, std::string_view verify = "optional", int n1Backend = 0) {
    fronts_.reset();
    std::string d = dir.path() + "/haproxy";
    std::filesystem::create_directories(d);
    std::ostringstream cfg;
    // noreuseport: an address another listener holds is haproxy's error
    // at once, not a front that takes a share of the connections.
    cfg << "global\n  maxconn 100\n  noreuseport\n"
        << "defaults\n  mode http\n  timeout connect 2s\n  timeout client 10s\n  timeout server 10s\n";
    for (int i : {0, 1}) {
      std::string addr = i == 0 ? "127.0.94.10" : "127.0.94.11";
      std::string name = i == 0 ? "n0" : "n1";
      auto cert = i == 1 && serverOnly ? ca_->issue({name}, {addr}, {localca::ExtKeyUsage::kServerAuth})
                                       : ca_->NodeCert({name}, {addr});
      ASSERT_TRUE(cert);
      std::string pem = d + "/" + name + ".pem";
      ASSERT_TRUE(fsutil::WriteAtomic(pem, cert->certPEM + cert->keyPEM, 0600));
      cfg << "frontend f" << i << "\n  bind " << addr << ":8443 ssl crt " << pem << " ca-file " << p.CACert()
          << " verify " << verify << "\n  default_backend b" << i << "\n";
    }
    cfg << "backend b0\n  server s 127.0.0.1:" << standin_->port() << "\n";
    cfg << "backend b1\n  server s 127.0.0.1:" << (n1Backend ? n1Backend : standin_->port()) << "\n";
    std::ofstream(d + "/haproxy.cfg") << cfg.str();
    pid_t pid = testutil::Spawn({"haproxy", "-db", "-f", d + "/haproxy.cfg"}, {.out = d + "/haproxy.log", .new_group = true});
    fronts_ = std::shared_ptr<void>(nullptr, [pid](void*) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    });
    for (std::string a : {"127.0.94.10:8443", "127.0.94.11:8443"}) {
      bool up = false;
      for (testutil::Deadline deadline; !up && deadline.Before();) {
        // Ended: its bind was refused, and a dial would reach the address's holder.
        ASSERT_NE(::waitpid(pid, nullptr, WNOHANG), pid)
            << "haproxy ended: " << fsutil::ReadFile(d + "/haproxy.log").value_or("");
        up = dialOK(base::Context::Background(), a);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(up) << fsutil::ReadFile(d + "/haproxy.log").value_or("");
    }
  }

  ClusterTLSOptions opts(bool enable) {
    ClusterTLSOptions o{.Enable = enable, .Actor = "cli:root"};
    o.Client = *client_;
    o.Poll = absl::Milliseconds(100);
    o.Wait = absl::Seconds(3);
    return o;
  }
  cluster::Membership stored() {
    auto [version, m] = *readMembership(*store_, "c0ffee000223");
    return m;
  }
  std::string storedText() { return store_->Read(kMembershipDoc)->data; }
  std::vector<json::Value> audit() {
    std::vector<json::Value> out;
    std::istringstream in(fsutil::ReadFile(p.AuditFile()).value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (auto v = json::Parse(line)) out.push_back(*v);
    }
    return out;
  }
  static std::map<std::string, int64_t> levels(const cluster::Membership& m) {
    std::map<std::string, int64_t> out;
    for (const auto& n : m.Nodes) out[n.Name] = static_cast<int64_t>(n.TLS);
    return out;
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline chstandin::testing::Standin* standin_ = nullptr;
  static inline std::string failed_;
  base::Context ctx_ = base::Context::Background();
  std::optional<ch::Client> client_;
  testutil::TempDir dir;
  hostpaths::Paths p{dir.path() + "/root"};
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, false};
  std::optional<localca::LocalCA> ca_;
  cluster::Membership membership_;
  std::unique_ptr<state::Store> store_;
  std::shared_ptr<void> fronts_;
};

TEST_F(TLSStepLive, ADryRunPlansTheCertificatesAndWritesNothing) {
  fronts(false);
  std::string before = storedText();
  auto o = opts(true);
  o.DryRun = true;
  std::vector<std::string> planned;
  o.Planned = [&](const cluster::TLSPlan& plan) { planned.push_back(plan.Step); };
  auto [res, st] = ClusterTLS(ctx_, p.Root, sys, o);
  ASSERT_TRUE(st) << st.error().message() << out.str();
  ASSERT_EQ(res.Plans.size(), 1u);
  EXPECT_EQ(res.Plans[0].Step, "certs");
  EXPECT_TRUE(res.Plans[0].Refuse.empty());
  EXPECT_EQ(planned, std::vector<std::string>{"certs"});
  EXPECT_TRUE(res.Done.empty());
  EXPECT_EQ(storedText(), before);
  EXPECT_TRUE(audit().empty());
}

TEST_F(TLSStepLive, CertificatesOnAndOffOneAuditLinePerStepAndTheRecordGone) {
  fronts(false);
  auto [on, st] = ClusterTLS(ctx_, p.Root, sys, opts(true));
  ASSERT_TRUE(st) << st.error().message() << out.str();
  EXPECT_EQ(on.Done, std::vector<std::string>{"certs"});
  EXPECT_FALSE(on.RolledBack);
  ASSERT_EQ(on.Pauses.size(), 1u);
  EXPECT_EQ(on.Pauses[0].Step, "certs");
  auto m = stored();
  EXPECT_EQ(levels(m), (std::map<std::string, int64_t>{{"n0", 1}, {"n1", 1}}));
  EXPECT_FALSE(m.TLS) << "no step record and nothing else: no TLS state";
  EXPECT_NE(out.str().find("==> [1/1] certificates with both purposes on n0, n1"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("    n1: presents a certificate with both purposes ("), std::string::npos);

  auto [off, st2] = ClusterTLS(ctx_, p.Root, sys, opts(false));
  ASSERT_TRUE(st2) << st2.error().message() << out.str();
  EXPECT_EQ(off.Done, std::vector<std::string>{"certs-off"});
  m = stored();
  EXPECT_EQ(levels(m), (std::map<std::string, int64_t>{{"n0", 0}, {"n1", 0}}));
  EXPECT_FALSE(m.TLS);

  auto lines = audit();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Find("event")->AsString(), "cluster.tls.certs");
  EXPECT_EQ(lines[1].Find("event")->AsString(), "cluster.tls.certs_off");
  for (const auto& l : lines) {
    EXPECT_TRUE(l.Find("ok")->AsBool());
    EXPECT_EQ(l.Find("actor")->AsString(), "cli:root");
    EXPECT_EQ(l.Find("via")->AsString(), "cli");
    EXPECT_EQ(l.Find("target")->AsString(), "tls");
    const json::Value* d = l.Find("details");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Find("cluster")->AsString(), "c0ffee000223");
    EXPECT_EQ(d->Find("phases")->AsInt64().value_or(0), 1);
    EXPECT_FALSE(d->Find("rolled_back")->AsBool());
    EXPECT_EQ(d->Find("pauses")->size(), 1u);
  }
  // Both directions done: nothing left back, one plan, no audit.
  auto [none, st3] = ClusterTLS(ctx_, p.Root, sys, opts(false));
  ASSERT_TRUE(st3) << st3.error().message();
  ASSERT_EQ(none.Plans.size(), 1u);
  EXPECT_TRUE(none.Plans[0].Step.empty());
  EXPECT_TRUE(none.Done.empty());
  EXPECT_EQ(audit().size(), 2u);
}

TEST_F(TLSStepLive, ANodeThatNeverShowsItsCertificateIsTakenBackWithoutARestart) {
  fronts(true);
  std::string fake = dir.path() + "/systemctl";
  std::filesystem::create_directories(fake);
  std::string oldPath = testutil::Env("PATH");
  setenv("PATH", (testutil::SourcePath("internal/install/testdata/service-steps").string() + ":" + oldPath).c_str(), 1);
  setenv("FAKE_SYSTEMCTL_DIR", fake.c_str(), 1);
  auto [res, st] = ClusterTLS(ctx_, p.Root, sys, opts(true));
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "n1 at certificates: not within 3s: its certificate has the server purpose alone yet; the step was undone "
            "and the cluster is as it was before it")
      << out.str();
  EXPECT_TRUE(res.RolledBack);
  EXPECT_TRUE(res.Done.empty());
  EXPECT_EQ(res.Notes.front(), "n1 at certificates: not within 3s: its certificate has the server purpose alone yet");
  auto m = stored();
  EXPECT_EQ(levels(m), (std::map<std::string, int64_t>{{"n0", 0}, {"n1", 0}}));
  EXPECT_FALSE(m.TLS);
  // One phase back per moved node, in membership order, none restarting.
  std::string text = out.str();
  size_t a = text.find("==> Undoing the step");
  size_t b = text.find("==> [back 1/2] n0 back to plain");
  size_t c = text.find("==> [back 2/2] n1 back to plain");
  EXPECT_TRUE(a != std::string::npos && b > a && c > b && c != std::string::npos) << text;
  EXPECT_EQ(text.find("restarts at"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(fake + "/argv.log")) << "nothing ran systemctl";
  auto lines = audit();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].Find("ok")->AsBool());
  EXPECT_TRUE(lines[0].Find("details")->Find("rolled_back")->AsBool());
  EXPECT_EQ(lines[0].Find("error")->AsString(), st.error().message());
}

TEST_F(TLSStepLive, AnInterruptEndsThePhaseAndTheUndoStillRuns) {
  fronts(true);
  auto [c, cancel] = base::Context::Background().WithCancel();
  auto o = opts(true);
  o.Wait = absl::Seconds(60);
  std::optional<cluster::TLSStep> midStep;
  std::thread interrupt([&, cancel = cancel] {
    // Once the phase wrote its levels, the runner waits for n1.
    for (testutil::Deadline deadline; deadline.Before();) {
      auto m = stored();
      if (levels(m)["n1"] == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The record of the phase under way: where the step began, renewed by
    // the phase's edit.
    auto m = stored();
    if (m.TLS && m.TLS->Step) {
      midStep = *m.TLS->Step;
    }
    cancel();
  });
  auto began = absl::Now();
  auto [res, st] = ClusterTLS(c, p.Root, sys, o);
  interrupt.join();
  ASSERT_FALSE(st);
  EXPECT_LT(absl::Now() - began, absl::Seconds(45)) << "the wait ended at the interrupt";
  EXPECT_TRUE(st.error().message().ends_with("; the step was undone and the cluster is as it was before it"))
      << st.error().message() << "\n" << out.str();
  EXPECT_TRUE(res.RolledBack);
  auto m = stored();
  EXPECT_EQ(levels(m), (std::map<std::string, int64_t>{{"n0", 0}, {"n1", 0}}));
  EXPECT_FALSE(m.TLS) << "the record cleared under the clean-up context";
  ASSERT_TRUE(midStep);
  EXPECT_EQ(midStep->Name, "certs");
  EXPECT_EQ(midStep->By, "n0");
  EXPECT_EQ(midStep->From, (std::map<std::string, int64_t>{{"n0", 0}, {"n1", 0}}));
  EXPECT_LT(absl::Now() - absl::Time(midStep->Renewed), absl::Seconds(30));
  EXPECT_GE(absl::Time(midStep->Renewed), absl::Time(midStep->Started));
  ASSERT_EQ(audit().size(), 1u);
}

TEST_F(TLSStepLive, BadInputChangesNothing) {
  fronts(false);
  std::string before = storedText();
  // A preview of another step.
  auto o = opts(true);
  o.Step = "keeper";
  auto [res, st] = ClusterTLS(ctx_, p.Root, sys, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrTLSRefused));
  EXPECT_EQ(st.error().message(), "refused: the next step is certs, not keeper (the preview is out of date; look again)");
  EXPECT_EQ(res.Plans.size(), 1u);
  // The operator says no.
  o = opts(true);
  int asked = 0;
  o.Confirm = [&](const cluster::TLSPlan&) {
    ++asked;
    return false;
  };
  auto [res2, st2] = ClusterTLS(ctx_, p.Root, sys, o);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(base::Is(st2.error(), kErrTLSCancelled));
  EXPECT_EQ(st2.error().message(), "cancelled");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(storedText(), before);
  EXPECT_TRUE(audit().empty());
  // Run on a witness: refused before anything opens.
  membership_.Nodes.push_back(membership_.Nodes[1]);
  membership_.Nodes.back().Name = "w1";
  membership_.Nodes.back().Addr = "127.0.94.15";
  membership_.Nodes.back().Roles = {"witness"};
  membership_.Nodes.back().Shard = 0;
  writeLocal("w1");
  auto status = ClusterTLSStatus(ctx_, p.Root, sys, *client_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "the TLS steps run on a data or ingest node; w1 is a witness");
}

TEST_F(TLSStepLive, RefusalsThatClearAreWaitedForAndOnesThatStayAreTheError) {
  fronts(false);
  ASSERT_TRUE(store_->Remove(cluster::NodeVersionsDoc("n1")));
  // The record comes back after the first looks: the step runs.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    record("n1");
  });
  auto [res, st] = ClusterTLS(ctx_, p.Root, sys, opts(true));
  later.join();
  ASSERT_TRUE(st) << st.error().message() << out.str();
  EXPECT_EQ(res.Plans.size(), 1u) << "only the plan it ran";
  EXPECT_EQ(res.Done, std::vector<std::string>{"certs"});

  // A refusal that stays: ten more looks, then the first reason.
  ASSERT_TRUE(store_->Remove(cluster::NodeVersionsDoc("n1")));
  auto began = absl::Now();
  auto [res2, st2] = ClusterTLS(ctx_, p.Root, sys, opts(false));
  ASSERT_FALSE(st2);
  EXPECT_GE(absl::Now() - began, absl::Seconds(29));
  EXPECT_TRUE(base::Is(st2.error(), kErrTLSRefused));
  EXPECT_TRUE(st2.error().message().starts_with("refused: node n1 has no version record, so it may run an engine before "
                                                "1.6.0, which writes the membership without the TLS fields (first: sudo "
                                                "orvanel upgrade on n1"))
      << st2.error().message();
  EXPECT_EQ(levels(stored())["n1"], 1);
}

TEST_F(TLSStepLive, ATakeOverRecordsWhatTheNodesShowBeforeItPlans) {
  fronts(false);
  // A step of a node that went away, renewed 31 minutes ago, with n1
  // recorded strict while its front asks no certificate.
  ASSERT_TRUE(store_->Write(kMembershipDoc, [&] {
    cluster::Membership m = membership_;
    for (auto& n : m.Nodes) n.TLS = cluster::TLSLevel{n.Name == "n1" ? 3 : 1};
    m.TLS.emplace();
    m.TLS->Step = cluster::TLSStep{.Name = "strict",
                                   .By = "n9",
                                   .Started = absl::Now() - absl::Minutes(40),
                                   .Renewed = absl::Now() - absl::Minutes(31),
                                   .From = {{"n0", 1}, {"n1", 1}},
                                   .Batch = {"n1"},
                                   .At = absl::Now() - absl::Minutes(32)};
    return *m.Encode();
  }(), "*"));
  auto [res, st] = ClusterTLS(ctx_, p.Root, sys, opts(false));
  ASSERT_TRUE(st) << st.error().message() << out.str();
  EXPECT_NE(out.str().find("    n1: recorded at certificates required, shows certificates"), std::string::npos)
      << out.str();
  ASSERT_EQ(res.Plans.size(), 1u);
  EXPECT_EQ(res.Plans[0].Step, "certs-off") << "planned from the levels shown, not strict-off";
  auto m = stored();
  EXPECT_EQ(levels(m), (std::map<std::string, int64_t>{{"n0", 0}, {"n1", 0}}));
  EXPECT_FALSE(m.TLS);
}

// This node's step, killed before it cleared its record, taken over by a
// run of the same step: the levels shown make another step next, which the
// run refuses, and the killed record goes with the take-over, not with the
// next step that finishes.
TEST_F(TLSStepLive, ATakeOverClosesTheKilledRecordEvenWhenTheStepIsRefused) {
  fronts(false);
  // Killed after its phase recorded both nodes at certificates.
  ASSERT_TRUE(store_->Write(kMembershipDoc, [&] {
    cluster::Membership m = membership_;
    for (auto& n : m.Nodes) n.TLS = cluster::TLSLevel{1};
    m.TLS.emplace();
    m.TLS->Step = cluster::TLSStep{.Name = "certs",
                                   .By = "n0",
                                   .Started = absl::Now() - absl::Minutes(6),
                                   .Renewed = absl::Now() - absl::Minutes(4),
                                   .From = {{"n0", 0}, {"n1", 0}},
                                   .Batch = {"n1"},
                                   .At = absl::Now() - absl::Minutes(5)};
    return *m.Encode();
  }(), "*"));
  auto o = opts(true);
  o.Step = "certs";
  auto [res, st] = ClusterTLS(ctx_, p.Root, sys, o);
  ASSERT_FALSE(st) << out.str();
  EXPECT_TRUE(st.error().message().starts_with("refused: the next step is ")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(", not certs (the preview is out of date; look again)"))
      << st.error().message();
  auto m = stored();
  EXPECT_EQ(levels(m), (std::map<std::string, int64_t>{{"n0", 1}, {"n1", 1}})) << storedText();
  EXPECT_FALSE(m.TLS && m.TLS->Step) << "the killed record is closed: " << storedText();
  // The next run takes nothing over: the plan has no word of a step that stopped.
  out.str("");
  o.Step.clear();
  o.DryRun = true;
  auto [again, st2] = ClusterTLS(ctx_, p.Root, sys, o);
  ASSERT_TRUE(st2) << st2.error().message();
  ASSERT_EQ(again.Plans.size(), 1u);
  EXPECT_TRUE(again.Plans[0].Warn.empty()) << again.Plans[0].Text();
  EXPECT_EQ(out.str().find("stopped part way"), std::string::npos) << out.str();
}

// This node's step killed a moment after its runner renewed the record: a
// run on this host holds the host's lock of the steps, so a record of this
// node's is certainly a stopped run's and is taken over at once; a second
// run while one holds the lock is refused and changes nothing.
TEST_F(TLSStepLive, AKilledRunOfThisNodeIsTakenOverAtOnceAndARunBesideALiveOneIsRefused) {
  fronts(false);
  const std::string killed = [&] {
    cluster::Membership m = membership_;
    for (auto& n : m.Nodes) n.TLS = cluster::TLSLevel{1};
    m.TLS.emplace();
    m.TLS->Step = cluster::TLSStep{.Name = "certs",
                                   .By = "n0",
                                   .Started = absl::Now() - absl::Seconds(20),
                                   .Renewed = absl::Now() - absl::Seconds(2),
                                   .From = {{"n0", 0}, {"n1", 0}}};
    return *m.Encode();
  }();
  ASSERT_TRUE(store_->Write(kMembershipDoc, killed, "*"));
  {
    auto live = install::lockFile(TLSRunLock(p.Root));
    ASSERT_TRUE(live) << live.error().message();
    auto [res, st] = ClusterTLS(ctx_, p.Root, sys, opts(false));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "refused: another run of orvanel cluster tls enable or disable is under way on this host (first: wait "
              "for it to finish)");
    EXPECT_TRUE(base::Is(st.error(), kErrTLSRefused));
    EXPECT_EQ(storedText(), killed) << "nothing written beside the live run";
  }
  auto [res, st] = ClusterTLS(ctx_, p.Root, sys, opts(false));
  ASSERT_TRUE(st) << st.error().message() << out.str();
  EXPECT_NE(out.str().find("the step \"certs\" of n0 stopped part way"), std::string::npos) << out.str();
  ASSERT_EQ(res.Done, (std::vector<std::string>{"certs-off"})) << out.str();
  auto m = stored();
  EXPECT_EQ(levels(m), (std::map<std::string, int64_t>{{"n0", 0}, {"n1", 0}})) << storedText();
  EXPECT_FALSE(m.TLS) << storedText();
}

TEST_F(TLSStepLive, StatusPlansBothWaysAndARotationOfPlainNodesWaitsForNone) {
  fronts(false);
  auto s = ClusterTLSStatus(ctx_, p.Root, sys, *client_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Local.This, "n0");
  EXPECT_EQ(s->Enable.Step, "certs");
  EXPECT_TRUE(s->Disable.Step.empty());
  EXPECT_TRUE(s->Facts.Replicas["n1"].Answering);
  EXPECT_TRUE(audit().empty());

  auto [paths, st] = ClusterTLSRotate(ctx_, p.Root, sys, "cli:root", *client_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(paths.empty());
  auto m = stored();
  ASSERT_TRUE(m.TLS);
  EXPECT_LT(absl::Now() - absl::Time(m.TLS->Rotated), absl::Minutes(1));
  auto lines = audit();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Find("event")->AsString(), "cluster.tls.rotate");
  EXPECT_TRUE(lines[0].Find("ok")->AsBool());
}

// A rehearsal walks every step both ways without the network: no waits, no
// confirmation, no audit; the record is gone after each step.
TEST_F(TLSStepLive, ARehearsalWalksToStrictAndBackToPlain) {
  membership_.Nodes[0].KeeperID = 1;
  membership_.Nodes[1].KeeperID = 2;
  cluster::Node w1 = membership_.Nodes[1];
  w1.Name = "w1";
  w1.Addr = "127.0.94.15";
  w1.Roles = {"witness"};
  w1.KeeperID = 3;
  w1.Shard = 0;
  membership_.Nodes.push_back(w1);
  ASSERT_TRUE(store_->Write(kMembershipDoc, *membership_.Encode(), "*"));
  writeLocal("n0");
  install::Sys rehearsal{&log, true};
  auto o = opts(true);
  o.All = true;
  std::vector<std::string> stepsSeen;
  o.Planned = [&](const cluster::TLSPlan& plan) { stepsSeen.push_back(plan.Step); };
  auto [on, st] = ClusterTLS(ctx_, p.Root, rehearsal, o);
  ASSERT_TRUE(st) << st.error().message() << out.str();
  EXPECT_EQ(on.Done, (std::vector<std::string>{"certs", "keeper", "clients", "strict"})) << out.str();
  EXPECT_TRUE(on.Pauses.empty());
  auto m = stored();
  EXPECT_EQ(levels(m), (std::map<std::string, int64_t>{{"n0", 3}, {"n1", 3}, {"w1", 3}}));
  ASSERT_TRUE(m.TLS);
  EXPECT_TRUE(m.TLS->Clients);
  EXPECT_FALSE(m.TLS->Step);
  EXPECT_TRUE(stepsSeen.back().empty()) << "the last look found nothing left";

  o.Enable = false;
  auto [off, st2] = ClusterTLS(ctx_, p.Root, rehearsal, o);
  ASSERT_TRUE(st2) << st2.error().message() << out.str();
  EXPECT_EQ(off.Done, (std::vector<std::string>{"strict-off", "clients-off", "keeper-off", "certs-off"}));
  m = stored();
  EXPECT_EQ(levels(m), (std::map<std::string, int64_t>{{"n0", 0}, {"n1", 0}, {"w1", 0}}));
  EXPECT_FALSE(m.TLS);
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(out.str().find("the phase is confirmed"), std::string::npos);
}

TEST(TLSStepRenewer, RenewsOnlyItsOwnRecordUntilItEnds) {
  testutil::TempDir dir;
  auto files = state::OpenFiles(dir.path());
  ASSERT_TRUE(files);
  std::unique_ptr<state::Store> st = std::move(*files);
  auto m = *cluster::Parse(kStepMembership);
  absl::Time started = absl::Now() - absl::Minutes(10);
  m.TLS.emplace();
  m.TLS->Step = cluster::TLSStep{.Name = "certs", .By = "n0", .Started = started, .Renewed = started};
  ASSERT_TRUE(st->Write(kMembershipDoc, *m.Encode(), "*"));
  auto renewed = [&] {
    auto [v, read] = *readMembership(*st, m.ID);
    return absl::Time(read.TLS->Step->Renewed);
  };
  {
    auto second = state::OpenFiles(dir.path());
    ASSERT_TRUE(second);
    tlsStepRenewer r(std::move(*second), m.ID, "n0", started, absl::Milliseconds(50));
    for (testutil::Deadline d; renewed() == started && d.Before();)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(renewed(), absl::Now() - absl::Seconds(10)) << "the renewer did not renew the record";
  }
  absl::Time last = renewed();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(renewed(), last) << "ended with the object";
  // Another run's record (another start, if only by half a second) is left
  // alone.
  {
    auto second = state::OpenFiles(dir.path());
    ASSERT_TRUE(second);
    tlsStepRenewer r(std::move(*second), m.ID, "n0", started - absl::Milliseconds(500), absl::Milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(renewed(), last);
}

TEST_F(TLSStepLive, AStrictClusterHasNothingAheadAndARotationBundlesTheWitnessAbovePlain) {
  fronts(false, "required");
  cluster::Membership m = membership_;
  for (auto& n : m.Nodes) n.TLS = cluster::TLSLevel{3};
  cluster::Node w1 = m.Nodes[1];
  w1.Name = "w1";
  w1.Addr = "127.0.94.15";
  w1.Roles = {"witness"};
  w1.Shard = 0;
  m.Nodes.push_back(w1);
  m.TLS = cluster::TLSState{.Clients = true};
  ASSERT_TRUE(store_->Write(kMembershipDoc, *m.Encode(), "*"));
  membership_ = m;
  writeLocal("n0");
  record("w1");
  std::filesystem::create_directories(p.Root + "/root");  // root's home, where the file goes
  auto s = ClusterTLSStatus(ctx_, p.Root, sys, *client_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->Enable.Step.empty()) << s->Enable.Text();
  EXPECT_EQ(s->Disable.Step, "strict-off") << s->Disable.Text();

  // The data nodes are waited for at their own level (strict: their fronts
  // ask for a certificate, and present ones issued within the hour before
  // the rotation time); the witness above plain gets a new file.
  // Each node issues itself new certificates when it applies the
  // membership: here the fronts take new ones once the time is recorded.
  std::thread renew([&] {
    for (testutil::Deadline deadline; deadline.Before();) {
      auto now = stored();
      if (now.TLS && !now.TLS->Rotated.IsZero()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fronts(false, "required");
  });
  auto [paths, st] = ClusterTLSRotate(ctx_, p.Root, sys, "cli:root", *client_);
  renew.join();
  ASSERT_TRUE(st) << st.error().message() << out.str();
  EXPECT_EQ(paths, std::vector<std::string>{WitnessBundlePath(p.Root, "w1")});
  EXPECT_TRUE(std::filesystem::exists(paths[0]));
  EXPECT_NE(out.str().find("    n0: asks every client for a certificate ("), std::string::npos) << out.str();
  auto lines = audit();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Find("event")->AsString(), "cluster.tls.rotate");
  EXPECT_EQ(lines[0].Find("details")->Find("bundles")->size(), 1u);
  auto after = stored();
  ASSERT_TRUE(after.TLS);
  EXPECT_TRUE(after.TLS->Clients) << "the rotation changes nothing else";
  EXPECT_FALSE(after.TLS->Rotated.IsZero());
  EXPECT_EQ(levels(after), (std::map<std::string, int64_t>{{"n0", 3}, {"n1", 3}, {"w1", 3}}));
}

// A restarting phase with no Keeper to confirm it in: called off before its
// time, the levels back, nothing restarted.
TEST_F(TLSStepLive, ARestartNoKeeperConfirmsIsCalledOff) {
  fronts(false);
  cluster::Membership m = membership_;
  for (auto& n : m.Nodes) n.TLS = cluster::TLSLevel{2};
  m.TLS = cluster::TLSState{.Clients = true};
  ASSERT_TRUE(store_->Write(kMembershipDoc, *m.Encode(), "*"));
  std::string fake = dir.path() + "/systemctl";
  std::filesystem::create_directories(fake);
  std::string oldPath = testutil::Env("PATH");
  setenv("PATH", (testutil::SourcePath("internal/install/testdata/service-steps").string() + ":" + oldPath).c_str(), 1);
  setenv("FAKE_SYSTEMCTL_DIR", fake.c_str(), 1);
  auto o = opts(true);
  o.FlipLead = absl::Seconds(1);
  auto [res, st] = ClusterTLS(ctx_, p.Root, sys, o);
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the phase was called off before its time, nothing restarted: the phase could not be confirmed in Keeper: "
            "no Keeper; the step was undone and the cluster is as it was before it")
      << out.str();
  EXPECT_NE(out.str().find("==> [1/2] n0 restarts"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(" restarts at "), std::string::npos);
  EXPECT_EQ(out.str().find("[back "), std::string::npos) << "the call-off already took the levels back";
  auto after = stored();
  EXPECT_EQ(levels(after), (std::map<std::string, int64_t>{{"n0", 2}, {"n1", 2}}));
  ASSERT_TRUE(after.TLS);
  EXPECT_FALSE(after.TLS->Step);
  EXPECT_FALSE(std::filesystem::exists(fake + "/argv.log"));
  ASSERT_EQ(res.Plans.size(), 1u);
  EXPECT_EQ(res.Plans[0].Step, "strict");
}

// Where each engine keeps its Keeper session, as the stand-in's table says:
// the watch before a restart waits until none is on the avoided Keeper (a
// "secure://" host counts as its address), and at the flip names those left.
TEST_F(TLSStepLive, TheSessionWatchFindsSessionsOnTheAvoidedKeeper) {
  fronts(false);
  membership_.Nodes[0].KeeperID = 1;
  membership_.Nodes[1].KeeperID = 2;
  ASSERT_TRUE(store_->Write(kMembershipDoc, *membership_.Encode(), "*"));
  writeLocal("n0");
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE TABLE standin_test.zookeeper_connection (host String, port UInt16) "
                                  "ENGINE = Memory"));
  auto sessionOn = [&](std::string host, int port) {
    ASSERT_TRUE(client_->Exec(ctx_, "TRUNCATE TABLE standin_test.zookeeper_connection"));
    ASSERT_TRUE(client_->Exec(ctx_, fmt::format("INSERT INTO standin_test.zookeeper_connection VALUES ('{}', {})",
                                                host, port)));
  };
  sessionOn("secure://127.0.94.11", 9281);
  ClusterTLSResult res;
  auto opened = openTLSRun(ctx_, p.Root, sys, &res, opts(true));
  ASSERT_TRUE(opened) << opened.error().message();
  tlsRun& run = **opened;
  run.opt.Now = [] { return absl::Now(); };

  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sessionOn("127.0.94.10", 9281);
  });
  auto began = absl::Now();
  run.waitAvoided({"n1"}, absl::Now() + absl::Seconds(30), false);
  mover.join();
  EXPECT_LT(absl::Now() - began, absl::Seconds(20));
  EXPECT_NE(out.str().find("    every Keeper session is off n1 before it restarts"), std::string::npos) << out.str();
  EXPECT_TRUE(res.Notes.empty());

  sessionOn("secure://127.0.94.11", 9281);
  run.waitAvoided({"n1"}, absl::Now() + absl::Seconds(3), true);
  EXPECT_EQ(res.Notes, std::vector<std::string>{"at the flip some Keeper sessions were still on n1: n0 (on n1), n1 "
                                                "(on n1); they move after their timeout"});

  // The clients' wait reads the port of each engine's session; no Keeper
  // answers here, so the quorum wait after it is what fails.
  auto st = run.waitClients(true);
  EXPECT_NE(out.str().find("    n0: its Keeper session is on port 9281 ("), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("    n1: its Keeper session is on port 9281 ("), std::string::npos);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("the quorum and a write: not within 3s")) << st.error().message();
  (void)run.st->Close();
}

// The health wait's write where this node's own store refuses it goes
// through another data node, whose every answer comes late (a loaded host,
// a large state): opening that node's state store reads the whole state
// table and outlasts a write of a small one, and the wait's write still
// lands within the phase's wait.
TEST_F(TLSStepLive, TheHealthWritesThroughASlowNodeWithinThePhasesWait) {
  testutil::SlowRelay slow(standin_->port(), std::chrono::milliseconds(3000));
  ASSERT_NE(slow.port(), 0);
  fronts(false, "optional", slow.port());
  ClusterTLSResult res;
  auto opened = openTLSRun(ctx_, p.Root, sys, &res, opts(true));
  ASSERT_TRUE(opened) << opened.error().message();
  tlsRun& run = **opened;
  run.opt.Now = [] { return absl::Now(); };
  run.opt.Wait = run.change.opt.Wait = absl::Seconds(90);
  // This node's store refuses every write: a file stands where its folder was.
  const std::string gone = dir.path() + "/gone";
  auto refusing = state::OpenFiles(gone);
  ASSERT_TRUE(refusing);
  std::filesystem::remove_all(gone);
  std::ofstream(gone) << "";
  (void)run.st->Close();
  run.st = std::move(*refusing);
  run.change.st = run.st.get();
  const auto began = std::chrono::steady_clock::now();
  auto st = run.waitHealthy({});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(st) << st.error().message() << "\n" << out.str();
  auto c = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin_->port()), "");
  ASSERT_TRUE(c);
  auto doc = c->Query(ctx_, "SELECT count() > 0 FROM orvanel_meta.documents WHERE name = 'cluster/tls-check/n0.json'");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(ch::cell(doc->rows[0], 0).String(), "1") << "n0's check was not written through n1";
  // The open's requests alone, each held, outlast what a small state's
  // write needs: the case is the one meant.
  EXPECT_GT(took, std::chrono::seconds(20));
}

// The step's write monitor beside an engine whose every answer comes late
// (a loaded host, a large state): opening its state store, which reads the
// whole state table, takes longer than a write, and its writer still opens
// it and writes.
TEST(TLSWriteMonitor, AnEngineSlowToOpenItsStateIsWrittenTo) {
  namespace st = chstandin::testing;
  auto dir = st::TempDir("tls-monitor-slow");
  std::filesystem::create_directories(dir / "ch");
  st::Standin standin(dir / "ch", {"orvanel:pw"});
  if (!standin.Start()) GTEST_SKIP() << "the stand-in did not start";
  testutil::SlowRelay slow(standin.port(), std::chrono::milliseconds(1000));
  ASSERT_NE(slow.port(), 0);
  auto client = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", slow.port()), "");
  ASSERT_TRUE(client);
  auto m = *cluster::Parse(R"({"id":"c0ffee000223","name":"tls","created":"2026-03-01T09:00:00Z",
    "interserver":"enc:v1:AAAA","nodes":[
    {"name":"n1","addr":"10.78.0.11","roles":["data","engine"],"shard":1,"added":"2026-03-01T09:00:00Z"}]})");
  cluster::Local local;
  static_cast<cluster::Membership&>(local) = m;
  local.This = "n1";
  const auto began = std::chrono::steady_clock::now();
  auto mon = startWriteMonitor(base::Context::Background(), dir.string(), *client, local, m);
  auto wrote = [&] {
    std::lock_guard lock(mon->mu);
    return mon->ok["n1"].size();
  };
  EXPECT_TRUE(testutil::WaitUntil([&] { return wrote() >= 2; })) << "n1's writer never wrote";
  const auto took = std::chrono::steady_clock::now() - began;
  mon->stop();
  // The open alone outlasts what a write takes: the case is the one meant.
  EXPECT_GT(took, std::chrono::seconds(6));
  standin.Stop();
}

}  // namespace
}  // namespace orvanel::cluster::host
