// Keeper access, the TLS restarts and the witness sync against a real
// ZooKeeper ensemble (testutil/zookeeper.h) in a network of the test's own:
// servers 1 and 2 are the data nodes n1 (127.0.0.2) and n2 (127.0.0.3),
// server 3 the witness w1 on 127.0.0.1, all on the fixed client port 9181.
// keeper-client is the fake of testdata/keeper; systemctl the fake
// of testdata/service-steps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/localca/ca.h"
#include "internal/cluster/host/cluster_tls.h"
#include "internal/cluster/host/cluster_tls_files.h"
#include "internal/cluster/host/keeper_identity.h"
#include "internal/cluster/host/keeperclient.h"
#include "internal/cluster/host/cluster_xml.h"
#include "internal/cluster/host/keeper_xml.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/cluster/host/tlsrestart.h"
#include "internal/cluster/host/witness_sync.h"
#include "internal/proc/proc.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"
#include "internal/testutil/deadline.h"

namespace orvanel::cluster::host {
namespace {

TEST(KeeperZKLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("KeeperZK.*"); }

const char kZKMembership[] = R"({"id":"c0ffee000030","name":"%s","created":"2026-03-01T09:00:00Z",
  "interserver":"enc:v1:AAAA","nodes":[
  {"name":"n1","addr":"127.0.0.2","roles":["data","engine"],"keeper_id":1,"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"n2","addr":"127.0.0.3","roles":["data","engine"],"keeper_id":2,"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"w1","addr":"127.0.0.1","roles":["witness"],"keeper_id":3,"added":"2026-03-01T09:00:00Z"}]})";

cluster::Membership zkMembership(const std::string& name, int64_t witnessLevel = 0) {
  std::string text = kZKMembership;
  text.replace(text.find("%s"), 2, name);
  auto m = cluster::Parse(text);
  EXPECT_TRUE(m) << m.error().message();
  m->Nodes[2].TLS = cluster::TLSLevel{witnessLevel};
  return *m;
}

// A clock that skips ahead at every wait, so that the 90 s and 45 s limits
// pass in a few real seconds.
struct SkippingClock {
  std::shared_ptr<std::atomic<int64_t>> skip = std::make_shared<std::atomic<int64_t>>(0);
  WaitClock clock() const {
    auto s = skip;
    return WaitClock{
        .Now = [s] { return absl::Now() + absl::Seconds(s->load()); },
        .Sleep =
            [s](const base::Context& ctx, absl::Duration d) {
              *s += absl::ToInt64Seconds(d) + 20;
              return !ctx.Done();
            },
    };
  }
};

// A Keeper electing, in front of a real one at to (host:port): it takes
// each connection on addr:9181 and closes the first refusals sessions
// unserved; the four-letter words go through, as a server electing answers
// them. Past those it passes every byte both ways.
class ElectingKeeper {
 public:
  ElectingKeeper(const std::string& addr, const std::string& to, int refusals)
      : to_(to), listening_(addr, 9181), left_(refusals) {
    if (ok()) accepting_ = std::thread([this] { acceptAll(); });
  }
  ~ElectingKeeper() {
    stop_ = true;
    listening_.Shutdown();
    if (accepting_.joinable()) accepting_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }
  bool ok() const { return listening_.ok(); }
  int refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  void acceptAll() {
    for (;;) {
      int c = ::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  static bool readFull(int fd, char* buf, size_t n) {
    for (size_t got = 0; got < n;) {
      ssize_t r = ::recv(fd, buf + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void serve(int c) {
    char head[4];
    // A session begins with its frame's length (a zero byte first); a
    // four-letter word with its letters.
    const bool session = readFull(c, head, 4) && head[0] == 0;
    if (session) {
      std::lock_guard lock(mu_);
      if (left_ > 0) {
        --left_;
        ++refused_;
        ::close(c);
        return;
      }
    }
    int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(to_.substr(to_.find(':') + 1))));
    ::inet_pton(AF_INET, to_.substr(0, to_.find(':')).c_str(), &a.sin_addr);
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::send(u, head, 4, MSG_NOSIGNAL) == 4) {
      pollfd fds[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
      char buf[1 << 14];
      // A connection still open at the end ends with the stand-in.
      for (bool open = true; open && !stop_ && ::poll(fds, 2, 200) >= 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (!fds[i].revents) continue;
          ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    ::close(u);
    ::close(c);
  }

  std::string to_;
  testutil::Listening listening_;
  std::atomic<bool> stop_ = false;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
  int left_;                        // guarded by mu_
  int refused_ = 0;                 // guarded by mu_
};

class KeeperZK : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::InOwnNetwork()) return;
    zk_ = testutil::StartSuiteEnsemble({"127.0.0.2", "127.0.0.3", "127.0.0.1"}, &skip_, &failed_);
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under KeeperZKLauncher";
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failed_.empty()) << failed_;
    ASSERT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120))) << "the ensemble lost its quorum";
    testutil::InstallFakeClickHouse(dir.path());
    std::filesystem::create_directories(p.Etc());
    std::filesystem::create_directories(p.Units());
    std::filesystem::create_directories(p.KeeperEtc());
    setenv("FAKE_CLICKHOUSE_LOG", (dir.path() + "/clickhouse.log").c_str(), 1);
    old_path_ = testutil::Env("PATH");
    setenv("PATH",
           (testutil::SourcePath("internal/install/testdata/service-steps").string() + ":" + old_path_)
               .c_str(),
           1);
    setenv("FAKE_SYSTEMCTL_DIR", dir.path().c_str(), 1);
    // A Keeper not there is given up on sooner than keeper-client would.
    setenv("FAKE_KEEPER_CONNECT_TIMEOUT", "2", 1);
    // The cluster's identity, as a member's writes and the witness's reads
    // carry it.
    ASSERT_TRUE(writeKeeperIdentity(sys, dir.path(), KeeperIdentity("keeperzk secret"), ""));
  }
  // Server 3 stopped or gone, a leader among the other two.
  void waitLeaderWithout3() {
    if (!zk_->WaitLeaderAmong({1, 2})) ADD_FAILURE() << "no leader without server 3";
  }
  void TearDown() override {
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_SYSTEMCTL_DIR");
    unsetenv("FAKE_CLICKHOUSE_LOG");
  }

  void clear() { zk_->Cli(1, {"deleteall", "/orvanel"}); }
  std::string clickhouseLog() {
    return fsutil::ReadFile(dir.path() + "/clickhouse.log").value_or("");
  }
  std::string systemctl() { return fsutil::ReadFile(dir.path() + "/argv.log").value_or(""); }
  void writeLocal(const cluster::Membership& m, bool clientsTLS = false) {
    cluster::Local l;
    static_cast<cluster::Membership&>(l) = m;
    l.This = "w1";
    if (clientsTLS) l.TLS = cluster::TLSState{.Clients = true};
    ASSERT_TRUE(fsutil::WriteAtomic(p.ClusterFile(), *l.Encode() + "\n", 0640));
  }
  // The witness's Keeper certificate, key and CA, so that its effective
  // level is the stored one.
  void witnessCerts() {
    auto ca = localca::NewLocalCA("w1");
    ASSERT_TRUE(ca);
    auto cert = ca->ca.NodeCert({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error().message();
    std::filesystem::create_directories(p.WitnessTLS());
    ASSERT_TRUE(fsutil::WriteAtomic(p.WitnessCert(), cert->certPEM, 0644));
    ASSERT_TRUE(fsutil::WriteAtomic(p.WitnessKey(), cert->keyPEM, 0600));
    ASSERT_TRUE(fsutil::WriteAtomic(p.WitnessCA(), ca->certPEM, 0644));
  }
  size_t count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  }

  static inline testutil::ZooKeeperEnsemble* zk_ = nullptr;
  static inline std::string skip_;
  static inline std::string failed_;

  testutil::TempDir dir{"keeperzk"};
  hostpaths::Paths p{dir.path()};
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, false};
  // A hang fails the test instead of holding the run.
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(240));
  std::string old_path_;
};

TEST_F(KeeperZK, TheMembershipCopyWrittenOnceAndReadBack) {
  clear();
  auto none = ReadKeeperMembership(ctx, sys, dir.path(), "127.0.0.2");
  ASSERT_FALSE(none.err);
  EXPECT_TRUE(none.err.error().Is(kErrNoKeeperMembership)) << none.err.error().message();

  cluster::Membership m = zkMembership("prod");
  auto [w1, st1] = writeKeeperMembership(ctx, sys, dir.path(), "127.0.0.2", m);
  ASSERT_TRUE(st1) << st1.error().message();
  EXPECT_TRUE(w1);
  auto [w2, st2] = writeKeeperMembership(ctx, sys, dir.path(), "127.0.0.3", m);
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_FALSE(w2);
  EXPECT_EQ(count(clickhouseLog(), "\"set /orvanel/membership "), 1u) << clickhouseLog();
  EXPECT_EQ(count(clickhouseLog(), "\"touch /orvanel\""), 1u) << clickhouseLog();

  // Byte for byte what jq -c makes of the stored form.
  auto indented = m.Encode();
  ASSERT_TRUE(indented);
  auto jq = proc::Run(ctx, {"jq", "-c", "."}, {.stdin_data = *indented});
  ASSERT_TRUE(jq && jq->ok());
  EXPECT_EQ(zk_->CliGet(3, "/orvanel/membership") + "\n", jq->out);

  auto back = ReadKeeperMembership(ctx, sys, dir.path(), "127.0.0.1");
  ASSERT_TRUE(back.err) << back.err.error().message();
  EXPECT_EQ(back.membership.ID, "c0ffee000030");
  EXPECT_EQ(back.text + "\n", jq->out);
}

// A Keeper that closes the connection three times (not serving yet, or
// loaded; the copy's read, then its touches) takes the copy; one that keeps
// closing it is named.
TEST_F(KeeperZK, ALostConnectionIsTriedAgain) {
  clear();
  const std::string count = dir.path() + "/losses";
  std::ofstream(count) << 3;
  setenv("FAKE_KEEPER_CONNECTION_LOSSES", count.c_str(), 1);
  auto [written, st] = writeKeeperMembership(ctx, sys, dir.path(), "127.0.0.2", zkMembership("prod"));
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(written);
  // A loss that never ends is given up at the caller's time, naming the
  // loss wherever that time ends, in a run or a pause. A time that ended
  // before any run got to its loss (a start alone may take seconds on a
  // loaded host) shows nothing: again, with twice the time.
  base::Status lost;
  for (std::chrono::seconds limit(15); limit <= testutil::kWait; limit *= 2) {
    std::ofstream(count) << 1000;
    lost = keeperSet(base::Context::Background().WithTimeout(limit), sys, dir.path(), "127.0.0.2", "/orvanel/x", "y");
    int left = 0;
    std::ifstream(count) >> left;
    if (left != 1000) break;
  }
  unsetenv("FAKE_KEEPER_CONNECTION_LOSSES");
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().message().find("Connection loss"), std::string::npos) << lost.error().message();
}

// A Keeper that refuses the session (an election under way) is asked again
// while it and a majority of its ensemble answer, as status's read of the
// copy asks it; one that is away, or whose quorum is, is given up after one
// run each way, however long the caller would wait.
TEST_F(KeeperZK, ARefusedSessionIsTriedAgainOnlyWhileAQuorumMayElect) {
  clear();
  writeLocal(zkMembership("prod"));  // this host w1: server 3 at 127.0.0.1
  ASSERT_TRUE(writeKeeperMembership(ctx, sys, dir.path(), "127.0.0.2", zkMembership("prod")).second);
  const std::string refusals = dir.path() + "/refusals";
  struct Case {
    const char* name;
    std::vector<int> stopped;
    int refused;  // sessions the fake refuses first
    bool taken;
    size_t runs;  // keeper-client runs; 0: not counted
  } cases[] = {
      {"the session refused four times", {}, 4, true, 0},
      {"its Keeper stopped", {3}, 0, false, 2},
      {"the other two stopped, so no quorum to elect", {1, 2}, 0, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() + "/clickhouse.log");
    if (c.refused > 0) {
      std::ofstream(refusals) << c.refused;
      setenv("FAKE_KEEPER_SESSION_REFUSALS", refusals.c_str(), 1);
    }
    for (int id : c.stopped) zk_->Stop(id);
    if (c.stopped.size() == 2) {
      // Server 3 alone leaves the quorum: it answers, and refuses sessions.
      EXPECT_TRUE(testutil::WaitUntil([&] {
        const std::string state = zk_->State(3);
        return state != "follower" && state != "leader";
      }));
    }
    auto r = ReadKeeperMembership(ctx, sys, dir.path(), "127.0.0.1");
    for (int id : c.stopped) zk_->Cont(id);
    unsetenv("FAKE_KEEPER_SESSION_REFUSALS");
    const size_t runs = count(clickhouseLog(), "\"keeper-client\"");
    if (c.taken) {
      EXPECT_TRUE(r.err) << r.err.error().message();
      EXPECT_EQ(r.membership.Name, "prod");
      EXPECT_EQ(fsutil::ReadFile(refusals).value_or("?"), "0");
      EXPECT_GT(runs, size_t(c.refused));
    } else {
      ASSERT_FALSE(r.err);
      EXPECT_TRUE(keeperUnreachable(r.err.error())) << r.err.error().message();
    }
    if (c.runs > 0) EXPECT_EQ(runs, c.runs) << clickhouseLog();
    ASSERT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120)));
  }
}

// The identity's own session (the ACL passes of status, the doctor and an
// apply) is opened again as keeper-client's runs are.
TEST_F(KeeperZK, TheIdentitysRefusedSessionIsOpenedAgain) {
  writeLocal(zkMembership("prod"));
  ElectingKeeper electing("127.0.0.9", zk_->HostPort(1), 3);
  ASSERT_TRUE(electing.ok());
  auto pass = surveyKeeperZnodes(ctx, dir.path(), "127.0.0.9", KeeperIdentity("keeperzk secret"));
  EXPECT_TRUE(pass.Status) << pass.Status.error().message();
  EXPECT_EQ(electing.refused(), 3);
}

TEST_F(KeeperZK, BadCopiesAreNamedAndGivenBack) {
  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.2", "/orvanel/membership", "not json"));
  auto r = ReadKeeperMembership(ctx, sys, dir.path(), "127.0.0.2");
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.err.error().message().starts_with("/orvanel/membership in the Keeper at 127.0.0.2: "))
      << r.err.error().message();
  EXPECT_EQ(r.text, "not json");
  EXPECT_EQ(r.membership.ID, "");
  // 2 MiB, past what one argument can carry, set straight through kazoo.
  std::string venv = testutil::Env("ORVANEL_TEST_VENV");
  if (venv.empty()) venv = testutil::Env("HOME") + "/.cache/orvanel-venv/test";
  auto big = proc::Run(ctx,
                       {venv + "/bin/python", "-c",
                        "import sys, logging; logging.disable(50)\n"
                        "from kazoo.client import KazooClient\n"
                        "z = KazooClient('127.0.0.2:9181'); z.start(10)\n"
                        "z.set('/orvanel/membership', sys.stdin.buffer.read()); z.stop()"},
                       {.stdin_data = "{\"id\":\"" + std::string(2 << 20, 'a') + "\"}"});
  ASSERT_TRUE(big && big->ok()) << (big ? big->err : big.error().message());
  auto huge = ReadKeeperMembership(ctx, sys, dir.path(), "127.0.0.2");
  ASSERT_FALSE(huge.err);
  EXPECT_TRUE(huge.err.error().message().starts_with("/orvanel/membership in the Keeper at 127.0.0.2: "))
      << huge.err.error().message().substr(0, 200);
  EXPECT_EQ(huge.text.size(), (2u << 20) + 9);
  // The witness writes nothing from it.
  writeLocal(zkMembership("prod"));
  std::string before = *fsutil::ReadFile(p.ClusterFile());
  auto [rs, sync] = WitnessSync(ctx, dir.path(), sys);
  ASSERT_FALSE(sync);
  EXPECT_EQ(*fsutil::ReadFile(p.ClusterFile()), before);
  EXPECT_FALSE(std::filesystem::exists(p.KeeperConfig()));

  // A copy that does not parse is overwritten.
  auto [w, st] = writeKeeperMembership(ctx, sys, dir.path(), "127.0.0.2", zkMembership("prod"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(w);
}

TEST_F(KeeperZK, ValuesArriveUnchangedAndTheLogKeepsNoValue) {
  std::string logFile = dir.path() + "/install.log";
  install::Log fileLog;
  fileLog.Open(logFile, "cluster");
  install::Sys logged{&fileLog, false};
  const std::string odd = R"(it's a \back\\slash' and "quotes")";
  ASSERT_TRUE(keeperSet(ctx, logged, dir.path(), "127.0.0.2", "/orvanel/test/odd", odd));
  EXPECT_EQ(zk_->CliGet(2, "/orvanel/test/odd"), odd);
  ASSERT_TRUE(keeperSet(ctx, logged, dir.path(), "127.0.0.2", "/orvanel/test/pw", "s3cr3t"));
  auto got = keeperClient(ctx, sys, dir.path(), "127.0.0.3", "get /orvanel/test/pw");
  ASSERT_TRUE(got.second) << got.second.error().message();
  EXPECT_EQ(base::TrimSpace(got.first), "s3cr3t");
  fileLog.Finish();
  std::string text = fsutil::ReadFile(logFile).value_or("");
  EXPECT_NE(text.find("set /orvanel/test/pw <6 bytes>"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_NE(text.find("\"touch /orvanel/test\"\n"), std::string::npos) << text;
}

// The fake keeper-client, our own client of ZooKeeper's protocol, judged by
// kazoo, an independent one, over drawn trees: what the code writes through
// the fake kazoo reads byte for byte, what kazoo wrote the fake's get and ls
// print as keeper-client does, a removal of a znode with children is refused
// and one of a missing znode is no_znode. ORVANEL_GEN_SEED and
// ORVANEL_GEN_SECONDS run it long (scripts/generators-long keeper).
struct fakeGenOp {
  char kind;  // k: kazoo writes, s: keeperSet, r: rm through the fake
  std::string path, value;
};

std::string fakeGenText(const std::vector<fakeGenOp>& ops) {
  std::string out;
  for (const auto& op : ops) out += fmt::format("  {} {} {:?}\n", op.kind, op.path, op.value);
  return out;
}

std::vector<fakeGenOp> fakeGenDraw(std::mt19937_64& rng) {
  // Values shaped as the cluster's are and as text comes: empty, 5 beside
  // " 5", quotes of either kind, backslashes before a quote or an n, a line
  // end inside and at the end, tabs, other scripts, JSON, and a long one.
  static const std::vector<std::string> parts = {
      "", "5", " 5", "it's", "\"q\"", "back\\slash", "\\'", "\\n", "a\nb", "\n", "tab\t", "ünï ✓", "{\"id\":\"prod\"}",
      "  ", "'", "\\", "x"};
  static const std::vector<std::string> names = {"a", "b", "5", "\xc3\xbc", "x-y", "_"};
  std::uniform_int_distribution<int> count(2, 8), depth(1, 3), pick(0, 99);
  std::vector<fakeGenOp> ops;
  for (int i = count(rng); i > 0; --i) {
    fakeGenOp op;
    int r = pick(rng);
    op.kind = r < 30 ? 'k' : r < 75 ? 's' : 'r';
    op.path = "/orvanel/gen";
    for (int d = depth(rng); d > 0; --d) op.path += "/" + names[rng() % names.size()];
    if (op.kind == 'r' && !ops.empty() && rng() % 2 == 0) {
      // Half the removals take a znode written before, most of them one above it.
      op.path = ops[rng() % ops.size()].path;
      if (size_t up = op.path.rfind('/'); up > 12 && rng() % 4 != 0) op.path.resize(up);
    }
    if (op.kind != 'r') {
      // Two in five whole edges, where a client's trimming or quoting shows.
      static const std::vector<std::string> edges = {"", "5", " 5", "\n", "a\n", "'", "\\", "\\'", "\"", " "};
      if (rng() % 5 < 2) {
        op.value = edges[rng() % edges.size()];
      } else {
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) op.value += parts[rng() % parts.size()];
      }
      if (rng() % 16 == 0) op.value += std::string(3000 + rng() % 3000, 'v');
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

class fakeGenRun {
 public:
  fakeGenRun(const base::Context& ctx, install::Sys& sys, std::string root, std::string host)
      : ctx_(ctx), sys_(sys), root_(std::move(root)), host_(std::move(host)) {}

  // Why the ops break the invariants from an empty /orvanel/gen, "" if not.
  std::string broken(const std::vector<fakeGenOp>& ops) const {
    if (std::string err = kazoo("clear", {}); !err.empty()) return "clearing: " + err;
    std::map<std::string, std::string> model;  // path: value, every parent present
    for (const auto& op : ops) {
      if (op.kind == 'k') {
        if (std::string err = kazoo("write", {op.path, op.value}); !err.empty()) return "kazoo's write: " + err;
      } else if (op.kind == 's') {
        auto st = keeperSet(ctx_, sys_, root_, host_, op.path, op.value);
        if (!st) return "keeperSet " + op.path + ": " + st.error().message();
      }
      if (op.kind != 'r') {
        for (size_t at = op.path.find('/', 13); at != std::string::npos; at = op.path.find('/', at + 1)) {
          model.try_emplace(op.path.substr(0, at), "");
        }
        model.try_emplace("/orvanel/gen", "");
        model[op.path] = op.value;
        continue;
      }
      auto [out, st] = keeperClient(ctx_, sys_, root_, host_, "rm " + op.path);
      bool there = model.contains(op.path);
      bool parent = there && model.lower_bound(op.path + "/") != model.end() &&
                    model.lower_bound(op.path + "/")->first.starts_with(op.path + "/");
      if (!there && (st || !st.error().Is(kErrNoZnode))) {
        return "rm " + op.path + " of a missing znode: " + (st ? std::string("ok") : st.error().message());
      }
      if (parent && (st || st.error().Is(kErrNoZnode))) {
        return "rm " + op.path + " of a znode with children: " + (st ? std::string("went through") : st.error().message());
      }
      if (there && !parent && !st) return "rm " + op.path + ": " + st.error().message();
      if (there && !parent) model.erase(op.path);
    }
    // kazoo reads what the model holds, byte for byte.
    std::string want;
    for (const auto& [path, value] : model) want += path + "\t" + base::HexEncode(value) + "\n";
    std::string got;
    if (std::string err = kazoo("dump", {}, &got); !err.empty()) return "kazoo's dump: " + err;
    if (got != want) return "kazoo reads\n" + got + "where the model has\n" + want;
    // The fake's get and ls, and a missing znode beside each.
    for (const auto& [path, value] : model) {
      auto [out, st] = keeperClient(ctx_, sys_, root_, host_, "get " + keeperLiteral(path));
      if (!st) return "get " + path + ": " + st.error().message();
      if (out != value + "\n") return fmt::format("get {}: printed {:?}, not {:?}", path, out, value + "\n");
      std::string kids;
      for (auto it = model.lower_bound(path + "/"); it != model.end() && it->first.starts_with(path + "/"); ++it) {
        if (it->first.find('/', path.size() + 1) == std::string::npos) kids += it->first.substr(path.size() + 1) + " ";
      }
      auto [listed, lst] = keeperClient(ctx_, sys_, root_, host_, "ls " + keeperLiteral(path));
      if (!lst) return "ls " + path + ": " + lst.error().message();
      if (listed != kids + "\n") return fmt::format("ls {}: printed {:?}, not {:?}", path, listed, kids + "\n");
      if (model.contains(path + "/gone")) continue;
      auto [none, nst] = keeperClient(ctx_, sys_, root_, host_, "get " + keeperLiteral(path + "/gone"));
      if (nst || !nst.error().Is(kErrNoZnode)) {
        return "get " + path + "/gone: " + (nst ? "answered " + none : nst.error().message());
      }
    }
    return "";
  }

  std::vector<fakeGenOp> shrink(std::vector<fakeGenOp> ops) const {
    for (size_t i = 0; i < ops.size();) {
      auto fewer = ops;
      fewer.erase(fewer.begin() + static_cast<long>(i));
      if (!broken(fewer).empty()) {
        ops = std::move(fewer);
      } else {
        ++i;
      }
    }
    return ops;
  }

 private:
  // kazoo on the same server: clear, write PATH VALUE (parents made empty),
  // or dump (each znode of the subtree: path, tab, its data in hex).
  std::string kazoo(const std::string& what, const std::vector<std::string>& args, std::string* out = nullptr) const {
    std::string venv = testutil::Env("ORVANEL_TEST_VENV");
    if (venv.empty()) venv = testutil::Env("HOME") + "/.cache/orvanel-venv/test";
    static constexpr char kCode[] = R"(import sys, logging
logging.disable(50)
from kazoo.client import KazooClient
z = KazooClient(sys.argv[1] + ':9181'); z.start(30)
what = sys.argv[2]
if what == 'clear':
    z.delete('/orvanel/gen', recursive=True) if z.exists('/orvanel/gen') else None
elif what == 'write':
    z.ensure_path(sys.argv[3])
    z.set(sys.argv[3], sys.argv[4].encode())
else:
    def walk(p):
        data, _ = z.get(p)
        sys.stdout.write(p + '\t' + (data or b'').hex() + '\n')
        for c in sorted(z.get_children(p)):
            walk(p + '/' + c)
    if z.exists('/orvanel/gen'):
        walk('/orvanel/gen')
z.stop()
)";
    std::vector<std::string> argv{venv + "/bin/python", "-c", kCode, host_, what};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = proc::Run(ctx_, argv);
    if (!run) return run.error().message();
    if (!run->ok()) return run->err;
    if (out) *out = run->out;
    return "";
  }

  const base::Context& ctx_;
  install::Sys& sys_;
  std::string root_, host_;
};

TEST_F(KeeperZK, TheFakeKeeperClientAgreesWithKazooOverDrawnTrees) {
  // In CI a fixed seed and 5 trees (some 10 s); a rm of a znode with
  // children said as missing came at the fifth.
  const auto budget = testutil::GenFromEnv(278, 5);
  std::mt19937_64 rng(budget.seed);
  for (int n = 0; budget.More(n); ++n) {
    const std::string host = std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}[rng() % 3];
    const fakeGenRun gen{ctx, sys, dir.path(), host};
    auto ops = fakeGenDraw(rng);
    if (gen.broken(ops).empty()) continue;
    auto small = gen.shrink(ops);
    FAIL() << "seed " << budget.seed << ", tree " << n << " on " << host << ": " << gen.broken(small)
           << "\nshrunk ops:\n" << fakeGenText(small);
  }
}

TEST_F(KeeperZK, ClientsOnTLSWhileOnlyThePlainPortListens) {
  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.2", "/orvanel/test/t", "plain"));
  writeLocal(zkMembership("prod"), true);
  auto [o, st] = keeperClient(ctx, sys, dir.path(), "127.0.0.2", "get /orvanel/test/t");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(base::TrimSpace(o), "plain");
  std::string argv = clickhouseLog();
  size_t tls = argv.rfind("\"9281\", \"--secure\"");
  size_t plain = argv.rfind("\"9181\", \"-q\", \"get /orvanel/test/t\"");
  ASSERT_NE(tls, std::string::npos) << argv;
  ASSERT_NE(plain, std::string::npos) << argv;
  EXPECT_LT(tls, plain);
}

TEST_F(KeeperZK, PhaseConfirmedOnAnyKeeperInIdOrder) {
  // Keepers 1 and 2 of this membership do not answer; Keeper 3 has the mark.
  cluster::Membership m = zkMembership("prod");
  m.Nodes[0].Addr = "127.0.0.5";
  m.Nodes[1].Addr = "127.0.0.6";
  m.Nodes[2].Addr = "127.0.0.2";
  m.Nodes[2].Roles = {"data"};
  cluster::Node n9{.Name = "n9", .Addr = "127.0.0.9", .Roles = {"data"}, .Shard = 1};
  m.Nodes.push_back(n9);
  absl::Time at = absl::FromUnixMillis(1'900'000'000'500);
  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.2", "/orvanel/tls-go",
                        "2030-03-17T17:46:40.5Z"));
  EXPECT_EQ(base::FormatRFC3339Nano(at), "2030-03-17T17:46:40.5Z");
  SkippingClock fast;
  // The clock is 10 s past "at" + 10 s: one round of asking, no more.
  *fast.skip = absl::ToInt64Seconds(at - absl::Now()) + 20;
  EXPECT_TRUE(phaseConfirmed(ctx, sys, dir.path(), "n9", fast.clock(), m, at));
  EXPECT_FALSE(phaseConfirmed(ctx, sys, dir.path(), "n9", fast.clock(), m, at + absl::Seconds(1)));
  // Nothing of the asking reaches the log.
  EXPECT_EQ(out.str().find("get /orvanel/tls-go"), std::string::npos) << out.str();
}

// An HTTP server on 127.0.0.1:8123 for the wait after a ClickHouse restart.
struct HTTPPort {
  pid_t pid = testutil::Spawn({"python3", "-m", "http.server", "8123", "--bind", "127.0.0.1"},
                              {.out = "/dev/null", .new_group = true});
  HTTPPort() { EXPECT_TRUE(testutil::WaitPort(8123)); }
  ~HTTPPort() {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST_F(KeeperZK, TheBatchRestartsAtItsInstantOnlyOnceConfirmed) {
  HTTPPort http;
  // A data node at "certificates required" while nothing refuses bare
  // clients here: it has to restart.
  cluster::Membership m = zkMembership("prod");
  cluster::Node n9{.Name = "n9", .Addr = "127.0.0.9", .Roles = {"data"}, .Shard = 1,
                   .TLS = cluster::TLSLevel{3}};
  m.Nodes.push_back(n9);
  absl::Time at = absl::Now() + absl::Seconds(10);
  m.TLS = cluster::TLSState{};
  m.TLS->Step = cluster::TLSStep{.Name = "strict", .Batch = {"n9"}, .At = json::Stamp(at)};

  // Not confirmed: no restart, and the message says why.
  SkippingClock fast;
  auto [msg0, st0] = restartForTLS(ctx, dir.path(), sys, false, true, nullptr, fast.clock(), m, n9);
  ASSERT_TRUE(st0) << st0.error().message();
  EXPECT_TRUE(msg0.starts_with("restart not made: ")) << msg0;
  EXPECT_EQ(systemctl(), "");

  // Confirmed, the instant 10 s ahead: the restart comes at it, not before.
  at = absl::Now() + absl::Seconds(10);
  m.TLS->Step->At = json::Stamp(at);
  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.3", "/orvanel/tls-go",
                        base::FormatRFC3339Nano(at)));
  auto [msg, st] = restartForTLS(ctx, dir.path(), sys, false, true, nullptr, WaitClock::System(), m, n9);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(msg.starts_with("orvanel-clickhouse.service restarted for TLS (certificates required) in "))
      << msg;
  EXPECT_EQ(systemctl(), "restart orvanel-clickhouse.service\n");
  struct stat sb {};
  ASSERT_EQ(::stat((dir.path() + "/argv.log").c_str(), &sb), 0);
  absl::Time logged = absl::TimeFromTimespec(sb.st_mtim);
  EXPECT_GE(logged, at - absl::Milliseconds(20)) << "restarted " << (at - logged) << " early";
}

TEST_F(KeeperZK, AFlipWithoutQuorumGoesBack) {
  // The witness at "Keeper over TLS" while its TLS port is closed; its own
  // Keeper stays stopped after the restart.
  cluster::Membership m = zkMembership("prod", 2);
  cluster::Node w1 = m.Nodes[2];
  SkippingClock fast;
  absl::Time at = absl::Now() - absl::Seconds(1);
  m.TLS = cluster::TLSState{};
  m.TLS->Step = cluster::TLSStep{.Name = "keeper", .Batch = {"w1"}, .At = json::Stamp(at), .Flip = true};
  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.2", "/orvanel/tls-go",
                        base::FormatRFC3339Nano(at)));
  int putBacks = 0;
  zk_->Stop(3);
  waitLeaderWithout3();
  auto [msg, st] = restartForTLS(ctx, dir.path(), sys, true, true,
                                 [&] { return ++putBacks, base::kOk; }, fast.clock(), m, w1);
  zk_->Cont(3);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(putBacks, 1);
  EXPECT_EQ(systemctl(), "restart orvanel-keeper.service\nrestart orvanel-keeper.service\n");
  EXPECT_TRUE(msg.starts_with("orvanel-keeper.service restarted for TLS (Keeper over TLS) in ")) << msg;
  EXPECT_TRUE(msg.ends_with(
      "; no quorum within 90 s of the flip, so back to the level before and restarted again"))
      << msg;

  // The same flip with the Keeper answering: one restart, nothing put back.
  ASSERT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120)));
  std::filesystem::remove(dir.path() + "/argv.log");
  auto [msg2, st2] = restartForTLS(ctx, dir.path(), sys, true, true,
                                   [&] { return ++putBacks, base::kOk; }, fast.clock(), m, w1);
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_EQ(putBacks, 1);
  EXPECT_EQ(systemctl(), "restart orvanel-keeper.service\n");
  EXPECT_FALSE(msg2.ends_with("restarted again")) << msg2;
}

TEST_F(KeeperZK, WitnessSyncFollowsTheCopy) {
  clear();
  writeLocal(zkMembership("old"));
  // No copy yet: the explanation, no Keeper but its own asked.
  auto [r0, st0] = WitnessSync(ctx, dir.path(), sys);
  ASSERT_FALSE(st0);
  EXPECT_TRUE(st0.error().Is(kErrNoKeeperMembership));
  EXPECT_EQ(st0.error().message(),
            "the membership is not in Keeper yet (/orvanel/membership): a data node's engine "
            "writes it when it starts and when the membership changes; the data nodes need 1.3.0 "
            "or later");
  EXPECT_EQ(r0, std::vector<std::string>{"the sync timer"});
  EXPECT_EQ(count(clickhouseLog(), "--host"), 1u) << clickhouseLog();

  auto [wp, stp] = writeKeeperMembership(ctx, sys, dir.path(), "127.0.0.2", zkMembership("prod"));
  ASSERT_TRUE(stp) << stp.error().message();
  std::filesystem::remove(p.Unit(kWitnessSyncTimer));
  auto [r1, st1] = WitnessSync(ctx, dir.path(), sys);
  ASSERT_TRUE(st1) << st1.error().message();
  EXPECT_EQ(r1, (std::vector<std::string>{"the sync timer", "keeper.xml", "cluster.json"}));
  auto local = cluster::ReadLocal(p.ClusterFile());
  ASSERT_TRUE(local && local->found);
  EXPECT_EQ(local->local.Name, "prod");
  EXPECT_EQ(local->local.This, "w1");

  auto [r2, st2] = WitnessSync(ctx, dir.path(), sys);
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_TRUE(r2.empty()) << r2[0];
  EXPECT_EQ(count(systemctl(), "restart"), 0u) << systemctl();

  // The witness's own Keeper out: the copy comes from Keeper 1.
  auto [wp2, stp2] = writeKeeperMembership(ctx, sys, dir.path(), "127.0.0.2", zkMembership("prod2"));
  ASSERT_TRUE(stp2) << stp2.error().message();
  zk_->Stop(3);
  waitLeaderWithout3();
  auto [r3, st3] = WitnessSync(ctx, dir.path(), sys);
  zk_->Cont(3);
  ASSERT_TRUE(st3) << st3.error().message();
  EXPECT_EQ(r3, (std::vector<std::string>{
                    "(the membership read from Keeper 1: this one is out of the quorum)",
                    "keeper.xml", "cluster.json"}));
}

TEST_F(KeeperZK, AFailedKeeperRestartIsTriedAgainByTheNextSync) {
  witnessCerts();
  writeLocal(zkMembership("prod", 0));
  ASSERT_TRUE(witnessSyncUnits(ctx, dir.path(), sys).second);
  std::string before = *fsutil::ReadFile(p.ClusterFile());
  auto [wp, stp] = writeKeeperMembership(ctx, sys, dir.path(), "127.0.0.2", zkMembership("prod", 2));
  ASSERT_TRUE(stp) << stp.error().message();
  ASSERT_TRUE(fsutil::WriteAtomic(dir.path() + "/orvanel-keeper.service.fail", "", 0644));
  auto [r1, st1] = WitnessSync(ctx, dir.path(), sys);
  ASSERT_FALSE(st1);
  EXPECT_TRUE(st1.error().message().starts_with("restarting for TLS (Keeper over TLS): "))
      << st1.error().message();
  EXPECT_EQ(r1, std::vector<std::string>{"keeper.xml"});
  EXPECT_EQ(*fsutil::ReadFile(p.ClusterFile()), before);

  std::filesystem::remove(dir.path() + "/orvanel-keeper.service.fail");
  auto [r2, st2] = WitnessSync(ctx, dir.path(), sys);
  ASSERT_TRUE(st2) << st2.error().message();
  ASSERT_EQ(r2.size(), 2u);
  EXPECT_TRUE(r2[0].starts_with("orvanel-keeper.service restarted for TLS (Keeper over TLS) in "))
      << r2[0];
  EXPECT_EQ(r2[1], "cluster.json");
  EXPECT_EQ(count(systemctl(), "restart orvanel-keeper.service"), 2u) << systemctl();
  EXPECT_NE(*fsutil::ReadFile(p.ClusterFile()), before);
}

TEST_F(KeeperZK, ClientsOnTLSGoOverTLS) {
  if (!testutil::TLSZooKeeper::Available()) {
    GTEST_SKIP() << "no ZooKeeper jars with a TLS port: scripts/setup.d/zookeeper fetches them";
  }
  // One CA for the server and for the witness's own Keeper files, which
  // root-run commands on a witness present.
  auto ca = localca::NewLocalCA("w1");
  ASSERT_TRUE(ca);
  auto server = ca->ca.NodeCert({"localhost"}, {"127.0.0.4"});
  ASSERT_TRUE(server);
  std::string d = dir.path();
  ASSERT_TRUE(fsutil::WriteAtomic(d + "/server.key", server->keyPEM, 0600));
  auto pk8 = proc::Run(ctx, {"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", d + "/server.key"});
  ASSERT_TRUE(pk8 && pk8->ok());
  ASSERT_TRUE(fsutil::WriteAtomic(d + "/server.pem", pk8->out + server->certPEM, 0600));
  ASSERT_TRUE(fsutil::WriteAtomic(d + "/ca.pem", ca->certPEM, 0644));
  std::filesystem::create_directories(p.WitnessTLS());
  ASSERT_TRUE(fsutil::WriteAtomic(p.WitnessCA(), ca->certPEM, 0644));
  auto mine = ca->ca.NodeCert({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(mine);
  ASSERT_TRUE(fsutil::WriteAtomic(p.WitnessCert(), mine->certPEM, 0644));
  ASSERT_TRUE(fsutil::WriteAtomic(p.WitnessKey(), mine->keyPEM, 0600));
  testutil::TLSZooKeeper zk("127.0.0.4", d + "/server.pem", d + "/ca.pem");
  ASSERT_TRUE(zk.Wait()) << zk.Log();
  // This Keeper is there: its first TLS handshake (a cold JVM on a loaded
  // host) takes keeper-client's own connect time, not the fixture's 2 s for a
  // Keeper gone, which sent the first run to the plain port.
  setenv("FAKE_KEEPER_CONNECT_TIMEOUT", "10", 1);
  writeLocal(zkMembership("prod"), true);

  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.4", "/orvanel/test/tls", "over TLS"));
  auto [o, st] = keeperClient(ctx, sys, dir.path(), "127.0.0.4", "get /orvanel/test/tls");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(base::TrimSpace(o), "over TLS");
  std::string argv = clickhouseLog();
  EXPECT_EQ(count(argv, "\"--secure\""), 5u) << argv;
  EXPECT_EQ(argv.find("\"9181\""), std::string::npos) << argv;
  EXPECT_NE(argv.find("\"--tls-cert-file\", \"" + p.WitnessCert() + "\""), std::string::npos) << argv;

  // mntr over TLS with the same files.
  auto info = ProbeKeeperAt(ctx, dir.path(), "127.0.0.4:9281");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->State, "standalone");
}

// A Keeper as the fake clickhouse's `keeper` runs it (a real ZooKeeper)
// from the file its node's unit names, the witness's keeper.xml or a data
// node's cluster.xml, serves the TLS that file asks for, also after a
// restart onto another level: at the Keeper level the TLS client port and
// the quorum's ports present the node's certificate, and after the restart
// back to certificates the TLS port is closed and the quorum speaks plain
// text.
TEST_F(KeeperZK, AKeeperServesTheTLSOfItsConfigurationAcrossRestarts) {
  if (!testutil::TLSZooKeeper::Available()) {
    GTEST_SKIP() << "no ZooKeeper jars with a TLS port: scripts/setup.d/zookeeper fetches them";
  }
  if (!proc::LookPath("openssl")) GTEST_SKIP() << "no openssl here: the ports' certificates are not read";
  const std::string addr = "127.0.0.5";
  auto run = [&](const std::string& sh) {
    auto r = proc::Run(ctx.WithTimeout(testutil::kWait), {"sh", "-c", sh});
    return r ? std::string(base::TrimSpace(r->out)) : r.error().message();
  };
  struct unit {
    pid_t pid = -1;
    ~unit() { stop(); }
    void stop() {
      if (pid > 0) ::kill(-pid, SIGKILL), ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  };
  struct kind {
    std::string name, role, cert, key, ca, config;
  } kinds[] = {
      {"witness", "witness", p.WitnessCert(), p.WitnessKey(), p.WitnessCA(), p.KeeperConfig()},
      {"data node", "data", p.ClickHouseCert(), p.ClickHouseKey(), p.ClickHouseCA(), p.ClickHouseClusterConfig()},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(p.KeeperData());
    auto ca = localca::NewLocalCA("n9");
    ASSERT_TRUE(ca);
    auto cert = ca->ca.NodeCert({"localhost"}, {addr});
    ASSERT_TRUE(cert) << cert.error().message();
    std::filesystem::create_directories(std::filesystem::path(k.cert).parent_path());
    ASSERT_TRUE(fsutil::WriteAtomic(k.cert, cert->certPEM, 0644));
    ASSERT_TRUE(fsutil::WriteAtomic(k.key, cert->keyPEM, 0600));
    ASSERT_TRUE(fsutil::WriteAtomic(k.ca, ca->certPEM, 0644));
    auto parsed = cluster::Parse(fmt::format(R"({{"id":"c0ffee000031","name":"n9","created":"2026-03-01T09:00:00Z",
      "interserver":"enc:v1:AAAA","nodes":[{{"name":"n9","addr":"{}","roles":["{}"],"keeper_id":1,"shard":1,
      "added":"2026-03-01T09:00:00Z"}}]}})",
                                             addr, k.role));
    ASSERT_TRUE(parsed) << parsed.error().message();
    const std::string serial = run("openssl x509 -noout -serial -in " + k.cert);
    ASSERT_TRUE(serial.starts_with("serial=")) << serial;
    auto presented = [&](int port) {
      return run(fmt::format("openssl s_client -connect {}:{} -CAfile {} -cert {} -key {} </dev/null 2>/dev/null | "
                             "openssl x509 -noout -serial 2>/dev/null",
                             addr, port, k.ca, k.cert, k.key));
    };
    unit keeper;
    // The node's file at the level, then its unit's start, until the Keeper
    // leads its quorum of one.
    auto startAt = [&](int64_t level) {
      cluster::Local l;
      static_cast<cluster::Membership&>(l) = *parsed;
      l.This = "n9";
      l.Nodes[0].TLS = cluster::TLSLevel{level};
      std::filesystem::create_directories(std::filesystem::path(k.config).parent_path());
      EXPECT_TRUE(fsutil::WriteAtomic(
          k.config, k.role == "witness" ? KeeperXML(dir.path(), l) : ClusterXML(dir.path(), "secret", l), 0640));
      keeper.stop();
      keeper.pid = testutil::Spawn({testutil::FakeClickHouse(), "keeper", "--config-file=" + k.config},
                                   {.out = dir.path() + fmt::format("/keeper-{}.log", level), .new_group = true});
      std::string state;
      for (testutil::Deadline d; state != "leader" && d.Before();) {
        std::string mntr = testutil::FourLetterWord(addr, 9181, "mntr");
        size_t at = mntr.find("zk_server_state\t");
        state = at == std::string::npos ? "" : mntr.substr(at + 16, mntr.find('\n', at + 16) - at - 16);
        if (state != "leader") std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      return state == "leader";
    };
    auto logs = [&] {
      return fsutil::ReadFile(dir.path() + "/keeper-2.log").value_or("") +
             fsutil::ReadFile(dir.path() + "/keeper-1.log").value_or("");
    };

    ASSERT_TRUE(startAt(2)) << logs();
    // The TLS client port comes up beside the plain one.
    std::string got;
    for (testutil::Deadline deadline; got != serial && deadline.Before();) {
      got = presented(9281);
      if (got != serial) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(got, serial) << "the TLS client port: " << logs();
    EXPECT_EQ(presented(3888), serial) << "the election port: " << logs();
    EXPECT_EQ(presented(2888), serial) << "the leader's quorum port: " << logs();

    ASSERT_TRUE(startAt(1)) << logs();
    EXPECT_EQ(presented(9281), "") << "the TLS client port after the restart back";
    EXPECT_EQ(presented(3888), "") << "the election port after the restart back";
    EXPECT_EQ(presented(2888), "") << "the quorum port after the restart back";
  }
}

// The runner's confirmation against the real ensemble: the first Keeper by
// id is stopped, the next one takes it, and the node side reads it back.
TEST_F(KeeperZK, TheRunnerConfirmsThroughTheFirstKeeperThatTakesIt) {
  ClusterTLSResult res;
  tlsRun run;
  run.p = p;
  run.sys = &sys;
  run.res = &res;
  run.ctx = ctx;
  static_cast<cluster::Membership&>(run.loc) = zkMembership("prod");
  run.loc.This = "n2";  // its own Keeper is asked at 127.0.0.1
  absl::Time at = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()) + 40) + absl::Milliseconds(250);
  zk_->Stop(1);
  auto st = run.confirm(at);
  zk_->Cont(1);
  ASSERT_TRUE(st) << st.error().message() << out.str();
  EXPECT_NE(out.str().find("    the phase is confirmed for " + absl::FormatTime("%H:%M:%S UTC", at, absl::UTCTimeZone())),
            std::string::npos)
      << out.str();
  SkippingClock fast;
  *fast.skip = absl::ToInt64Seconds(at - absl::Now()) + 20;
  EXPECT_TRUE(phaseConfirmed(ctx, sys, dir.path(), "n1", fast.clock(), run.loc, at));
  // A rehearsal writes nothing: the older time stays.
  install::Sys rehearsal{&log, true};
  run.sys = &rehearsal;
  ASSERT_TRUE(run.confirm(at + absl::Seconds(5)));
  EXPECT_TRUE(phaseConfirmed(ctx, sys, dir.path(), "n1", fast.clock(), run.loc, at));
}

// A phase time the znode does not hold (an older phase's), or one too far
// ahead to be a runner's: no restart, and the files go back to the level
// the node runs.
TEST_F(KeeperZK, AnOlderConfirmationOrAFarPhaseTimeRestartsNothing) {
  cluster::Membership m = zkMembership("prod");
  cluster::Node n9{.Name = "n9", .Addr = "127.0.0.9", .Roles = {"data"}, .Shard = 1, .TLS = cluster::TLSLevel{3}};
  m.Nodes.push_back(n9);
  absl::Time at = absl::Now() + absl::Seconds(10);
  m.TLS = cluster::TLSState{};
  m.TLS->Step = cluster::TLSStep{.Name = "strict", .Batch = {"n9"}, .At = json::Stamp(at)};
  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.3", "/orvanel/tls-go",
                        base::FormatRFC3339Nano(at - absl::Seconds(40))));
  int written = 0;
  auto writeRunning = [&]() -> base::Result<cluster::TLSLevel> { return ++written, cluster::TLSLevel{2}; };
  SkippingClock fast;
  auto [msg, st] = restartForTLS(ctx, dir.path(), sys, false, true, nullptr, fast.clock(), m, n9, writeRunning);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(msg,
            "restart not made: the step did not confirm the phase before its time (called off, or stopped); the "
            "files are back at the level this node runs (Keeper over TLS)");
  EXPECT_EQ(written, 1);
  EXPECT_EQ(systemctl(), "");

  // Six minutes ahead, and confirmed even: still no restart.
  at = absl::Now() + absl::Minutes(6);
  m.TLS->Step->At = json::Stamp(at);
  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.3", "/orvanel/tls-go", base::FormatRFC3339Nano(at)));
  auto began = absl::Now();
  auto [msg2, st2] = restartForTLS(ctx, dir.path(), sys, false, true, nullptr, WaitClock::System(), m, n9,
                                   writeRunning);
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_LT(absl::Now() - began, absl::Seconds(30)) << "it did not wait for the far time";
  EXPECT_EQ(msg2, "restart not made: the phase time " + absl::FormatTime("%H:%M:%S UTC", at, absl::UTCTimeZone()) +
                      " is more than 5 minutes ahead of this node's clock; the files are back at the level this node "
                      "runs (Keeper over TLS)");
  EXPECT_EQ(written, 2);
  EXPECT_EQ(systemctl(), "");
  // Without a way to write the files back, the old answer alone.
  auto [msg3, st3] = restartForTLS(ctx, dir.path(), sys, false, true, nullptr, WaitClock::System(), m, n9);
  ASSERT_TRUE(st3);
  EXPECT_TRUE(msg3.ends_with("ahead of this node's clock")) << msg3;
}

}  // namespace
}  // namespace orvanel::cluster::host
