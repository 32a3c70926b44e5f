// The vulns command as an operator runs it: the built engine over a data
// directory whose report a real check (against the advisory stand-ins)
// wrote.
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include <absl/time/clock.h>
#include <gtest/gtest.h>

#include "internal/auth/store.h"
#include "internal/testutil/testutil.h"
#include "internal/vuln/manager.h"
#include "internal/vuln/manager_testing.h"

namespace orvanel::cmd {
namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Ran vulns(const testutil::TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {testutil::Env("ORVANEL_BINARY"), "vulns"});
  args.push_back("--data");
  args.push_back(dir / "data");
  testutil::SpawnOptions o;
  o.out = dir / "stdout";
  o.err = dir / "stderr";
  o.env = {{"ORVANEL_AGENT_DIR", ""}, {"ORVANEL_CH_DSN", "http://127.0.0.1:1"}};
  Ran r;
  pid_t pid = testutil::Spawn(args, o);
  int st = 0;
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = slurp(dir / "stdout");
  r.err = slurp(dir / "stderr");
  return r;
}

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

TEST(VulnsCmd, DecisionsOnACheckedReport) {
  testutil::TempDir dir("vulns-cmd");
  const std::string data = dir / "data";
  {
    auto st = vuln::testing::openStore(data);
    ASSERT_TRUE(st);
    vuln::testing::Clock clock;
    auto m = vuln::testing::checkedManager(dir, &clock, st);
    auto accounts = auth::Open(data);
    ASSERT_TRUE(accounts);
    ASSERT_TRUE((*accounts)->CreateUser("admin", "", "admin", "correct-horse-battery-9", false));
  }
  Ran list = vulns(dir, {"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("SEVERITY  ")) << list.out;
  EXPECT_NE(list.out.find("DEBIAN-CVE-2024-13176"), std::string::npos) << list.out;

  Ran status = vulns(dir, {"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\nNeeding attention: 2 ("), std::string::npos) << status.out;

  Ran badDay = vulns(dir, {"accept", "DEBIAN-CVE-2024-13176", "--owner", "admin", "--expires", "2025-13-01"});
  EXPECT_EQ(badDay.status, 2);
  EXPECT_NE(badDay.err.find("--expires is YYYY-MM-DD"), std::string::npos) << badDay.err;
  Ran noOwner = vulns(dir, {"accept", "DEBIAN-CVE-2024-13176", "--reason", "behind the proxy, not reachable"});
  EXPECT_EQ(noOwner.status, 1);
  EXPECT_NE(noOwner.err.find("no account \"\": the owner is an account here"), std::string::npos) << noOwner.err;

  const std::string day = absl::FormatTime("%Y-%m-%d", absl::Now() + absl::Hours(24 * 90), absl::UTCTimeZone());
  Ran accepted = vulns(dir, {"accept", "DEBIAN-CVE-2024-13176", "--owner", "admin", "--reason",
                             "behind the proxy, not reachable from outside", "--expires", day});
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_NE(accepted.out.find("DEBIAN-CVE-2024-13176: the accepted risk recorded for "), std::string::npos)
      << accepted.out;
  auto st = vuln::testing::openStore(data);
  vuln::Manager reader;
  reader.State = st;
  auto decisions = reader.Decisions();
  ASSERT_TRUE(decisions);
  ASSERT_EQ(decisions->size(), 1u);
  EXPECT_EQ(absl::FormatTime("%Y-%m-%d %H:%M:%S", decisions->begin()->second.Expires, absl::UTCTimeZone()),
            day + " 23:59:59");

  Ran fixed = vulns(dir, {"list", "--status", "accepted", "--json"});
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_TRUE(fixed.out.starts_with("[\n  {")) << fixed.out;

  Ran reopened = vulns(dir, {"reopen", "DEBIAN-CVE-2024-13176"});
  ASSERT_EQ(reopened.status, 0) << reopened.err;
  EXPECT_EQ(reopened.out, "DEBIAN-CVE-2024-13176 is open again.\n");
  const std::string audit = slurp(data + "/audit/audit.jsonl");
  EXPECT_NE(audit.find("\"vuln.accept\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"vuln.reopen\""), std::string::npos);
}

}  // namespace
}  // namespace orvanel::cmd
