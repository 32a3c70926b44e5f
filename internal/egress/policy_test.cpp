/*
 * Exercises the address policy from single rules up to whole dials. The first tests call
 * alwaysRule, judgeAddr, enforce and Validate directly; later ones go through a Manager with
 * Check, Judge, Transport and Dial, and the last cover block counts, log limits and address text.
 * Settings come from a Fixed source, names from a FakeResolver that replaces the process-wide
 * resolver, and Counting provides a real loopback port that shows whether a connection was made. A
 * refusal therefore has to show both the right rule and, for dials, no accepted connection.
 */
#include "internal/egress/policy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/egress/dial.h"
#include "internal/egress/fetch.h"
#include "internal/egress/manager.h"
#include "internal/logx/logx.h"
#include "internal/testutil/testutil.h"

namespace orvanel::egress {
namespace {

// Serves whatever is in s under a constant version, so a test can edit s after installing the
// source.
struct Fixed : Source {
  Settings s;
  Loaded Load() override { return {s, "1", std::nullopt}; }
  std::string Version() override { return "1"; }
};

// Returns the source so that the caller can change its settings later; such a change needs
// m.Refresh() to take effect, as in JudgePreview.
std::shared_ptr<Fixed> Use(Manager& m, Policy p, Allow a = {}) {
  auto src = std::make_shared<Fixed>();
  src->s.Policy = std::move(p);
  src->s.Allow = std::move(a);
  EXPECT_FALSE(m.Use(src));
  return src;
}

// For valid literals only, since the parse result is dereferenced unchecked.
IP ip(std::string_view s) { return *ParseIP(s); }

// Replaces the resolver for one test.
struct FakeResolver {
  // Initialised before the constructor body runs, so it holds the resolver from before the
  // replacement. The destructor puts it back even when an ASSERT leaves the test early.
  Resolver saved = resolveAddrs();
  explicit FakeResolver(Resolver r) { resolveAddrs() = std::move(r); }
  ~FakeResolver() { resolveAddrs() = saved; }
};

// A loopback listener that counts the connections it accepts.
class Counting {
 public:
  Counting() {
    th_ = std::thread([this] {
      while (!stop_) {
        // The 50 ms timeout lets the loop see stop_ even when nobody connects; a blocking accept
        // would hang the destructor's join.
        pollfd p{listening_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          int c = ::accept(listening_.fd(), nullptr, nullptr);
          if (c >= 0) {
            accepts_++;
            ::close(c);
          }
        }
      }
    });
  }
  ~Counting() {
    stop_ = true;
    // Joined before the members are destroyed, because the thread uses the listener and the
    // counters.
    th_.join();
  }
  int port() const { return listening_.port(); }
  int accepts() {
    // A finished connect may still wait in the backlog. Two poll periods give the thread time to
    // accept it, so a count of 0 means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return accepts_;
  }

 private:
  testutil::Listening listening_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  // Started in the constructor body, when the listener and both atomics already exist.
  std::thread th_;
};

TEST(Policy, AlwaysRules) {
  struct Case {
    std::string addr, rule;
  };
  std::vector<Case> cases = {
      {"169.254.169.254", "metadata"}, {"::ffff:169.254.169.254", "metadata"}, {"64:ff9b::a9fe:a9fe", "metadata"},
      {"169.254.170.2", "metadata"},   {"fd00:ec2::254", "metadata"},           {"100.100.100.200", "metadata"},
      {"0.0.0.0", "unspecified"},      {"0.1.2.3", "unspecified"},              {"::", "unspecified"},
      {"169.254.10.1", "link-local"},  {"fe80::1", "link-local"},               {"224.0.0.1", "multicast"},
      {"ff02::1", "multicast"},        {"255.255.255.255", "multicast"},        {"8.8.8.8", ""},
      {"127.0.0.1", ""},               {"10.0.0.1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(alwaysRule(ip(c.addr)), c.rule) << c.addr;
  EXPECT_TRUE(isPrivate(ip("100.64.1.1")));
  EXPECT_FALSE(isPrivate(ip("100.128.0.1")));
  EXPECT_TRUE(isPrivate(ip("fd12::1")));
  EXPECT_TRUE(isPrivate(ip("::ffff:192.168.1.1")));
}

TEST(Policy, MetadataIsRefusedForEveryone) {
  for (std::string mode : {"", "allow", "enforce"}) {
    Manager m;
    // Lists both the range and the exact address as internal, and the enforce calls below pass the
    // internal mark too. With every exception in place, the metadata rule must still win in each
    // mode and for each purpose.
    Use(m, Policy{mode, {{"169.254.0.0/16", ""}, {"169.254.169.254", ""}}, {}});
    auto cfg = m.current();
    for (std::string purpose : {"webhook", "mail", "sso", "connectors"}) {
      for (std::string a : {"169.254.169.254", "::ffff:169.254.169.254", "64:ff9b::a9fe:a9fe"}) {
        auto st = enforce(*cfg, purpose, a, ip(a), 80, true);
        ASSERT_FALSE(st) << purpose << " " << a;
        ASSERT_NE(AsPolicy(st.error()), nullptr);
        EXPECT_EQ(AsPolicy(st.error())->Rule, "metadata");
      }
    }
  }
  Manager m;
  auto cfg = m.current();
  // The second name has capitals and a trailing dot, which normalizeHost must remove before the
  // comparison. The expected message is built with the same two changes.
  for (std::string n : {"metadata.google.internal", "METADATA.Google.Internal.", "instance-data.ec2.internal"}) {
    auto st = refuseName(*cfg, "apps", n);
    ASSERT_FALSE(st) << n;
    EXPECT_EQ(st.error().message(),
              "egress: " + base::ToLower(n.substr(0, n.ends_with('.') ? n.size() - 1 : n.size())) +
                  " is a cloud metadata service, which no outbound call may reach (the address policy's metadata "
                  "rule; it has no exception)");
  }
  EXPECT_TRUE(refuseName(*cfg, "apps", "example.com"));
}

TEST(Policy, LoopbackAndPrivate) {
  struct Case {
    std::string name;
    Policy p;
    std::string purpose, addr;
    int port;
    bool internal;
    std::string rule;
    bool refuse;
  };
  std::vector<Case> cases = {
      {"webhook to loopback", {}, "webhook", "127.0.0.1", 8080, false, "loopback", true},
      {"internal address", Policy{"", {{"127.0.0.1", ""}}, {}}, "webhook", "127.0.0.1", 8080, false, "", false},
      {"internal CIDR", Policy{"", {{"127.0.0.0/8", ""}}, {}}, "webhook", "127.0.0.1", 8080, false, "", false},
      {"internal port", Policy{"", {{"127.0.0.1:8080", ""}}, {}}, "webhook", "127.0.0.1", 8080, false, "", false},
      {"other port", Policy{"", {{"127.0.0.1:8081", ""}}, {}}, "webhook", "127.0.0.1", 8080, false, "loopback", true},
      {"internal mark", {}, "webhook", "127.0.0.1", 8080, true, "", false},
      {"mail to loopback", {}, "mail", "127.0.0.1", 2525, false, "", false},
      {"private monitor", {}, "webhook", "10.0.0.5", 443, false, "private", false},
      {"private enforce", Policy{"enforce", {}, {}}, "webhook", "10.0.0.5", 443, false, "private", true},
      {"private allow", Policy{"allow", {}, {}}, "webhook", "10.0.0.5", 443, false, "", false},
      {"private sso", Policy{"enforce", {}, {}}, "sso", "10.0.0.5", 443, false, "", false},
      {"own port", {}, "mail", "127.0.0.1", 8123, false, "own-port", true},
      {"own port internal", Policy{"", {{"127.0.0.1", ""}}, {}}, "webhook", "127.0.0.1", 9000, true, "own-port", true},
      {"cluster to its own node", {}, "cluster", "127.0.0.1", 8123, true, "", false},
      {"cluster without the mark", {}, "cluster", "127.0.0.1", 8123, false, "own-port", true},
  };
  for (const auto& c : cases) {
    Manager m;
    localAddrs() = [] { return base::Result<std::vector<IP>>(std::vector<IP>{}); };
    Use(m, c.p);
    // judgeAddr is asked directly because enforce returns success for a monitored address, which
    // would look the same as an allowed one.
    auto j = judgeAddr(*m.current(), c.purpose, c.addr, ip(c.addr), c.port, c.internal);
    EXPECT_EQ(j.rule, c.rule) << c.name;
    EXPECT_EQ(j.refuse, c.refuse) << c.name;
  }
}

TEST(Policy, ErrorTexts) {
  // One error is changed step by step, so fields not set again carry over. Port stays 8123, for
  // instance, yet must not appear once the rule is no longer own-port.
  PolicyError e{};
  e.Rule = "own-port";
  e.Purpose = "mail";
  e.Host = "localhost";
  e.Addr = ip("127.0.0.1");
  e.Port = 8123;
  EXPECT_EQ(e.Error(),
            "egress: localhost (127.0.0.1:8123) is a port of this deployment's own services (the engine, ClickHouse, "
            "Keeper or Vector), which no outbound call may reach (the address policy's own-port rule; it has no "
            "exception)");
  // When the host is the address itself it appears once, without a name in front.
  e.Host = "127.0.0.1";
  EXPECT_TRUE(e.Error().starts_with("egress: 127.0.0.1:8123 is a port"));
  e.Rule = "private";
  e.Purpose = "destinations";
  // The name is shown in its normalised form, in lower case.
  e.Host = "Chat.Example";
  e.Addr = ip("10.0.0.5");
  EXPECT_EQ(e.Error(),
            "egress: chat.example (10.0.0.5) is a private address and chat and paging destinations may not reach it; "
            "mark the destination as an internal service on its page, or name the host as one under Settings, "
            "Outbound and proxy");
  e.Rule = "loopback";
  e.Purpose = "webhook";
  e.Host = "::1";
  e.Addr = ip("::1");
  EXPECT_EQ(e.Error(),
            "egress: ::1 is a loopback address and webhooks may not reach it; mark it as an internal service under "
            "Settings, Outbound and proxy");
  // A rule without a text of its own falls through to the general sentence, which names it.
  e.Rule = "odd";
  EXPECT_EQ(e.Error(), "egress: ::1 is refused by the address policy (odd)");
}

TEST(Policy, Validate) {
  // Distinct names, so that removing duplicates cannot bring the list back under the limit.
  auto many = [](int n) {
    Policy p;
    for (int i = 0; i < n; i++) p.Internal.push_back({"h" + std::to_string(i) + ".example", ""});
    return p;
  };
  struct Case {
    std::string name;
    Policy p;
    std::string err;
  };
  // Errors about the match quote the text as given, because it has no canonical form; errors about
  // the note name the canonical match. The pairs 256 and 257, and ports 0 and 65536, sit right at
  // the limits.
  std::vector<Case> cases = {
      {"256", many(256), ""},
      {"257", many(257), "the internal services list holds more than 256 entries"},
      {"port 0", Policy{"", {{"a.example:0", ""}}, {}}, "internal service \"a.example:0\": a port is a number from 1 to 65535"},
      {"port 65536", Policy{"", {{"a.example:65536", ""}}, {}},
       "internal service \"a.example:65536\": a port is a number from 1 to 65535"},
      {"port word", Policy{"", {{"a.example:http", ""}}, {}},
       "internal service \"a.example:http\": a port is a number from 1 to 65535"},
      {"wildcard port", Policy{"", {{"*.a.example:443", ""}}, {}},
       "internal service \"*.a.example:443\": a port goes with a name or an address, not with *.suffix or a CIDR"},
      {"note 201", Policy{"", {{"a.example", std::string(201, 'x')}}, {}},
       "internal service a.example: the note is over 200 characters"},
      {"note tab", Policy{"", {{"a.example:443", "a\tb"}}, {}},
       "internal service a.example:443: the note holds a control character"},
      {"mode", Policy{"deny", {}, {}}, "the address policy's private mode is monitor, enforce, allow"},
  };
  // Taken by reference and not const, since Validate rewrites the policy it checks.
  for (auto& c : cases) {
    auto st = c.p.Validate();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    }
  }
  // The bare IPv6 address must not have its last group read as a port, while the bracketed one has
  // port 443. Of the three marks, "gone.example" names no entry and "A.EXAMPLE:80" repeats the
  // first, so one is left.
  Policy p{"ENFORCE", {{"[2001:db8::1]:443", ""}, {"2001:db8::1", ""}, {"A.example:80", "x"}},
           {"a.example:80", "gone.example", "A.EXAMPLE:80"}};
  ASSERT_TRUE(p.Validate());
  EXPECT_EQ(p.Private, "enforce");
  EXPECT_EQ(p.Internal[0].Match, "[2001:db8::1]:443");
  EXPECT_EQ(p.Internal[1].Match, "2001:db8::1");
  EXPECT_EQ(p.Kept, (std::vector<std::string>{"a.example:80"}));
  // The result follows the order of the second list, and "new.example" is dropped because the
  // current list does not have it.
  EXPECT_EQ(keptOf({"a.example:80", "b.example"}, {"new.example", "B.example", "a.example:80"}),
            (std::vector<std::string>{"b.example", "a.example:80"}));
}

TEST(Policy, CheckOwnPortAndUnresolved) {
  // Only localhost resolves, so the test does not depend on the machine's DNS.
  FakeResolver fake([](const base::Context&, std::string_view h) -> base::Result<std::vector<IP>> {
    if (h == "localhost") return std::vector<IP>{*ParseIP("127.0.0.1")};
    return base::Fail("lookup " + std::string(h) + ": no such host");
  });
  Manager m;
  // Mail is not a guarded purpose, which shows that own ports are refused for it all the same,
  // while the plain loopback port 2525 passes.
  auto own = m.Check("mail", "127.0.0.1:8123");
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().message().starts_with("egress: 127.0.0.1:8123 is a port")) << own.error().message();
  EXPECT_TRUE(m.Check("mail", "127.0.0.1:2525"));
  auto named = m.Check("mail", "localhost:8123");
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().message().starts_with("egress: localhost (127.0.0.1:8123) is a port"));
  // checkPolicy lets an unresolved name pass, whereas Judge reports it as "unresolved".
  EXPECT_TRUE(m.Check("mail", "nowhere.test:25"));
  auto j = m.Judge(base::Context::Background(), "webhook", "nowhere.test:443", false);
  EXPECT_EQ(j.Result, "unresolved");
  // Replaces the protected ports and does not add to them: 2525 is now refused and 8123 is free.
  m.SetProtectedPorts([] { return Ports{{2525}, {}}; });
  EXPECT_FALSE(m.Check("mail", "127.0.0.1:2525"));
  EXPECT_TRUE(m.Check("mail", "127.0.0.1:8123"));
  auto blocks = m.PolicyBlocks();
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0].Rules, (std::vector<std::string>{"own-port"}));
}

// A fetcher's own address guard refuses before the policy; the operator sees
// those refusals among the policy's blocks, with the purpose, direct or
// through a proxy.
TEST(Policy, AFetchGuardsRefusalIsCountedWithItsPurpose) {
  Manager m;
  Options o;
  o.Guard = FetchGuard("lookups");
  // Nothing needs to listen on port 1; the message checked below comes from the guard and not from
  // a failed connect.
  auto direct = m.Transport("lookups", o)->RoundTrip(base::Context::Background(), {.url = "http://127.0.0.1:1/x.csv"});
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().message().find("lookups are not fetched from 127.0.0.1"), std::string::npos)
      << direct.error().message();
  o.Guard = FetchGuard("rules");
  // The address is given in mapped form, but guardAddr records it unmapped, so the block is found
  // below as 169.254.1.1.
  auto mapped = m.Transport("rules", o)->RoundTrip(base::Context::Background(), {.url = "http://[::ffff:169.254.1.1]:1/"});
  ASSERT_FALSE(mapped);
  auto blocks = m.PolicyBlocks();
  // Keyed by host so that the test does not rely on the order of the blocks. Presence is asserted
  // before operator[], which would otherwise add an empty entry.
  std::map<std::string, HostBlocks> by;
  for (const HostBlocks& b : blocks) by[b.Host] = b;
  ASSERT_TRUE(by.contains("127.0.0.1")) << json::Encode(json::ToValue(blocks));
  EXPECT_EQ(by["127.0.0.1"].Purposes, (std::vector<std::string>{"lookups"}));
  EXPECT_EQ(by["127.0.0.1"].Rules, (std::vector<std::string>{"address-guard"}));
  EXPECT_EQ(by["127.0.0.1"].Blocked, 1);
  ASSERT_TRUE(by.contains("169.254.1.1")) << json::Encode(json::ToValue(blocks));
  EXPECT_EQ(by["169.254.1.1"].Purposes, (std::vector<std::string>{"rules"}));
}

TEST(Policy, JudgePreview) {
  // The private address stands between two public ones, which shows how far the preview goes in
  // each mode.
  FakeResolver fake([](const base::Context&, std::string_view) -> base::Result<std::vector<IP>> {
    return std::vector<IP>{*ParseIP("203.0.113.5"), *ParseIP("10.0.0.7"), *ParseIP("203.0.113.6")};
  });
  Manager m;
  auto src = Use(m, Policy{});
  auto v = m.Judge(base::Context::Background(), "destinations", "chat.example:443", false);
  // In monitor mode nothing stops the walk, so all three addresses are listed.
  EXPECT_EQ(v.Result, "monitor");
  EXPECT_EQ(v.Addrs.size(), 3u);
  src->s.Policy.Private = "enforce";
  // The source's version has not changed, so the edited settings are loaded by asking for them.
  m.Refresh();
  v = m.Judge(base::Context::Background(), "destinations", "chat.example:443", false);
  EXPECT_EQ(v.Result, "refused");
  EXPECT_EQ(v.Rule, "private");
  EXPECT_EQ(v.Addrs, (std::vector<std::string>{"203.0.113.5", "10.0.0.7"}));
  EXPECT_TRUE(m.PolicyBlocks().empty()) << "a preview counts nothing";
}

TEST(Dial, RefusesBeforeConnecting) {
  Counting l;
  std::string port = std::to_string(l.port());
  Manager m;
  auto bg = base::Context::Background();
  auto refused = Dial(m, bg, "webhook", "127.0.0.1:" + port);
  ASSERT_FALSE(refused);
  ASSERT_NE(AsPolicy(refused.error()), nullptr);
  EXPECT_EQ(AsPolicy(refused.error())->Rule, "loopback");
  // The error alone would not prove that the refusal came before the connect; the listener's count
  // does.
  EXPECT_EQ(l.accepts(), 0);
  // The same target with the internal mark, which lifts the loopback rule and lets exactly one
  // connection through.
  auto inside = Dial(m, bg, "webhook", "127.0.0.1:" + port, true);
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_GE(inside->fd(), 0);
  EXPECT_EQ(l.accepts(), 1);
  // No fake resolver here: localhost goes through the resolver in place. Its port is refused even
  // for mail, an unguarded purpose.
  auto mail = Dial(m, bg, "mail", "localhost:8123");
  ASSERT_FALSE(mail);
  EXPECT_EQ(AsPolicy(mail.error())->Rule, "own-port");
}

TEST(Dial, AsksOnceUnderRebinding) {
  Counting l;
  std::atomic<int> asked{0};
  int port = l.port();
  FakeResolver fake([&](const base::Context&, std::string_view h) -> base::Result<std::vector<IP>> {
    if (h != "rebind.test") return base::Fail("lookup " + std::string(h) + ": no such host");
    // The first answer is the metadata address and any later one is the live listener. As mail may
    // reach loopback, a second lookup would connect and show up in both counts below.
    return std::vector<IP>{asked++ == 0 ? *ParseIP("169.254.169.254") : *ParseIP("127.0.0.1")};
  });
  Manager m;
  auto r = Dial(m, base::Context::Background(), "mail", "rebind.test:" + std::to_string(port));
  ASSERT_FALSE(r);
  EXPECT_EQ(AsPolicy(r.error())->Rule, "metadata");
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(l.accepts(), 0);
  // A dial needs an address, so here the resolver's error comes back to the caller, unlike in
  // checkPolicy.
  auto none = Dial(m, base::Context::Background(), "mail", "nowhere.test:" + std::to_string(port));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "lookup nowhere.test: no such host");
  EXPECT_EQ(l.accepts(), 0);
}

TEST(Dial, ConnectsOnlyToAddressesThatPassed) {
  Counting l;
  FakeResolver fake([](const base::Context&, std::string_view) -> base::Result<std::vector<IP>> {
    // The refused address comes first, so the dial has to pass over it and still reach the second.
    // checkPolicy would refuse such a host as a whole.
    return std::vector<IP>{*ParseIP("169.254.169.254"), *ParseIP("127.0.0.1")};
  });
  Manager m;
  auto r = Dial(m, base::Context::Background(), "mail", "two.test:" + std::to_string(l.port()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(l.accepts(), 1);
  // The dial succeeded, yet the address it passed over is still counted.
  EXPECT_EQ(m.PolicyBlocks().at(0).Host, "169.254.169.254");
}

TEST(Dial, ResolverThatHangsIsBoundedByTheContext) {
  Counting l;
  // A resolver that ignores its context, as the system's does.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared by value because a lookup that was given up may still be sleeping, and will
  // set it after the test's locals are gone.
  FakeResolver fake([finished](const base::Context&, std::string_view) -> base::Result<std::vector<IP>> {
    // Longer than the 3-second bound on a lookup, so a dial that returns with the flag still unset
    // cannot have waited for it.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    *finished = true;
    return std::vector<IP>{*ParseIP("127.0.0.1")};
  });
  Manager m;
  std::string target = "slow.test:" + std::to_string(l.port());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto cancelled = Dial(m, ctx, "mail", target, true);
  // Joined before the assertion, since an early return would destroy a joinable thread and end the
  // process.
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled)) << cancelled.error().message();
  EXPECT_FALSE(*finished) << "the dial waited for the resolver instead of its context";
  // Runs with a context that never ends, so only the lookup's own bound can stop it. It returns
  // about 3.1 seconds after the first lookup began, before that one sets the flag at 4.
  auto late = Dial(m, base::Context::Background(), "mail", target, true);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::kDeadlineExceeded)) << late.error().message();
  EXPECT_FALSE(*finished) << "the 3-second bound of the resolution did not hold";
  EXPECT_EQ(l.accepts(), 0);
}

TEST(Blocks, LogIsBounded) {
  auto sink = std::make_shared<logx::MemorySink>();
  Manager m;
  absl::Time t = absl::FromUnixSeconds(1700000000);
  // Reads t by reference, so advancing t below moves the manager's clock without any waiting.
  m.Now = [&] { return t; };
  m.SetLogger(std::make_shared<logx::Logger>(sink, false, logx::Level::kInfo));
  // Enforces an empty allow-list, so every host asked for below is blocked.
  Use(m, Policy{}, Allow{"enforce", {}});
  auto cfg = m.current();
  // Three blocks at the same instant give one line with count=1; the other two are held back.
  for (int i = 0; i < 3; i++) EXPECT_FALSE(decide(*cfg, "webhook", "a.example"));
  t += absl::Seconds(61);
  // After 61 seconds the host is logged again, and count=3 is the two blocks held back plus this
  // one.
  EXPECT_FALSE(decide(*cfg, "webhook", "a.example"));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=\"egress: blocked\" purpose=webhook host=a.example count=1"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("count=3"), std::string::npos) << lines[1];

  auto storm = std::make_shared<logx::MemorySink>();
  m.SetLogger(std::make_shared<logx::Logger>(storm, false, logx::Level::kInfo));
  t += absl::Seconds(61);
  // 101 different hosts at one instant give 100 lines; the last host gets none.
  for (int i = 0; i < 101; i++) (void)decide(*cfg, "webhook", "h" + std::to_string(i) + ".example");
  EXPECT_EQ(storm->Lines().size(), 100u);
  t += absl::Seconds(60);
  (void)decide(*cfg, "webhook", "h0.example");
  // The next block after the minute brings the summary of the one host left out, at index 100.
  // More lines may follow it, hence the lower bound on the size.
  auto all = storm->Lines();
  ASSERT_GE(all.size(), 101u);
  EXPECT_NE(all[100].find("msg=\"egress: blocked 1 more hosts\" count=1"), std::string::npos) << all[100];
}

TEST(Blocks, CountsOfTheLastDay) {
  blockStats s;
  // A whole number of hours, so the offsets below fall exactly on hour boundaries.
  absl::Time t0 = absl::FromUnixSeconds(3600 * 500000);
  s.note("webhook", "old.example", false, t0);
  s.note("mail", "new.example", true, t0 + absl::Hours(1));
  s.note("webhook", "new.example", true, t0 + absl::Hours(2));
  auto l = s.list(t0 + absl::Hours(23));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Host, "new.example");
  // The third argument of note marks a block that was only monitored. Both notes for this host had
  // it set, so they count here.
  EXPECT_EQ(l[0].WouldBlock, 2);
  EXPECT_EQ(l[0].Purposes, (std::vector<std::string>{"mail", "webhook"}));
  // The first host was noted exactly 24 hours earlier and drops out of the list.
  l = s.list(t0 + absl::Hours(24));  // hour N-24 is out
  ASSERT_EQ(l.size(), 1u);
  // The list filters by time without removing anything, so both hosts are still held.
  EXPECT_EQ(s.size(), 2u);
  // Far more hosts than are kept, to show that the table stops growing at its limit.
  for (int i = 0; i < 600; i++) s.note("x", "h" + std::to_string(i), false, t0 + absl::Seconds(i));
  EXPECT_EQ(s.size(), blockStats::kMaxHosts);
}

// Feeds and lookups may reach private ranges, never this host or its link.
TEST(Fetchable, RefusesThisHostAndItsLink) {
  struct Case {
    const char* ip;
    bool safe;
  } cases[] = {
      {"127.0.0.1", false}, {"127.9.9.9", false},  {"::1", false},        {"::ffff:127.0.0.1", false},
      {"169.254.169.254", false}, {"fe80::1", false}, {"224.0.0.1", false}, {"239.1.2.3", false},
      {"ff02::1", false},   {"ff01::1", false},    {"0.0.0.0", false},    {"::", false},
      {"10.0.0.5", true},   {"192.168.1.1", true}, {"172.16.0.1", true},  {"8.8.8.8", true},
      {"2001:db8::1", true}, {"::ffff:10.0.0.5", true}, {"198.51.100.1", true},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.ip);
    // Stops on text that does not parse, because the next line dereferences the result.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(Fetchable(*ip), c.safe) << c.ip;
  }
}

// RFC 5952 text, as Python's ipaddress writes it; only an IPv4-mapped address
// keeps a dotted tail (the C library dots the IPv4-compatible ones too).
TEST(IPString, RFC5952) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::a00:5", "::a00:5"},           {"::10.0.0.5", "::a00:5"},         {"::ffff:a00:5", "::ffff:10.0.0.5"},
      {"::ffff:0:a00:5", "::ffff:0:a00:5"}, {"64:ff9b::10.0.0.5", "64:ff9b::a00:5"}, {"::", "::"},
      {"::1", "::1"},                   {"::2", "::2"},                    {"1::", "1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"}, {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"}, {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"FD00:0:0:0:0:0:0:5", "fd00::5"}, {"10.0.0.5", "10.0.0.5"},         {"0.0.0.0", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace orvanel::egress
