#include "internal/helper/helperd.h"
#include "internal/backup/backup_sandbox.h"
#include "internal/backup/backup_target.h"
#include "internal/hostpaths/paths.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <absl/strings/str_replace.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <grp.h>

#include "internal/fsutil/fsutil.h"
#include "internal/cluster/local_file.h"
#include "internal/hostenv/limitsfile.h"
#include "internal/hostpaths/paths.h"
#include "internal/logx/logx.h"
#include "internal/proc/proc.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::helper {
using namespace install;
using cluster::ClusterFile;
namespace {

const base::Context bg = base::Context::Background();

// Lives as long as the process: actions may still log after a test's
// daemon has stopped.
const logx::Logger& testLog() {
  static auto sink = std::make_shared<logx::MemorySink>();
  static logx::Logger log(sink, false, logx::Level::kDebug);
  return log;
}

// A file that does not exist reads as "". Fakes::Calls relies on this: before the first tool runs
// there is no log, so an empty string means that nothing ran.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeExec(const std::string& path, const std::string& text) {
  // The temporary stream closes the file at the end of this statement. Linux refuses to execute a
  // file that is still open for writing, so keeping the stream in a variable could break the run
  // that follows.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// Fake systemd tools first on PATH: each logs its argv as one line and
// answers as the files beside it say.
class Fakes {
 public:
  explicit Fakes(const testutil::TempDir& tmp) : dir_(tmp / "bin"), log_(tmp / "argv.log") {
    std::filesystem::create_directories(dir_);
    // "$*" joins the arguments with spaces, so the log shows their order but not where one ends:
    // the two arguments "a b" and "c" look like three.
    std::string head = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + log_ + "\n";
    // A missing show.txt prints nothing and is no error. The fail marker is tested after that and
    // for every verb, so a failing "show" still prints its text before it exits with 3.
    writeExec(dir_ + "/systemctl", head + "if [ \"$1\" = show ]; then cat " + dir_ +
                                       "/show.txt 2>/dev/null; fi\n"
                                       "if [ -f " + dir_ + "/fail ]; then echo 'unit failed' >&2; exit 3; fi\n");
    writeExec(dir_ + "/journalctl", head + "echo 'a log line'\n");
    // This one only logs. A scheduled restart, stop or tune therefore shows up as a systemd-run
    // line, and the command after "--" is never carried out.
    writeExec(dir_ + "/systemd-run", head);
    // The old PATH stays behind the fake folder because the scripts themselves need basename and
    // cat. The daemon shares this process's environment, so it finds the fakes too; the destructor
    // must run after the daemon has stopped, which holds while Fakes is a fixture member and
    // Daemon a local of the test body.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  ~Fakes() { ::setenv("PATH", old_path_.c_str(), 1); }
  std::string Calls() const { return readAll(log_); }
  void Clear() const { std::filesystem::remove(log_); }
  void Show(const std::string& text) const { std::ofstream(dir_ + "/show.txt") << text; }
  void Fail(bool on) const {
    if (on) std::ofstream(dir_ + "/fail") << "";
    else std::filesystem::remove(dir_ + "/fail");
  }

 private:
  std::string dir_, log_, old_path_;
};

// A daemon on a socket in a temporary folder, served by a thread.
class Daemon {
 public:
  // Returns once a ping is answered, or when the deadline passes without one. It reports no
  // failure itself, so a test that depends on a running daemon finds out from Up() or from its
  // first request.
  Daemon(const std::string& socket, HelperHost host) : socket_(socket) {
    auto [c, cancel] = bg.WithCancel();
    cancel_ = cancel;
    // The context and host are copied into the thread, so later changes to the fixture's host do
    // not reach a running daemon. The thread writes result_, which is read only after the join in
    // Stop.
    thread_ = std::thread([this, c, host] { result_ = serveHelperAs(c, socket_, testLog(), host); });
    for (testutil::Deadline d; !Up() && d.Before();) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Daemon() { Stop(); }
  // The cancel must come before the join, since serving ends only with its context. A second call,
  // such as the destructor's after an explicit Stop, skips both and returns the stored result
  // again.
  base::Status Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }
  bool Up() const { return HelperClient{socket_}.Ping(bg).has_value(); }

 private:
  std::string socket_;
  base::Context::CancelFunc cancel_;
  std::thread thread_;
  base::Status result_;
};

// The raw answer to raw bytes; "" when the helper closed without one.
std::string Exchange(const std::string& socket, const std::string& bytes, bool half_close = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  // The failure comes back as text that matches no expected answer, so the caller's comparison
  // fails and prints it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return "connect failed";
  }
  size_t off = 0;
  while (off < bytes.size()) {
    // The daemon may answer and close before it has taken all the bytes, as with an oversized
    // line. MSG_NOSIGNAL turns the resulting SIGPIPE into an error return, the loop stops, and the
    // answer is still read below.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Closing only the write side tells the daemon that the input is over while the answer can still
  // arrive. The case of a request without a newline depends on it.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  // Reading goes on to the end of the stream, not to the first newline, so a second answer line
  // would show up and fail the exact comparisons.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The answer a forked child gets under another uid; "skip" when this test
// cannot change uid.
std::string AsUID(uid_t uid, const std::string& socket, const std::string& action, gid_t gid = 65534) {
  if (::geteuid() != 0) return "skip";
  // Giving up root cannot be undone, so it happens in a child and the test process keeps its uid
  // for the next check.
  return testutil::InChild([&]() -> std::string {
    // The order matters: groups and gid can be changed only while still root, so setuid comes
    // last. Dropping the supplementary groups leaves gid as the only group that can open the
    // socket.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return "setuid failed";
    auto resp = HelperClient{socket}.Do(bg, {.Action = action});
    // Only a string leaves the child, so the kind of the error is added as the "[refused]" suffix
    // for the caller to search for.
    if (!resp) return "error: " + resp.error().message() + (resp.error().Is(kErrHelperRefused) ? " [refused]" : "");
    return resp->OK ? "ok: " + resp->Output : "not ok: " + resp->Error;
  });
}

// Members are built in the order written, and the later ones take their paths from tmp, so tmp
// must stay first. In reverse order, PATH is restored before the folder is removed.
class HelperDaemon : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"helperd"};
  // A member only so that the chmod runs during construction: children under other uids must be
  // able to pass through this folder to reach the socket.
  bool searchable = ::chmod(tmp.path().c_str(), 0755) == 0;
  std::string sock = tmp / "run/helper.sock";
  Fakes fakes{tmp};
  // The checks below expect both of these names to have the number 65534, which is also the
  // default gid of AsUID.
  HelperHost host{.root = tmp.path(), .user = "nobody", .group = "nogroup"};
  HelperClient client{sock};
};

TEST_F(HelperDaemon, RootPingsAndOnlyRootAndTheEngineAreServed) {
  Daemon d(sock, host);
  ASSERT_TRUE(d.Up());
  auto resp = client.Do(bg, {.Action = "ping"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(resp->OK);
  EXPECT_EQ(resp->Output, "pong");
  EXPECT_EQ(Exchange(sock, "{\"action\":\"ping\"}\n"), "{\"ok\":true,\"output\":\"pong\"}\n");

  struct stat st;
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  if (::geteuid() != 0) GTEST_SKIP() << "the other uids need root";
  // Giving the socket another group needs root, so this check stands after the skip while the mode
  // check stands before it.
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(AsUID(65534, sock, "ping"), "ok: pong");  // the engine's user here
  // Another member of the group reaches the socket but is refused.
  EXPECT_EQ(AsUID(54321, sock, "ping").substr(0, 7), "error: ");
  EXPECT_NE(AsUID(54321, sock, "ping").find("[refused]"), std::string::npos) << AsUID(54321, sock, "ping");
}

TEST_F(HelperDaemon, WithoutTheEngineUserOnlyRootIsServed) {
  // This must be set before the daemon is built, which copies host. The group stays valid, so the
  // child can open the socket and it is the daemon that turns it away.
  host.user = "no-such-user-here";
  Daemon d(sock, host);
  EXPECT_TRUE(client.Ping(bg));
  if (::geteuid() != 0) GTEST_SKIP() << "the other uids need root";
  std::string got = AsUID(65534, sock, "ping");
  EXPECT_NE(got.find("[refused]"), std::string::npos) << got;
}

TEST_F(HelperDaemon, BadInputGetsOneAnswerAndRunsNothing) {
  Daemon d(sock, host);
  struct Case {
    // The case with an embedded NUL needs its explicit length: 17 bytes of JSON, the NUL and the
    // newline make 19. Without the length the string would end after 17 bytes and be a valid ping.
    std::string line, want;
  } cases[] = {
      {"not json\n", R"({"ok":false,"error":"bad request"})"},
      {"[1,2]\n", R"({"ok":false,"error":"bad request"})"},
      {"{\"action\":\"logs\",\"unit\":\"engine\",\"lines\":\"x\"}\n", R"({"ok":false,"error":"bad request"})"},
      {"{\"action\":7}\n", R"({"ok":false,"error":"bad request"})"},
      {std::string("{\"action\":\"ping\"}\0\n", 19), R"({"ok":false,"error":"bad request"})"},
      {"{\"action\":\"status\",\"unit\":\"/\"}\n", R"({"ok":false,"error":"unknown service \"/\""})"},
      {"{\"action\":\"logs\",\"unit\":\"../x\"}\n", R"({"ok":false,"error":"unknown service \"../x\""})"},
      {"{\"action\":\"\"}\n", R"({"ok":false,"error":"unknown action \"\""})"},
      {"{\"action\":\"ping\"}", R"({"ok":true,"output":"pong"})"},  // no newline: still the request
      {std::string(2 << 20, 'a'), R"({"ok":false,"error":"bad request: the request is over 1 MiB"})"},
  };
  // One daemon takes all the cases in turn, so this also shows that a bad request does not end the
  // service.
  for (const auto& c : cases) EXPECT_EQ(Exchange(sock, c.line), c.want + "\n") << c.line.substr(0, 60);
  EXPECT_EQ(Exchange(sock, ""), "");
  EXPECT_EQ(fakes.Calls(), "");
}

TEST_F(HelperDaemon, ServiceActionsRunTheRightPrograms) {
  Daemon d(sock, host);
  // The first block has CRLF line ends and the second plain LF, and both must parse. The second
  // gives a start time for an inactive unit, which the client is expected to drop.
  fakes.Show("Id=orvanel.service\r\nActiveState=active\r\nSubState=running\r\nMainPID=42\r\n\r\n"
             "Id=orvanel-vector.service\nActiveState=inactive\nExecMainStartTimestamp=Mon\n");
  auto units = client.Status(bg, "");
  ASSERT_TRUE(units) << units.error().message();
  // Four units are asked for but two blocks come back: the list follows what systemctl prints, not
  // what was requested.
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ((*units)[0].Name, "engine");
  EXPECT_EQ((*units)[0].Sub, "running");
  EXPECT_EQ((*units)[1].Since, "");
  EXPECT_EQ(fakes.Calls(),
            "systemctl show -p Id,ActiveState,SubState,MainPID,ExecMainStartTimestamp,NRestarts,Result "
            "orvanel.service orvanel-vector.service orvanel-clickhouse.service orvanel-helper.service\n");

  // Callers use short names such as "engine"; even the real unit name is unknown to the helper.
  auto bad = client.Control(bg, "start", "orvanel.service");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown service \"orvanel.service\"");

  // A count outside 1 to 2000 falls back to 200 and is not clamped: 2001 gives 200, not 2000. Both
  // ends of the range are kept as given.
  struct LogCase {
    int lines;
    std::string n;
  } logs[] = {{0, "200"}, {-1, "200"}, {2001, "200"}, {1, "1"}, {2000, "2000"}};
  for (const auto& c : logs) {
    fakes.Clear();
    auto out = client.Logs(bg, "vector", c.lines);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "a log line\n");
    EXPECT_EQ(fakes.Calls(), "journalctl -u orvanel-vector.service -n " + c.n +
                                 " --no-pager -o short-iso --no-hostname\n");
  }

  fakes.Clear();
  auto started = client.Control(bg, "start", "engine");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*started, "started orvanel.service");
  EXPECT_EQ(fakes.Calls(), "systemctl start orvanel.service\n");

  fakes.Clear();
  auto restart = client.Restart(bg, "engine");
  ASSERT_TRUE(restart) << restart.error().message();
  EXPECT_EQ(*restart, "restart of orvanel.service scheduled");
  std::string calls = fakes.Calls();
  // The unit name ends in a part that changes from run to run, so the line is checked by its start
  // and its end.
  EXPECT_TRUE(calls.starts_with("systemd-run --on-active=1 --unit orvanel-restart-")) << calls;
  EXPECT_TRUE(calls.ends_with(" --collect --quiet -- systemctl restart orvanel.service\n")) << calls;

  // A direct stop would end the daemon that still owes this answer, so the helper's own stop is
  // scheduled as well.
  auto stop = client.Control(bg, "stop", "helper");
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, "stop of orvanel-helper.service scheduled");

  fakes.Fail(true);
  auto failed = client.Do(bg, {.Action = "restart", .Unit = "clickhouse"});
  // A failed program is still an answered request: the client call succeeds, OK is false, Error
  // holds a one-line summary and Output the program's raw text.
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->OK);
  EXPECT_EQ(failed->Error, "systemctl restart orvanel-clickhouse.service: exit status 3: unit failed");
  EXPECT_EQ(failed->Output, "unit failed\n");
}

TEST_F(HelperDaemon, TunesWriteTheOverridesOneAtATime) {
  std::filesystem::create_directories(tmp / "etc/orvanel");
  Daemon d(sock, host);
  // PATH is not a setting that may be tuned. The refusal must come before any effect, so neither a
  // program run nor an overrides file may follow.
  auto bad = client.Tune(bg, {{"PATH", "/tmp"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(fakes.Calls(), "");
  EXPECT_FALSE(std::filesystem::exists(hostpaths::Paths{tmp.path()}.EngineLocalEnv()));

  // Two tunes run at once, each changing the same overrides. If one read the file before the other
  // had written it, one setting would be lost and the count below would be 1, not 2.
  std::thread other([&] { EXPECT_TRUE(client.Tune(bg, {{"ORVANEL_SEARCH_TIMEOUT", "300"}})); });
  auto out = client.Tune(bg, {{"ORVANEL_SEARCH_MAX_THREADS", "7"}});
  // The join comes before the first ASSERT that could leave the test: destroying a thread that is
  // still joinable ends the whole process.
  other.join();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->starts_with("tune scheduled as orvanel-tune-")) << *out;
  auto overrides = hostenv::LimitOverrides(tmp.path());
  ASSERT_TRUE(overrides) << overrides.error().message();
  EXPECT_EQ(overrides->size(), 2u);
  // Two runs, two unit names.
  std::string calls = fakes.Calls();
  // Either tune may have been first, so the two lines are compared only with each other. The cut
  // at 60 characters keeps the check near the unit name, as the rest of the lines could differ for
  // other reasons.
  auto first = calls.substr(0, calls.find('\n'));
  auto second = calls.substr(calls.find('\n') + 1);
  EXPECT_NE(first.substr(0, 60), second.substr(0, 60));
  EXPECT_NE(calls.find(" -- "), std::string::npos);
}

TEST_F(HelperDaemon, ClusterApplyOnlyForThisHostsCluster) {
  Daemon d(sock, host);
  // A refusal by the helper gets the prefix "error: " and a connection failure only its bare
  // message, so the prefix checks below tell the two apart.
  auto apply = [&](const std::string& data) {
    auto r = client.Do(bg, {.Action = "cluster-apply", .Data = data});
    return r ? (r->OK ? r->Output : "error: " + r->Error) : r.error().message();
  };
  const std::string doc =
      R"({"id":"c0ffee000050","name":"prod","created":"2026-03-01T09:00:00Z","interserver":"enc:v1:AAAA",)"
      R"("nodes":[{"name":"n1","addr":"10.0.0.1","roles":["data","engine"],"shard":1,)"
      R"("added":"2026-03-01T09:00:00Z"}]})";
  EXPECT_EQ(apply(doc), "error: this host is not a cluster node");
  std::filesystem::create_directories(tmp / "etc/orvanel");
  // The host's own file is the membership plus the name of this node: the closing brace is cut off
  // and "this" is added before a new one.
  const std::string local = doc.substr(0, doc.size() - 1) + R"(,"this":"n1"})";
  std::ofstream(ClusterFile(tmp.path())) << local;
  std::string other = apply(absl::StrReplaceAll(doc, {{"c0ffee000050", "c0ffee000051"}}));
  EXPECT_EQ(other, "error: the membership is of cluster \"c0ffee000051\", this host of \"c0ffee000050\"");
  EXPECT_TRUE(apply("{not json").starts_with("error: ")) << apply("{not json");
  EXPECT_TRUE(apply(R"({"id":"abc"})").starts_with("error: ")) << apply(R"({"id":"abc"})");
  // The whole membership now reaches the apply, which needs the master key
  // before it renders anything, and leaves cluster.json as it was.
  EXPECT_EQ(apply(doc), "error: no master key at " + hostpaths::Paths{tmp.path()}.MasterKey());
  std::ifstream in(ClusterFile(tmp.path()));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), local);
}

TEST_F(HelperDaemon, ClusterApplyRefusesAnOversizedMembership) {
  Daemon d(sock, host);
  // The name alone is one byte over 4 MiB, so the document is over the limit whatever surrounds
  // it.
  std::string big = R"({"id":"c0ffee000050","name":")" + std::string((4 << 20) + 1, 'x') + "\"}";
  auto r = client.Do(bg, {.Action = "cluster-apply", .Data = big});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Error, "membership: over 4 MiB");
}

// A document of size bytes whose name is all escaped quotes: in the request
// line, where each of its backslashes and quotes takes two bytes, it is
// about twice as long.
std::string quotedMembership(size_t size) {
  std::string head = R"({"id":"c0ffee000050","name":")", tail = "\"}";
  // Two-byte pairs go in while they fit, then at most one 'x' fills an odd remainder. Head and
  // tail take 31 bytes, so 4194305 leaves 4194274, all pairs, while 4194304 leaves 4194273 and
  // needs the 'x'. A size below 31 gives the 31 bytes anyway.
  std::string name;
  while (head.size() + name.size() + tail.size() + 2 <= size) name += "\\\"";
  while (head.size() + name.size() + tail.size() < size) name += 'x';
  return head + name + tail;
}

TEST_F(HelperDaemon, TheRequestLineHoldsTheLargestMembershipTheActionRefuses) {
  Daemon d(sock, host);
  // The first case becomes nearly 8.4 million bytes once escaped in the request line, still under
  // the 9 MiB (9437184 bytes) that a line may have. The second is not JSON yet gets the same
  // answer, so size is judged before parsing.
  struct Case {
    std::string action, data, want;
  } cases[] = {
      // Past the 4 MiB line, so the action itself answers.
      {"cluster-apply", quotedMembership((4 << 20) + 1), "membership: over 4 MiB"},
      {"cluster-apply", std::string((4 << 20) + 1, '{'), "membership: over 4 MiB"},
      // At 4 MiB the parser is reached: not JSON here, but read whole.
      {"cluster-apply", quotedMembership(4 << 20).substr(1), "(parse)"},
      // Every other action keeps the 1 MiB line.
      {"tune", std::string((1 << 20) + 1, 'x'), "bad request: the request is over 1 MiB"},
      {"status", std::string((1 << 20) + 1, 'x'), "bad request: the request is over 1 MiB"},
  };
  for (const auto& c : cases) {
    auto r = client.Do(bg, {.Action = c.action, .Data = c.data});
    ASSERT_TRUE(r) << c.action << ": " << r.error().message();
    EXPECT_FALSE(r->OK);
    // The parser's wording is left open: the error must be there and must not speak of a size.
    // Without its first brace this document is 4194303 bytes, within the limit.
    if (c.want == "(parse)") {
      EXPECT_EQ(r->Error.find("over"), std::string::npos) << r->Error.substr(0, 200);
      EXPECT_FALSE(r->Error.empty());
    } else {
      EXPECT_EQ(r->Error, c.want) << c.action << " of " << c.data.size() << " bytes";
    }
  }
  EXPECT_EQ(quotedMembership(4 << 20).size(), size_t{4} << 20);
  // A line past what any action takes is refused before it is decoded.
  EXPECT_EQ(Exchange(sock, std::string((9 << 20) + 1, 'a')),
            R"({"ok":false,"error":"bad request: the request is over 9 MiB"})"
            "\n");
  EXPECT_EQ(fakes.Calls(), "");
}

TEST_F(HelperDaemon, RegisteredActionsGetThePeerAndTheirOwnTimeLimit) {
  // Registration has to precede the daemon's start. The table outlives the test, so these names
  // stay registered for later tests in the process.
  RegisterHelperAction("whoami", std::chrono::seconds(30), [](const base::Context& ctx, std::string_view data,
                                                              const logx::Logger&) -> base::Result<std::string> {
    return std::to_string(HelperPeerUID(ctx)) + " " + std::string(data);
  });
  // A built-in action wins over a registered one of the same name: ping must still answer "pong"
  // below and keep its own deadline.
  RegisterHelperAction("ping", std::chrono::seconds(1), [](const base::Context&, std::string_view,
                                                           const logx::Logger&) -> base::Result<std::string> {
    return std::string("not pong");
  });
  RegisterHelperAction("sleepy", std::chrono::seconds(1), [](const base::Context& ctx, std::string_view,
                                                             const logx::Logger&) -> base::Result<std::string> {
    // The action's context carries the time limit into the program. A killed program is a
    // successful Run with killed set, so it needs its own check after the error check.
    auto run = proc::Run(ctx, {"sleep", "60"});
    if (!run) return base::Fail(run.error());
    return run->killed ? base::Result<std::string>(base::Fail("killed")) : std::string("slept");
  });
  // A registered action's connection gets five seconds more than the action's timeout: 30 + 5 =
  // 35. The replaced ping would have had 1 + 5 = 6, but the built-in 30 stands.
  EXPECT_EQ(helperDeadline("whoami"), std::chrono::seconds(35));
  EXPECT_EQ(helperDeadline("ping"), std::chrono::seconds(30));
  EXPECT_EQ(helperDeadline("cluster-apply"), std::chrono::seconds(240));
  EXPECT_EQ(helperDeadline("restart"), std::chrono::seconds(150));
  EXPECT_EQ(HelperPeerUID(bg), -1);

  Daemon d(sock, host);
  EXPECT_EQ(Exchange(sock, "{\"action\":\"ping\"}\n"), "{\"ok\":true,\"output\":\"pong\"}\n");
  // The "peer" in the request must have no effect: the uid in the answer comes from the socket's
  // credentials, not from what the caller writes.
  EXPECT_EQ(Exchange(sock, "{\"action\":\"whoami\",\"data\":\"x\",\"peer\":12}\n"),
            "{\"ok\":true,\"output\":\"" + std::to_string(::geteuid()) + " x\"}\n");
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(sock, "{\"action\":\"sleepy\"}\n"), "{\"ok\":false,\"error\":\"killed\"}\n");
  // With a timeout of 1 second the connection's allowance is 6, so 10 leaves room for a slow
  // machine and is still far from the 60 seconds of sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  if (::geteuid() == 0) {
    EXPECT_EQ(AsUID(65534, sock, "whoami"), "ok: 65534 ");
  }
}

TEST_F(HelperDaemon, TheBackupCheckOfTheTargetAndItsRecord) {
  // Registering again replaces the action of an earlier run, which would point at a root that is
  // gone.
  RegisterHelperAction("backup-check", std::chrono::seconds(180), backup::BackupCheckHelper(tmp.path()));
  Daemon d(sock, host);
  auto none = HelperClient{sock}.CheckBackupTarget(bg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no backup target is set");

  testutil::TempDir dir("helper-target");
  Log quiet;
  Sys sys(&quiet, true);
  std::filesystem::create_directories(hostpaths::Paths{tmp.path()}.Etc());
  std::filesystem::create_directories(hostpaths::Paths{tmp.path()}.Data());
  ASSERT_TRUE(backup::WriteBackupTarget(tmp.path(), sys, secrets::Key(),
                                        backup::BackupTarget{.Type = "path", .Path = dir.path()}));
  // The target was written after the daemon started and after a first check found none, so the
  // action has to read it anew on each request.
  auto c = HelperClient{sock}.CheckBackupTarget(bg);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->OK) << c->Error;
  EXPECT_EQ(c->Via, "engine");
  EXPECT_EQ(c->Location, dir.path());
}

TEST_F(HelperDaemon, ClientErrorsOfSocketAccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "the other uids need root";
  // The children below take gid 54321 in place of the default, so the group's access to the folder
  // and socket does not apply to them.
  Daemon d(sock, host);
  // A folder this uid may not search: not running; a socket it may not
  // write: the permission error itself.
  EXPECT_EQ(AsUID(54321, sock, "ping", 54321), "error: the orvanel-helper service is not running");
  ::chmod((tmp / "run").c_str(), 0755);
  std::string got = AsUID(54321, sock, "ping", 54321);
  // The first letter is left out so that either capitalisation of the message matches.
  EXPECT_NE(got.find("ermission denied"), std::string::npos) << got;
}

TEST_F(HelperDaemon, SocketSetUp) {
  // A stale file at the path does not stop a new helper.
  std::filesystem::create_directories(tmp / "run");
  ::chmod((tmp / "run").c_str(), 0755);
  // This leaves an ordinary file, not a socket. A bind to an existing path fails, so the daemon
  // has to clear the path first.
  std::ofstream(sock) << "stale";
  {
    Daemon d(sock, host);
    EXPECT_TRUE(d.Up());
    // Ending by cancellation counts as success, so Stop must return no error.
    EXPECT_TRUE(d.Stop());
  }
  // A folder others may write is refused; a folder not the helper's keeps
  // its group.
  struct stat before;
  ASSERT_EQ(::stat((tmp / "run").c_str(), &before), 0);
  EXPECT_EQ(before.st_gid, 0u + ::getegid());
  std::filesystem::create_directories(tmp / "open");
  ::chmod((tmp / "open").c_str(), 01777);
  // Called without a thread and with a context that never ends, so the refusal must come before
  // serving starts or the test would hang. The sticky bit in 01777 does not make the folder
  // acceptable.
  auto st = serveHelperAs(bg, tmp / "open/h.sock", testLog(), host);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("others may write"), std::string::npos) << st.error().message();
}

TEST(HelperClient, ReachingTheHelper) {
  testutil::TempDir tmp("helperc");
  HelperClient missing{tmp / "nothing.sock"};
  auto r = missing.Do(bg, {.Action = "ping"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrHelperNotRunning));

  // A socket nobody listens on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::string path = tmp / "dead.sock";
  std::strcpy(addr.sun_path, path.c_str());
  // Bound but never listened on: after the close the socket file remains and a connect to it is
  // refused. The client must report this just as it does a missing file.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  r = HelperClient{path}.Do(bg, {.Action = "ping"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrHelperNotRunning));
}

// A one-shot server that answers every connection with a canned reply.
class CannedServer {
 public:
  CannedServer(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 4);
    // The socket already listens when the thread starts, so a client may connect as soon as the
    // constructor returns; it waits in the backlog until accepted.
    thread_ = std::thread([this] {
      // There is one accept per object, so each server needs its one client: the destructor joins
      // this thread and waits until that connection has been handled.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ::recv(c, buf, sizeof(buf), 0);
      size_t off = 0;
      while (off < reply_.size()) {
        // A client may stop reading an oversized reply and close. The send then fails without a
        // signal and the loop ends.
        ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    });
  }
  ~CannedServer() {
    // The thread still uses fd_ in accept, so the descriptor is closed only after the join.
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::string reply_;
  std::thread thread_;
};

TEST(HelperClient, BadRepliesAndUnexpectedAnswers) {
  testutil::TempDir tmp("helperc");
  struct Case {
    std::string reply, want;
    // Do accepts any well-formed answer, while Ping also demands OK and "pong"; the last two cases
    // are valid JSON and go wrong only through Ping.
    bool ping;
  } cases[] = {
      {"not json\n", "helper: bad reply: ", false},
      {"{\"ok\":tr", "helper: bad reply: ", false},
      {"{\"ok\":true,\"output\":\"" + std::string((1 << 20) + 10, 'x') + "\"}\n", "helper: bad reply: ", false},
      {"{\"ok\":false,\"error\":\"nope\"}\n", "helper: unexpected reply", true},
      {"{\"ok\":true,\"output\":\"pang\"}\n", "helper: unexpected reply", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The socket file stays behind after each server, so every round needs a path of its own to
    // bind.
    std::string path = tmp / ("c" + std::to_string(i++) + ".sock");
    CannedServer srv(path, c.reply);
    HelperClient h{path};
    std::string got;
    if (c.ping) {
      auto st = h.Ping(bg);
      got = st ? "no error" : st.error().message();
    } else {
      auto r = h.Do(bg, {.Action = "x"});
      got = r ? "no error" : r.error().message();
    }
    // Only the start is compared, because the parser's own detail follows "bad reply: ".
    EXPECT_TRUE(got.starts_with(c.want)) << got.substr(0, 80) << " for " << c.reply.substr(0, 40);
  }
}

TEST(ParseShow, BlocksNamesAndLineEnds) {
  // Three blocks give two units: the last has no Id and is dropped. The line without "=" is
  // ignored, and an Id outside the helper's own units keeps its full name.
  std::string lf =
      "Id=orvanel-clickhouse.service\nActiveState=failed\nResult=exit-code\nExecMainStartTimestamp=x\n\n"
      "Id=other.service\nActiveState=active\nExecMainStartTimestamp=Mon 2026\nbad line\n\n"
      "ActiveState=active\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const auto& text : {lf, crlf}) {
    auto units = ParseShow(text);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].Name, "clickhouse");
    EXPECT_EQ(units[0].Result, "exit-code");
    // The start time is kept only for the active unit; this one has failed, so its "x" is dropped.
    EXPECT_EQ(units[0].Since, "");
    EXPECT_EQ(units[1].Name, "other.service");
    EXPECT_EQ(units[1].Since, "Mon 2026");
  }
}

}  // namespace
}  // namespace orvanel::helper

namespace orvanel::helper {
using namespace install;
using cluster::ClusterFile;
namespace {

TEST(HelperActions, ProgramsEndWithTheConnectionsDeadline) {
  testutil::TempDir tmp("helperkill");
  std::string pidfile = tmp / "pid";
  std::filesystem::create_directories(tmp / "bin");
  // exec puts sleep in the shell's place under the same pid, so the number in the file is that of
  // the process that has to die.
  writeExec(tmp / "bin/journalctl", "#!/bin/sh\necho $$ > " + pidfile + "\nexec sleep 600\n");
  std::string old = std::getenv("PATH");
  ::setenv("PATH", (tmp / "bin:" + old).c_str(), 1);
  // A deadline that ended before the program wrote its pid shows nothing
  // (on a loaded machine its start alone may take that long): run again
  // with twice the time, each run still ended by its deadline.
  std::string pid;
  // The limits run 1 s, 2 s, 4 s and so on up to testutil::kWait, and the loop stops at the first
  // run that left a pid.
  for (std::chrono::milliseconds limit(1000); pid.empty() && limit <= testutil::kWait; limit *= 2) {
    auto began = std::chrono::steady_clock::now();
    std::string out;
    // Called directly, without socket or daemon, so the context's timeout stands in for the
    // connection's deadline.
    auto st = runHelperAction(bg.WithTimeout(limit), tmp.path(), {.Action = "logs", .Unit = "engine"}, 0, testLog(),
                              &out);
    EXPECT_FALSE(st);
    EXPECT_LT(std::chrono::steady_clock::now() - began, limit + std::chrono::seconds(9));
    pid = readAll(pidfile);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  }
  ::setenv("PATH", old.c_str(), 1);
  // PATH is restored before this, since a failed ASSERT leaves the test at once.
  ASSERT_FALSE(pid.empty());
  // A killed process keeps its /proc entry until its parent has waited for it, so this shows that
  // the program was both ended and reaped.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << pid;
}

}  // namespace
}  // namespace orvanel::helper

namespace orvanel::helper {
using namespace install;
using cluster::ClusterFile;
namespace {

// Clients we did not write: socat and python's socket module.
TEST_F(HelperDaemon, OutsideClientsGetTheSameLine) {
  Daemon d(sock, host);
  // The python client never closes its write side before it reads, so the daemon must answer at
  // the newline and not wait for the end of the input, which Exchange always gives it.
  struct Case {
    std::vector<std::string> argv;
    std::string in;
  } cases[] = {
      {{"socat", "-", "UNIX-CONNECT:" + sock}, "{\"action\":\"ping\"}\n"},
      {{"python3", "-c",
        "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
        "s.sendall(b'{\"action\":\"ping\"}\\n')\nprint(s.makefile().readline(),end='')",
        sock},
       ""},
  };
  for (const auto& c : cases) {
    // A missing tool is a failure, not a skip, but the loop goes on so that the other client is
    // still tried.
    if (!proc::LookPath(c.argv[0])) {
      ADD_FAILURE() << c.argv[0] << " is not installed";
      continue;
    }
    auto run = proc::Run(bg, c.argv, {.stdin_data = c.in});
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->out, "{\"ok\":true,\"output\":\"pong\"}\n") << c.argv[0] << ": " << run->err;
  }
}

}  // namespace
}  // namespace orvanel::helper
