#include "internal/connector/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/egress/peers_testing.h"

namespace orvanel::connector {
namespace {

using namespace std::chrono_literals;
using egress::testing::PeerServer;

// Counts the requests that reach the transport beneath the guard.
class counting : public egress::RoundTripper {
 public:
  explicit counting(std::shared_ptr<egress::RoundTripper> rt) : rt_(std::move(rt)) {}
  base::Result<egress::Response> RoundTrip(const base::Context& ctx, const egress::Request& req) override {
    calls++;
    return rt_->RoundTrip(ctx, req);
  }
  void CloseIdleConnections() override { rt_->CloseIdleConnections(); }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<egress::RoundTripper> rt_;
};

// A manager that trusts the peers' CAs and takes loopback as internal.
struct fixture {
  struct fixed : egress::Source {
    egress::Settings s;
    egress::Loaded Load() override { return {s, "1", std::nullopt}; }
    std::string Version() override { return "1"; }
  };
  egress::Manager m;
  std::shared_ptr<counting> under;

  explicit fixture(const std::string& cas) {
    auto src = std::make_shared<fixed>();
    src->s.Policy.Internal = {{"127.0.0.0/8", ""}};
    src->s.CABundle = cas;
    EXPECT_FALSE(m.Use(src));
    under = std::make_shared<counting>(m.Transport("connectors"));
  }
  std::shared_ptr<egress::HttpClient> client(std::vector<std::string> hosts, bool loopback = false) {
    return newHTTPClient(newGuard(std::move(hosts), {under, loopback, true}), {"X-Api-Key"}, {"api_key"});
  }
};

std::string escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// n redirects on the peer, then its "ok".
std::string chain(const PeerServer& p, int n) {
  std::string url = p.URL("/");
  for (int i = 0; i < n; i++) url = p.URL("/redirect?code=302&to=" + escaped(url));
  return url;
}

TEST(Guard, RefusesBeforeSending) {
  fixture f("");
  auto c = f.client({"*.example.com"});
  auto bg = base::Context::Background();
  struct Case {
    std::string url, want;
  };
  Case cases[] = {
      {"http://bob:s3cret@api.example.com/x", "http://xxxxx:xxxxx@api.example.com/x: only https"},
      {"https://evil.example.org/x", "evil.example.org: not one of the connector's hosts (*.example.com)"},
      {"https://example.com/", "example.com: not one of the connector's hosts (*.example.com)"},
      {"https://127.0.0.1/", "127.0.0.1: not one of the connector's hosts (*.example.com)"},
      {"https://localhost/", "localhost: not one of the connector's hosts (*.example.com)"},
  };
  for (const auto& cs : cases) {
    auto r = c->Do(bg, {.url = cs.url});
    ASSERT_FALSE(r) << cs.url;
    EXPECT_NE(r.error().message().find(cs.want), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos);
  }
  auto refused = c->Do(bg, {.url = "https://evil.example.org/x"});
  EXPECT_TRUE(base::Is(refused.error(), kErrNotConnectorHost));
  // Loopback only when allowed, and never the IPv6 one.
  auto lo = f.client({"*.example.com"}, true);
  auto v6 = lo->Do(bg, {.url = "https://[::1]:1/"});
  ASSERT_FALSE(v6);
  EXPECT_NE(v6.error().message().find("::1: not one of the connector's hosts"), std::string::npos)
      << v6.error().message();
  EXPECT_EQ(f.under->calls, 0);
}

TEST(Guard, RedirectsFollowedByHand) {
  PeerServer a("127.0.0.1", true), b("127.0.0.1", true), other("127.0.0.1", true, "localhost");
  PeerServer plain("127.0.0.1", false);
  if (!a.ok()) GTEST_SKIP() << a.why();
  fixture f(a.ca() + b.ca() + other.ca());
  auto c = f.client({"127.0.0.1"}, true);
  auto bg = base::Context::Background();

  // Four redirects are followed; a fifth is refused where it stands.
  auto four = c->Do(bg, {.url = chain(a, 4)});
  ASSERT_TRUE(four) << four.error().message();
  EXPECT_EQ(four->body, "ok");
  f.under->calls = 0;
  auto five = c->Do(bg, {.url = chain(a, 5)});
  ASSERT_FALSE(five);
  EXPECT_NE(five.error().message().find("more than five redirects"), std::string::npos) << five.error().message();
  EXPECT_EQ(f.under->calls, 5);

  egress::Headers auth = {{"Authorization", "Bearer t0ken"}, {"X-Api-Key", "k3y"}, {"X-Keep", "1"}};
  // The same scheme, host and port keeps the credentials.
  auto home = c->Do(bg, {.url = a.URL("/redirect?code=307&to=" + escaped(a.URL("/headers"))), .headers = auth});
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_NE(home->body.find("Authorization: Bearer t0ken"), std::string::npos) << home->body;
  EXPECT_NE(home->body.find("X-Api-Key: k3y"), std::string::npos) << home->body;
  // Another port of the same host is another service: none of them.
  for (int code : {302, 307}) {
    auto port = c->Do(bg, {.url = a.URL("/redirect?code=" + std::to_string(code) + "&to=" + escaped(b.URL("/headers"))),
                           .headers = auth});
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_EQ(port->body.find("t0ken"), std::string::npos) << code << " " << port->body;
    EXPECT_EQ(port->body.find("k3y"), std::string::npos) << code << " " << port->body;
    EXPECT_NE(port->body.find("X-Keep: 1"), std::string::npos) << port->body;
  }
  // Sent away and back: home again, they go with it.
  std::string back = b.URL("/redirect?code=302&to=" + escaped(a.URL("/headers")));
  auto returned = c->Do(bg, {.url = a.URL("/redirect?code=302&to=" + escaped(back)), .headers = auth});
  ASSERT_TRUE(returned) << returned.error().message();
  EXPECT_NE(returned->body.find("Authorization: Bearer t0ken"), std::string::npos) << returned->body;
  // Another host gets none of them.
  std::string there = "https://localhost:" + std::to_string(other.port()) + "/headers";
  auto moved = c->Do(bg, {.url = a.URL("/redirect?code=302&to=" + escaped(there)), .headers = auth});
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->body.find("t0ken"), std::string::npos) << moved->body;
  EXPECT_EQ(moved->body.find("k3y"), std::string::npos) << moved->body;
  EXPECT_NE(moved->body.find("X-Keep: 1"), std::string::npos) << moved->body;
  // A Location that repeats the query hands the auth's parameter on only to
  // the same host, in whatever escape it is written.
  struct Case {
    std::string to, want;
  };
  Case query_cases[] = {
      {there + "?since=1&api_key=k3y&keep=1", there + "?since=1&keep=1"},
      {there + "?api%5Fkey=k3y&api_key=k3y", there},
      {there + "?api_keys=1&keep=api_key", there + "?api_keys=1&keep=api_key"},
      {b.URL("/headers?api_key=k3y&keep=1"), b.URL("/headers?keep=1")},
      {a.URL("/headers?api_key=k3y&keep=1"), a.URL("/headers?api_key=k3y&keep=1")},
  };
  for (const auto& cs : query_cases) {
    auto r = c->Do(bg, {.url = a.URL("/redirect?code=302&to=" + escaped(cs.to))});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->url, cs.want) << cs.to;
  }
  // A redirect to plain http, or to a host not allowed, opens no connection.
  f.under->calls = 0;
  auto down = c->Do(bg, {.url = a.URL("/redirect?code=302&to=" + escaped(plain.URL("/")))});
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message().find(": only https"), std::string::npos) << down.error().message();
  auto strict = f.client({"127.0.0.1"});
  auto away = strict->Do(bg, {.url = a.URL("/redirect?code=302&to=" + escaped(there))});
  ASSERT_FALSE(away);
  EXPECT_TRUE(base::Is(away.error(), kErrNotConnectorHost)) << away.error().message();
  EXPECT_EQ(f.under->calls, 2);  // the two first requests only
}

TEST(Guard, PostBodiesOnTemporaryRedirects) {
  PeerServer a("127.0.0.1", true);
  if (!a.ok()) GTEST_SKIP() << a.why();
  fixture f(a.ca());
  auto c = f.client({"127.0.0.1"});
  auto bg = base::Context::Background();
  for (int code : {307, 308}) {
    auto r = c->Do(bg, {.method = "POST",
                        .url = a.URL("/redirect?code=" + std::to_string(code) + "&to=" + escaped(a.URL("/echo"))),
                        .body = "{\"page\":2}"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "{\"page\":2}") << code;
    EXPECT_EQ(r->url, a.URL("/echo")) << code;
  }
}

}  // namespace
}  // namespace orvanel::connector
