/*
 * Runs the executable named by ORVANEL_BINARY as a process of its own and checks its exit status,
 * its output, the archive and the recorded case; the last test calls sendSupportCase directly. The
 * fixture gives each test a fresh install root, working folder and TMPDIR, so an empty folder
 * afterwards shows that no bundle stayed behind. Tests that send start a local support service
 * first and compare its state or its log with what the command reported. A test skips when the
 * binary, root rights or the tools it needs are absent.
 */
#include "cmd/orvanel/support_cmd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/orvanel/testutil_test.h"
#include "internal/egress/settings.h"
#include "internal/hostpaths/paths.h"
#include "internal/proc/proc.h"
#include "internal/state/files.h"
#include "internal/support/host/bundle.h"
#include "internal/support/send_testing.h"
#include "internal/support/sent.h"
#include "internal/testutil/deadline.h"

namespace orvanel::cmd {
namespace {

// A file that cannot be opened reads as "", the same as an empty one.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Makes the parent folders and replaces old content. The stream is a temporary, so the data is
// flushed and closed before the next statement runs.
void Put(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The root holds just an engine.env and an empty data directory; tests that expect a recorded case
// add p.State() themselves.
class SupportBundleCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests below use the variable
    // without checking it again.
    if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
    Put(p.EngineEnv(), "ORVANEL_CH_PASSWORD=pw-of-the-test\n");
    std::filesystem::create_directories(p.EngineData());
  }
  // The command in folder cwd, TMPDIR tmp.
  proc::Output Run(const std::string& cwd, std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
    // The shell takes the binary as $0 and the folder as $1; after the shift, "$@" is
    // support-bundle and its flags. Run("/w", {"--send"}) thus changes to /w and runs the binary
    // with "support-bundle --send". The exec makes the exit status the command's own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$0\" \"$@\"",
                                     std::getenv("ORVANEL_BINARY"), cwd, "support-bundle"};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace_back("TMPDIR", tmp.path());
    env.emplace_back("HOME", tmp.path());
    auto r = proc::Run(base::Context::Background(), argv, {.extra_env = env});
    return r ? *r : proc::Output{};
  }
  testutil::TempDir root{"support-cmd-root"};
  testutil::TempDir work{"support-cmd-work"};
  testutil::TempDir tmp{"support-cmd-tmp"};
  // Must follow root, since members are initialised in the order of their declaration and this one
  // reads root.path().
  hostpaths::Paths p{root.path()};
};

TEST_F(SupportBundleCmd, WritesTheFileAndSaysWhatIsInIt) {
  std::string out = work / "b.tar.gz";
  auto r = Run(work.path(), {"--root", root.path(), "--out", out, "--since", "-5m", "--parts", "config"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto m = json::Parse(*support::ReadFile(out, "bundle.json"));
  ASSERT_TRUE(m);
  size_t files = m->Find("files")->size();
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The whole output is compared, so an extra line such as "not included" would fail here. The
  // byte count must be the archive's size on disk, not the sum of its entries.
  EXPECT_EQ(r.out, fmt::format("wrote {} ({} files, {} bytes, mode 0600)\n"
                               "it holds no secrets: tokens, passwords and hashes are redacted; the master key, "
                               "secrets.json, sessions, API tokens, the audit log and the search histories are left out\n",
                               out, files, st.st_size));
  // The flag was -5m, yet the manifest says one hour: a negative span is not used as given.
  EXPECT_EQ(m->Find("since")->AsString(), "1h0m0s");
  // The parts are parsed before anything is built, so one unknown name among valid ones fails the
  // whole command.
  auto bad = Run(work.path(), {"--root", root.path(), "--parts", "config,disk"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("unknown part \"disk\""), std::string::npos) << bad.err;
}

// An engine not at the installed paths: a bundle takes the configuration
// and stores from where this engine's are (its root, its data directory and
// the variables it runs on), and the manifest names each asked part it could
// not take, with why. The trees come from a real install rehearsal.
TEST_F(SupportBundleCmd, FromARehearsedRootTheEnginesOwnConfigurationAndStores) {
  testutil::TempDir rehearsed{"support-cmd-rehearsed"};
  // Answers up to eight questions with y. A pipeline's status is that of its last command, so the
  // 0 expected below is the installer's and not that of yes or head.
  std::string line = fmt::format("yes y | head -8 | '{}' install --root '{}' > '{}/install.out' 2>&1",
                                 std::getenv("ORVANEL_BINARY"), rehearsed.path(), tmp.path());
  ASSERT_EQ(std::system(line.c_str()), 0) << Read(tmp / "install.out");
  hostpaths::Paths r{rehearsed.path()};
  ASSERT_TRUE(std::filesystem::exists(r.EngineData() + "/users.json"));
  const bool host_installed = std::filesystem::exists(hostpaths::Paths{"/"}.EngineEnv());
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> has, lacks, missing;  // missing: the starts of lines it must hold
  };
  const std::string empty = work / "empty-root";
  std::filesystem::create_directories(empty);
  // An empty missing list is a check too: the manifest must then say nothing of engine.env or of
  // the engine's store.
  const Case cases[] = {
      {"the rehearsed root",
       {"--root", rehearsed.path()},
       {},
       {"config/engine.env", "config/install.json", "config/clickhouse/users.xml", "engine/users.json",
        "engine/inputs.json"},
       {"config/environment.env"},
       {}},
      {"the engine of this environment, on the rehearsal's data",
       {},
       {{"ORVANEL_DATA", r.EngineData()}, {"ORVANEL_CH_PASSWORD", "pw-of-the-environment"}},
       {"config/environment.env", "engine/users.json", "engine/inputs.json"},
       {"config/engine.env"},
       {"config/engine.env: no /etc/orvanel/engine.env: this engine is not at the installed paths; "
        "config/environment.env holds the variables it runs on"}},
      {"a root with nothing",
       {"--root", empty},
       {},
       {},
       {"config/engine.env", "config/environment.env", "engine/users.json"},
       {"config/engine.env: no " + empty + "/etc/orvanel/engine.env: this engine is not at the installed paths, "
        "and the variables it runs on are not this command's to read",
        "engine/: no store in " + empty + "/var/lib/orvanel/engine: no such directory"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.args.empty() && host_installed) continue;  // this host's own install would answer
    // Each case writes a file of its own, because the command fails when its output file already
    // exists.
    std::string out = work / ("case" + std::to_string(++n) + ".tar.gz");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--out", out, "--parts", "config,stores"});
    auto ran = Run(work.path(), args, c.env);
    ASSERT_EQ(ran.status, 0) << c.what << ": " << ran.err;
    auto m = json::Parse(*support::ReadFile(out, "bundle.json"));
    ASSERT_TRUE(m) << c.what;
    support::Manifest manifest;
    ASSERT_TRUE(json::FromValue(*m, &manifest)) << c.what;
    for (const auto& name : c.has) EXPECT_TRUE(manifest.Has(name)) << c.what << ": no " << name;
    for (const auto& name : c.lacks) EXPECT_FALSE(manifest.Has(name)) << c.what << ": " << name;
    // Every line has a newline before and after it, so searching for a newline plus the wanted
    // text matches only at the start of a line, never in the middle of another reason.
    std::string said = "\n";
    for (const auto& line : manifest.missing) said += line + "\n";
    for (const auto& want : c.missing) {
      EXPECT_NE(said.find("\n" + want), std::string::npos) << c.what << ": no\n" << want << "\nin\n" << said;
    }
    if (c.missing.empty()) {
      EXPECT_EQ(said.find("config/engine.env"), std::string::npos) << c.what << ": " << said;
      EXPECT_EQ(said.find("engine/:"), std::string::npos) << c.what << ": " << said;
    }
    if (manifest.Has("config/environment.env")) {
      std::string env = *support::ReadFile(out, "config/environment.env");
      // The value as given, or with a withheld variable's value (a test
      // runner's folder above it) REDACTED wherever it stands.
      const std::string lines = "\n" + env;
      // The newline put in front lets the first variable match as well. With
      // "\nA=1\nORVANEL_DATA=/d\n", at is 4 and the next newline is at 20, so the 15 characters
      // from 5 on are "ORVANEL_DATA=/d".
      const size_t at = lines.find("\nORVANEL_DATA=");
      ASSERT_NE(at, std::string::npos) << env;
      const std::string line = lines.substr(at + 1, lines.find('\n', at + 1) - at - 1);
      EXPECT_TRUE(line == "ORVANEL_DATA=" + r.EngineData() || line.ends_with("/var/lib/orvanel/engine")) << env;
      // This password was in the command's environment, so its absence shows that the value was
      // withheld.
      EXPECT_EQ(env.find("pw-of-the-environment"), std::string::npos) << env;
      // Run sets HOME for the command, so it would be here if the whole environment were copied.
      EXPECT_EQ(env.find("HOME="), std::string::npos) << "only the engine's own variables: " << env;
    }
  }
}

TEST_F(SupportBundleCmd, TwoRunsInOneSecondLeaveTheFirstFile) {
  // The clash needs both runs in the same second, which a slow machine can miss, hence up to five
  // attempts. The folder is emptied each time so that the count of files below speaks of one
  // attempt only.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::filesystem::remove_all(work.path());
    std::filesystem::create_directories(work.path());
    auto first = Run(work.path(), {"--root", root.path(), "--parts", "config"});
    auto second = Run(work.path(), {"--root", root.path(), "--parts", "config"});
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(work.path())) names.push_back(e.path().filename());
    // Success of the second run means it got a different name, so this attempt proves nothing.
    if (second.status == 0) continue;  // the clock turned a second between them
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("orvanel-support-")) << names[0];
    EXPECT_NE(first.out.find("wrote " + names[0] + " ("), std::string::npos) << first.out;
    EXPECT_NE(second.err.find("file exists"), std::string::npos) << second.err;
    // The first archive must still open, which shows that the failed second run did not truncate
    // it.
    EXPECT_TRUE(support::ReadFile(work / names[0], "bundle.json"));
    return;
  }
  // Reached only when all five attempts crossed a second; a failure here says nothing about
  // overwriting.
  FAIL() << "no two runs fell in one second";
}

TEST_F(SupportBundleCmd, SendRecordsTheCaseAndLeavesNoFile) {
  testutil::TempDir svc_dir("support-cmd-svc");
  support::testing::SupportService svc(svc_dir);
  ASSERT_TRUE(svc.up());
  Put(p.State(), "{}\n");  // an installed root: the case is recorded in its store
  auto r = Run(work.path(), {"--root", root.path(), "--parts", "config,stores", "--send", "--server", svc.Endpoint(),
                             "--subject", "disk full"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("built a bundle of "), std::string::npos) << r.out;
  // One unbroken string, so the order counts as well: the case, then its claim code, then the
  // record on this host.
  EXPECT_NE(r.out.find("sent case C1: https://support.example/cases/C1\n"
                       "claim code K-C1: sign in at support.orvanel.io/account/support/claim to attach this case to "
                       "your account\nrecorded on this host: Settings, About lists the case and the engine checks it "
                       "for replies\n"),
            std::string::npos)
      << r.out;
  // Without --out the bundle is built in TMPDIR, and neither that folder nor the working one may
  // keep it.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  // Stays open across the second send below, whose record must become visible through this same
  // store.
  auto store = state::OpenFiles(p.EngineData());
  auto sent = support::ReadSent(**store);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ(sent->front().id, "C1");
  EXPECT_EQ(sent->front().subject, "disk full");
  EXPECT_EQ(sent->front().parts, (std::vector<std::string>{"config", "stores"}));
  json::Value state = svc.State();
  const json::Value* up = state.Find("uploads")->Find("C1");
  ASSERT_NE(up, nullptr);
  // The recorded size is compared with what the service received, not with what the command
  // printed.
  EXPECT_EQ(sent->front().bytes, *up->Find("size")->AsInt64());
  // The digest given when the upload was completed must be that of the bytes that arrived.
  EXPECT_EQ(state.Find("completions")->Find("C1")->Find("sha256")->AsString(), up->Find("sha256")->AsString());

  // The case opens, the upload fails: recorded without parts and bytes, exit 1.
  svc.Script(R"({"upload":{"status":500,"text":"no room"}})");
  // Only the upload is scripted to fail, so the case itself still opens and gets the next id, C2.
  auto failed = Run(work.path(), {"--root", root.path(), "--parts", "config", "--send", "--server", svc.Endpoint()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("sent case C2: "), std::string::npos) << failed.out;
  EXPECT_NE(failed.err.find("error: the bundle did not reach the case: the upload answered 500 no room"),
            std::string::npos)
      << failed.err;
  sent = support::ReadSent(**store);
  ASSERT_EQ(sent->size(), 2u);
  // The newest case comes first, so C2 now stands before C1.
  EXPECT_EQ(sent->front().id, "C2");
  EXPECT_TRUE(sent->front().parts.empty());
  EXPECT_EQ(sent->front().bytes, 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Ctrl-C while the case is being opened: the temporary bundle goes too.
TEST_F(SupportBundleCmd, AnInterruptedSendRemovesItsTemporaryFile) {
  testutil::TempDir svc_dir("support-cmd-svc");
  support::testing::SupportService svc(svc_dir);
  ASSERT_TRUE(svc.up());
  // Holds back the answer to the open request, which leaves time for the signal to arrive while
  // the send is waiting.
  svc.Script(R"({"open":{"delay":30}})");
  // Child clears the environment, so TMPDIR has to be passed for the bundle to land in the folder
  // that is checked.
  std::map<std::string, std::string> env = {{"TMPDIR", tmp.path()}, {"HOME", tmp.path()}};
  testing::Child c({"support-bundle", "--root", root.path(), "--parts", "config", "--send", "--server", svc.Endpoint()},
                   env, work / "out");
  // The open request has arrived: the bundle is built and waits in TMPDIR.
  for (testutil::Deadline d; svc.State().Find("requests")->items().empty() && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(svc.State().Find("requests")->items().empty()) << "the open request did not arrive";
  // Without this check the one at the end would also pass if no bundle had ever been written.
  EXPECT_FALSE(std::filesystem::is_empty(tmp.path()));
  c.Signal(SIGINT);
  int status = c.Wait();
  // Child::Wait would give 128 + 2 = 130 for a process killed by SIGINT. A 1 shows that the
  // command caught the signal and returned through its own error path.
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Another account reads what it may and is told to run as root; root is not.
TEST_F(SupportBundleCmd, AsAnotherUserThePermissionDeniedEntriesAndTheAdvice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become uid 65534";
  // The other user must be able to enter the root and write to the work folder, so that the
  // engine.env, with mode 0600, is the one thing refused.
  for (const std::string& d : {root.path(), work.path(), tmp.path()}) ::chmod(d.c_str(), 0777);
  ::chmod(p.EngineEnv().c_str(), 0600);
  // The folder stays open to all, so the refusal comes from opening the file and not from reaching
  // it.
  std::filesystem::permissions(p.Etc(), std::filesystem::perms(0755));
  const char* bin = std::getenv("ORVANEL_BINARY");
  auto as_nobody = proc::Run(base::Context::Background(),
                             {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", bin,
                              "support-bundle", "--root", root.path(), "--parts", "config", "--out",
                              work / "nobody.tar.gz"},
                             {.extra_env = {{"HOME", tmp.path()}}});
  ASSERT_TRUE(as_nobody);
  // An entry that cannot be read is reported, but does not fail the command.
  ASSERT_EQ(as_nobody->status, 0) << as_nobody->err;
  EXPECT_NE(as_nobody->out.find("not included (1):\n  config/engine.env: open "), std::string::npos) << as_nobody->out;
  // The first letter is left out so that either case of it matches.
  EXPECT_NE(as_nobody->out.find("ermission denied"), std::string::npos) << as_nobody->out;
  EXPECT_NE(as_nobody->out.find("run as root to include the configuration and the journals\n"), std::string::npos)
      << as_nobody->out;
  // The same tree read as root, which the file's mode does not stop: nothing is missing, and so no
  // advice is given.
  auto as_root = Run(work.path(), {"--root", root.path(), "--parts", "config", "--out", work / "root.tar.gz"});
  ASSERT_EQ(as_root.status, 0) << as_root.err;
  EXPECT_EQ(as_root.out.find("run as root"), std::string::npos) << as_root.out;
  EXPECT_EQ(as_root.out.find("not included"), std::string::npos) << as_root.out;
}

// An enforced allow-list naming the service and not its upload host: the
// case opens through the proxy, the bundle stays here, and the command says
// so and fails. The names resolve only in a mount namespace whose /etc/hosts
// holds them, so neither call is a loopback one and the list applies.
TEST_F(SupportBundleCmd, AnAllowListWithoutTheUploadHostKeepsTheBundle) {
  if (!proc::LookPath("tinyproxy") || !proc::LookPath("unshare") || !proc::LookPath("openssl") ||
      ::geteuid() != 0) {
    GTEST_SKIP() << "needs root, tinyproxy, unshare and openssl";
  }
  testutil::TempDir dir("support-cmd-allow");
  int proxy_port = testutil::FreePort(), port = testutil::FreePort();
  // The two names get different loopback addresses, and the allow-list below names only the first.
  Put(dir / "hosts", "127.0.0.1 localhost\n127.0.0.1 support.orvanel.test\n127.0.0.2 upload.orvanel.test\n");
  Put(dir / "tinyproxy.conf",
      fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nLogFile \"{}\"\nLogLevel Connect\nMaxClients 10\n"
                  "Allow 127.0.0.1\nConnectPort {}\n",
                  proxy_port, dir / "tinyproxy.log", port));
  // The certificate covers both names and is also the CA bundle given to the command, so a refused
  // upload cannot be put down to a name mismatch.
  auto cert = proc::Run(base::Context::Background(),
                        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "key.pem", "-out",
                         dir / "cert.pem", "-days", "2", "-subj", "/CN=support.orvanel.test", "-addext",
                         "subjectAltName=DNS:support.orvanel.test,DNS:upload.orvanel.test"});
  ASSERT_TRUE(cert && cert->ok()) << (cert ? cert->err : "");
  pid_t svc = testutil::Spawn({"python3", testutil::SourcePath("standins/support/server.py").string(), "--port",
                               std::to_string(port), "--cert", dir / "cert.pem", "--key", dir / "key.pem",
                               "--upload-host", "upload.orvanel.test"},
                              {.out = dir / "support.log"});
  // Declared before the first check that can return early, so the service is killed and reaped on
  // those paths too.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{svc};
  ASSERT_TRUE(testutil::WaitPort(port));

  // These settings reach the command as egress.json in the folder that ORVANEL_DATA names.
  egress::Settings es = egress::DefaultSettings();
  es.Proxy.Mode = "manual";
  es.Proxy.URL = fmt::format("http://127.0.0.1:{}", proxy_port);
  es.CABundle = Read(dir / "cert.pem");
  es.Allow.Mode = "enforce";
  es.Allow.Hosts.push_back({.Match = "support.orvanel.test"});
  Put(dir / "data/egress.json", *json::Marshal(es));
  Put(dir / "master.key", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n");
  ::chmod((dir / "master.key").c_str(), 0400);
  Put(p.State(), "{}\n");

  // Here $0 is the hosts file, $1 the proxy's configuration and $2 its port; after "shift 2" the
  // rest is the command to run. The private remount keeps the bind over /etc/hosts inside this
  // namespace. Exit codes 97 and 98 mark a failed setup, apart from the 1 that the command is
  // expected to give.
  std::string script =
      "mount --make-rprivate / && mount --bind \"$0\" /etc/hosts || exit 97\n"
      "tinyproxy -d -c \"$1\" >/dev/null 2>&1 & tp=$!\n"
      // Waited for as the tests wait (two minutes), and said when it never
      // listens: 100 looks of 0.1 s, which a loaded machine outlasts, went on
      // to the command without it.
      "# short wait: each connect is one look of the two minutes\n"
      "end=$(($(date +%s) + 120)); until python3 -c 'import socket,sys; "
      "socket.create_connection((\"127.0.0.1\", int(sys.argv[1])), 1)' \"$2\" 2>/dev/null; do "
      "[ \"$(date +%s)\" -lt $end ] || { echo 'tinyproxy did not listen within 120 s' >&2; exit 98; }; "
      "sleep 0.1; done\n"
      "shift 2\n"
      "\"$@\"; st=$?\n"
      "kill $tp; wait $tp\n"
      "exit $st\n";
  // A mount namespace of its own, so the hosts file is replaced for this process tree alone.
  auto r = proc::Run(base::Context::Background(),
                     {"unshare", "-m", "sh", "-c", script, dir / "hosts", dir / "tinyproxy.conf",
                      std::to_string(proxy_port), std::getenv("ORVANEL_BINARY"), "support-bundle", "--root",
                      root.path(), "--parts", "config", "--send", "--server",
                      fmt::format("https://support.orvanel.test:{}/api/support/cases", port)},
                     {.extra_env = {{"TMPDIR", tmp.path()},
                                    {"HOME", tmp.path()},
                                    {"ORVANEL_DATA", dir / "data"},
                                    {"ORVANEL_MASTER_KEY", dir / "master.key"},
                                    {"ORVANEL_CH_DSN", "http://127.0.0.1:1"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 1) << r->out << r->err;
  // The case opened and was recorded although the command failed, so its id is not lost with the
  // bundle.
  EXPECT_NE(r->out.find("sent case C1: https://support.example/cases/C1\n"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("recorded on this host: "), std::string::npos) << r->out;
  EXPECT_NE(r->err.find("error: the bundle did not reach the case: "), std::string::npos) << r->err;
  EXPECT_NE(r->err.find("upload.orvanel.test"), std::string::npos) << r->err;
  std::string log = Read(dir / "tinyproxy.log");
  EXPECT_NE(log.find("CONNECT support.orvanel.test:" + std::to_string(port)), std::string::npos) << log;
  // The proxy never saw the upload host, so the refusal came from the command itself before any
  // connection was tried through the proxy.
  EXPECT_EQ(log.find("upload.orvanel.test"), std::string::npos) << log;
  auto store = state::OpenFiles(p.EngineData());
  auto sent = support::ReadSent(**store);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ(sent->front().id, "C1");
  EXPECT_TRUE(sent->front().parts.empty());
  EXPECT_EQ(sent->front().bytes, 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Outside the fixture, as it calls the function directly and needs no binary.
TEST(SendSupportCase, ABundleOverTheLimitNeverLeavesTheHost) {
  testutil::TempDir dir("support-cmd-big");
  support::testing::SupportService svc(dir);
  ASSERT_TRUE(svc.up());
  std::string big = dir / "big.tar.gz";
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  // Sets the length without writing data, which gives a file one byte over the limit at almost no
  // cost.
  ASSERT_EQ(::ftruncate(fd, support::kBundleMax + 1), 0);
  ::close(fd);
  bool opened = false;
  std::ostringstream out;
  auto st = sendSupportCase(base::Context::Background(), {.Endpoint = svc.Endpoint()}, support::kBundleMax + 1,
                            [&]() -> base::Result<std::unique_ptr<state::Store>> {
                              // Runs only if the code goes on to record a case, which it must not
                              // do here.
                              opened = true;
                              return base::Fail("unused");
                            },
                            {.Kind = "bundle", .Subject = "s", .Text = "t", .Bundle = big}, out);
  ASSERT_FALSE(st);
  // One byte over 64 MiB is 67108865 bytes, which rounds to the 64.0 MiB shown. The "send: " in
  // front is added by sendSupportCase for errors that are not upload errors.
  EXPECT_EQ(st.error().message(),
            "send: the bundle is 64.0 MiB; the service takes up to 64 MiB: narrow --since or leave a part out");
  EXPECT_FALSE(opened);
  EXPECT_EQ(out.str(), "");
  // The size is checked before the case is opened, so the service has seen no request at all.
  EXPECT_TRUE(svc.State().Find("requests")->items().empty());
}

}  // namespace
}  // namespace orvanel::cmd
