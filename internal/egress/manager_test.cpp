#include "internal/egress/manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "internal/egress/egress.h"
#include "internal/egress/peers_testing.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::egress {
namespace {

using namespace std::chrono_literals;
using testing::PeerServer;

secrets::Key KeyOf(uint8_t fill) {
  std::array<uint8_t, secrets::kKeySize> b;
  b.fill(fill);
  return secrets::Key::FromBytes(b);
}

// Counts the version questions the manager asks.
class CountingDocs : public state::Store {
 public:
  explicit CountingDocs(state::Store& inner) : inner_(inner) {}
  base::Status Close() override { return inner_.Close(); }
  base::Result<std::vector<std::string>> List(std::string_view p) override { return inner_.List(p); }
  base::Result<state::Document> Read(std::string_view n) override {
    if (broken) return base::Fail("the disk is gone");
    return inner_.Read(n);
  }
  base::Status Remove(std::string_view n) override { return inner_.Remove(n); }
  base::Result<std::string> Stat(std::string_view n) override {
    ++stats;
    if (broken) return base::Fail("the disk is gone");
    return inner_.Stat(n);
  }
  base::Result<std::string> Write(std::string_view n, std::string_view d, std::string_view e) override {
    return inner_.Write(n, d, e);
  }
  std::atomic<int> stats{0};
  std::atomic<bool> broken{false};

 private:
  state::Store& inner_;
};

struct Clock {
  absl::Time t = absl::FromUnixSeconds(1800000000);
  std::function<absl::Time()> fn() {
    return [this] { return t; };
  }
};

struct StoreFixture {
  testutil::TempDir dir{"egress-manager"};
  std::unique_ptr<state::Files> files = std::move(*state::OpenFiles(dir.path()));
  CountingDocs docs{*files};
  std::shared_ptr<Store> store = std::make_shared<Store>(docs, KeyOf(1));
  // A second writer, as another process would be.
  Store other{*files, KeyOf(1)};

  void SetMode(const std::string& mode) {
    Settings s;
    s.Proxy.Mode = mode;
    if (mode == "manual") s.Proxy.URL = "http://proxy.test:3128";
    ASSERT_TRUE(other.Set("test", s, std::nullopt, std::nullopt, std::nullopt, "*"));
  }
};

TEST(Manager, ZeroValueCompilesDefaultsOnce) {
  Manager m;
  auto a = m.current();
  auto b = m.current();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->settings.Proxy.Mode, "environment");
  EXPECT_FALSE(m.LoadError());
  Manager other;
  EXPECT_GT(other.current()->gen, a->gen);  // one counter for the process
}

TEST(Manager, VersionCheckEveryTwoSeconds) {
  StoreFixture f;
  Clock clock;
  Manager m;
  m.Now = clock.fn();
  f.SetMode("off");
  int loads = 0;
  m.OnLoad([&](const Settings&) { ++loads; });
  EXPECT_FALSE(m.Use(f.store));
  auto first = m.current();
  EXPECT_EQ(first->settings.Proxy.Mode, "off");
  EXPECT_EQ(loads, 1);
  f.docs.stats = 0;
  for (int i = 0; i < 1000; ++i) m.current();
  EXPECT_EQ(f.docs.stats, 0);  // no question within 2 s

  f.SetMode("manual");  // another process changes the document
  clock.t += absl::Milliseconds(1999);
  EXPECT_EQ(m.current(), first);
  clock.t += absl::Milliseconds(1);
  auto second = m.current();  // two quick requests: one reload
  auto third = m.current();
  EXPECT_EQ(second, third);
  EXPECT_NE(second->gen, first->gen);
  EXPECT_EQ(second->settings.Proxy.Mode, "manual");
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(f.docs.stats, 2);  // the version, then the load's own

  // Refresh applies a change at once.
  f.SetMode("off");
  m.Refresh();
  EXPECT_EQ(m.current()->settings.Proxy.Mode, "off");
  EXPECT_EQ(loads, 3);

  // An unreadable store keeps the last good settings and tries again at
  // each check.
  f.docs.broken = true;
  clock.t += absl::Seconds(2);
  auto kept = m.current();
  EXPECT_EQ(kept->settings.Proxy.Mode, "off");
  auto err = m.LoadError();
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("the disk is gone"), std::string::npos);
  f.docs.broken = false;
  clock.t += absl::Seconds(2);
  EXPECT_FALSE(m.LoadError());
  EXPECT_EQ(loads, 4);
}

TEST(Manager, UnreadableAtStartUsesTheEnvironment) {
  StoreFixture f;
  f.SetMode("off");
  f.docs.broken = true;
  Manager m;
  m.Getenv = [](std::string_view n) { return n == "HTTPS_PROXY" ? std::string("http://env.proxy:8080") : ""; };
  bool loaded = false;
  m.OnLoad([&](const Settings&) { loaded = true; });
  auto err = m.Use(f.store);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().starts_with("egress.json: ")) << err->message();
  EXPECT_FALSE(loaded);
  Route r = m.RouteOf("https://api.example.com/");
  EXPECT_EQ(r.Via, "proxy");
  EXPECT_EQ(r.Proxy, "http://env.proxy:8080");
  EXPECT_TRUE(m.LoadError());
}

TEST(Manager, PasswordOfAnotherKeyStillUsesTheProxy) {
  StoreFixture f;
  Settings s;
  s.Proxy.Mode = "manual";
  s.Proxy.URL = "http://proxy.test:3128";
  s.Proxy.Username = "bob";
  ASSERT_TRUE(f.other.Set("test", s, "secret", std::nullopt, std::nullopt, ""));
  Manager m;
  std::optional<Settings> seen;
  m.OnLoad([&](const Settings& got) { seen = got; });
  auto err = m.Use(std::make_shared<Store>(*f.files, KeyOf(2)));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(kErrPasswordUndecryptable));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Proxy.Password, "");
  auto cfg = m.current();
  ASSERT_TRUE(cfg->routing.proxy_url);
  EXPECT_EQ(cfg->routing.proxy_url->user, "bob");
  EXPECT_EQ(cfg->routing.proxy_url->password, "");
  EXPECT_EQ(m.RouteOf("https://x.test/").Via, "proxy");
}

// ---- against real peers ----

// The peers listen on loopback, which webhooks and connectors may reach only
// as internal services.
void LoopbackIsInternal(Manager& m) {
  struct Fixed : Source {
    Settings s;
    Loaded Load() override { return {s, "1", std::nullopt}; }
    std::string Version() override { return "1"; }
  };
  auto src = std::make_shared<Fixed>();
  src->s.Policy.Internal = {{"127.0.0.0/8", ""}};
  ASSERT_FALSE(m.Use(src));
}

TEST(RoundTrip, RecordsAndFollowsRedirects) {
  PeerServer a("127.0.0.1", false), b("127.0.0.1", false);
  if (!a.ok()) GTEST_SKIP() << a.why();
  Manager m;
  LoopbackIsInternal(m);
  auto c = m.Client("webhook", 5s);
  auto ok = c->Do(base::Context::Background(), {.url = a.URL("/status/500")});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 500);
  auto rec = m.Last("webhook", "127.0.0.1:" + std::to_string(a.port()));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, 500);
  EXPECT_EQ(rec->Error, "");
  EXPECT_EQ(rec->Via, "direct");

  // One handle serves one method after another: nothing of a request stays
  // behind for the next.
  auto bg = base::Context::Background();
  auto head = c->Do(bg, {.method = "HEAD", .url = a.URL("/size/10")});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(c->Do(bg, {.url = a.URL("/size/10")})->body, "xxxxxxxxxx");
  EXPECT_EQ(c->Do(bg, {.method = "POST", .url = a.URL("/"), .body = "abc"})->body, "abc");
  EXPECT_EQ(c->Do(bg, {.url = a.URL("/")})->body, "ok");
  EXPECT_EQ(c->Do(bg, {.method = "PUT", .url = a.URL("/"), .body = "put"})->status, 501);  // the peer has no PUT

  // Across origins the credentials stay behind.
  std::string to = b.URL("/headers");
  auto moved = c->Do(base::Context::Background(),
                     {.url = a.URL("/redirect?code=302&to=" + to), .headers = {{"Authorization", "Bearer t0ken"}, {"X-Keep", "1"}}});
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body.find("t0ken"), std::string::npos) << moved->body;
  EXPECT_NE(moved->body.find("X-Keep: 1"), std::string::npos) << moved->body;
  EXPECT_TRUE(m.Last("webhook", "127.0.0.1:" + std::to_string(b.port())));

}

std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

TEST(RoundTrip, StopsAfterTenRedirects) {
  PeerServer a("127.0.0.1", false);
  if (!a.ok()) GTEST_SKIP() << a.why();
  Manager m;
  LoopbackIsInternal(m);
  auto c = m.Client("webhook", 5s);
  auto chain = [&](int n) {
    std::string url = a.URL("/x");
    for (int i = 0; i < n; ++i) url = a.URL("/redirect?code=302&to=" + Escape(url));
    return url;
  };
  auto ten = c->Do(base::Context::Background(), {.url = chain(10)});
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "ok");
  auto eleven = c->Do(base::Context::Background(), {.url = chain(11)});
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().message().ends_with(": stopped after 10 redirects")) << eleven.error().message();
}

TEST(RoundTrip, InternalAndUnmarkedNeverShareAConnection) {
  PeerServer a("127.0.0.1", false);
  if (!a.ok()) GTEST_SKIP() << a.why();
  Manager m;
  LoopbackIsInternal(m);
  auto c = m.Client("connectors", 5s);
  auto bg = base::Context::Background();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->Do(bg, {.url = a.URL("/")}));
    ASSERT_TRUE(c->Do(Internal(bg), {.url = a.URL("/")}));
  }
  auto n = c->Do(bg, {.url = a.URL("/accepts")});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->body, "2");

  // A new generation closes the idle connections: the next request dials.
  m.Refresh();
  auto after = c->Do(bg, {.url = a.URL("/accepts")});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "3");
}

// A child made by fork dials connections of its own: the parent's kept ones
// are the parent's sockets too, and an answer read on one would be lost to
// the process that asked.
TEST(RoundTrip, AForkedChildDialsItsOwnConnection) {
  PeerServer a("127.0.0.1", false);
  if (!a.ok()) GTEST_SKIP() << a.why();
  Manager m;
  LoopbackIsInternal(m);
  auto c = m.Client("connectors", 5s);
  auto bg = base::Context::Background();
  ASSERT_TRUE(c->Do(bg, {.url = a.URL("/")}));  // kept now
  pid_t child = testutil::ForkRun([&] {
    auto n = c->Do(bg, {.url = a.URL("/accepts")});
    return n && n->body == "2" ? 0 : 1;
  });
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's request took the parent's connection";
  // The parent's stays its own.
  auto n = c->Do(bg, {.url = a.URL("/accepts")});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->body, "2");
}

TEST(RoundTrip, NameWithTwoAddressesConnectsToTheAllowedOne) {
  PeerServer a("127.0.0.1", false);
  if (!a.ok()) GTEST_SKIP() << a.why();
  Resolver saved = resolveAddrs();
  resolveAddrs() = [](const base::Context&, std::string_view host) -> base::Result<std::vector<IP>> {
    if (host != "two.test") return base::Fail("lookup " + std::string(host) + ": no such host");
    return std::vector<IP>{*ParseIP("127.0.0.3"), *ParseIP("127.0.0.1")};
  };
  Manager m;
  LoopbackIsInternal(m);
  std::vector<std::string> judged;
  Options o;
  o.Guard = [&](const IP& ip) -> base::Status {
    judged.push_back(ip.String());
    if (ip.String() == "127.0.0.3") return base::Fail("127.0.0.3 is refused");
    return base::kOk;
  };
  auto rt = m.Transport("webhook", o);
  auto r = rt->RoundTrip(base::Context::Background(), {.url = "http://two.test:" + std::to_string(a.port()) + "/"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(judged.front(), "127.0.0.3");

  // Every address refused: no connection, the refusal in the error.
  Options none;
  none.Guard = [](const IP& ip) -> base::Status { return base::Fail(ip.String() + " is refused"); };
  auto refused = m.Transport("webhook", none)->RoundTrip(base::Context::Background(),
                                                          {.url = "http://two.test:" + std::to_string(a.port()) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp two.test:" + std::to_string(a.port()) + ": 127.0.0.3 is refused");
  auto unknown = m.Transport("webhook")->RoundTrip(base::Context::Background(), {.url = "http://nowhere.test/"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "dial tcp: lookup nowhere.test: no such host");
  resolveAddrs() = saved;
  auto count = m.Client("webhook", 5s)->Do(base::Context::Background(), {.url = a.URL("/accepts")});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->body, "2");
}

TEST(RoundTrip, ResponseHeaderTimeout) {
  PeerServer a("127.0.0.1", false);
  if (!a.ok()) GTEST_SKIP() << a.why();
  Manager m;
  Options o;
  o.ResponseHeaderTimeout = 300ms;
  auto r = m.Transport("release", o)->RoundTrip(base::Context::Background(), {.url = a.URL("/sleep/3")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "net/http: timeout awaiting response headers");
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto cancelled = m.Client("release", 0ms)->Do(ctx, {.url = a.URL("/sleep/3")});
  later.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled));
}

// egress.json with a manual proxy (tinyproxy, Basic auth, the password
// sealed) reaches an HTTPS server of a throwaway CA only once its CA is in the bundle.
TEST(Proxy, TinyproxyWithBasicAuthAndTheBundle) {
  auto addr = testing::FirstNonLoopback();
  if (!addr) GTEST_SKIP() << "this host has no non-loopback IPv4 address to put a proxied target on";
  testing::Tinyproxy proxy("bob", "s3cret");
  if (!proxy.ok()) GTEST_SKIP() << proxy.why();
  PeerServer target(*addr, true);
  if (!target.ok()) GTEST_SKIP() << target.why();
  StoreFixture f;
  Settings s;
  s.Proxy.Mode = "manual";
  s.Proxy.URL = "http://127.0.0.1:" + std::to_string(proxy.port());
  s.Proxy.Username = "bob";
  auto saved = f.other.Set("test", s, "s3cret", std::nullopt, std::nullopt, "");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(testing::Slurp(f.dir / "egress.json").find("s3cret"), std::string::npos);
  Manager m;
  ASSERT_FALSE(m.Use(f.store));
  auto c = m.Client("webhook", 10s);
  auto untrusted = c->Do(base::Context::Background(), {.url = target.URL("/")});
  ASSERT_FALSE(untrusted);
  std::string host = HostKey(target.URL("/"));
  auto failed = m.Last("webhook", host);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Via, "proxy");
  EXPECT_EQ(failed->Status, 0);
  EXPECT_FALSE(failed->Error.empty());

  Settings with = f.store->Load().settings;
  with.CABundle = target.ca();
  ASSERT_TRUE(f.other.Set("test", with, std::nullopt, std::nullopt, std::nullopt, "*"));
  m.Refresh();
  auto r = m.Client("webhook", 10s)->Do(base::Context::Background(), {.url = target.URL("/")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  auto rec = m.Last("webhook", host);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Via, "proxy");
  EXPECT_EQ(rec->Status, 200);
  std::string log = testing::Slurp(proxy.log());
  EXPECT_NE(log.find("CONNECT " + *addr + ":" + std::to_string(target.port())), std::string::npos) << log;

  // Without the password the proxy refuses the tunnel.
  Settings nopw = f.store->Load().settings;
  ASSERT_TRUE(f.other.Set("test", nopw, "", std::nullopt, std::nullopt, "*"));
  m.Refresh();
  auto refused = m.Client("webhook", 10s)->Do(base::Context::Background(), {.url = target.URL("/")});
  ASSERT_FALSE(refused);
  // tinyproxy answers a wrong password with 401, none at all with 407.
  EXPECT_NE(refused.error().message().find(": proxy CONNECT: 401 Unauthorized"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(m.Last("webhook", host)->Error, "proxy CONNECT: 401 Unauthorized");
}

TEST(Proxy, PasswordsNeverShow) {
  const std::string pw = "p@ss:w0rd";
  int closed = testutil::FreePort();
  Manager m;
  m.Getenv = [&](std::string_view n) {
    return n == "HTTPS_PROXY" ? "http://bob:p%40ss%3Aw0rd@127.0.0.1:" + std::to_string(closed) : std::string();
  };
  auto r = m.Client("webhook", 5s)->Do(base::Context::Background(), {.url = "https://192.0.2.77/"});
  ASSERT_FALSE(r);
  for (const auto& text : {r.error().message(), m.Outcomes().at(0).Error, json::Marshal(m.Outcomes()).value()}) {
    EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
    EXPECT_EQ(text.find("p%40ss"), std::string::npos) << text;
  }
  m.Getenv = [](std::string_view n) { return n == "HTTPS_PROXY" ? std::string("http://u:s3cr3t@pro\x01xy:1") : ""; };
  auto bad = m.Client("webhook", 5s)->Do(base::Context::Background(), {.url = "https://192.0.2.77/"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid proxy address in the environment"), std::string::npos);
  EXPECT_EQ(bad.error().message().find("s3cr3t"), std::string::npos) << bad.error().message();
}

TEST(Proxy, Socks5WithCredentials) {
  auto addr = testing::FirstNonLoopback();
  if (!addr) GTEST_SKIP() << "this host has no non-loopback IPv4 address to put a proxied target on";
  testing::Socks5 proxy("bob", "p@ss:w");
  if (!proxy.ok()) GTEST_SKIP() << proxy.why();
  PeerServer target(*addr, false);
  if (!target.ok()) GTEST_SKIP() << target.why();
  Manager m;
  Settings s;
  s.Proxy.Mode = "manual";
  s.Proxy.URL = "socks5://127.0.0.1:" + std::to_string(proxy.port());
  s.Proxy.Username = "bob";
  s.Proxy.Password = "p@ss:w";
  struct Fixed : Source {
    Settings s;
    Loaded Load() override { return {s, "1", std::nullopt}; }
    std::string Version() override { return "1"; }
  };
  auto src = std::make_shared<Fixed>();
  src->s = s;
  ASSERT_FALSE(m.Use(src));
  auto r = m.Client("apps", 10s)->Do(base::Context::Background(), {.url = target.URL("/")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_NE(proxy.log().find("connected to " + *addr), std::string::npos) << proxy.log();
  src->s.Proxy.Password = "wrong";
  m.Refresh();
  EXPECT_FALSE(m.Client("apps", 10s)->Do(base::Context::Background(), {.url = target.URL("/")}));
}

TEST(Proxy, SquidOverHTTPS) {
  auto addr = testing::FirstNonLoopback();
  if (!addr) GTEST_SKIP() << "this host has no non-loopback IPv4 address to put a proxied target on";
  testing::Squid proxy;
  if (!proxy.ok()) GTEST_SKIP() << proxy.why();
  PeerServer target(*addr, true);
  if (!target.ok()) GTEST_SKIP() << target.why();
  Manager m;
  m.Getenv = [&](std::string_view n) {
    return n == "HTTPS_PROXY" ? "https://127.0.0.1:" + std::to_string(proxy.port()) : std::string();
  };
  struct Fixed : Source {
    Settings s;
    Loaded Load() override { return {s, "1", std::nullopt}; }
    std::string Version() override { return "1"; }
  };
  auto src = std::make_shared<Fixed>();
  src->s.Proxy.Mode = "environment";
  src->s.CABundle = proxy.ca() + target.ca();  // the proxy's and the target's roots
  ASSERT_FALSE(m.Use(src));
  auto r = m.Client("apps", 20s)->Do(base::Context::Background(), {.url = target.URL("/")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  // squid writes the line once the tunnel has closed, a moment later.
  for (testutil::Deadline d; proxy.access_log().find("CONNECT " + *addr) == std::string::npos && d.Before();) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(proxy.access_log().find("CONNECT " + *addr), std::string::npos) << proxy.access_log();
}

TEST(Proxy, GuardJudgesAProxiedTargetBeforeTheProxy) {
  testing::Tinyproxy proxy("", "");
  if (!proxy.ok()) GTEST_SKIP() << proxy.why();
  Manager m;
  m.Getenv = [&](std::string_view n) {
    return n == "HTTP_PROXY" ? "http://127.0.0.1:" + std::to_string(proxy.port()) : std::string();
  };
  Options o;
  o.Guard = [](const IP& ip) -> base::Status { return base::Fail(ip.String() + " is refused"); };
  auto r = m.Transport("lookups", o)->RoundTrip(base::Context::Background(), {.url = "http://192.0.2.99:8080/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "192.0.2.99 is refused");
  auto rec = m.Last("lookups", "192.0.2.99:8080");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Via, "proxy");
  EXPECT_EQ(testing::Slurp(proxy.log()).find("192.0.2.99"), std::string::npos);
}

}  // namespace
}  // namespace orvanel::egress

namespace orvanel::egress {
namespace {

TEST(RoundTrip, ABodyCapAndARedirectCheckOfTheCaller) {
  PeerServer a("127.0.0.1", false);
  if (!a.ok()) GTEST_SKIP() << a.why();
  Manager m;
  LoopbackIsInternal(m);
  auto bg = base::Context::Background();
  auto plain = m.Client("webhook", 5s);
  auto under = plain->Do(bg, {.url = a.URL("/size/100"), .max_body = 100});
  ASSERT_TRUE(under) << under.error().message();
  EXPECT_FALSE(under->cut);
  EXPECT_EQ(under->body.size(), 100u);
  auto over = plain->Do(bg, {.url = a.URL("/size/5000000"), .max_body = 101});
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_TRUE(over->cut);
  EXPECT_EQ(over->status, 200);
  EXPECT_EQ(over->body.size(), 101u);

  std::vector<std::string> asked;
  auto checked = NewClient(m.Transport("webhook"), 5s, [&](int followed, const Request& first, Request& next) -> base::Status {
    asked.push_back(std::to_string(followed) + " " + next.url);
    if (followed >= 1) return base::Fail("enough");
    next.headers = first.headers;  // the caller decides what goes on
    return base::kOk;
  });
  std::string to = a.URL("/headers");
  auto one = checked->Do(bg, {.url = a.URL("/redirect?code=302&to=" + Escape(to)),
                              .headers = {{"Authorization", "Bearer t0ken"}}});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_NE(one->body.find("t0ken"), std::string::npos) << one->body;
  EXPECT_EQ(asked, (std::vector<std::string>{"0 " + to}));
  std::string twice = a.URL("/redirect?code=302&to=" + Escape(a.URL("/redirect?code=302&to=" + Escape(to))));
  auto two = checked->Do(bg, {.url = twice});
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().message().ends_with(": enough")) << two.error().message();
}

// A streamed call: the body from a reader of a given size, the answer to a
// sink piece by piece, judged and recorded as any call, and asking for no
// content coding.
TEST(RoundTrip, StreamedBodiesAndAnswers) {
  PeerServer a("127.0.0.1", false);
  if (!a.ok()) GTEST_SKIP() << a.why();
  Manager m;
  LoopbackIsInternal(m);
  auto bg = base::Context::Background();
  auto c = m.Client("backup", 5s);

  std::string data((3 << 20) + 5, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4093);
  size_t pos = 0;
  int reads = 0, pieces = 0, head_status = 0;
  std::string echoed;
  Request req{.method = "POST", .url = a.URL("/echo")};
  req.body_size = static_cast<int64_t>(data.size());
  req.body_reader = [&](char* buf, size_t n) -> base::Result<size_t> {
    size_t take = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, take);
    pos += take;
    ++reads;
    return take;
  };
  req.sink = [&](const Response& head, std::string_view piece) -> base::Status {
    head_status = head.status;
    echoed.append(piece);
    ++pieces;
    return base::kOk;
  };
  auto r = c->Do(bg, req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(head_status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_TRUE(echoed == data) << echoed.size();
  EXPECT_GT(reads, 1);
  EXPECT_GT(pieces, 1);
  auto rec = m.Last("backup", "127.0.0.1:" + std::to_string(a.port()));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, 200);

  // Bytes as stored: a streamed call asks for no coding, an ordinary one for gzip.
  std::string headers;
  Request plain{.url = a.URL("/headers")};
  plain.sink = [&](const Response&, std::string_view piece) -> base::Status {
    headers.append(piece);
    return base::kOk;
  };
  ASSERT_TRUE(c->Do(bg, plain));
  EXPECT_EQ(headers.find("Accept-Encoding"), std::string::npos) << headers;
  EXPECT_NE(c->Do(bg, {.url = a.URL("/headers")})->body.find("Accept-Encoding: gzip"), std::string::npos);

  // The sink's failure and the reader's end the call with them.
  Request full{.url = a.URL("/size/5000000")};
  full.sink = [](const Response&, std::string_view) -> base::Status { return base::Fail("the disk is full"); };
  auto sunk = c->Do(bg, full);
  ASSERT_FALSE(sunk);
  EXPECT_NE(sunk.error().message().find("the disk is full"), std::string::npos) << sunk.error().message();
  Request broken{.method = "POST", .url = a.URL("/")};
  broken.body_size = 10;
  broken.body_reader = [](char*, size_t) -> base::Result<size_t> { return base::Fail("the file is gone"); };
  auto unread = c->Do(bg, broken);
  ASSERT_FALSE(unread);
  EXPECT_NE(unread.error().message().find("the file is gone"), std::string::npos) << unread.error().message();

  // A refused address: the body is never read.
  bool asked = false;
  Request refused{.method = "PUT", .url = "http://169.254.169.254/b/k"};
  refused.body_size = 1;
  refused.body_reader = [&](char*, size_t) -> base::Result<size_t> {
    asked = true;
    return size_t{0};
  };
  ASSERT_FALSE(c->Do(bg, refused));
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace orvanel::egress
