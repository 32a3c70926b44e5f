// The probes and the reloading client certificate against a real TLS front:
// haproxy on 127.0.0.1 asking for a certificate from the cluster CA, required
// or optional, TLS 1.3 and TLS 1.2, answering for ClickHouse itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/localca/ca.h"
#include "internal/cluster/host/cluster_tls_files.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/proc/proc.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"
#include "internal/testutil/deadline.h"

namespace orvanel::cluster::host {
namespace {

const base::Context probeBg = base::Context::Background();

// One front per way of asking; ended with the object.
class HAProxy {
 public:
  enum Front { kRequired13, kRequired12, kOptional, kOptional401, kFronts };

  // required13: the port of the TLS 1.3 front that requires a certificate (0: a free one).
  HAProxy(const std::string& server_pem, const std::string& ca, int required13 = 0) {
    for (auto& p : ports_) p = testutil::FreePort();
    if (required13) ports_[kRequired13] = required13;
    std::string answer = dir_.path() + "/version";
    // What ClickHouse answers to SELECT version(): names, types, the row.
    std::ofstream(answer) << "[\"version()\"]\n[\"String\"]\n[\"26.5\"]\n";
    std::ostringstream cfg;
    cfg << "global\n  maxconn 200\n"
        << "defaults\n  mode http\n  timeout connect 2s\n  timeout client 5s\n  timeout server "
           "5s\n";
    const char* fronts[] = {"verify required ssl-min-ver TLSv1.3",
                            "verify required ssl-max-ver TLSv1.2", "verify optional",
                            "verify optional"};
    for (int i = 0; i < kFronts; ++i) {
      cfg << "frontend f" << i << "\n  bind 127.0.0.1:" << ports_[i] << " ssl crt " << server_pem
          << " ca-file " << ca << " " << fronts[i] << "\n";
      if (i == kOptional401) {
        cfg << "  http-request return status 401 content-type text/plain string \"Authentication "
               "failed\"\n";
      } else {
        cfg << "  http-request return status 200 content-type text/plain file " << answer << "\n";
      }
    }
    std::ofstream(dir_.path() + "/haproxy.cfg") << cfg.str();
    pid_ = testutil::Spawn({"haproxy", "-db", "-f", dir_.path() + "/haproxy.cfg"},
                           {.out = dir_.path() + "/haproxy.log", .new_group = true});
  }
  ~HAProxy() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() {
    for (int p : ports_) {
      if (!testutil::WaitPort(p)) return false;
    }
    return true;
  }
  std::string addr(Front f) const { return "127.0.0.1:" + std::to_string(ports_[f]); }
  std::string log() { return fsutil::ReadFile(dir_.path() + "/haproxy.log").value_or(""); }

 private:
  testutil::TempDir dir_;
  int ports_[kFronts] = {};
  pid_t pid_ = -1;
};

class ClusterTLSProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/sbin/haproxy")) {
      GTEST_SKIP() << "no haproxy here: scripts/apt-packages.txt lists it";
    }
    for (auto d : {p.TLS(), p.ClickHouseTLS()}) std::filesystem::create_directories(d);
    auto made = localca::NewLocalCA("n1");
    ASSERT_TRUE(made);
    ASSERT_TRUE(fsutil::WriteAtomic(p.CACert(), made->certPEM, 0644));
    ASSERT_TRUE(fsutil::WriteAtomic(p.CAKey(), made->keyPEM, 0600));
    ASSERT_TRUE(fsutil::WriteAtomic(p.ClickHouseCA(), made->certPEM, 0644));
    ca_ = std::move(made->ca);
    cluster::Node n;
    n.Name = "n1";
    n.Addr = "10.0.0.1";
    n.Roles = {"data", "engine"};
    ASSERT_TRUE(ensureNodeCerts(sys, p.Root, base::kZeroTime, n).second);
    // haproxy's server file: ClickHouse's certificate, then its key.
    server_pem_ = dir.path() + "/server.pem";
    ASSERT_TRUE(fsutil::WriteAtomic(
        server_pem_, *fsutil::ReadFile(p.ClickHouseCert()) + *fsutil::ReadFile(p.ClickHouseKey()),
        0600));
    proxy_ = std::make_unique<HAProxy>(server_pem_, p.CACert());
    ASSERT_TRUE(proxy_->Ready()) << proxy_->log();
  }

  testutil::TempDir dir;
  hostpaths::Paths p{dir.path()};
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, true};
  std::optional<localca::LocalCA> ca_;
  std::string server_pem_;
  std::unique_ptr<HAProxy> proxy_;
};

TEST_F(ClusterTLSProbe, BareClientsRefusedOnlyWhereACertificateIsRequired) {
  std::string ca = *fsutil::ReadFile(p.CACert());
  EXPECT_TRUE(httpsRefusesBareClient(probeBg, proxy_->addr(HAProxy::kRequired13),
                                     ca));  // alert 116 at the read
  EXPECT_TRUE(httpsRefusesBareClient(probeBg, proxy_->addr(HAProxy::kRequired12), ca));  // alert 40
  EXPECT_FALSE(httpsRefusesBareClient(probeBg, proxy_->addr(HAProxy::kOptional), ca));
  EXPECT_FALSE(httpsRefusesBareClient(probeBg, proxy_->addr(HAProxy::kOptional401),
                                      ca));  // any answer lets in
  // A closed port or a CA that is not the server's is no refusal.
  EXPECT_FALSE(
      httpsRefusesBareClient(probeBg, "127.0.0.1:" + std::to_string(testutil::FreePort()), ca));
  auto other = *localca::NewLocalCA("x");
  EXPECT_FALSE(httpsRefusesBareClient(probeBg, proxy_->addr(HAProxy::kRequired13), other.certPEM));
}

TEST_F(ClusterTLSProbe, TheEngineClientPresentsItsCertificateAndGoesOnWithout) {
  auto tls = EngineClusterTLS(p.Root);
  ASSERT_TRUE(tls) << tls.error().message();
  auto client = [&](HAProxy::Front f) {
    return *tls->Apply(*ch::Client::Open("https://" + proxy_->addr(f), ""));
  };
  for (auto f : {HAProxy::kRequired13, HAProxy::kRequired12, HAProxy::kOptional}) {
    auto v = client(f).Ping(probeBg);
    ASSERT_TRUE(v) << f << ": " << v.error().message();
    EXPECT_EQ(*v, "26.5");
  }
  // cluster.key gone: no certificate offered, the optional front still answers.
  ASSERT_TRUE(fsutil::WriteAtomic(p.ClusterClientKey(), "not a key\n", 0640));
  struct timespec later[2] = {{0, UTIME_OMIT}, {1'900'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.ClusterClientCert().c_str(), later, 0), 0);
  auto fresh = EngineClusterTLS(p.Root);
  ASSERT_TRUE(fresh);
  auto optional =
      fresh->Apply(*ch::Client::Open("https://" + proxy_->addr(HAProxy::kOptional), ""));
  auto v = optional->Ping(probeBg);
  EXPECT_TRUE(v) << v.error().message();
  auto required =
      fresh->Apply(*ch::Client::Open("https://" + proxy_->addr(HAProxy::kRequired13), ""));
  auto r = required->Ping(probeBg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(certRequired(r.error())) << r.error().message();
  auto r12 = fresh->Apply(*ch::Client::Open("https://" + proxy_->addr(HAProxy::kRequired12), ""))
                 ->Ping(probeBg);
  ASSERT_FALSE(r12);
  EXPECT_TRUE(certRequired(r12.error())) << r12.error().message();
}

// A ZooKeeper with its TLS client port at 9281 on 127.0.0.2 (requiring a
// client certificate) and a plain port beside it; ended with the object.
class SecureZooKeeper {
 public:
  static std::string Lib() {
    std::string lib = testutil::Env("ORVANEL_ZOOKEEPER_LIB");
    return lib.empty() ? testutil::Env("HOME") + "/.cache/orvanel-zookeeper/3.9.5" : lib;
  }
  SecureZooKeeper(const localca::LocalCA& ca, const std::string& ca_file, const std::string& host = "127.0.0.2",
                  int plain = 0)
      : host_(host) {
    auto server = *ca.NodeCert({"localhost"}, {"127.0.0.1", "127.0.0.2"});
    std::string d = dir_.path();
    EXPECT_TRUE(fsutil::WriteAtomic(d + "/server.key", server.keyPEM, 0600));
    EXPECT_TRUE(fsutil::WriteAtomic(d + "/server.crt", server.certPEM, 0644));
    // ZooKeeper's PEM key store: the PKCS #8 key, then the certificate.
    auto pk8 =
        proc::Run(probeBg, {"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", d + "/server.key"});
    EXPECT_TRUE(pk8 && pk8->status == 0);
    EXPECT_TRUE(
        fsutil::WriteAtomic(d + "/server.pem", (pk8 ? pk8->out : "") + server.certPEM, 0600));
    plain_ = plain ? plain : testutil::FreePort();
    std::ostringstream cfg;
    cfg << "tickTime=2000\ndataDir=" << d << "/data\nclientPort=" << plain_
        << "\nclientPortAddress=" << host
        << "\nadmin.enableServer=false\n4lw.commands.whitelist=*\n"
        << "secureClientPort=9281\nsecureClientPortAddress=" << host << "\n"
        << "serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory\n"
        << "ssl.keyStore.location=" << d << "/server.pem\nssl.keyStore.type=PEM\n"
        << "ssl.trustStore.location=" << ca_file
        << "\nssl.trustStore.type=PEM\nssl.clientAuth=need\n";
    std::filesystem::create_directories(d + "/data");
    std::ofstream(d + "/zoo.cfg") << cfg.str();
    pid_ = testutil::Spawn({"java", "-Xmx256m", "-cp", Lib() + "/*",
                            "org.apache.zookeeper.server.ZooKeeperServerMain", d + "/zoo.cfg"},
                           {.out = d + "/zk.log", .new_group = true});
  }
  ~SecureZooKeeper() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string plain() const { return host_ + ":" + std::to_string(plain_); }
  std::string log() { return fsutil::ReadFile(dir_.path() + "/zk.log").value_or(""); }

 private:
  testutil::TempDir dir_;
  std::string host_;
  int plain_ = 0;
  pid_t pid_ = -1;
};

// The Keeper's TLS port is the cluster's fixed 9281: the probe runs in a
// network of its own, where no other program on the host can hold it.
TEST(ClusterTLSProbeLauncher, KeeperOverTLSInItsOwnNetwork) {
  testutil::RunInOwnNetwork("ClusterTLSProbe.KeeperProbedOverTLSOnItsTLSPort");
}

TEST_F(ClusterTLSProbe, KeeperProbedOverTLSOnItsTLSPort) {
  if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under ClusterTLSProbeLauncher";
  if (!std::filesystem::exists(SecureZooKeeper::Lib() + "/.complete")) {
    GTEST_SKIP() << "no ZooKeeper here: scripts/setup.d/zookeeper installs its jars";
  }
  SecureZooKeeper zk(*ca_, p.CACert());
  base::Result<cluster::KeeperInfo> plain = base::Fail("not asked");
  for (testutil::Deadline deadline; !(plain && !plain->State.empty()) && deadline.Before();) {
    plain = ProbeKeeperAt(probeBg, p.Root, zk.plain());
    if (!plain) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(plain) << plain.error().message() << "\n" << zk.log();
  EXPECT_EQ(plain->State, "standalone");
  base::Result<cluster::KeeperInfo> tls = base::Fail("not asked");
  for (testutil::Deadline deadline; !tls && deadline.Before();) {
    tls = ProbeKeeperAt(probeBg, p.Root, "127.0.0.2:9281");
    if (!tls) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(tls) << tls.error().message() << "\n" << zk.log();
  EXPECT_EQ(tls->State, "standalone");

  // Without a usable key no certificate is offered, and the Keeper refuses.
  ASSERT_TRUE(fsutil::WriteAtomic(p.ClickHouseKey(), "not a key\n", 0640));
  auto bare = ProbeKeeperAt(probeBg, p.Root, "127.0.0.2:9281");
  ASSERT_FALSE(bare);
  EXPECT_TRUE(certRequired(bare.error())) << bare.error().message();
  // The CA file without a certificate: the configuration's own error.
  ASSERT_TRUE(fsutil::WriteAtomic(p.CACert(), "none\n", 0644));
  auto noca = ProbeKeeperAt(probeBg, p.Root, "127.0.0.2:9281");
  ASSERT_FALSE(noca);
  EXPECT_EQ(noca.error().message(), p.CACert() + " holds no certificate");
}

// Runs probe in a forked child with a network namespace of its own, its
// loopback up, where the node's fixed ports are free whatever the host runs.
// The child's lines go to the file report as it writes them; they are given
// once it ended with 0, and otherwise fail the test (nullopt).
std::optional<std::string> inOwnNetwork(const std::string& report, const std::function<int(std::ostream&)>& probe) {
  pid_t child = testutil::ForkRun([&]() -> int {
    std::ofstream out(report);
    if (unshare(CLONE_NEWNET) != 0) return out << "unshare: " << strerror(errno) << "\n", 2;
    if (std::system("ip link set lo up") != 0) return out << "lo not up\n", 3;
    return probe(out);
  });
  if (child <= 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return std::nullopt;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "waitpid: " << strerror(errno);
    return std::nullopt;
  }
  std::string got = fsutil::ReadFile(report).value_or("");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child ended with wait status " << status << "\n" << got;
    return std::nullopt;
  }
  return got;
}

// The node's own ports are fixed (8443, 9181, 9281 on 127.0.0.1): the probe
// runs in a child with a network namespace of its own.
TEST_F(ClusterTLSProbe, LocalPortsAndBareRefusal) {
  if (!std::filesystem::exists(SecureZooKeeper::Lib() + "/.complete")) {
    GTEST_SKIP() << "no ZooKeeper here: scripts/setup.d/zookeeper installs its jars";
  }
  std::filesystem::create_directories(p.WitnessTLS());
  ASSERT_TRUE(fsutil::WriteAtomic(p.WitnessCA(), *fsutil::ReadFile(p.CACert()), 0644));
  auto got = inOwnNetwork(dir.path() + "/child.txt", [&](std::ostream& out) -> int {
    LocalTLSProbe none = probeLocalTLS(probeBg, p.Root, true, false);
    out << "none " << none.tlsPort << none.plainPort << none.bareRefused << "\n";
    HAProxy front(server_pem_, p.CACert(), 8443);
    SecureZooKeeper zk(*ca_, p.CACert(), "127.0.0.1", 9181);
    if (!front.Ready() || !testutil::WaitPort(9281)) {
      return out << "not up\n" << front.log() << zk.log(), 4;
    }
    // A handshake that a loaded machine's Keeper does not finish in time is
    // no answer (no level either); what is checked is how answers are read.
    auto answered = [&](bool keeper, bool witness) {
      LocalTLSProbe r;
      for (testutil::Deadline d; d.Before();) {
        r = probeLocalTLS(probeBg, p.Root, keeper, witness);
        if (r.answered) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      return r;
    };
    LocalTLSProbe data = answered(true, false);
    out << "data " << data.tlsPort << data.plainPort << data.bareRefused << "\n";
    LocalTLSProbe witness = answered(true, true);
    out << "witness " << witness.tlsPort << witness.plainPort << witness.bareRefused << "\n";
    LocalTLSProbe engine = answered(false, false);
    out << "engine " << engine.tlsPort << engine.plainPort << engine.bareRefused << "\n";
    return 0;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "none 000\ndata 111\nwitness 111\nengine 001\n");
}


// The level a node's own probes show, which its version record carries for
// the leader that calls off a stopped phase: only from an answer. A
// ClickHouse that refuses connections or takes them and never answers shows
// none (not "certificates not asked for"); one that asks shows strict.
TEST_F(ClusterTLSProbe, ALocalProbeWithoutAnAnswerShowsNoLevel) {
  auto got = inOwnNetwork(dir.path() + "/child.txt", [&](std::ostream& out) -> int {
    auto level = [&](int64_t recorded) {
      auto l = probedLevel(probeLocalTLS(probeBg, p.Root, false, false), cluster::TLSLevel{recorded}, false);
      return l ? std::to_string(static_cast<int64_t>(*l)) : std::string("none");
    };
    out << "refused " << level(3) << "\n";
    {
      testutil::Listening silent("127.0.0.1", 8443);  // never accepted
      if (!silent.ok()) return out << silent.error() << "\n", 4;
      out << "silent " << level(3) << "\n";
    }
    HAProxy front(server_pem_, p.CACert(), 8443);
    if (!front.Ready()) return out << "not up\n" << front.log(), 5;
    out << "asks " << level(3) << " " << level(1) << "\n";
    return 0;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "refused none\nsilent none\nasks 3 3\n");
}

}  // namespace
}  // namespace orvanel::cluster::host
