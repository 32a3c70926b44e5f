/*
 * Runs the built executable against temporary data directories and checks exit status, printed
 * text, the stored egress.json and the audit log. Within a test the commands build on each other,
 * since each starts a new process and finds what the last one saved, so their order matters. Tests
 * skip themselves when ORVANEL_BINARY is unset or the network peers cannot be set up. RunWithInput
 * covers the case that needs standard input, and the other commands go through the shared Run
 * helper.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "cmd/orvanel/testutil_test.h"
#include "internal/egress/peers_testing.h"

namespace orvanel::cmd {
namespace {

using ::orvanel::cmd::testing::Ran;
using ::orvanel::cmd::testing::Run;
using ::orvanel::cmd::testing::Slurp;

// A data directory beside its master key file.
std::string KeyFor(const std::string& data) {
  std::string key = data + ".key";
  // Written once per data directory. Later commands must find the same key to read a password that
  // an earlier one stored, and the file is read-only after the first call, so opening it for
  // writing again would fail for an ordinary user.
  if (!std::filesystem::exists(key)) {
    std::ofstream(key) << "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
    ::chmod(key.c_str(), 0400);
  }
  return key;
}

// The DSN points at port 1 on loopback, as none of these tests needs a ClickHouse that answers.
std::map<std::string, std::string> Env(const std::string& data) {
  return {{"ORVANEL_DATA", data}, {"ORVANEL_CH_DSN", "http://127.0.0.1:1"}, {"ORVANEL_MASTER_KEY", KeyFor(data)}};
}

// The executable with standard input from text, through the shell.
Ran RunWithInput(const std::string& input, const std::vector<std::string>& args, const std::string& data) {
  // Shared by all calls in the process, with the counter giving each call its own pair of files:
  // in1 and out1, then in2 and out2.
  static testutil::TempDir dir("egress-cmd");
  static int n = 0;
  std::string in = dir / ("in" + std::to_string(++n)), out = dir / ("out" + std::to_string(n));
  std::ofstream(in) << input;
  // env -i starts from an empty environment, so proxy variables of the host cannot change the
  // result. The paths are not quoted and must be free of spaces.
  std::string line = "env -i PATH=/usr/bin:/bin HOME=" + dir.path() + " ORVANEL_DATA=" + data +
                     " ORVANEL_CH_DSN=http://127.0.0.1:1 ORVANEL_MASTER_KEY=" + KeyFor(data) + " " + std::getenv("ORVANEL_BINARY");
  // Single quotes keep the shell from expanding an argument, and an empty one still counts as an
  // argument. An argument must not contain a single quote itself.
  for (const auto& a : args) line += " '" + a + "'";
  line += " <" + in + " >" + out + " 2>&1";
  int st = std::system(line.c_str());
  // A shell that did not exit normally gives -1, which matches none of the statuses expected here.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, Slurp(out)};
}

TEST(EgressCmd, UsageErrors) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  testutil::TempDir tmp("egress-usage");
  auto env = Env(tmp / "data");
  std::string general = "error: egress needs a subcommand: show, mode environment|manual|off";
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  // The texts are compared as prefixes, because the general usage goes on after the part given
  // here. The others end with a newline, which pins the whole first line. The second case shows
  // that a flag ahead of the subcommand is taken for the subcommand.
  std::vector<Case> cases = {
      {{"egress"}, general},
      {{"egress", "--json", "show"}, general},
      {{"egress", "nope"}, general},
      {{"egress", "mode"}, "error: egress mode needs one of environment, manual, off\n"},
      {{"egress", "proxy"}, "error: egress proxy needs the proxy's URL: http://host:port, https://host:port or "
                            "socks5://host:port\n"},
      {{"egress", "ca", "drop", "x"}, "error: egress ca add <file> | ca remove <sha256>\n"},
      {{"egress", "allow"}, "error: egress allow show | off | monitor | add ENTRY... [--note TEXT] | remove ENTRY...\n"},
      {{"egress", "allow", "add"},
       "error: egress allow add ENTRY... [--note TEXT]: a host, *.suffix, an address or a CIDR\n"},
      {{"egress", "allow", "remove"}, "error: egress allow remove ENTRY...\n"},
      {{"egress", "policy", "private"}, "error: egress policy private monitor|enforce|allow\n"},
      {{"egress", "policy", "internal", "drop"},
       "error: egress policy internal add ENTRY... [--note TEXT] | internal remove ENTRY... | internal reviewed\n"},
      {{"egress", "clickhouse", "restart"}, "error: egress clickhouse show | apply\n"},
  };
  for (const auto& c : cases) {
    Ran r = ::orvanel::cmd::testing::Run(c.args, env);
    // 2 is the status for wrong usage. Requests that are well formed but refused give 1, as the
    // next test shows.
    EXPECT_EQ(r.status, 2) << c.args.back() << ": " << r.output;
    EXPECT_TRUE(r.output.starts_with(c.said)) << r.output;
  }
}

TEST(EgressCmd, AllowListAndPolicyChanges) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  testutil::TempDir tmp("egress-allow");
  std::string data = tmp / "data";
  auto env = Env(data);
  // The list starts without a mode, so adding entries turns on monitoring. The first entry loses
  // its capitals and trailing dot, and both carry the one note.
  Ran r = ::orvanel::cmd::testing::Run({"egress", "allow", "add", "API.Example.com.", "*.slack.com", "--note", "Chat and paging", "--as", "ops"},
              env);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "allow-list monitor, 2 hosts\n"
            "  api.example.com                          Chat and paging\n"
            "  *.slack.com                              Chat and paging\n"
            "saved; a running engine uses it within seconds\n");
  std::string before = Slurp(data + "/egress.json");
  // Two of the three are unknown. They come back normalised and sorted, and *.slack.com, which
  // does exist, must survive because nothing is saved.
  r = ::orvanel::cmd::testing::Run({"egress", "allow", "remove", "nothere.example", "*.slack.com", "Zed.example"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "error: not in the allow-list: nothere.example, zed.example\n");
  EXPECT_EQ(Slurp(data + "/egress.json"), before) << "a refused remove changes nothing";
  r = ::orvanel::cmd::testing::Run({"egress", "allow", "enforce"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("enforcing the allow-list checks the destinations the configuration names first"),
            std::string::npos);
  // Found despite the capitals, since arguments are normalised before they are compared.
  r = ::orvanel::cmd::testing::Run({"egress", "allow", "remove", "*.SLACK.com"}, env);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("allow-list monitor, 1 hosts\n  api.example.com")) << r.output;

  r = ::orvanel::cmd::testing::Run({"egress", "policy", "internal", "add", "127.0.0.1:8080", "--note", "hooks"}, env);
  ASSERT_EQ(r.status, 0) << r.output;
  r = ::orvanel::cmd::testing::Run({"egress", "policy", "internal", "remove", "10.0.0.9"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "error: not an internal service: 10.0.0.9\n");
  // Compares the whole document, so it also pins that a mode that was never set and an empty kept
  // list are left out of the JSON.
  r = ::orvanel::cmd::testing::Run({"egress", "policy", "show", "--json"}, env);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "{\n  \"internal\": [\n    {\n      \"match\": \"127.0.0.1:8080\",\n      \"note\": \"hooks\"\n"
                      "    }\n  ]\n}\n");
  // The word itself is valid, so this passes the usage checks and is refused on saving, with
  // status 1.
  r = ::orvanel::cmd::testing::Run({"egress", "mode", "manual"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "error: the manual mode needs the proxy's URL\n");
  // One argument with a comma in it ends up as two entries, shown by the space after the comma in
  // the output.
  r = ::orvanel::cmd::testing::Run({"egress", "no-proxy", "internal.example,10.0.0.0/8"}, env);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("no_proxy   internal.example, 10.0.0.0/8\n"), std::string::npos) << r.output;
  r = ::orvanel::cmd::testing::Run({"egress", "no-proxy", "none"}, env);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.output.find("no_proxy"), std::string::npos) << r.output;

  std::string audit = Slurp(data + "/audit/audit.jsonl");
  // The actor comes from --as in the first command. The next check finds the refused mode change,
  // which is audited although nothing was saved.
  EXPECT_NE(audit.find(R"("event":"egress.update","actor":"ops","via":"cli")"), std::string::npos) << audit;
  EXPECT_NE(audit.find("the manual mode needs the proxy's URL"), std::string::npos) << "failed attempts are audited";
}

TEST(EgressCmd, ProxyPasswordAndTheOutboundTest) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  auto addr = egress::testing::FirstNonLoopback();
  if (!addr) GTEST_SKIP() << "this host has no non-loopback IPv4 address to put a proxied target on";
  egress::testing::Tinyproxy proxy("bob", "s3cret");
  if (!proxy.ok()) GTEST_SKIP() << proxy.why();
  egress::testing::PeerServer target(*addr, true);
  if (!target.ok()) GTEST_SKIP() << target.why();
  egress::testing::PeerServer local("127.0.0.1", true);
  if (!local.ok()) GTEST_SKIP() << local.why();
  testutil::TempDir tmp("egress-test");
  std::string data = tmp / "data";
  auto env = Env(data);
  std::string proxy_url = "http://localhost:" + std::to_string(proxy.port());
  // The password comes in with a newline at the end, which has to be trimmed for the proxy to
  // accept it in the outbound test below.
  Ran r = RunWithInput("s3cret\n", {"egress", "proxy", proxy_url, "--user", "bob", "--password-file", "-"}, data);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("user       bob (password set)"), std::string::npos) << r.output;
  EXPECT_EQ(Slurp(data + "/egress.json").find("s3cret"), std::string::npos);
  // Each peer has a CA of its own, and both have to be trusted at once, so this also shows that
  // `ca add` appends. The temporary stream closes at the end of its statement, so the file is
  // complete before the command reads it.
  for (const auto* peer : {&target, &local}) {
    std::ofstream(tmp / "ca.pem") << peer->ca();
    r = ::orvanel::cmd::testing::Run({"egress", "ca", "add", tmp / "ca.pem"}, env);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // A second change without --user or --password-file keeps the password.
  r = ::orvanel::cmd::testing::Run({"egress", "proxy", proxy_url}, env);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("(password set)"), std::string::npos) << r.output;

  std::string key = *addr + ":" + std::to_string(target.port());
  r = ::orvanel::cmd::testing::Run({"egress", "test", target.URL("/")}, env);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(target.URL("/") + ": proxy through " + proxy_url + "\n"), std::string::npos) << r.output;
  // Spells out the five steps of a proxied HTTPS request, padded to 9 columns as printEgressTest
  // does. The direct request further down must lack the "proxy" step.
  for (std::string step : {"dns", "connect", "proxy", "tls", "http"}) {
    EXPECT_NE(r.output.find(fmt::format("  ok   {:<9}", step)), std::string::npos) << step << "\n" << r.output;
  }
  EXPECT_NE(r.output.find("answered HTTP 200 in "), std::string::npos) << r.output;
  r = ::orvanel::cmd::testing::Run({"egress", "test", local.URL("/")}, env);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(": direct (always direct"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("  ok   proxy"), std::string::npos) << "loopback goes direct\n" << r.output;

  // An empty password file clears the password; with no user name either,
  // the proxy asks for credentials.
  std::ofstream(tmp / "empty");
  r = ::orvanel::cmd::testing::Run({"egress", "proxy", proxy_url, "--user", "", "--password-file", tmp / "empty"}, env);
  ASSERT_EQ(r.status, 0) << r.output;
  r = ::orvanel::cmd::testing::Run({"egress", "test", target.URL("/")}, env);
  EXPECT_EQ(r.status, 1) << r.output;
  // The target is named by address and port, as in the CONNECT request, and 407 is the proxy
  // asking for credentials.
  EXPECT_NE(r.output.find("CONNECT " + key + " through " + proxy_url + ": 407"), std::string::npos) << r.output;
  r = ::orvanel::cmd::testing::Run({"egress", "test", "--json", target.URL("/")}, env);
  // The same request fails again, yet the status is 0 because --json reports the failure in its
  // output.
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\"ok\": false"), std::string::npos) << r.output;

  std::string audit = Slurp(data + "/audit/audit.jsonl");
  EXPECT_NE(audit.find(R"("event":"egress.test")"), std::string::npos);
  EXPECT_EQ(audit.find("s3cret"), std::string::npos);
  EXPECT_NE(audit.find(R"("password_changed":true)"), std::string::npos);
}

}  // namespace
}  // namespace orvanel::cmd
