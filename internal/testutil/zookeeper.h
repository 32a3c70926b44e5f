// Real Keepers for the cluster tests: Debian's ZooKeeper 3.8 (same client
// protocol and four-letter words as ClickHouse Keeper) as a standalone server
// or a three-server ensemble, each server on its own loopback address with
// the cluster's fixed client port 9181, and the fake `clickhouse
// keeper-client`, a small client of ZooKeeper's protocol of its own
// (internal/cluster/host/testdata/keeper/clickhouse).
//
// The fixed ports mean one Keeper per address on the whole host, so the tests
// that use them run in a network namespace of their own: a launcher test runs
// the test binary again under `unshare -n -m` with the suites selected, and
// those suites skip outside it.
//
//   TEST(MyZKLauncher, RunsInItsOwnNetwork) { testutil::RunInOwnNetwork("MyZK.*"); }
//   class MyZK : public ::testing::Test {
//     static void SetUpTestSuite() {
//       if (!testutil::InOwnNetwork()) return;         // SetUp skips
//       zk = new testutil::ZooKeeperEnsemble({"127.0.0.1", "127.0.0.2", "127.0.0.3"});
//       ok = zk->WaitQuorum(std::chrono::seconds(90));
//     }
//   };
//   zk->Stop(3);  zk->Cont(3);                 // SIGSTOP / SIGCONT server 3
//   zk->Cli(1, {"get", "/orvanel/membership"}) // zkCli.sh's output
//   testutil::InstallFakeClickHouse(root);     // <root>/opt/orvanel/bin/clickhouse
//   testutil::TLSZooKeeper tls("127.0.0.4", server_pem, ca_file);  // 9181 and 9281
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/proc/proc.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/process.h"
#include "internal/testutil/testutil.h"

namespace orvanel::testutil {

inline constexpr char kOwnNetworkMark[] = "ORVANEL_TEST_OWN_NETWORK";

// True inside the namespace RunInOwnNetwork made.
inline bool InOwnNetwork() { return Env(kOwnNetworkMark) == "1"; }

// Runs this test binary again with filter selected in a network and mount
// namespace of its own, loopback up, and the system users orvanel and
// orvanel-clickhouse present (passwd and group bound over, the real ones
// untouched). Fails the calling test when the run fails; skips it when the
// namespace cannot be made (no root).
inline void RunInOwnNetwork(const std::string& filter) {
  if (InOwnNetwork()) GTEST_SKIP() << "the launcher itself";
  auto probe = proc::Run(base::Context::Background(),
                         {"unshare", "-n", "-m", "sh", "-c", "ip link set lo up"});
  if (!probe || probe->status != 0) {
    GTEST_SKIP() << "no network namespace with loopback here (root and iproute2 needed)";
  }
  std::string exe = SelfExe();
  std::string script =
      "set -e; ip link set lo up; mount --make-rprivate /; d=$ORVANEL_OWN_NETWORK_ETC; "
      "cp /etc/passwd /etc/group \"$d\"; "
      "for u in orvanel:64601 orvanel-clickhouse:64603; do n=${u%:*}; i=${u#*:}; "
      "grep -q \"^$n:\" /etc/passwd || echo \"$n:x:$i:$i::/nonexistent:/usr/sbin/nologin\" "
      ">>\"$d/passwd\"; grep -q \"^$n:\" /etc/group || echo \"$n:x:$i:\" >>\"$d/group\"; done; "
      "mount --bind \"$d/passwd\" /etc/passwd; mount --bind \"$d/group\" /etc/group; "
      "exec \"$0\" \"$@\"";
  // Spawned, so the run ends with this test: a launcher killed at its
  // timeout takes the inner run (and with it that one's servers) along. The
  // copies of passwd and group are in its folder, gone with it.
  TempDir out("own-network");
  pid_t pid = Spawn({"unshare", "-n", "-m", "sh", "-c", script, exe, "--gtest_filter=" + filter},
                    {.env = {{kOwnNetworkMark, "1"}, {"ORVANEL_OWN_NETWORK_ETC", out.path()}},
                     .out = out / "out",
                     .err = out / "err"});
  ASSERT_GT(pid, 0) << "no fork";
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  struct {
    int status;
    std::string out, err;
  } ran{WIFEXITED(st) ? WEXITSTATUS(st) : -1, fsutil::ReadFile(out / "out").value_or(""),
        fsutil::ReadFile(out / "err").value_or("")};
  const auto* run = &ran;
  EXPECT_EQ(run->status, 0) << run->out << run->err;
  // What the suites checked, for a run from the command line.
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[ CHECK ] ")) std::cout << line << "\n";
  }
  if (run->out.find("[  PASSED  ] 0 tests") != std::string::npos ||
      run->out.find("[  SKIPPED ]") != std::string::npos) {
    std::cout << run->out;
  }
}

// The raw answer of a four-letter word at host:port, "" when none came.
inline std::string FourLetterWord(const std::string& host, int port, const std::string& word) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  std::string out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(s, word.data(), word.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(word.size())) {
    char buf[4096];
    pollfd p{s, POLLIN, 0};
    // short wait: one look; a Keeper not serving holds the asker without an answer, and callers look again
    while (::poll(&p, 1, 3000) > 0) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(s);
  return out;
}

// Whether the server at host:port starts a client's session: its state in
// mntr can say follower while it still closes the connections it is given.
// The session is closed again at once.
inline bool TakesASession(const std::string& host, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  auto be32 = [](std::string& o, uint32_t v) {
    for (int i = 3; i >= 0; --i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // protocolVersion, lastZxidSeen, timeOut, sessionId, passwd, readOnly
  std::string req;
  be32(req, 0);
  be32(req, 0), be32(req, 0);
  be32(req, 4000);
  be32(req, 0), be32(req, 0);
  be32(req, 16);
  req.append(16, '\0');
  req.push_back('\0');
  std::string frame;
  be32(frame, static_cast<uint32_t>(req.size()));
  frame += req;
  bool took = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(s, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
    std::string in;
    char buf[256];
    pollfd p{s, POLLIN, 0};
    // short wait: one look of the caller's wait; a server not serving may hold the session's ask unanswered
    while (in.size() < 12 && ::poll(&p, 1, 3000) > 0) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    if (in.size() >= 12) {
      auto at = [&](size_t i) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(in[i + k]);
        return v;
      };
      took = static_cast<int32_t>(at(8)) > 0;  // the session's timeout: 0 is a refusal
    }
    if (took) {
      // closeSession: xid 1, op -11.
      std::string bye;
      be32(bye, 8);
      be32(bye, 1);
      be32(bye, static_cast<uint32_t>(-11));
      ::send(s, bye.data(), bye.size(), MSG_NOSIGNAL);
    }
  }
  ::close(s);
  return took;
}

// ZooKeeper servers from Debian's package, server i (from 1) on addrs[i-1]
// with client port 9181 and quorum ports 2888/3888; one address gives a
// standalone server. Ended (SIGKILL) with the object.
class ZooKeeperEnsemble {
 public:
  static constexpr int kClientPort = 9181;
  static std::string Jar() { return "/usr/share/java/zookeeper.jar"; }
  // SLF4J's simple logger ahead of the jars, with its own API: without a
  // binding ZooKeeper logs nothing, and a server that stops says nowhere why.
  static std::string LogJars() { return "/usr/share/java/slf4j-api.jar:/usr/share/java/slf4j-simple.jar:"; }
  static constexpr const char* kLogTimes = "-Dorg.slf4j.simpleLogger.dateTimeFormat=yyyy-MM-dd'T'HH:mm:ss.SSSZ";
  static constexpr const char* kLogTimesOn = "-Dorg.slf4j.simpleLogger.showDateTime=true";
  // A client's connection logs only its errors: each client a server not
  // serving refused wrote a warning and its stack trace (1.2 GB an hour on a
  // host of the long partition runs), which said nothing of the server. The
  // quorum's own lines and a stop's reason stay. The hosts' Keepers
  // (internal/cluster/host/testdata/keeper/keeper_client.py) take the same.
  static std::vector<std::string> LogLevels() {
    std::vector<std::string> out;
    for (const char* cls : {"NIOServerCnxn", "NettyServerCnxn", "NettyServerCnxnFactory"}) {
      out.push_back(std::string("-Dorg.slf4j.simpleLogger.log.org.apache.zookeeper.server.") + cls + "=error");
    }
    return out;
  }
  // java's argv up to its class path, with the log's settings.
  static std::vector<std::string> JavaArgv(std::vector<std::string> flags) {
    std::vector<std::string> argv{"java", "-Xmx128m", "-XX:+UseSerialGC", kQuickJIT, kLogTimesOn, kLogTimes};
    for (auto& l : LogLevels()) argv.push_back(std::move(l));
    for (auto& f : flags) argv.push_back(std::move(f));
    return argv;
  }
  // The quick compiler only: a test's server lives a minute, and the
  // optimizing compiler's threads took a fifth of a ZooKeeper suite's
  // processor time (cluster_host: 28 s down to 23) for code that never ran
  // long enough to pay it back.
  static constexpr const char* kQuickJIT = "-XX:TieredStopAtLevel=1";
  static std::string Bin() { return "/usr/share/zookeeper/bin"; }
  static bool Available() {
    return std::filesystem::exists(Jar()) && std::filesystem::exists(Bin() + "/zkCli.sh");
  }

  // The super user of an ensemble that checks ACLs, for a test's own
  // clearing up.
  static constexpr char kSuperIdentity[] = "super:zk-test";
  // ACLs are checked only when asked: the reconfig of the other suites is
  // ClickHouse Keeper's, which needs no super user.
  explicit ZooKeeperEnsemble(std::vector<std::string> addrs, bool checkACLs = false)
      : addrs_(std::move(addrs)), check_acls_(checkACLs) {
    pids_.assign(addrs_.size(), -1);
    for (size_t i = 0; i < addrs_.size(); ++i) Start(static_cast<int>(i + 1));
  }
  ~ZooKeeperEnsemble() {
    for (size_t i = 0; i < pids_.size(); ++i) Kill(static_cast<int>(i + 1));
  }
  ZooKeeperEnsemble(const ZooKeeperEnsemble&) = delete;
  ZooKeeperEnsemble& operator=(const ZooKeeperEnsemble&) = delete;

  // (Re)starts server id from its own directory; its data is kept.
  void Start(int id) {
    Kill(id);
    std::string d = dir(id);
    std::filesystem::create_directories(d + "/data");
    std::ofstream(d + "/data/myid") << id << "\n";
    std::ostringstream cfg;
    cfg << "tickTime=500\ninitLimit=20\nsyncLimit=10\ndataDir=" << d << "/data\n"
        << "clientPort=" << kClientPort << "\nclientPortAddress=" << addrs_[id - 1] << "\n"
        << "admin.enableServer=false\n4lw.commands.whitelist=mntr,ruok,srvr\n";
    if (addrs_.size() > 1) {
      cfg << "reconfigEnabled=true\nstandaloneEnabled=false\n";
      for (size_t i = 0; i < addrs_.size(); ++i) {
        cfg << "server." << i + 1 << "=" << addrs_[i] << ":2888:3888:participant;"
            << addrs_[i] << ":" << kClientPort << "\n";
      }
    }
    std::ofstream(d + "/zoo.cfg") << cfg.str();
    std::vector<std::string> argv = JavaArgv({
        check_acls_ ? "-Dzookeeper.skipACL=no" : "-Dzookeeper.skipACL=yes",
        // base64 SHA-1 of kSuperIdentity
        "-Dzookeeper.DigestAuthenticationProvider.superDigest=super:sAoLNZWb1AYARmUy+aXPdOdgGTI=",
        "-Djute.maxbuffer=4194304", "-cp", LogJars() + Jar(), "org.apache.zookeeper.server.quorum.QuorumPeerMain",
        d + "/zoo.cfg"});
    pids_[id - 1] = Spawn(argv, {.out = d + "/zk.log", .new_group = true});
  }
  // Server id on addr from now on, restarted there with its data: a host's
  // Keeper after its node's address changed.
  void Move(int id, const std::string& addr) {
    addrs_[id - 1] = addr;
    Start(id);
  }
  void Kill(int id) {
    pid_t& pid = pids_[id - 1];
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // The server's process (its group's leader), -1 when ended.
  pid_t Pid(int id) const { return pids_[id - 1]; }
  void Stop(int id) { ::kill(-pids_[id - 1], SIGSTOP); }
  void Cont(int id) { ::kill(-pids_[id - 1], SIGCONT); }

  std::string Addr(int id) const { return addrs_[id - 1]; }
  std::string HostPort(int id) const { return addrs_[id - 1] + ":" + std::to_string(kClientPort); }
  // zk_server_state, "" when the server does not answer.
  std::string State(int id) const {
    std::string mntr = FourLetterWord(addrs_[id - 1], kClientPort, "mntr");
    size_t at = mntr.find("zk_server_state\t");
    if (at == std::string::npos) return "";
    size_t from = at + 16;
    return mntr.substr(from, mntr.find('\n', from) - from);
  }
  // Every server serving, one leader among them (or a standalone one), and
  // each starting a client's session.
  bool WaitQuorum(std::chrono::seconds budget = kWait) const {
    auto end = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < end) {
      int leaders = 0, serving = 0;
      for (size_t i = 0; i < addrs_.size(); ++i) {
        std::string s = State(static_cast<int>(i + 1));
        if (s == "leader" || s == "standalone") ++leaders;
        if (s == "leader" || s == "follower" || s == "standalone") ++serving;
      }
      if (leaders == 1 && serving == static_cast<int>(addrs_.size())) {
        bool all = true;
        for (const auto& addr : addrs_) all = all && TakesASession(addr, kClientPort);
        if (all) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  }
  // One of the servers ids leading: the rest stopped or gone, say.
  bool WaitLeaderAmong(std::initializer_list<int> ids, std::chrono::seconds budget = kWait) const {
    auto end = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < end) {
      for (int id : ids) {
        if (State(id) == "leader") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  }
  // zkCli.sh against server id: its standard output.
  std::string Cli(int id, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{Bin() + "/zkCli.sh", "-server", HostPort(id)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = proc::Run(base::Context::Background().WithTimeout(kWait), argv);
    return run ? run->out : "";
  }
  // The data of a znode as zkCli.sh prints it: the line after its banner.
  std::string CliGet(int id, const std::string& path) const {
    std::string out = Cli(id, {"get", path});
    std::istringstream in(out);
    std::string line, last;
    while (std::getline(in, line)) {
      if (line.empty() || line.starts_with("WATCHER") || line.starts_with("WatchedEvent") ||
          line.starts_with("Connecting") || line.find("log4j") != std::string::npos ||
          line.find(" INFO ") != std::string::npos || line.find(" WARN ") != std::string::npos) {
        continue;
      }
      last = line;
    }
    return last;
  }
  std::string Log(int id) const {
    return fsutil::ReadFile(dir(id) + "/zk.log").value_or("");
  }

  // The ids of the voters server via's config lists, ascending ("13"):
  // the ensemble's own and those a test's Keepers added.
  std::string Voters(int via = 1) const {
    std::istringstream out(Cli(via, {"config"}));
    std::vector<int> ids;
    for (std::string line; std::getline(out, line);) {
      if (!line.starts_with("server.")) continue;
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      int id = 0;
      const auto [p, ec] = std::from_chars(line.data() + 7, line.data() + eq, id);
      if (ec == std::errc() && p == line.data() + eq) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    std::string text;
    for (int id : ids) text += std::to_string(id);
    return text;
  }
  // The quorum taken down to the voters want names (server 1 among them),
  // each other voter removed again until server 1's config says so: a
  // removal sent while a removed leader hands over, or while server 1 is
  // still syncing, is lost on a loaded host, and zkCli.sh says so only in
  // its output. *said gets the last config and removal answers.
  bool RemoveVotersUntil(const std::string& want, std::chrono::seconds budget, std::string* said = nullptr) const {
    Deadline total(budget);
    std::string last;
    while (total.Before()) {
      const std::string at = Voters(1);
      if (at == want) return true;
      last = "voters " + (at.empty() ? std::string("(none read)") : at) + "\n";
      std::string out;
      for (char id : at) {
        if (want.find(id) == std::string::npos) out += id, out += ',';
      }
      if (!out.empty()) {
        out.pop_back();
        last += Cli(1, {"reconfig", "-remove", out});
      }
      // A removal is applied once the new leader has synced; then read again.
      // short wait: a removal not applied in 10 s is sent again, within the whole budget
      for (Deadline d(std::chrono::seconds(10)); d.Before() && total.Before();) {
        if (Voters(1) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
    if (said) *said = last + Cli(1, {"config"});
    return false;
  }

 private:
  std::string dir(int id) const { return dir_.path() + "/zk" + std::to_string(id); }

  TempDir dir_;
  std::vector<std::string> addrs_;
  bool check_acls_ = false;
  std::vector<pid_t> pids_;
};

// A standalone ZooKeeper of scripts/setup.d/zookeeper's jars (Debian's
// package does not bring up its Netty TLS port) on addr with the fixed ports
// 9181 (plain) and 9281 (TLS, key store server_pem: PKCS #8 key, then the
// certificate; clients need a certificate from ca_file). Ended with the object.
class TLSZooKeeper {
 public:
  static std::string Lib() {
    std::string lib = Env("ORVANEL_ZOOKEEPER_LIB");
    return lib.empty() ? Env("HOME") + "/.cache/orvanel-zookeeper/3.9.5" : lib;
  }
  static bool Available() { return std::filesystem::exists(Lib() + "/.complete"); }

  TLSZooKeeper(const std::string& addr, const std::string& server_pem, const std::string& ca_file)
      : addr_(addr) {
    std::string d = dir_.path();
    std::filesystem::create_directories(d + "/data");
    std::ofstream(d + "/zoo.cfg")
        << "tickTime=2000\ndataDir=" << d << "/data\nclientPort=9181\nclientPortAddress=" << addr
        << "\nadmin.enableServer=false\n4lw.commands.whitelist=mntr,ruok,srvr\n"
        << "secureClientPort=9281\nsecureClientPortAddress=" << addr << "\n"
        << "serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory\n"
        << "ssl.keyStore.location=" << server_pem << "\nssl.keyStore.type=PEM\n"
        << "ssl.trustStore.location=" << ca_file << "\nssl.trustStore.type=PEM\n"
        << "ssl.clientAuth=need\n";
    pid_ = Spawn(ZooKeeperEnsemble::JavaArgv({"-cp", ZooKeeperEnsemble::LogJars() + Lib() + "/*",
                                              "org.apache.zookeeper.server.ZooKeeperServerMain", d + "/zoo.cfg"}),
                 {.out = d + "/zk.log", .new_group = true});
  }
  ~TLSZooKeeper() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TLSZooKeeper(const TLSZooKeeper&) = delete;
  TLSZooKeeper& operator=(const TLSZooKeeper&) = delete;

  // Serving on the plain port, and the TLS port taking connections.
  bool Wait(std::chrono::seconds budget = kWait) const {
    auto end = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < end) {
      if (FourLetterWord(addr_, 9181, "mntr").find("zk_server_state") != std::string::npos) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9281);
        ::inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
        bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (up) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  }
  std::string Log() const { return fsutil::ReadFile(dir_.path() + "/zk.log").value_or(""); }

 private:
  TempDir dir_;
  std::string addr_;
  pid_t pid_ = -1;
};

// The fake keeper-client's program file.
inline std::string FakeClickHouse() {
  return SourcePath("internal/cluster/host/testdata/keeper/clickhouse").string();
}
// Whether the fake can run, and the suites' own checks, which read and write
// znodes through kazoo: the test venv has it.
inline bool FakeClickHouseAvailable() {
  std::string venv = Env("ORVANEL_TEST_VENV");
  if (venv.empty()) venv = Env("HOME") + "/.cache/orvanel-venv/test";
  if (!std::filesystem::exists(venv + "/bin/python")) return false;
  auto run = proc::Run(base::Context::Background(), {venv + "/bin/python", "-c", "import kazoo"});
  return run && run->status == 0;
}
// Links the fake at <root>/opt/orvanel/bin/clickhouse, where the code runs it.
inline void InstallFakeClickHouse(const std::string& root) {
  std::filesystem::create_directories(root + "/opt/orvanel/bin");
  std::filesystem::remove(root + "/opt/orvanel/bin/clickhouse");
  std::filesystem::create_symlink(FakeClickHouse(), root + "/opt/orvanel/bin/clickhouse");
}

// A test suite's ensemble with the fake keeper-client beside it, started in
// SetUpTestSuite inside the suite's own network. Null with *skip set when
// this machine lacks either; *failed says so when it came up without quorum.
inline ZooKeeperEnsemble* StartSuiteEnsemble(std::vector<std::string> addrs, std::string* skip, std::string* failed,
                                             bool checkACLs = false) {
  if (!ZooKeeperEnsemble::Available()) {
    *skip = "no ZooKeeper here: scripts/apt-packages.txt lists Debian's zookeeper";
    return nullptr;
  }
  if (!FakeClickHouseAvailable()) {
    *skip = "no kazoo in the test venv: scripts/setup.d/python-test installs it";
    return nullptr;
  }
  auto* zk = new ZooKeeperEnsemble(std::move(addrs), checkACLs);
  if (!zk->WaitQuorum(std::chrono::seconds(120))) {
    *failed = "the ensemble did not come up:\n" + zk->Log(1) + zk->Log(2) + zk->Log(3);
  }
  return zk;
}

}  // namespace orvanel::testutil
