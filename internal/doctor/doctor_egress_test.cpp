// The outbound rows over a real egress manager with fixed settings, and one
// release call through tinyproxy.
#include "internal/doctor/doctor_egress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include <absl/time/time.h>

#include "internal/egress/certs_testing.h"
#include "internal/egress/egress.h"
#include "internal/egress/peers_testing.h"
#include "internal/install/host_testing.h"
#include "internal/testutil/testutil.h"

namespace orvanel::doctor {
namespace {

using install::testing::Rows;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Fixed : egress::Source {
  egress::Settings s;
  std::optional<base::Error> err;
  egress::Loaded Load() override { return {s, "1", err}; }
  std::string Version() override { return "1"; }
};

install::EnvLookup Vars(std::map<std::string, std::string> m) {
  return [m = std::move(m)](std::string_view n) {
    auto it = m.find(std::string(n));
    return it == m.end() ? std::string() : it->second;
  };
}


const std::string kPolicyOK =
    "outbound address policy|ok|private addresses for webhooks, destinations and connectors: monitor; metadata, "
    "link-local and this deployment's own ports are refused for every feature|\n";

std::string Check(const egress::Settings& s, const install::EnvLookup& env, std::optional<base::Error> err = std::nullopt,
                  const std::function<void(egress::Manager&)>& calls = nullptr) {
  egress::Manager m;
  auto src = std::make_shared<Fixed>();
  src->s = s;
  src->err = std::move(err);
  m.Use(src);
  if (calls) calls(m);
  health::Report r;
  egressCheck(r, m, env, absl::Now());
  return Rows(r);
}

TEST(EgressCheckTest, ListSome) {
  EXPECT_EQ(listSome({"a", "b", "c", "d", "e"}), "a; b; c; d; e");
  EXPECT_EQ(listSome({"a", "b", "c", "d", "e", "f", "g"}), "a; b; c; d; e; and 2 more");
  EXPECT_EQ(listSome({}), "");
}

TEST(EgressCheckTest, ModeRows) {
  egress::Settings off, manual, env_mode;
  off.Proxy.Mode = "off";
  manual.Proxy.Mode = "manual";
  manual.Proxy.URL = "http://bob:s3cret@proxy.example:3128";
  manual.Proxy.NoProxy = {"a.example", "b.example"};
  manual.Allow.Mode = "monitor";
  manual.Allow.Hosts = {{.Match = "x.example"}};
  env_mode.Proxy.Mode = "environment";
  struct Case {
    egress::Settings s;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {off, {{"https_proxy", "http://p:1"}},
       "outbound|ok|off: every outbound call is direct; the environment names a proxy (https_proxy), which the off "
       "mode ignores|\n"},
      {off, {}, "outbound|ok|off: every outbound call is direct|\n"},
      {manual, {},
       "outbound|ok|manual: through http://proxy.example:3128; 2 no_proxy entries, the allow-list in monitor with 1 "
       "hosts|\n"},
      {env_mode, {{"HTTP_PROXY", "http://u:pw@p.example:8080"}, {"http_proxy", "http://other:1"}},
       "outbound|ok|environment: through http://xxxxx:xxxxx@p.example:8080 (HTTP_PROXY)|\n"},
      {env_mode, {}, "outbound|ok|environment: no proxy variable, so direct|\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.s, Vars(c.env)), c.want + kPolicyOK);
  // A load error is a row of its own and does not silence the mode row.
  EXPECT_EQ(Check(off, Vars({}), base::Error("egress.json: proxy password for http://bob:hunter2@p:1 is sealed")),
            "outbound|warn|the outbound setting could not be read in full: egress.json: proxy password for "
            "http://xxxxx:xxxxx@p:1 is sealed|" + std::string(kOutboundPlace) + "\n"
            "outbound|ok|off: every outbound call is direct|\n" + kPolicyOK);
}

TEST(EgressCheckTest, CABundle) {
  egress::Settings s;
  s.Proxy.Mode = "off";
  s.CABundle = egress::testing::MakeCert({.cn = "Old Proxy CA", .not_before_s = -86400 * 30, .not_after_s = -86400}) +
               egress::testing::MakeCert({.cn = "New Proxy CA", .not_after_s = 86400 * 10});
  std::string got = Check(s, Vars({}));
  EXPECT_NE(got.find("outbound|warn|the trusted CA "), std::string::npos) << got;
  EXPECT_NE(got.find("Old Proxy CA"), std::string::npos) << got;
  EXPECT_NE(got.find("; connections it vouched for fail|add the proxy's new root CA and remove this one (orvanel "
                     "egress ca remove "),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("New Proxy CA"), std::string::npos) << got;
  EXPECT_NE(got.find("|add its successor before then, under " + std::string(kOutboundPlace) + "\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("outbound|ok|"), std::string::npos) << got;  // no mode row
  EXPECT_NE(got.find(kPolicyOK), std::string::npos) << got;         // the policy still follows
  // Healthy certificates count in the mode row.
  s.CABundle = egress::testing::MakeCert({.cn = "A"}) + egress::testing::MakeCert({.cn = "B", .serial = 2});
  EXPECT_EQ(Check(s, Vars({})),
            "outbound|ok|off: every outbound call is direct; 2 trusted CA certificates beyond the system's|\n" +
                kPolicyOK);
}

TEST(EgressCheckTest, ReleaseCallThroughTheProxy) {
  egress::Settings s;
  s.Proxy.Mode = "manual";
  s.Proxy.URL = "http://127.0.0.1:3128";
  auto env = Vars({{"ORVANEL_RELEASE_SERVER", " http://releases.example:8443/api "}});
  const std::string url = "http://releases.example:8443/api/x";
  base::Error refused("dial tcp: connection refused");
  struct Case {
    std::string via;
    int status;
    const base::Error* err;
    std::string why;  // empty: no row
  } cases[] = {
      {"proxy", 403, nullptr, ""},
      {"proxy", 502, nullptr, "HTTP 502"},
      {"proxy", 0, nullptr, "HTTP 0"},
      {"proxy", 200, &refused, "dial tcp: connection refused"},
      {"direct", 502, nullptr, ""},
  };
  for (const auto& c : cases) {
    std::string got = Check(s, env, std::nullopt, [&](egress::Manager& m) {
      m.Record("release", url, c.via, c.status, c.err);
    });
    if (c.why.empty()) {
      EXPECT_EQ(got.find("through the proxy failed"), std::string::npos) << got;
      EXPECT_NE(got.find("outbound|ok|manual: through http://127.0.0.1:3128|"), std::string::npos) << got;
    } else {
      EXPECT_NE(got.find("outbound|warn|the last call to releases.example through the proxy failed ("), std::string::npos)
          << got;
      EXPECT_NE(got.find("): " + c.why + "|test it under " + std::string(kOutboundPlace) + " or with orvanel egress test"),
                std::string::npos)
          << got;
      EXPECT_EQ(got.find("outbound|ok|manual"), std::string::npos) << got;
    }
  }
  // A release server that does not parse skips the step.
  std::string got = Check(s, Vars({{"ORVANEL_RELEASE_SERVER", "::not a url"}}), std::nullopt,
                          [&](egress::Manager& m) { m.Record("release", url, "proxy", 502, nullptr); });
  EXPECT_EQ(got.find("through the proxy failed"), std::string::npos) << got;
}

TEST(EgressCheckTest, Blocks) {
  egress::Settings s;
  s.Proxy.Mode = "off";
  s.Allow.Mode = "enforce";
  auto seven = [](egress::Manager& m) {
    for (int i = 1; i <= 7; i++) {
      for (int n = 0; n < 8 - i; n++) m.noteAllowBlock("webhooks", fmt::format("h{}.example", i), false);
    }
    m.noteAllowBlock("apps", "w.example", true);
  };
  std::string got = Check(s, Vars({}), std::nullopt, seven);
  EXPECT_NE(got.find("outbound allow-list|warn|the outbound allow-list blocked calls in the last day: h1.example "
                     "(webhooks), 7 calls; h2.example (webhooks), 6 calls; h3.example (webhooks), 5 calls; h4.example "
                     "(webhooks), 4 calls; h5.example (webhooks), 3 calls; and 2 more|"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("monitor:"), std::string::npos) << got;  // would-blocks in enforce say nothing
  EXPECT_EQ(got.find("outbound|ok"), std::string::npos) << got;
  s.Allow.Mode = "monitor";
  got = Check(s, Vars({}), std::nullopt, [](egress::Manager& m) { m.noteAllowBlock("apps", "w.example", true); });
  EXPECT_NE(got.find("outbound allow-list|ok|monitor: enforcing the allow-list would have blocked in the last day: "
                     "w.example (apps), 1 calls|add them under " + std::string(kOutboundPlace) + " before enforcing it\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("outbound|ok|off: every outbound call is direct; the allow-list in monitor with 0 hosts|"),
            std::string::npos)
      << got;
}

TEST(EgressCheckTest, AddressPolicy) {
  egress::Settings s;
  s.Proxy.Mode = "off";
  s.Policy.Kept = {"127.0.0.1:9000", "10.1.1.1:80"};
  s.Policy.Internal = {{.Match = "10.0.0.0/8"}};
  std::string got = Check(s, Vars({}), std::nullopt, [](egress::Manager& m) {
    m.notePolicyBlock("webhooks", "169.254.169.254", "metadata", false);
    m.notePolicyBlock("destinations", "10.9.9.9", "private", true);
  });
  EXPECT_NE(got.find("outbound internal services|warn|2 internal services kept from before 1.6 so the webhooks, "
                     "destinations or connectors that reached loopback keep working; review: 127.0.0.1:9000; "
                     "10.1.1.1:80|"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("outbound address policy|warn|the outbound address policy refused calls in the last day: "
                     "169.254.169.254 (metadata; webhooks), 1 calls|"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("outbound address policy|ok|monitor: webhooks, destinations or connectors reached private "
                     "addresses in the last day, which the enforce mode would refuse: 10.9.9.9 (private; "
                     "destinations), 1 calls|"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("private addresses for webhooks"), std::string::npos) << got;
  s.Policy.Kept.clear();
  EXPECT_NE(Check(s, Vars({})).find("outbound address policy|ok|private addresses for webhooks, destinations and "
                                    "connectors: monitor; 1 internal services; metadata, link-local"),
            std::string::npos);
}

TEST(EgressCheckTest, ClickHouseWithoutColdTier) {
  testutil::TempDir root("egress-ch");
  health::Report r;
  clickHouseEgressCheck(r, root.path(), Vars({}), egress::DefaultSettings());
  EXPECT_EQ(Rows(r), "");
}

// A real proxy that answers a refused upstream with a 5xx: the row names the
// status, and the proxy's password shows nowhere.
TEST(EgressCheckTest, TinyproxyFailure) {
  egress::testing::Tinyproxy proxy("bob", "pr0xy-secret");
  if (!proxy.ok()) GTEST_SKIP() << proxy.why();
  // Loopback targets never go through a proxy: the release server is a
  // port bound on this host's other address and never listened on.
  auto addr = egress::testing::FirstNonLoopback();
  if (!addr) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, addr->c_str(), &a.sin_addr), 1);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string release = fmt::format("http://{}:{}/api", *addr, ntohs(a.sin_port));
  egress::Settings s;
  s.Proxy.Mode = "manual";
  s.Proxy.URL = fmt::format("http://127.0.0.1:{}", proxy.port());
  s.Proxy.Username = "bob";
  s.Proxy.Password = "pr0xy-secret";
  egress::Manager m;
  auto src = std::make_shared<Fixed>();
  src->s = s;
  m.Use(src);
  auto resp = m.Client("release", 10s)->Do(base::Context::Background(), {.url = release + "/latest"});
  auto route = m.RouteOf(release + "/latest");
  health::Report r;
  egressCheck(r, m, Vars({{"ORVANEL_RELEASE_SERVER", release}}), absl::Now());
  std::string got = Rows(r);
  ::close(fd);
  EXPECT_NE(got.find("outbound|warn|the last call to " + *addr + " through the proxy failed ("), std::string::npos)
      << got << (resp ? "" : resp.error().message()) << " route " << route.Via << " " << route.Reason;
  EXPECT_NE(got.find("): HTTP 5"), std::string::npos) << got;
  EXPECT_EQ(got.find("pr0xy-secret"), std::string::npos) << got;
}

// mitmproxy answering 502 for the release host, behind its own proxy
// password: the row names the status and never the password.
TEST(EgressCheckTest, MitmproxyAnswers502) {
  if (!fs::exists("/usr/bin/mitmdump")) GTEST_SKIP() << "mitmproxy is not installed (Debian package mitmproxy)";
  auto addr = egress::testing::FirstNonLoopback();
  if (!addr) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
  testutil::TempDir dir("egress-mitm-502");
  egress::testing::Spit(dir / "answer.py",
                        "from mitmproxy import http\n"
                        "def request(flow):\n"
                        "    flow.response = http.Response.make(502, b'bad gateway')\n");
  int port = testutil::FreePort();  // claimed, below the ephemeral range: mitmdump binds it itself
  egress::testing::Process proxy;
  proxy.Start({"/usr/bin/mitmdump", "--listen-host", "127.0.0.1", "-p", std::to_string(port), "--set",
               "confdir=" + dir.path(), "--proxyauth", "bob:mitm-secret-9", "-s", dir / "answer.py", "-q"},
              dir / "out");
  if (!egress::testing::WaitTCP("127.0.0.1", port)) {
    GTEST_SKIP() << "mitmproxy did not start: " << egress::testing::Slurp(dir / "out");
  }
  std::string release = fmt::format("http://{}:9/api", *addr);
  egress::Settings s;
  s.Proxy.Mode = "manual";
  s.Proxy.URL = fmt::format("http://127.0.0.1:{}", port);
  s.Proxy.Username = "bob";
  s.Proxy.Password = "mitm-secret-9";
  egress::Manager m;
  auto src = std::make_shared<Fixed>();
  src->s = s;
  m.Use(src);
  auto resp = m.Client("release", 10s)->Do(base::Context::Background(), {.url = release + "/latest"});
  health::Report r;
  egressCheck(r, m, Vars({{"ORVANEL_RELEASE_SERVER", release}}), absl::Now());
  std::string got = Rows(r);
  EXPECT_NE(got.find("outbound|warn|the last call to " + *addr + " through the proxy failed ("), std::string::npos)
      << got << (resp ? "" : resp.error().message());
  EXPECT_NE(got.find("): HTTP 502|"), std::string::npos) << got;
  EXPECT_EQ(got.find("mitm-secret-9"), std::string::npos) << got;
}

}  // namespace
}  // namespace orvanel::doctor
