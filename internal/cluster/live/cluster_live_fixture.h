// The live cluster's fixture: nodes on 10.77.0.2-5 (a tap device of the
// test's own network, so the addresses are this host's and not loopback),
// each with its own host root and ClickHouse stand-in (`--replication
// keeper`), a real ZooKeeper ensemble for the Keepers, the join as `cluster
// join --bundle` runs it (in this process), and a node's host on which the
// built `orvanel` runs as a command or as the engine (prepareHost, runOn,
// serveOn). A suite derives from it with itself as the parameter, so its
// ensemble and statics are its own:
//
//   class MySuite : public ClusterLiveFixture<MySuite> {
//    public:
//     static std::vector<std::string> EnsembleAddrs() { return {"10.77.0.2"}; }  // optional
//     static bool OwnNetworks() { return true; }  // optional, see below
//   };
//
// With OwnNetworks each node is a host of its own network (a namespace
// bridged to the test's, which is 10.77.0.1): its stand-in on 8123, its
// Keeper (the fake clickhouse's, from the node's cluster.xml), its haproxy
// front and whatever runs on its host see their own 127.0.0.1, and the
// node's systemctl restarts its stand-in and Keeper together, as a data
// node's ClickHouse restarts its embedded Keeper. There is no suite
// ensemble then: each Keeper is the node's own.
//   TEST(MySuiteLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("MySuite.*"); }
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/ch/cells.h"
#include "internal/ch/client.h"
#include "internal/cluster/membership.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/ingest/apply.h"
#include "internal/ingest/store.h"
#include "internal/localca/ca.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/joins.h"
#include "internal/cluster/host/cluster_apply.h"
#include "internal/cluster/host/cluster_bundle.h"
#include "internal/cluster/host/cluster_init.h"
#include "internal/cluster/host/cluster_join.h"
#include "internal/proc/proc.h"
#include "internal/secrets/secrets.h"
#include "internal/install/installer.h"
#include "internal/cluster/host/join_phases.h"
#include "internal/schema/events.h"
#include "internal/server/testutil_test.h"
#include "internal/state/clickhouse.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/haproxy.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"
#include "internal/testutil/zookeeper.h"
#include "standins/clickhouse/testing.h"


namespace orvanel::cmd {

namespace st = chstandin::testing;

inline const base::Context& liveBg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

inline void liveWrite(const std::string& path, std::string_view text,
               std::filesystem::perms mode = std::filesystem::perms(0644)) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  std::filesystem::permissions(path, mode);
}

// One node: its host root, its stand-in and the client to it.
struct LiveNode {
  std::string name, addr;
  int keeper = 0;
  std::unique_ptr<testutil::TempDir> root;
  std::unique_ptr<st::Standin> ch;
  // Restarts of the stand-in that the node's systemctl asks for (see
  // ClusterLiveFixture::prepareHost), and what runs after each.
  std::jthread restarts;
  std::mutex restartMu;
  std::function<void()> afterRestart;

  // A host of its own network: the process holding the namespace, and a
  // descriptor of it. The restarts' thread lives in it and runs the tasks
  // given to onHost (the stand-in dies with the thread that forked it).
  pid_t net = -1;
  int netfd = -1;
  pid_t keeperPid = -1;  // the node's Keeper, on the restarts' thread
  std::string keeperEnv;  // FAKE_KEEPER_* settings of its next start, "K=V K=V"
  // Runs a command on this host (its mounts and network): the fixture's runOnHost.
  std::function<pid_t(const std::vector<std::string>&, const std::string&)> onHostRun;
  std::mutex tasksMu;
  std::condition_variable tasksCv;
  std::deque<std::function<void()>> tasks;
  bool own() const { return netfd >= 0; }
  // A command line run in this host's network.
  std::vector<std::string> inNet(std::vector<std::string> argv) const {
    if (!own()) return argv;
    argv.insert(argv.begin(), {"nsenter", fmt::format("--net=/proc/{}/ns/net", net), "--"});
    return argv;
  }
  // Runs task on the host's thread and waits for it.
  void onHost(const std::function<void()>& task) {
    if (!own()) return task();
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool done = false;
    {
      std::lock_guard lock(tasksMu);
      tasks.push_back([&] {
        task();
        std::lock_guard l(doneMu);
        done = true;
        doneCv.notify_all();
      });
    }
    tasksCv.notify_all();
    std::unique_lock l(doneMu);
    doneCv.wait(l, [&] { return done; });
  }
  // The stand-in (and on a host of its own, the Keeper its cluster.xml
  // runs) stopped and started again, as a restart of its unit.
  bool restart() {
    bool up = false;
    onHost([&] { up = restartHere(); });
    return up;
  }
  // The same on the host's thread.
  bool restartHere() {
    stopKeeper();
    (void)ch->Stop();
    startKeeper();
    waitKeeper();
    return ch->Start();
  }
  bool start() {
    bool up = false;
    onHost([&] { up = ch->Start(); });
    return up;
  }
  void stopKeeper() {
    if (keeperPid <= 0) return;
    ::kill(-keeperPid, SIGKILL);
    ::waitpid(keeperPid, nullptr, 0);
    keeperPid = -1;
  }
  void startKeeper() {
    if (!own()) return;
    const std::string xml = hostpaths::Paths{root->path()}.ClickHouseClusterConfig();
    if (fsutil::ReadFile(xml).value_or("").find("<keeper_server>") == std::string::npos) return;
    // On the host, whose files the configuration names (/etc/orvanel/...
    // when the built command wrote it there); one ZooKeeper release on
    // every level, the one with the TLS ports.
    std::vector<std::string> argv{"env", "FAKE_KEEPER_ANY_ADDRESS=1",
                                  "FAKE_ZOOKEEPER_JAR=" + testutil::TLSZooKeeper::Lib() + "/*"};
    std::istringstream kv(keeperEnv);
    for (std::string one; kv >> one;) argv.push_back(one);
    for (const std::string& a : {testutil::FakeClickHouse(), std::string("keeper"), "--config-file=" + xml}) {
      argv.push_back(a);
    }
    keeperPid = onHostRun(argv, root->path() + "/keeper.log");
  }
  // ClickHouse answers once its embedded Keeper serves, in its quorum or
  // synced with the leader as a joining server; a Keeper that finds no
  // quorum (after a flip, say) holds the rest up for 30 s at most.
  void waitKeeper() const {
    if (keeperPid <= 0) return;
    // A Keeper not serving may take an asking client and not answer it:
    // each ask costs up to 3 s, so the bound is the clock's.
    // short wait: a Keeper without its quorum never serves, and the start goes on without it
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      // The plain port answers below the strict level, which is not served here.
      const std::string mntr = testutil::FourLetterWord("127.0.0.1", 9181, "mntr");
      for (const char* state : {"leader", "follower", "observer", "standalone"}) {
        if (mntr.find(std::string("zk_server_state\t") + state) != std::string::npos) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ~LiveNode() {
    if (restarts.joinable()) {
      restarts.request_stop();
      tasksCv.notify_all();
      restarts.join();
    }
    stopKeeper();
    if (net > 0) ::kill(net, SIGKILL), ::waitpid(net, nullptr, 0);
    if (netfd >= 0) ::close(netfd);
    if (!ch) return;
    const auto dir = ch->dir();
    ch.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string etc() const { return root->path() + "/etc/orvanel"; }
  ch::Client client() const {
    return *ch::Client::Open(fmt::format("http://orvanel:pw@{}:{}", own() ? addr : "127.0.0.1", ch->port()), "");
  }
};

// This thread in node n's network while the object lives (nothing when n
// has none of its own): what it dials and runs meets n's 127.0.0.1.
struct onNodeNet {
  int back = -1;
  explicit onNodeNet(const LiveNode& n) {
    if (!n.own()) return;
    back = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::setns(n.netfd, CLONE_NEWNET), 0) << "setns into " << n.name << "'s network";
  }
  ~onNodeNet() {
    if (back < 0) return;
    EXPECT_EQ(::setns(back, CLONE_NEWNET), 0);
    ::close(back);
  }
  onNodeNet(const onNodeNet&) = delete;
  onNodeNet& operator=(const onNodeNet&) = delete;
};

// A node's collector: a TCP input whose Vector, here in the test's network,
// writes the node's events_all.
struct Collector {
  int port = 0;
  std::unique_ptr<testutil::VectorService> vector;
};
inline Collector collectorOn(const LiveNode& n) {
  Collector c;
  const std::string dir = n.root->path() + "/collector";
  auto store = ingest::NewStore(dir + "/inputs");
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return c;
  c.port = testutil::FreePort();
  ingest::Input tcp{.ID = "collector", .Type = "tcp", .Enabled = true, .Bind = "127.0.0.1", .Port = c.port};
  EXPECT_TRUE((*store)->ReplaceInputs({tcp}));
  const int metrics = testutil::FreePort();
  ingest::ApplyOptions o;
  o.Password = "pw";
  o.OutDir = dir + "/vector";
  const std::string endpoint = fmt::format("http://{}:{}", n.own() ? n.addr : "127.0.0.1", n.ch->port());
  o.RenderOptions = ingest::RenderOptions{.ClickHouseEndpoint = endpoint,
                                          .ClickHouseDatabase = "orvanel",
                                          .ClickHouseTable = "events_all",
                                          .ClickHouseUser = "orvanel",
                                          .DataDir = dir + "/vector-data",
                                          .ConfigDir = o.OutDir,
                                          .MetricsAddress = fmt::format("127.0.0.1:{}", metrics)};
  std::filesystem::create_directories(dir + "/vector-data");
  auto applied = ingest::Apply(liveBg(), **store, o);
  EXPECT_TRUE(applied.status) << applied.status.error().message();
  if (!applied.result) return c;
  c.vector = std::make_unique<testutil::VectorService>(applied.result->path, dir + "/vector.log");
  EXPECT_TRUE(c.vector->Start(metrics)) << c.vector->Log();
  EXPECT_TRUE(testutil::WaitPort(c.port));
  return c;
}
inline bool send(const Collector& c, const std::string& line) {
  int fd = server::testing::Dial(fmt::format("127.0.0.1:{}", c.port));
  if (fd < 0) return false;
  const bool sent = server::testing::SendAll(fd, line + "\n");
  ::close(fd);
  return sent;
}

// The first node's host as its install leaves it: the cluster's CA, the
// master key, the engine's data folder and the install record.
inline base::Result<localca::NewCA> liveFirstHost(const LiveNode& n) {
  auto ca = localca::NewLocalCA("live.test");
  if (!ca) return ca;
  hostpaths::Paths p{n.root->path()};
  liveWrite(p.CACert(), ca->certPEM);
  liveWrite(p.CAKey(), ca->keyPEM, std::filesystem::perms(0600));
  liveWrite(p.MasterKey(), secrets::Encode(secrets::Generate()), std::filesystem::perms(0440));
  std::filesystem::create_directories(p.EngineData());
  liveWrite(p.State(), R"({"engine_version":"1.9.0","clickhouse_password":"pw","clickhouse_search_password":"spw"})");
  return ca;
}

// A shell line's trimmed output, or "failed: " and what it said.
inline std::string liveShell(const std::string& sh) {
  auto r = proc::Run(liveBg().WithTimeout(testutil::kWait), {"sh", "-c", sh});
  return r && r->status == 0 ? std::string(base::TrimASCIISpace(r->out))
                             : "failed: " + (r ? r->out + r->err : r.error().message());
}
// The serial ("serial=...") of the certificate the TLS server at hostport
// presents to a client with from's cluster client pair, checked against
// caFile; "failed: ..." when it presents none.
inline std::string presentedSerial(const std::string& hostport, const std::string& caFile, const LiveNode& from) {
  hostpaths::Paths p{from.root->path()};
  return liveShell(fmt::format("openssl s_client -connect {} -CAfile {} -cert {} -key {} </dev/null 2>/dev/null | "
                               "openssl x509 -noout -serial",
                               hostport, caFile, p.ClusterClientCert(), p.ClusterClientKey()));
}
// The serial of node n's ClickHouse certificate file.
inline std::string fileSerial(const LiveNode& n) {
  return liveShell("openssl x509 -noout -serial -in " + hostpaths::Paths{n.root->path()}.ClickHouseCert());
}
// What n's front on 8443 presents to from once it has taken up n's
// certificate file (a front follows the file within its watch), or what it
// still presents after the tests' wait.
inline std::string settledSerial(const LiveNode& n, const std::string& caFile, const LiveNode& from) {
  std::string got;
  testutil::WaitUntil(
      [&] {
        got = presentedSerial(n.addr + ":8443", caFile, from);
        return got == fileSerial(n);
      },
      testutil::kWait, std::chrono::milliseconds(250));
  return got;
}

template <class Self>
class ClusterLiveFixture : public ::testing::Test {
 public:
  // The ensemble's servers, server i (from 1) on the i-th address; a suite
  // hides these to have another.
  static std::vector<std::string> EnsembleAddrs() { return {"10.77.0.2", "10.77.0.3", "10.77.0.4"}; }
  static bool OwnNetworks() { return false; }

 protected:
  static void SetUpTestSuite() {
    if (!testutil::InOwnNetwork()) return;
    if (!testutil::ZooKeeperEnsemble::Available()) {
      skip_ = "no ZooKeeper here: scripts/apt-packages.txt lists Debian's zookeeper";
      return;
    }
    if (!testutil::HAProxyFronts::Available()) {
      skip_ = "no haproxy here: scripts/apt-packages.txt lists it";
      return;
    }
    if (!testutil::FakeClickHouseAvailable()) {
      skip_ = "no kazoo in the test venv (the fake keeper-client): scripts/setup";
      return;
    }
    if (!std::filesystem::exists(st::LibraryPath())) {
      skip_ = "no " + st::LibraryPath() + " (scripts/setup)";
      return;
    }
    // The real commands run on a node's host of overlays (runOn).
    {
      const std::string src = testutil::Env("ORVANEL_SOURCE_DIR");
      testutil::TempDir probe{"live-overlay"};
      auto ov = proc::Run(liveBg(), {"unshare", "-m", "sh", "-c",
                                     "mount --make-rprivate / && . \"$0/cmd/orvanel/testdata/overlay_root.sh\" && "
                                     "overlay_root \"$1\" /opt",
                                     src, probe.path()});
      if (!ov || ov->status != 0) {
        skip_ = "no overlay mounts in a mount namespace here (the nodes' hosts need them): " +
                (ov ? ov->out + ov->err : ov.error().message());
        return;
      }
    }
    if (Self::OwnNetworks()) {
      if (!testutil::TLSZooKeeper::Available()) {
        skip_ = "no ZooKeeper jars with a TLS port: scripts/setup.d/zookeeper fetches them";
        return;
      }
      // The nodes' networks meet on a bridge, the test at 10.77.0.1.
      auto br = proc::Run(liveBg(), {"sh", "-c",
                                     "ip link add ovlive0 type bridge && ip addr add 10.77.0.1/24 dev ovlive0 && "
                                     "ip link set ovlive0 up"});
      if (!br || br->status != 0) {
        skip_ = "no bridge for the nodes' networks (ip link ... type bridge): " + (br ? br->err : br.error().message());
        return;
      }
      // The Keeper clients' reconfigurations name the joining server's
      // client port the way its own Keeper binds it.
      setenv("FAKE_KEEPER_ANY_ADDRESS", "1", 1);
      return;
    }
    // The nodes' addresses on an interface that is not loopback, as a
    // node's private address must be.
    // A tap device, else a veth pair: whichever this kernel has.
    auto tap = proc::Run(liveBg(), {"sh", "-c",
                                    "{ ip tuntap add dev ovlive0 mode tap || { ip link add ovlive0 type veth peer name "
                                    "ovlive1 && ip link set ovlive1 up; }; } && "
                                    "ip addr add 10.77.0.2/24 dev ovlive0 && "
                                    "ip addr add 10.77.0.3/24 dev ovlive0 && ip addr add 10.77.0.4/24 dev ovlive0 && "
                                    "ip addr add 10.77.0.5/24 dev ovlive0 && "
                                    "ip link set ovlive0 up"});
    if (!tap || tap->status != 0) {
      skip_ = "no tap or veth device for the nodes' addresses (ip tuntap, /dev/net/tun; ip link ... type veth): " +
              (tap ? tap->err : tap.error().message());
      return;
    }
    zk_ = new testutil::ZooKeeperEnsemble(Self::EnsembleAddrs());
    if (!zk_->WaitQuorum(std::chrono::seconds(120))) failed_ = "the ensemble did not come up:\n" + zk_->Log(1);
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under its launcher, in a network of its own";
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failed_.empty()) << failed_;
    setenv("FAKE_KEEPER_CONNECT_TIMEOUT", "1", 1);
    // systemctl answers for the engine's unit (init stops and starts it).
    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    ASSERT_TRUE(src) << "ORVANEL_SOURCE_DIR not set";
    std::filesystem::create_directories(units_.path() + "/bin");
    std::filesystem::copy_file(std::string(src) + "/internal/install/testdata/systemctl",
                               units_.path() + "/bin/systemctl", std::filesystem::copy_options::overwrite_existing);
    if (Self::OwnNetworks()) {
      // What runs in a node's network (its engine's apply, here in this
      // process) asks that node's systemctl: the folder is found by the
      // network namespace, a process's own environment being one.
      std::filesystem::rename(units_.path() + "/bin/systemctl", units_.path() + "/bin/systemctl.one");
      liveWrite(units_.path() + "/bin/systemctl",
                "#!/bin/sh\nns=$(readlink /proc/self/ns/net | tr -dc 0-9)\n"
                "f=\"${FAKE_SYSTEMCTL_DIR:?}/by-net/$ns\"\n"
                "if [ -f \"$f\" ]; then FAKE_SYSTEMCTL_DIR=$(cat \"$f\"); export FAKE_SYSTEMCTL_DIR; fi\n"
                "exec \"$(dirname \"$0\")/systemctl.one\" \"$@\"\n",
                std::filesystem::perms(0755));
    }
    liveWrite(units_.path() + "/orvanel.service.show", "ActiveState=active\n");
    // No transient units here: the bundle's sweep runs in the process.
    liveWrite(units_.path() + "/bin/systemd-run", "#!/bin/sh\necho 'systemd-run: none in this test' >&2\nexit 1\n",
              std::filesystem::perms(0755));
    setenv("FAKE_SYSTEMCTL_DIR", units_.path().c_str(), 1);
    setenv("PATH", (units_.path() + "/bin:" + std::getenv("PATH")).c_str(), 1);
  }

  // The quorum's voters as zkCli.sh's config lists them.
  std::string voters() { return zk_->Voters(); }
  // The quorum taken down to want's voters before a test builds its nodes.
  bool shrinkVoters(const std::string& want, std::string* said) {
    return zk_->RemoveVotersUntil(want, std::chrono::seconds(180), said);
  }
  bool waitVoters(const std::string& want) {
    for (testutil::Deadline d(std::chrono::seconds(120)); d.Before();) {
      if (voters() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
  static std::string eventually(const ch::Client& c, const std::string& sql, const std::string& want) {
    std::string last;
    testutil::WaitUntil(
        [&] {
          auto r = c.Query(liveBg().WithTimeout(std::chrono::seconds(30)), sql);
          last = r ? (r->rows.empty() ? "" : ch::cell(r->rows[0], 0).String()) : r.error().message();
          return last == want;
        },
        testutil::kWait, std::chrono::milliseconds(100));
    return last;
  }

  // A node's root with the files every node has: the CA, this node's pair
  // (its client certificate towards the others), install.json and the
  // engine's store setting; its stand-in reads root's ClickHouse
  // configuration, config.d included.
  std::unique_ptr<LiveNode> makeNode(const std::string& name, const std::string& addr, int keeper) {
    auto n = std::make_unique<LiveNode>();
    n->name = name, n->addr = addr, n->keeper = keeper;
    n->root = std::make_unique<testutil::TempDir>("live-" + name);
    hostpaths::Paths p{n->root->path()};
    // The stand-in's engine reads a configuration of its own, not the
    // server's config.xml, and the server's config.d with the cluster's
    // files (the engine merges the config.d beside its file).
    const std::string engine = p.ClickHouseEtc() + "/standin/config.xml";
    liveWrite(engine, "<clickhouse></clickhouse>\n");
    std::filesystem::create_directories(p.ClickHouseConfigD());
    std::filesystem::create_directory_symlink(p.ClickHouseConfigD(), p.ClickHouseEtc() + "/standin/config.d");
    testutil::InstallFakeClickHouse(n->root->path());
    std::vector<std::string> args{"--config-file", engine, "--replication", "keeper"};
    if (standinReadsUsers_) {
      // Its accounts (system.users) are the node's users.xml, as a server's
      // are; none until the install writes it.
      liveWrite(p.ClickHouseUsers(), "<clickhouse></clickhouse>\n");
      args.insert(args.end(), {"--users-file", p.ClickHouseUsers()});
    }
    // No connection kept: this process's clients pool theirs by address,
    // and 127.0.0.1 is another stand-in on each host.
    if (Self::OwnNetworks()) args.insert(args.end(), {"--host", "0.0.0.0", "--keep-alive", "off"});
    n->ch = std::make_unique<st::Standin>(st::TempDir("live-ch-" + name), std::vector<std::string>{"orvanel:pw"}, args);
    if (Self::OwnNetworks()) ownNetwork(*n);
    return n;
  }

  // Node n's network: a namespace held by a sleeping process, its end of a
  // veth pair on the bridge with n's address, loopback up; the restarts'
  // thread moves into it and runs the host's tasks and its systemctl's
  // restarts; the systemctl wrapper finds n's folder by the namespace.
  void ownNetwork(LiveNode& n) {
    static int links = 0;
    const std::string link = fmt::format("ovh{}", ++links);
    n.net = testutil::Spawn({"unshare", "-n", "sleep", "infinity"}, {.new_group = true});
    ASSERT_GT(n.net, 0);
    struct stat mine {}, theirs{};
    ASSERT_EQ(::stat("/proc/self/ns/net", &mine), 0);
    const std::string ns = fmt::format("/proc/{}/ns/net", n.net);
    testutil::WaitUntil([&] { return ::stat(ns.c_str(), &theirs) == 0 && theirs.st_ino != mine.st_ino; });
    ASSERT_NE(theirs.st_ino, mine.st_ino) << "unshare -n made no namespace";
    auto ip = proc::Run(liveBg(), {"sh", "-c",
                                   fmt::format("ip link add {0} type veth peer name eth0 netns {1} && "
                                               "ip link set {0} master ovlive0 && ip link set {0} up && "
                                               "nsenter --net={2} sh -c 'ip link set lo up && "
                                               "ip addr add {3}/24 dev eth0 && ip link set eth0 up'",
                                               link, n.net, ns, n.addr)});
    ASSERT_TRUE(ip && ip->status == 0) << (ip ? ip->out + ip->err : ip.error().message());
    n.netfd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(n.netfd, 0);
    liveWrite(fmt::format("{}/by-net/{}", units_.path(), theirs.st_ino), sysdir(n));
    n.ch->UsePort(8123);
    LiveNode* node = &n;
    n.onHostRun = [this, node](const std::vector<std::string>& argv, const std::string& out) {
      return runOnHost(*node, argv, out);
    };
    const std::string d = sysdir(n);
    n.restarts = std::jthread([node, d](std::stop_token stop) {
      if (::setns(node->netfd, CLONE_NEWNET) != 0) return;
      const std::string want = d + "/orvanel-clickhouse.service.want";
      while (!stop.stop_requested()) {
        std::function<void()> task;
        {
          std::unique_lock lock(node->tasksMu);
          // short wait: one look of the restart loop, which reads the want file between looks
          node->tasksCv.wait_for(lock, std::chrono::milliseconds(100),
                                 [&] { return !node->tasks.empty() || stop.stop_requested(); });
          if (!node->tasks.empty()) {
            task = std::move(node->tasks.front());
            node->tasks.pop_front();
          }
        }
        if (task) {
          task();
          continue;
        }
        if (!std::filesystem::exists(want)) continue;
        std::filesystem::remove(want);
        bool up = node->restartHere();
        {
          std::lock_guard lock(node->restartMu);
          if (up && node->afterRestart) node->afterRestart();
        }
        liveWrite(d + "/orvanel-clickhouse.service.done", up ? "0\n" : "1\n");
      }
    });
  }

  // The join of node n with a bundle n1 makes for its address, as `cluster
  // join --bundle` runs it: every check of the join (the live membership and
  // clock read from the data node), the cluster's secrets from the bundle,
  // then the installer's join phases: cluster.xml, ClickHouse restarted with
  // it, the tables (with the Keeper's quorum join) and the membership.
  // "database.table" of the objects a suite made on the first node before
  // its joins, which the joins make too.
  std::vector<std::string> madeBeforeJoins;
  enum class As { kReplica, kNewShard, kIngest };
  void join(LiveNode& n, LiveNode& from, As as = As::kReplica, bool resume = false) {
    onNet(n, [&] { joinHere(n, from, as, resume); });
  }
  // f on a thread in n's network when n has one of its own. Not this one:
  // the stand-in tells its own network from its parent's, which is the
  // process's first thread's.
  static void onNet(const LiveNode& n, const std::function<void()>& f) {
    if (!n.own()) return f();
    std::thread([&] {
      onNodeNet in(n);
      f();
    }).join();
  }
  void joinHere(LiveNode& n, LiveNode& from, As as, bool resume) {
    const bool newShard = as == As::kNewShard, ingest = as == As::kIngest;
    std::ostringstream out;
    install::Log log{&out};
    install::Sys sys{&log, false};
    const std::string file = from.root->path() + "/bundle-" + n.name + ".json";
    auto made = cluster::host::ClusterBundle(liveBg(), hostpaths::Paths{from.root->path()}, sys,
                                             {.Out = file,
                                              .For = n.addr,
                                              .NewShard = newShard,
                                              .Ingest = ingest,
                                              .Actor = "cli:root",
                                              .Client = from.client()});
    ASSERT_TRUE(made) << made.error().message() << "\n" << out.str();
    auto bundle = cluster::ParseBundle(*fsutil::ReadFile(file));
    ASSERT_TRUE(bundle) << bundle.error().message();
    EXPECT_EQ(bundle->Addr, n.addr);
    auto [checked, st] = cluster::host::joinChecks(
        liveBg(), n.root->path(), sys,
        {.Bundle = *bundle, .Name = n.name, .AddShard = newShard, .Version = "1.9.0", .Client = from.client()});
    ASSERT_TRUE(st) << st.error().message() << "\n" << out.str();
    ASSERT_EQ(checked.Local.This, n.name);
    ASSERT_EQ(checked.KeeperID, n.keeper) << "the bundle's Keeper id is the ensemble's server at that address";
    auto key = secrets::Parse(bundle->MasterKey);
    ASSERT_TRUE(key) << key.error().message();
    auto interserver = key->Open("cluster.interserver", bundle->Membership.Interserver);
    ASSERT_TRUE(interserver) << interserver.error().message();
    hostpaths::Paths p{n.root->path()};
    liveWrite(p.MasterKey(), secrets::Encode(*key), std::filesystem::perms(0440));
    liveWrite(p.CACert(), bundle->CACert);
    liveWrite(p.CAKey(), bundle->CAKey, std::filesystem::perms(0600));
    ASSERT_TRUE(cluster::host::writeCluster(n.root->path(), sys, checked.Local));
    liveWrite(p.ClusterJoining(), n.name + "\n");

    auto in = install::New("1.9.0", {.Root = n.root->path(), .Out = &out});
    in->rehearsal = false;
    in->sys.Rehearsal = false;
    in->state.CHPassword = "pw";
    cluster::host::ClusterJoinResult res = checked;  // the run carries the checks' result on
    auto rec =
        std::make_shared<cluster::host::clusterJoin>(cluster::host::clusterJoin{.loc = checked.Local,
                                                                                .password = "pw",
                                                                                .interserver = *interserver,
                                                                                .remote = from.client(),
                                                                                .token = bundle->Token,
                                                                                .now = [] { return absl::Now(); },
                                                                                .res = &res,
                                                                                .pause = absl::Milliseconds(250)});
    cluster::host::joinMode(*in, rec);
    ASSERT_TRUE(in->clusterConfig(liveBg())) << out.str();
    ASSERT_TRUE(std::filesystem::exists(p.ClickHouseClusterConfig()));
    if (ingest) {
      // All nodes share this host's addresses here, so the engine would take
      // the shards' native TLS port as its own (9440 on an address of this
      // host) and count them local: an ingest node on a host of its own
      // does not listen where the shards do.
      liveWrite(p.ClickHouseConfigD() + "/zz-one-host.xml",
                "<clickhouse><tcp_port_secure>19440</tcp_port_secure></clickhouse>\n");
    }
    if (n.own()) {
      ASSERT_TRUE(n.restart()) << fsutil::ReadFile((n.ch->dir() / "standin.log").string()).value_or("");
    } else {
      ASSERT_EQ(n.ch->Stop(), 0);  // ClickHouse restarted with the cluster's configuration
      ASSERT_TRUE(n.ch->Start()) << fsutil::ReadFile((n.ch->dir() / "standin.log").string()).value_or("");
    }
    in->waits.clickhousePort = n.ch->port();
    auto tables = in->clusterTables(liveBg());
    ASSERT_TRUE(tables) << tables.error().message() << "\n" << out.str();
    if (resume) {
      // Stopped before the membership: the rerun's checks find the marker
      // and go on under the first name (blanks around --name taken), the
      // tables' step again finds its Keeper taken and its tables there.
      std::ostringstream again;
      install::Log againLog{&again};
      install::Sys againSys{&againLog, false};
      auto [rerun, rst] = cluster::host::joinChecks(
          liveBg(), n.root->path(), againSys,
          {.Bundle = *bundle, .Name = " " + n.name + " ", .Version = "1.9.0", .Client = from.client()});
      ASSERT_TRUE(rst) << rst.error().message() << "\n" << again.str();
      EXPECT_NE(again.str().find("finishing the join of node " + n.name +
                                 " that stopped before the membership was written"),
                std::string::npos)
          << again.str();
      auto other =
          cluster::host::joinChecks(liveBg(), n.root->path(), againSys,
                                    {.Bundle = *bundle, .Name = "other", .Version = "1.9.0", .Client = from.client()});
      ASSERT_FALSE(other.second);
      EXPECT_NE(other.second.error().message().find("this host began joining as node " + n.name), std::string::npos)
          << other.second.error().message();
      res.Tables.clear();
      auto twice = in->clusterTables(liveBg());
      ASSERT_TRUE(twice) << twice.error().message() << "\n" << out.str();
    }
    auto membership = in->clusterMembership(liveBg());
    ASSERT_TRUE(membership) << membership.error().message() << "\n" << out.str();
    // The objects a suite made before the joins aside, which it checks.
    std::vector<std::string> joined;
    for (const auto& t : res.Tables) {
      if (std::find(madeBeforeJoins.begin(), madeBeforeJoins.end(), t) == madeBeforeJoins.end()) joined.push_back(t);
    }
    if (ingest) {
      EXPECT_EQ(joined,
                (std::vector<std::string>{"orvanel_meta.documents", "orvanel.events", "orvanel.events_all"}))
          << out.str();
      EXPECT_NE(out.str().find("    orvanel_meta.documents: replica " + n.name +
                               " created at the first shard's path; it arrives in the background\n"),
                std::string::npos)
          << out.str();
      EXPECT_EQ(out.str().find("reconfig add"), std::string::npos) << "an ingest node runs no Keeper: " << out.str();
    } else {
      EXPECT_EQ(joined, (std::vector<std::string>{"orvanel.events", "orvanel_meta.documents"})) << out.str();
    }
    const std::string made_line =
        ingest ? "    orvanel.events and orvanel.events_all: Distributed over the cluster's shards; this node holds no "
                 "events\n"
        : newShard ? fmt::format("    orvanel.events: replica {} created on shard {}, which starts empty\n", n.name,
                               checked.Shard)
                 : "    orvanel.events: replica " + n.name + " created; the parts arrive in the background\n";
    EXPECT_NE(out.str().find(made_line), std::string::npos) << out.str();
    if (newShard) {
      EXPECT_NE(out.str().find("    orvanel_meta.documents: replica " + n.name +
                               " created at the first shard's path, so the cluster's state is one"),
                std::string::npos)
          << out.str();
    }
    EXPECT_NE(out.str().find("    node " + n.name + " is in the membership"), std::string::npos) << out.str();
    EXPECT_FALSE(std::filesystem::exists(p.ClusterJoining())) << "the marker goes once the node is recorded";
    auto kept = cluster::LoadCluster(n.root->path());
    ASSERT_TRUE(kept && *kept);
    EXPECT_TRUE((*kept)->Joins.empty() || (*kept)->FindJoin(bundle->Token) == nullptr) << "the reservation is used";
  }

  // The membership in node n's replicated state store.
  std::optional<cluster::Membership> membership(const LiveNode& n) {
    auto store = state::OpenClickHouse(liveBg(), n.client(), "orvanel_meta", std::chrono::milliseconds(0));
    if (!store) return std::nullopt;
    auto doc = (*store)->Read("cluster/membership.json");
    (void)(*store)->Close();
    if (!doc) return std::nullopt;
    auto m = cluster::Parse(doc->data);
    return m ? std::optional<cluster::Membership>(*m) : std::nullopt;
  }

  // `cluster init --addr 10.77.0.2 --name n1 --cluster live --no-backup` on
  // n, its stand-in restarted in place for the cluster's configuration.
  std::pair<cluster::host::ClusterInitResult, base::Status> initFirst(LiveNode& n, install::Sys& sys) {
    std::pair<cluster::host::ClusterInitResult, base::Status> out{{}, base::kOk};
    onNet(n, [&] { out = initHere(n, sys); });
    return out;
  }
  std::pair<cluster::host::ClusterInitResult, base::Status> initHere(LiveNode& n, install::Sys& sys) {
    return cluster::host::ClusterInit(liveBg(), n.root->path(), sys,
                                      {.Addr = "10.77.0.2",
                                       .Name = "n1",
                                       .Cluster = "live",
                                       .NoBackup = true,
                                       .Client = n.client(),
                                       .Restart = [&n](const base::Context&) -> base::Status {
                                         if (n.own()) {
                                           if (!n.restart()) return base::Fail("the stand-in did not come back");
                                           return base::kOk;
                                         }
                                         if (n.ch->Stop() != 0 || !n.ch->Start())
                                           return base::Fail("the stand-in did not come back");
                                         return base::kOk;
                                       },
                                       .Actor = "cli:root"});
  }

  // The built `orvanel cluster status`, on a host whose /etc/orvanel is node
  // n's (bound over in this namespace's mounts, which the command inherits).
  std::string status(const LiveNode& n) {
    EXPECT_EQ(testutil::BindOver(n.etc(), "/etc/orvanel"), "");
    auto done = proc::Run(liveBg().WithTimeout(std::chrono::seconds(120)),
                          {testutil::Env("ORVANEL_BINARY"), "cluster", "status"},
                          {.extra_env = {{"ORVANEL_CH_DSN", fmt::format("http://orvanel:pw@127.0.0.1:{}", n.ch->port())}}});
    (void)::umount("/etc/orvanel");
    if (!done) {
      ADD_FAILURE() << done.error().message();
      return "";
    }
    EXPECT_EQ(done->status, 0) << done->err;
    return done->out;
  }

  // The status once it holds every line of settled, or the last one read
  // when the wait is over: a replica's queue and delay are a moment's (the
  // engines write documents as they run, a join's writes are still being
  // fetched), so a settled figure is waited for, not read from one look.
  std::string statusShowing(const LiveNode& n, const std::vector<std::string>& settled) {
    std::string out = status(n);
    auto holds = [&] {
      for (const auto& line : settled) {
        if (out.find(line) == std::string::npos) return false;
      }
      return true;
    };
    for (testutil::Deadline d; !holds() && d.Before();) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      out = status(n);
    }
    return out;
  }

  // The folder of node n's own systemctl answers and hooks.
  static std::string sysdir(const LiveNode& n) { return n.root->path() + "/systemctl"; }

  // Node n's host made ready for the installer run by the real command:
  // ClickHouse and Vector where an earlier run of the installer leaves them
  // (the pinned archives' checksums are the real ones, which no archive
  // made here matches, so nothing is downloaded or unpacked), and a
  // systemctl that answers for the installer's units. Restarting
  // orvanel-clickhouse.service restarts n's stand-in, on the port the
  // installer waits on; the helper, Vector and the engine are not started
  // (the run waits for them, then says so and goes on).
  void prepareHost(LiveNode& n) {
    hostpaths::Paths p{n.root->path()};
    const std::string vec = testutil::Env("ORVANEL_VECTOR_BINARY");
    std::filesystem::remove(p.VectorBinary());
    if (!vec.empty() && std::filesystem::exists(vec)) {
      std::filesystem::create_symlink(vec, p.VectorBinary());
    } else {
      liveWrite(p.VectorBinary(), "#!/bin/sh\nexit 0\n", std::filesystem::perms(0755));
    }
    liveWrite(p.Versions(), fmt::format("{{\n  \"clickhouse\": \"{}\",\n  \"vector\": \"{}\"\n}}\n",
                                        install::kClickHouseVersion, install::kVectorVersion));
    const std::string d = sysdir(n);
    std::filesystem::create_directories(d);
    for (const char* unit : {"daemon-reload", "orvanel-helper.service", "orvanel-vector.service", "orvanel.service",
                             "orvanel-backup.timer"}) {
      liveWrite(d + "/" + unit + ".show", "inactive\n");
    }
    liveWrite(d + "/orvanel-clickhouse.service.show", "active\n");
    liveWrite(d + "/orvanel-clickhouse.service.start",
              "#!/bin/sh\nd=${FAKE_SYSTEMCTL_DIR:?} u=orvanel-clickhouse.service\n"
              "rm -f \"$d/$u.done\"; : >\"$d/$u.want\"\n"
              "while [ ! -f \"$d/$u.done\" ]; do sleep 0.1; done\nexit \"$(cat \"$d/$u.done\")\"\n",
              std::filesystem::perms(0755));
    n.ch->UsePort(8123);
    if (n.own()) return;  // its host's thread restarts it
    LiveNode* node = &n;
    n.restarts = std::jthread([node, d](std::stop_token stop) {
      const std::string want = d + "/orvanel-clickhouse.service.want";
      while (!stop.stop_requested()) {
        if (!std::filesystem::exists(want)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        std::filesystem::remove(want);
        (void)node->ch->Stop();
        bool up = node->ch->Start();
        {
          std::lock_guard lock(node->restartMu);
          if (up && node->afterRestart) node->afterRestart();
        }
        liveWrite(d + "/orvanel-clickhouse.service.done", up ? "0\n" : "1\n");
      }
    });
  }

  // `orvanel args...` as a command on node n's host, in a mount namespace of
  // its own: /etc, /var, /usr/local, /opt and /run are overlays on a tmpfs
  // (nothing of this host is written), n's root's /etc/orvanel,
  // /var/lib/orvanel, /var/log/orvanel, /var/cache/orvanel, /opt/orvanel and
  // /etc/systemd/system are bound over them, systemd's run folder is there
  // (the fake systemctl stands for systemd), and so are the install's system
  // users. Both output streams go to out. Gives the pid, which leads a
  // process group of its own.
  pid_t runOn(const LiveNode& n, const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> argv{"/usr/local/bin/orvanel"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runOnHost(n, argv, out);
  }
  // Any program there, the engine at /usr/local/bin/orvanel.
  pid_t runOnHost(const LiveNode& n, const std::vector<std::string>& command, const std::string& out) {
    static const char* const script = R"sh(set -e
root=$1 work=$2
shift 2
. "$ORVANEL_SOURCE_DIR/cmd/orvanel/testdata/overlay_root.sh"
overlay_root "$work" /etc /var /usr/local /opt /run
for d in etc/orvanel var/lib/orvanel var/log/orvanel var/cache/orvanel opt/orvanel etc/systemd/system; do
  mkdir -p "$root/$d" "/$d"
  mount --bind "$root/$d" "/$d"
done
mkdir -p /run/systemd/system /usr/local/bin
for u in orvanel:64601 orvanel-vector:64602 orvanel-clickhouse:64603; do
  n=${u%:*} i=${u#*:}
  grep -q "^$n:" /etc/passwd || echo "$n:x:$i:$i::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
  grep -q "^$n:" /etc/group || echo "$n:x:$i:" >>/etc/group
done
ln -sf "$ORVANEL_BINARY" /usr/local/bin/orvanel
exec "$@"
)sh";
    if (testutil::Env("ORVANEL_BINARY").empty()) {
      ADD_FAILURE() << "ORVANEL_BINARY not set (CTest sets it to the built orvanel)";
      return -1;
    }
    // The binds' sources must lie outside the overlays, or they would be
    // the overlays' copies.
    for (const char* under : {"/etc/", "/var/", "/usr/local/", "/opt/", "/run/"}) {
      if (n.root->path().starts_with(under)) {
        ADD_FAILURE() << n.root->path() << " is under " << under << ", which the command's host overlays";
        return -1;
      }
    }
    static std::atomic<int> runs = 0;
    const std::string work = n.root->path() + fmt::format("/ns-{}", ++runs);
    std::filesystem::create_directories(work);
    std::vector<std::string> argv = n.inNet({"unshare", "-m", "sh", "-c", script, "sh", n.root->path(), work});
    argv.insert(argv.end(), command.begin(), command.end());
    return testutil::Spawn(argv, {.env = {{"FAKE_SYSTEMCTL_DIR", sysdir(n)}}, .out = out, .new_group = true});
  }

  // `orvanel serve` on node n's host, as its unit starts it: with the
  // variables of the node's engine.env, then these on top (ports of its
  // own, the test's shorter lease). Ended with the object.
  struct Served {
    pid_t pid = -1;
    std::string out;
    Served() = default;
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    ~Served() {
      if (pid <= 0) return;
      ::kill(-pid, SIGTERM);
      // short wait: a grace for its own end before its group is killed
      if (waitExit(pid, std::chrono::seconds(20)) < 0) return;  // killed there
    }
  };
  std::unique_ptr<Served> serveOn(const LiveNode& n, const std::vector<std::string>& env) {
    auto s = std::make_unique<Served>();
    s->out = n.root->path() + fmt::format("/serve-{}.out", testutil::FreePort());
    std::vector<std::string> args{"sh", "-c", "set -a; . /etc/orvanel/engine.env; set +a; exec env \"$@\" orvanel serve",
                                  "serve"};
    args.insert(args.end(), env.begin(), env.end());
    s->pid = runOnHost(n, args, s->out);
    return s;
  }

  // The exit status of pid (128 + the signal that ended it), or -1 when it
  // did not end within budget, its group then killed.
  static int waitExit(pid_t pid, std::chrono::seconds budget = testutil::kWait) {
    const auto end = std::chrono::steady_clock::now() + budget;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Whether file comes to hold text while pid runs, within budget.
  static bool waitOutput(const std::string& file, const std::string& text, pid_t pid,
                         std::chrono::seconds budget = testutil::kWait) {
    const auto end = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < end) {
      if (fsutil::ReadFile(file).value_or("").find(text) != std::string::npos) return true;
      // Ended: gone, or a zombie its parent has not reaped.
      const std::string stat = fsutil::ReadFile(fmt::format("/proc/{}/stat", pid)).value_or("");
      const size_t paren = stat.rfind(')');
      if (paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static inline testutil::ZooKeeperEnsemble* zk_ = nullptr;
  static inline std::string skip_, failed_;
  // The nodes made from here on have stand-ins that read their users.xml.
  bool standinReadsUsers_ = false;
  testutil::TempDir units_{"live-units"};
};

}  // namespace orvanel::cmd
