// The vulns command as an operator runs it: the built engine over a data
// directory whose report a real check (against the advisory stand-ins)
// wrote.
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/orvanel/testutil_test.h"
#include "internal/auth/store.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"
#include "internal/vuln/manager.h"
#include "internal/vuln/manager_testing.h"

namespace orvanel::cmd {
namespace {

// status stays -1 when the child could not be started or did not exit by itself, so it cannot pass
// for an exit code a test expects.
struct Ran {
  int status = -1;
  std::string out, err;
};

// A file that is missing or cannot be opened reads as an empty string. The loops that wait for a
// log line rely on this.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs one vulns subcommand in the built program and waits for it to end. The data directory goes
// last, after the test's own arguments, so args[0] stays the subcommand.
Ran vulns(const testutil::TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {testutil::Env("ORVANEL_BINARY"), "vulns"});
  args.push_back("--data");
  args.push_back(dir / "data");
  testutil::SpawnOptions o;
  o.out = dir / "stdout";
  o.err = dir / "stderr";
  // The ClickHouse URL leads to port 1, where no server is expected, so the commands have to work
  // without one.
  o.env = {{"ORVANEL_AGENT_DIR", ""}, {"ORVANEL_CH_DSN", "http://127.0.0.1:1"}};
  Ran r;
  pid_t pid = testutil::Spawn(args, o);
  int st = 0;
  // waitpid is called only for a child that was started, and the exit code is read only if the
  // child exited normally.
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = slurp(dir / "stdout");
  r.err = slurp(dir / "stderr");
  return r;
}

// Exit code 2 stands for wrong usage and 1 for a request that was understood but failed. The data
// directory is not prepared here, so the commands start on an empty one. The last case gives no
// --owner either, and still reports the finding, as the lookup comes first.
TEST(VulnsCmd, UsageAndLookupErrors) {
  testutil::TempDir dir("vulns-cmd");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"foo"}, 2, "unknown vulns subcommand \"foo\""},
      {{"import", "a", "b"}, 2, "vulns import needs one file"},
      {{"accept"}, 2, "vulns accept needs one finding: its key, or its advisory id"},
      {{"reopen", "a", "b"}, 2, "vulns reopen needs one finding: its key, or its advisory id"},
      {{"accept", "NOPE-1"}, 1, "no current finding \"NOPE-1\" (orvanel vulns list)"},
  };
  for (const auto& c : cases) {
    Ran r = vulns(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// Takes one finding from open to accepted and back. The steps build on each other: the refused
// attempts must store nothing, the accepted one must store a single decision, and reopen needs it
// in place.
TEST(VulnsCmd, DecisionsOnACheckedReport) {
  testutil::TempDir dir("vulns-cmd");
  const std::string data = dir / "data";
  {
    auto st = vuln::testing::openStore(data);
    ASSERT_TRUE(st);
    // Declared before the manager that gets its address, so it is destroyed after it.
    vuln::testing::Clock clock;
    auto m = vuln::testing::checkedManager(dir, &clock, st);
    auto accounts = auth::Open(data);
    ASSERT_TRUE(accounts);
    // Later commands name this account as the owner, which has to exist for accept to go through.
    ASSERT_TRUE((*accounts)->CreateUser("admin", "", "admin", "correct-horse-battery-9", false));
  }
  Ran list = vulns(dir, {"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Two blanks after the first heading show that the tabs were turned into padded columns.
  EXPECT_TRUE(list.out.starts_with("SEVERITY  ")) << list.out;
  EXPECT_NE(list.out.find("DEBIAN-CVE-2024-13176"), std::string::npos) << list.out;

  Ran status = vulns(dir, {"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  // The newline in front makes sure the count starts a line of its own after the check's text.
  EXPECT_NE(status.out.find("\nNeeding attention: 2 ("), std::string::npos) << status.out;

  // The owner is a real account, so the command gets as far as the date, where month 13 is refused
  // as wrong usage.
  Ran badDay = vulns(dir, {"accept", "DEBIAN-CVE-2024-13176", "--owner", "admin", "--expires", "2025-13-01"});
  EXPECT_EQ(badDay.status, 2);
  EXPECT_NE(badDay.err.find("--expires is YYYY-MM-DD"), std::string::npos) << badDay.err;
  // A missing owner ends with 1 and not 2: it is looked up as an account with an empty name, not
  // checked as a flag.
  Ran noOwner = vulns(dir, {"accept", "DEBIAN-CVE-2024-13176", "--reason", "behind the proxy, not reachable"});
  EXPECT_EQ(noOwner.status, 1);
  EXPECT_NE(noOwner.err.find("no account \"\": the owner is an account here"), std::string::npos) << noOwner.err;

  // The day is counted from now, so the test does not expire, and it is written in UTC because the
  // command reads it in UTC.
  const std::string day = absl::FormatTime("%Y-%m-%d", absl::Now() + absl::Hours(24 * 90), absl::UTCTimeZone());
  Ran accepted = vulns(dir, {"accept", "DEBIAN-CVE-2024-13176", "--owner", "admin", "--reason",
                             "behind the proxy, not reachable from outside", "--expires", day});
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_NE(accepted.out.find("DEBIAN-CVE-2024-13176: the accepted risk recorded for "), std::string::npos)
      << accepted.out;
  // Reads the decision straight from the store, without the command. Exactly one is expected,
  // which also shows that the two refused attempts left nothing.
  auto st = vuln::testing::openStore(data);
  vuln::Manager reader;
  reader.State = st;
  auto decisions = reader.Decisions();
  ASSERT_TRUE(decisions);
  ASSERT_EQ(decisions->size(), 1u);
  // The date given must be stored as its last second.
  EXPECT_EQ(absl::FormatTime("%Y-%m-%d %H:%M:%S", decisions->begin()->second.Expires, absl::UTCTimeZone()),
            day + " 23:59:59");

  // An empty list would not begin with an object, so this also shows that the accepted finding
  // passed the filter.
  Ran fixed = vulns(dir, {"list", "--status", "accepted", "--json"});
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_TRUE(fixed.out.starts_with("[\n  {")) << fixed.out;

  // The advisory id still finds the finding while it is accepted, because the lookup leaves out
  // only fixed ones.
  Ran reopened = vulns(dir, {"reopen", "DEBIAN-CVE-2024-13176"});
  ASSERT_EQ(reopened.status, 0) << reopened.err;
  EXPECT_EQ(reopened.out, "DEBIAN-CVE-2024-13176 is open again.\n");
  const std::string audit = slurp(data + "/audit/audit.jsonl");
  EXPECT_NE(audit.find("\"vuln.accept\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"vuln.reopen\""), std::string::npos);
}

// An advisory about a script the web interface carries at a pinned version,
// so that the finding does not hang on the host's packages.
const std::string kEchartsRecord =
    R"({"id":"GHSA-cmd0-0001-0001","modified":"2026-01-01T00:00:00Z","aliases":["CVE-2099-2001"],)"
    R"("summary":"option merging","severity":[{"type":"CVSS_V3",)"
    R"("score":"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H"}],"affected":[{"package":{"name":"echarts",)"
    R"("ecosystem":"npm"},"ranges":[{"type":"SEMVER","events":[{"introduced":"0"},{"fixed":"99.0.0"}]}]}]})";

// A check in the running engine and one from the command at once, against
// the OSV stand-in, over one data directory: both finish, both runs are in
// the history, and the command's status --json says what GET /api/vulns
// says.
TEST(VulnsCmd, ChecksInTheEngineAndTheCommandAtOnce) {
  testutil::TempDir dir("vulns-cmd");
  const std::string data = dir / "data";
  vuln::testing::OSVStandin osv;
  osv.put(kEchartsRecord);
  std::string token;
  {
    auto st = vuln::testing::openStore(data);
    ASSERT_TRUE(st);
    vuln::Manager m;
    m.State = st;
    vuln::Settings s = vuln::DefaultSettings();
    s.EveryHours = 0;
    s.OSV = osv.base();
    s.KEV = false;
    s.EPSS = false;
    s.Inbox = false;
    ASSERT_TRUE(m.SetSettings("admin", s));
    auto accounts = auth::Store::OpenStore(*st);
    ASSERT_TRUE(accounts);
    ASSERT_TRUE((*accounts)->CreateUser("admin", "", "admin", "correct-horse-battery-9", false));
    auto t = (*accounts)->CreateTokenWith("admin", {.Name = "test", .Scope = "full"});
    ASSERT_TRUE(t) << t.error().message();
    // The secret is copied out because the accounts and the store are released at the end of the
    // block, before the engine opens the same directory.
    token = t->Secret;
  }
  testutil::HeldPort held;
  const int port = held.port();
  const std::string log = dir / "engine.log";
  testing::Child engine({"serve"},
                        {{"ORVANEL_DATA", data},
                         {"ORVANEL_ADDR", "127.0.0.1:" + std::to_string(port)},
                         {"ORVANEL_CH_DSN", "http://127.0.0.1:1"},
                         {"ORVANEL_RELEASE_SERVER", "http://127.0.0.1:1"},
                         {"ORVANEL_AGENT_DIR", ""},
                         {"HOME", dir.path()}},
                        log);
  ASSERT_TRUE(testutil::WaitFile(log));
  // Calls to the API would fail before the engine listens. The loop also ends quietly at the
  // deadline, so the assertion after it decides and prints the log.
  for (testutil::Deadline d;
       slurp(log).find("msg=listening") == std::string::npos && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(slurp(log).find("msg=listening"), std::string::npos) << slurp(log);

  // Both checks wait at OSV until both have asked.
  osv.hold();
  auto [started, body] = testing::Call(port, token, "POST", "/api/vulns/check");
  ASSERT_EQ(started, "HTTP/1.0 202 Accepted") << body;
  // The vulns helper is of no use here: it waits for its child, and this child cannot finish until
  // osv.release is called below.
  std::vector<std::string> args = {testutil::Env("ORVANEL_BINARY"), "vulns", "check", "--data", data};
  testutil::SpawnOptions o;
  o.out = dir / "stdout";
  o.err = dir / "stderr";
  o.env = {{"ORVANEL_AGENT_DIR", ""}, {"ORVANEL_CH_DSN", "http://127.0.0.1:1"}};
  pid_t cli = testutil::Spawn(args, o);
  ASSERT_GT(cli, 0);
  auto batches = [&] {
    int n = 0;
    // The comparison adds 1 for each batch request and 0 for the others, such as requests for
    // single records.
    for (const auto& r : osv.requests()) n += r.target == "/v1/querybatch";
    return n;
  };
  for (testutil::Deadline deadline; batches() < 2 && deadline.Before();)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(batches(), 2) << "both checks ask OSV";
  osv.release();
  int st = 0;
  ASSERT_EQ(::waitpid(cli, &st, 0), cli);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << slurp(dir / "stderr");
  const std::string said = slurp(dir / "stdout");
  EXPECT_TRUE(said.starts_with("Checked ")) << said;
  EXPECT_NE(said.find(" against " + osv.base() + ": 1 advisories, "), std::string::npos) << said;

  std::string progress;
  // The command has ended by now, but the engine's check may still be running. The loop stops at
  // the first answer that is not running, and the state must then be done, so a failed check does
  // not pass.
  for (testutil::Deadline deadline; deadline.Before();) {
    progress = testing::Call(port, token, "GET", "/api/vulns/progress").second;
    if (progress.find("\"state\":\"running\"") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(progress.find("\"state\":\"done\""), std::string::npos) << progress;

  auto history = json::Parse(testing::Call(port, token, "GET", "/api/vulns/history").second);
  ASSERT_TRUE(history);
  // A multiset ignores the order in which the runs finished but keeps duplicates, so a run
  // recorded twice would fail the comparison.
  std::multiset<std::string> vias;
  for (const auto& r : history->Find("runs")->items()) {
    vias.insert(r.Find("via")->AsString());
    EXPECT_TRUE(r.Find("ok")->AsBool()) << json::Encode(r);
  }
  EXPECT_EQ(vias, (std::multiset<std::string>{"cli", "manual"}));

  Ran status = vulns(dir, {"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto mine = json::Parse(status.out);
  auto served = json::Parse(testing::Call(port, token, "GET", "/api/vulns").second);
  ASSERT_TRUE(mine && served) << status.out;
  // Sorted keys make the texts comparable whatever order each side wrote its fields in.
  const json::EncodeOptions sorted{.sort_keys = true};
  EXPECT_EQ(json::Encode(*mine->Find("check"), sorted), json::Encode(*served->Find("check"), sorted));
  // The command passes no release, so the views it counts carry no patch
  // advice of one: the counts and the oldest finding's key agree.
  json::Value ours = *mine->Find("summary"), theirs = *served->Find("summary");
  ASSERT_NE(ours.Find("oldest"), nullptr) << status.out;
  EXPECT_EQ(ours.Find("oldest")->Find("key")->AsString(), theirs.Find("oldest")->Find("key")->AsString());
  // The oldest finding is compared by key above and then blanked on both sides, since its advice
  // may differ. All that is left of the two summaries must be equal.
  ours.Set("oldest", nullptr);
  theirs.Set("oldest", nullptr);
  EXPECT_EQ(json::Encode(ours, sorted), json::Encode(theirs, sorted));
  // The echarts record gives the one finding that needs attention.
  EXPECT_EQ(ours.Find("unaddressed")->AsInt64(), 1) << status.out;

  // The engine must also end in good order: SIGINT has to lead to exit code 0.
  engine.Signal(SIGINT);
  EXPECT_EQ(engine.Wait(), 0) << slurp(log);
}

// The stand-alone OSV stand-in between a real engine and this host's own
// packages: the settings saved and the check started through the API, its
// progress polled to the end, and the findings as GET /api/vulns gives them.
// The fixture's records affect Debian 12's openssl and curl up to versions
// above any bookworm has, so the answer does not hang on the patch level.
TEST(VulnsCmd, ServeChecksThisHostAgainstTheStandAloneOSV) {
  testutil::TempDir dir("vulns-osv");
  testing::KeyedShell sh("vulns-osv-engine");
  const std::string token = testing::adminToken(sh.data);
  // adminToken reports a failure as text that starts with "error: ", so that text must not be used
  // as a token.
  ASSERT_FALSE(token.starts_with("error: ")) << token;

  const std::string said = dir / "osv.out";
  pid_t osv = testutil::Spawn({testutil::Env("ORVANEL_OSV_STANDIN"),
                               testutil::Env("ORVANEL_SOURCE_DIR") + "/internal/vuln/testdata/osv"},
                              {.out = said});
  // This has to hold before the guard below exists: kill with a pid of 0 or -1 would reach a whole
  // group of processes instead of one child.
  ASSERT_GT(osv, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{osv};
  std::string base;
  for (testutil::Deadline d; base.empty() && d.Before();) {
    std::string out = slurp(said);
    // The closing newline is required so that a half-written line is not taken for the address.
    // The prefix has 13 characters and the newline 1, hence size minus 14: a line of 35 characters
    // gives an address of 21.
    if (out.starts_with("listening on ") && out.ends_with("\n")) base = out.substr(13, out.size() - 14);
    if (base.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << slurp(said);

  // The environment must be complete before ServedEngine starts the program with it.
  sh.env["ORVANEL_RELEASE_SERVER"] = "http://127.0.0.1:1";
  sh.env["ORVANEL_AGENT_DIR"] = "";
  testing::ServedEngine served(sh);
  ASSERT_TRUE(served.listening()) << slurp(served.log);
  const int port = served.port;

  auto [saved, settings] = testing::Call(
      port, token, "PUT", "/api/vulns/settings",
      R"({"every_hours":0,"osv_url":")" + base + R"(","kev":true,"kev_url":")" + base +
          R"(/kev.json","inbox":false,"alert_min":"high"})");
  ASSERT_EQ(saved, "HTTP/1.0 200 OK") << settings;
  auto [started, body] = testing::Call(port, token, "POST", "/api/vulns/check");
  ASSERT_EQ(started, "HTTP/1.0 202 Accepted") << body;
  std::string progress;
  for (testutil::Deadline deadline; deadline.Before();) {
    progress = testing::Call(port, token, "GET", "/api/vulns/progress").second;
    if (progress.find("\"state\":\"running\"") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(progress.find("\"state\":\"done\""), std::string::npos) << progress << slurp(served.log);

  auto report = json::Parse(testing::Call(port, token, "GET", "/api/vulns").second);
  ASSERT_TRUE(report);
  const json::Value* findings = report->Find("findings");
  ASSERT_NE(findings, nullptr) << json::Encode(*report);
  // What jq '.findings[]|{advisory,fixed,severity,kev,matched}' would print.
  std::set<std::string> got;
  // Each finding becomes one line with a fixed order of fields, and a missing kev counts as false.
  // The doubled braces are fmt's way to print single ones. The set makes the order of the findings
  // irrelevant.
  for (const auto& f : findings->items()) {
    const json::Value* kev = f.Find("kev");
    got.insert(fmt::format(R"({{"advisory":"{}","fixed":"{}","severity":"{}","kev":{},"matched":"{}"}})",
                           f.Find("advisory")->AsString(), f.Find("fixed")->AsString(),
                           f.Find("severity")->AsString(), kev != nullptr && kev->AsBool(),
                           f.Find("matched")->AsString()));
  }
  // The whole set is compared, so an extra finding fails the test as surely as a missing one. It
  // takes a Debian 12 host with openssl and curl installed. Only the second advisory is expected
  // to be on the KEV list.
  EXPECT_EQ(got, (std::set<std::string>{
                     R"({"advisory":"DEBIAN-CVE-2099-0001","fixed":"3.0.99-1~deb12u1","severity":"medium",)"
                     R"("kev":false,"matched":"osv"})",
                     R"({"advisory":"DEBIAN-CVE-2099-0002","fixed":"7.88.1-10+deb12u99","severity":"high",)"
                     R"("kev":true,"matched":"osv"})",
                 }))
      << json::Encode(*findings);

  served.child->Signal(SIGINT);
  EXPECT_EQ(served.child->Wait(), 0) << slurp(served.log);
}

}  // namespace
}  // namespace orvanel::cmd
