/*
 * Checks compiling and judging from small scope maps up to large random lists. Most verdict tests
 * flatten a verdict to one line with Text, often through Judge, which compiles and evaluates in
 * one step, so a table row can pin action, scope, mode, entry and reason together. Matching is
 * also checked against two independent answers: Python's ipaddress for match, and match itself for
 * the hashed lookup of PrefixIndex. The random tests use fixed seeds, so a failing pair comes back
 * on the next run.
 */
#include "internal/firewall/compile.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace orvanel::firewall {
namespace {

// Text that does not parse fails the test but does not stop it; the zero address is then used in
// its place.
Addr A(std::string_view s) {
  auto a = ParseAddr(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : Addr{};
}

Entry E(std::string match, std::string note = "") {
  return Entry{.Match = std::move(match), .Note = std::move(note)};
}

// action|scope|mode|entry|reason
std::string Text(const Verdict& v) {
  // Missing parts leave their field empty but keep the bars: an allow without a scope starts
  // "allow||||", and a default verdict is just "||||".
  return fmt::format("{}|{}|{}|{}|{}", v.Action(), v.Scope(), v.Mode(),
                     v.Entry() ? v.Entry()->Match : "", v.Reason());
}

std::string Judge(const ScopeMap& scopes, std::string_view scope, std::string_view addr,
                  const Sets& sets = {}) {
  // Empty text asks for the zero address and bypasses A, which expects something that parses.
  return Text(Evaluate(CompileScopes(scopes, sets), scope, addr.empty() ? Addr{} : A(addr)));
}

TEST(Evaluate, ExamplesOfTheRules) {
  ScopeMap all_deny = {{"all", {.Mode = "enforce", .Deny = {E("203.0.113.0/24")}}}};
  ScopeMap ui_allow = {{"ui", {.Mode = "enforce", .Allow = {E("10.0.0.0/8")}}}};
  ScopeMap ui_allow_deny = {
      {"ui", {.Mode = "enforce", .Allow = {E("10.0.0.0/8")}, .Deny = {E("10.9.9.9")}}}};
  ScopeMap ui_and_all_allow = ui_allow;
  ui_and_all_allow["all"] = {.Mode = "monitor", .Allow = {E("198.51.100.0/24")}};
  ScopeMap agents = {{"agents", {.Mode = "monitor", .Allow = {E("@private")}}}};
  ScopeMap monitored_deny = {{"all", {.Mode = "monitor", .Deny = {E("192.0.2.0/24")}}},
                             {"ui", {.Mode = "enforce", .Allow = {E("192.0.2.0/24")}}}};
  ScopeMap syslog_off = {{"input:syslog", {.Mode = "off", .Deny = {E("198.51.100.7")}}}};
  struct Case {
    // A reference, so the maps above must outlive the table. The ScopeMap{} in the last row is a
    // temporary that brace initialisation of the aggregate keeps alive as long as the array.
    const ScopeMap& rules;
    std::string_view addr, scope, verdict;
  };
  const Case cases[] = {
      {all_deny, "203.0.113.5", "ui",
       "refuse|all|enforce|203.0.113.0/24|on the deny list of all"},
      {all_deny, "127.0.0.1", "ui", "allow||||loopback is always allowed"},
      {ui_allow_deny, "10.9.9.9", "ui", "refuse|ui|enforce|10.9.9.9|on the deny list of ui"},
      {ui_allow, "10.1.1.1", "ui", "allow|ui|enforce|10.0.0.0/8|on the allow list of ui"},
      {ui_allow, "198.51.100.7", "ui", "refuse|ui|enforce||not on the allow list of ui"},
      {ui_and_all_allow, "198.51.100.7", "ui",
       "allow|all|monitor|198.51.100.0/24|on the allow list of all, which every listener takes"},
      {agents, "198.51.100.7", "agents",
       "would_refuse|agents|monitor||not on the allow list of agents"},
      {monitored_deny, "192.0.2.1", "ui",
       "would_refuse|all|monitor|192.0.2.0/24|on the deny list of all"},
      {syslog_off, "198.51.100.7", "input:syslog", "allow||||the scope is off"},
      {ScopeMap{}, "198.51.100.7", "input:web", "allow||||no rule refuses it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Judge(c.rules, c.scope, c.addr), c.verdict) << c.addr << " in " << c.scope;
  }
}

TEST(Evaluate, EdgeCases) {
  ScopeMap ui_allow = {{"ui", {.Mode = "enforce", .Allow = {E("10.0.0.0/8")}}}};
  ScopeMap deny_everything = {{"all", {.Mode = "enforce", .Deny = {E("0.0.0.0/0"), E("::/0")}}}};
  ScopeMap all_off = {{"all", {.Mode = "off", .Allow = {E("198.51.100.0/24")},
                               .Deny = {E("10.0.0.0/8")}}},
                      {"ui", {.Mode = "enforce", .Allow = {E("10.0.0.0/8")}}}};
  ScopeMap both_monitor_deny = {{"all", {.Mode = "monitor", .Deny = {E("10.0.0.0/8")}}},
                                {"ui", {.Mode = "monitor", .Deny = {E("10.1.0.0/16")}}}};
  ScopeMap ui_monitor_deny_all_enforce_allow = {
      {"ui", {.Mode = "monitor", .Deny = {E("10.1.0.0/16")}}},
      {"all", {.Mode = "enforce", .Deny = {E("203.0.113.0/24")}}}};
  ScopeMap two_allows = {
      {"ui", {.Mode = "enforce", .Allow = {E("10.0.0.0/8", "wide"), E("10.1.1.1", "narrow")}}}};
  // Judge passes empty sets here, so neither entry gets a prefix. The allow list still counts as
  // present and refuses everyone but loopback.
  ScopeMap unresolved = {
      {"ui", {.Mode = "enforce", .Allow = {E("nowhere.example"), E("@cluster")}}}};
  ScopeMap all_deny = {{"all", {.Mode = "enforce", .Deny = {E("203.0.113.0/24")}}}};
  ScopeMap ui_monitor_allow = {{"ui", {.Mode = "monitor", .Allow = {E("10.0.0.0/8")}}}};
  struct Case {
    std::string name;
    const ScopeMap& rules;
    std::string_view addr, scope, verdict;
  };
  // The zero address is in no prefix, not even a /0. A deny list therefore cannot catch it, while
  // an enforced allow list refuses it for not being listed.
  const Case cases[] = {
      {"mapped address", ui_allow, "::ffff:10.1.1.1", "ui",
       "allow|ui|enforce|10.0.0.0/8|on the allow list of ui"},
      {"::1 past a deny of everything", deny_everything, "::1", "ui",
       "allow||||loopback is always allowed"},
      {"127.8.9.10 past a deny of everything", deny_everything, "127.8.9.10", "agents",
       "allow||||loopback is always allowed"},
      {"mapped loopback", deny_everything, "::ffff:127.0.0.1", "ui",
       "allow||||loopback is always allowed"},
      {"deny of everything", deny_everything, "2001:db8::1", "ui",
       "refuse|all|enforce|::/0|on the deny list of all"},
      {"zero address, no rules", ScopeMap{}, "", "ui", "allow||||no rule refuses it"},
      {"zero address, an allow list", ui_allow, "", "ui",
       "refuse|ui|enforce||not on the allow list of ui"},
      {"zero address, a deny of everything", deny_everything, "", "ui",
       "allow||||no rule refuses it"},
      {"all off: its allow list does not admit", all_off, "198.51.100.1", "ui",
       "refuse|ui|enforce||not on the allow list of ui"},
      {"all off: its deny list does not refuse", all_off, "10.0.0.1", "ui",
       "allow|ui|enforce|10.0.0.0/8|on the allow list of ui"},
      {"two monitored denies: the one of all", both_monitor_deny, "10.1.2.3", "ui",
       "would_refuse|all|monitor|10.0.0.0/8|on the deny list of all"},
      {"an enforced refusal outweighs a monitored one", ui_monitor_deny_all_enforce_allow,
       "203.0.113.1", "ui", "refuse|all|enforce|203.0.113.0/24|on the deny list of all"},
      {"a monitored deny of the scope", ui_monitor_deny_all_enforce_allow, "10.1.2.3", "ui",
       "would_refuse|ui|monitor|10.1.0.0/16|on the deny list of ui"},
      {"the first of two allows", two_allows, "10.1.1.1", "ui",
       "allow|ui|enforce|10.0.0.0/8|on the allow list of ui"},
      {"names that stand for nothing", unresolved, "10.1.1.1", "ui",
       "refuse|ui|enforce||not on the allow list of ui"},
      {"names that stand for nothing, loopback", unresolved, "127.0.0.1", "ui",
       "allow||||loopback is always allowed"},
      {"a scope the rules lack", ui_allow, "198.51.100.7", "input:web",
       "allow||||no rule refuses it"},
      {"a scope the rules lack, all denies", all_deny, "203.0.113.9", "input:web",
       "refuse|all|enforce|203.0.113.0/24|on the deny list of all"},
      {"all itself", all_deny, "203.0.113.9", "all",
       "refuse|all|enforce|203.0.113.0/24|on the deny list of all"},
      {"monitored allow list", ui_monitor_allow, "192.0.2.1", "ui",
       "would_refuse|ui|monitor||not on the allow list of ui"},
  };
  for (const auto& c : cases) EXPECT_EQ(Judge(c.rules, c.scope, c.addr), c.verdict) << c.name;
}

TEST(Evaluate, AllInMonitorStillAdmits) {
  // There is no "ui" scope here, so an address judged for "ui" meets nothing but "all".
  ScopeMap rules = {{"all", {.Mode = "monitor", .Allow = {E("198.51.100.0/24")}}},
                    {"agents", {.Mode = "enforce", .Allow = {E("10.0.0.0/8")}}}};
  EXPECT_EQ(Judge(rules, "agents", "198.51.100.9"),
            "allow|all|monitor|198.51.100.0/24|on the allow list of all, which every listener "
            "takes");
  // The allow list of "all" never refuses by itself.
  EXPECT_EQ(Judge(rules, "ui", "203.0.113.1"), "allow||||no rule refuses it");
}

TEST(Compile, NamedSetsAndNames) {
  Sets sets;
  // Three addresses give two prefixes: the mapped one turns into plain IPv4 and the zero address
  // is dropped.
  sets.Cluster = {A("192.0.2.10"), A("::ffff:192.0.2.11"), Addr{}};
  sets.TrustedProxies = {*ParseNetwork("::ffff:198.51.100.7/120")};
  // The key is the canonical form: the entry "API.example." below finds it in lower case and
  // without the final dot.
  sets.Names["api.example"] = {A("2001:db8::5"), A("::ffff:203.0.113.5")};
  sets.Names["bad.example"] = {Addr{}};  // the zero address stands for nothing
  // "not..ok" does not parse, so the other six move into positions 0 to 5. "bad.example" and
  // "none.example" stay as matchers without prefixes, one for having just the zero address, the
  // other for being absent from Names.
  auto list = compileEntries({E("@cluster"), E("@trusted-proxies"), E("API.example."),
                              E("bad.example"), E("@private"), E("none.example"), E("not..ok")},
                             sets);
  // An assertion, because the checks below index up to list[5].
  ASSERT_EQ(list.size(), 6u) << "an entry that does not parse is left out";
  auto texts = [](const Matcher& m) {
    std::vector<std::string> out;
    for (const auto& p : m.Prefixes) out.push_back(p.String());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(list[0]), (V{"192.0.2.10/32", "192.0.2.11/32"}));
  EXPECT_EQ(texts(list[1]), (V{"198.51.100.7/24"}));  // host bits stay; matching ignores them
  EXPECT_EQ(list[2].Entry.Match, "API.example.");     // the entry as the document holds it
  EXPECT_EQ(texts(list[2]), (V{"2001:db8::5/128", "203.0.113.5/32"}));
  EXPECT_TRUE(list[3].Prefixes.empty());
  EXPECT_EQ(texts(list[4]),
            (V{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "fc00::/7"}));
  EXPECT_TRUE(list[5].Prefixes.empty());

  EXPECT_EQ(match(list, A("198.51.100.200")), &list[1]);
  EXPECT_EQ(match(list, A("203.0.113.5")), &list[2]);
  // fc00::/7 fixes seven bits, so it covers fd00:: as well.
  EXPECT_EQ(match(list, A("fd00::1")), &list[4]);
  EXPECT_EQ(match(list, A("2001:db8::6")), nullptr);
  EXPECT_EQ(match(list, Addr{}), nullptr);
  EXPECT_EQ(match(list, A("::")), nullptr) << "no ::/0 from a zero address";
  // The list holds ten prefixes, below kScanAtMost, so this index scans; the hashed path has its
  // own test further down.
  PrefixIndex index(list);
  for (std::string_view a : {"198.51.100.200", "203.0.113.5", "fd00::1", "192.0.2.11", "::"}) {
    EXPECT_EQ(index.Find(list, A(a)), match(list, A(a))) << a;
  }
}

TEST(Compile, Documents) {
  Rules none = Compile(nullptr, {});
  EXPECT_TRUE(none.Current.empty());
  EXPECT_FALSE(none.Previous);
  EXPECT_FALSE(none.Doc);

  auto doc = std::make_shared<Document>();
  // Mode and TLSMin are left out so that the defaults "off" and "1.2" have to come from compiling.
  doc->Scopes["ui"] = {.Allow = {E("10.0.0.0/8")}};
  doc->Scopes["input:web"] = {.Mode = "enforce", .TLSMin = "1.3", .MaxConnections = 9};
  Rules plain = Compile(doc, {});
  EXPECT_EQ(plain.Doc, doc);
  EXPECT_FALSE(plain.Previous);
  EXPECT_EQ(plain.Until, base::kZeroTime);
  const CompiledScope& ui = *plain.Current.at("ui");
  EXPECT_EQ(ui.Name, "ui");
  EXPECT_EQ(ui.Mode, "off");
  EXPECT_EQ(ui.TLSMin, "1.2");
  EXPECT_EQ(ui.Allow.size(), 1u);
  EXPECT_EQ(plain.Current.at("input:web")->TLSMin, "1.3");
  EXPECT_EQ(plain.Current.at("input:web")->MaxConnections, 9);

  // A copy, so doc stays without a trial and the checks on plain are not affected.
  auto trial = std::make_shared<Document>(*doc);
  // "agents" is missing from the current scopes, so finding it in Previous shows that the trial's
  // own map was compiled.
  trial->Trial = Trial{.Until = absl::FromUnixSeconds(1800000000),
                       .Previous = {{"agents", {.Mode = "monitor"}}}};
  Rules r = Compile(trial, {});
  // Previous is dereferenced on the next lines, so the test has to stop if it is missing.
  ASSERT_TRUE(r.Previous);
  EXPECT_EQ(r.Previous->at("agents")->Mode, "monitor");
  EXPECT_EQ(r.Until, absl::FromUnixSeconds(1800000000));
}

TEST(Evaluate, VerdictOutlivesTheRules) {
  Verdict v;
  {
    // The map dies with this block, and from then on the verdict alone keeps the scope alive.
    // Reading the entry and its note afterwards fails if the verdict ever holds the scope by a
    // plain pointer.
    auto c = CompileScopes({{"ui", {.Mode = "enforce", .Deny = {E("10.0.0.1", "the printer")}}}},
                           {});
    v = Evaluate(c, "ui", A("10.0.0.1"));
  }
  EXPECT_EQ(Text(v), "refuse|ui|enforce|10.0.0.1|on the deny list of ui");
  EXPECT_EQ(v.Entry()->Note, "the printer");
  // The text is compared whole, so the order of the keys and the absence of empty ones are part of
  // the check.
  EXPECT_EQ(json::Encode(ToJSON(v)),
            "{\"action\":\"refuse\",\"scope\":\"ui\",\"mode\":\"enforce\",\"entry\":{\"match\":"
            "\"10.0.0.1\",\"note\":\"the printer\"},\"reason\":\"on the deny list of ui\"}");
  EXPECT_EQ(json::Encode(ToJSON(Verdict(kAllow, Verdict::Why::kNoRule))),
            "{\"action\":\"allow\",\"reason\":\"no rule refuses it\"}");
}

TEST(RefuseAtAccept, OnlyEnforcedDenyLists) {
  auto c = CompileScopes({{"ui", {.Mode = "enforce", .Allow = {E("10.0.0.0/8")},
                                  .Deny = {E("10.9.9.9")}}},
                          {"agents", {.Mode = "monitor", .Deny = {E("10.8.8.8")}}},
                          {"all", {.Mode = "enforce", .Deny = {E("203.0.113.0/24")}}}},
                         {});
  struct Case {
    std::string_view scope, addr;
    bool refused;
    std::string_view verdict;
  };
  const Case cases[] = {
      {"ui", "10.9.9.9", true, "refuse|ui|enforce|10.9.9.9|on the deny list of ui"},
      {"ui", "::ffff:10.9.9.9", true, "refuse|ui|enforce|10.9.9.9|on the deny list of ui"},
      {"agents", "10.8.8.8", false, "||||"},  // monitoring
      {"ui", "198.51.100.1", false, "||||"},  // off the allow list: judged per request
      {"ui", "203.0.113.7", true, "refuse|all|enforce|203.0.113.0/24|on the deny list of all"},
      {"", "203.0.113.7", true, "refuse|all|enforce|203.0.113.0/24|on the deny list of all"},
      {"", "10.9.9.9", false, "||||"},
      {"ui", "127.0.0.1", false, "||||"},
  };
  for (const auto& c2 : cases) {
    auto [v, refused] = RefuseAtAccept(c, c2.scope, A(c2.addr));
    EXPECT_EQ(refused, c2.refused) << c2.scope << " " << c2.addr;
    EXPECT_EQ(Text(v), c2.verdict) << c2.scope << " " << c2.addr;
  }
}

TEST(SelfBlock, CallerOnLoopbackDenyListAndMonitoredAllowList) {
  ScopeMap deny_caller = {{"ui", {.Mode = "enforce", .Deny = {E("198.51.100.0/24")}}},
                          {"agents", {.Mode = "enforce", .Deny = {E("192.0.2.0/24")}}}};
  // The zero address and loopback stand before the blocked caller, so both have to be passed over,
  // and the third comes back unmapped.
  auto [who, v, ok] =
      SelfBlock(deny_caller, {}, {Addr{}, A("127.0.0.1"), A("::ffff:198.51.100.7")});
  EXPECT_FALSE(ok);
  EXPECT_EQ(who, A("198.51.100.7"));
  EXPECT_EQ(Text(v), "refuse|ui|enforce|198.51.100.0/24|on the deny list of ui");
  EXPECT_TRUE(std::get<2>(SelfBlock(deny_caller, {}, {A("127.0.0.1"), A("::1")})));
  EXPECT_TRUE(std::get<2>(SelfBlock(deny_caller, {}, {A("192.0.2.1")})))
      << "agents plays no part";

  ScopeMap monitored = {{"ui", {.Mode = "monitor", .Allow = {E("10.0.0.0/8")}}}};
  // One address off the allow list, one on it, and the zero address. If Watch judged the zero
  // address, it would be off the list as well and the size below would be 2.
  std::vector<Addr> callers = {A("::ffff:192.0.2.1"), A("10.1.1.1"), Addr{}};
  auto [none, empty, fine] = SelfBlock(monitored, {}, callers);
  EXPECT_TRUE(fine);
  EXPECT_FALSE(none.Valid());
  EXPECT_EQ(Text(empty), "||||");
  auto watched = Watch(monitored, {}, callers);
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched.begin()->first, A("192.0.2.1"));
  EXPECT_EQ(Text(watched.begin()->second),
            "would_refuse|ui|monitor||not on the allow list of ui");
  // "ui" enforces and there is no "all", so no monitored refusal can arise for any caller.
  EXPECT_TRUE(Watch(deny_caller, {}, callers).empty()) << "refused already, not would-refuse";
}

// 2,000 address and network pairs, judged by Python's ipaddress module:
// whether the network holds the address (each unmapped first, as the rules
// are) must equal what match says.
TEST(Match, AgreesWithPythonIpaddress) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  std::mt19937 rng(114);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  struct Pair {
    std::string addr, net;
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < 2000; ++i) {
    int kind = i % 4;  // v4, v6, IPv4 with a mapped form, an IPv6 network below the mapped range
    bool v6 = kind == 1;
    Addr base;
    base.family = v6 ? Addr::k6 : Addr::k4;
    for (int b = 0; b < (v6 ? 16 : 4); ++b) base.bytes[b] = byte();
    // The + 1 lets the full length come up, so lengths run from /0 to a single host.
    int bits = static_cast<int>(rng() % (base.BitLen() + 1));
    Addr a = base;
    if (rng() % 2) {  // one bit flipped: inside the network or outside
      // Bits count from the top: bit 10 is mask 0x20 of byte 1. In a /24, flipping bit 30 stays
      // inside and flipping bit 10 leaves it. Two unrelated random addresses would seldom share a
      // long prefix.
      int bit = static_cast<int>(rng() % base.BitLen());
      a.bytes[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    std::string net_text = Prefix::Of(base, bits).String();
    std::string addr_text = a.String();
    if (kind == 2) {
      // Form 0 maps the network, 1 the address and 2 both. The length grows by 96, so a /24 is
      // written as /120.
      int form = static_cast<int>(rng() % 3);  // the network, the address or both mapped
      if (form != 1) net_text = fmt::format("::ffff:{}/{}", base.String(), bits + 96);
      if (form != 0) addr_text = "::ffff:" + a.String();
    }
    if (kind == 3) {
      // Lengths 80 to 95 end inside the ::ffff: part, so the network cannot be read as IPv4. As
      // addresses are unmapped first, none of these pairs may match.
      net_text = fmt::format("::ffff:{}/{}", base.String(), 80 + rng() % 16);
      if (rng() % 2) addr_text = "::ffff:" + a.String();
    }
    pairs.push_back({addr_text, net_text});
  }
  std::string path = ::testing::TempDir() + "/firewall_pairs.txt";
  {
    // The block closes the stream, so the pairs are on disk before Python opens the file.
    std::ofstream out(path);
    for (const auto& p : pairs) out << p.addr << " " << p.net << "\n";
  }
  // strict=False is needed because the networks carry host bits, which ipaddress would otherwise
  // reject.
  std::string script =
      "import ipaddress, sys\n"
      "for line in open(sys.argv[1]):\n"
      "    a, n = line.split()\n"
      "    ip = ipaddress.ip_address(a)\n"
      "    if ip.version == 6 and ip.ipv4_mapped is not None:\n"
      "        ip = ip.ipv4_mapped\n"
      "    net = ipaddress.ip_network(n, strict=False)\n"
      "    m = net.network_address.ipv4_mapped if net.version == 6 else None\n"
      "    if m is not None and net.prefixlen >= 96:\n"
      "        net = ipaddress.ip_network('%s/%d' % (m, net.prefixlen - 96), strict=False)\n"
      "    print(1 if ip in net else 0, end='')\n";
  std::string script_path = ::testing::TempDir() + "/firewall_pairs.py";
  // The temporary stream closes at the end of this statement, before popen starts the script.
  std::ofstream(script_path) << script;
  FILE* p = ::popen(("/usr/bin/python3 " + script_path + " " + path).c_str(), "r");
  ASSERT_TRUE(p);
  std::string got;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  // A non-zero status means that the script stopped early, for instance on text that ipaddress
  // does not accept.
  ASSERT_EQ(::pclose(p), 0);
  // The script prints one digit per pair and no newline, so got[i] is the answer for pairs[i].
  ASSERT_EQ(got.size(), pairs.size());
  int inside = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Going through compileEntries tests the parsing and unmapping of the network along with the
    // match.
    auto list = compileEntries({E(pairs[i].net)}, {});
    ASSERT_EQ(list.size(), 1u) << pairs[i].net;
    // match does not unmap, so the caller does it here, as Evaluate does.
    bool ours = match(list, A(pairs[i].addr).Unmap()) != nullptr;
    EXPECT_EQ(ours, got[i] == '1') << pairs[i].addr << " in " << pairs[i].net;
    inside += ours;
  }
  // Agreement means little if nearly everything is outside. Of the 1,500 pairs that can match,
  // about half keep the address unflipped and are surely inside.
  EXPECT_GT(inside, 500);
}

}  // namespace
}  // namespace orvanel::firewall

namespace orvanel::firewall {
namespace {

// A long list is found through its per-length hashes: the same first
// matcher as the scan, for addresses inside, at the edges of and outside
// its networks, with overlaps and repeats.
TEST(PrefixIndex, LongListsAgreeWithTheScan) {
  std::mt19937 rng(7);
  std::vector<Matcher> list;
  auto rand_addr = [&](bool v4) {
    Addr a;
    a.family = v4 ? Addr::k4 : Addr::k6;
    // Bytes from 0 to 3 alone make addresses share long prefixes, so networks overlap and repeat
    // and many lookups have several candidates.
    for (int i = 0; i < (v4 ? 4 : 16); ++i) a.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(rng() % 4);
    return a;
  };
  for (int i = 0; i < 300; ++i) {
    bool v4 = rng() % 3 != 0;
    Addr base = rand_addr(v4);
    int bits = static_cast<int>(rng() % (v4 ? 33 : 129));
    Matcher m;
    m.Entry.Match = std::to_string(i);
    m.Prefixes.push_back(Prefix::Of(base, bits));  // host bits kept, as entries may
    // A second prefix on some matchers sets prefix positions apart from matcher positions; an
    // index that mixed them up would fail below.
    if (i % 7 == 0) m.Prefixes.push_back(Prefix::Host(rand_addr(v4)));
    list.push_back(std::move(m));
  }
  PrefixIndex idx(list);
  // Proves that the hashed path is in use; with lengths empty the loop would compare one scan with
  // another.
  ASSERT_FALSE(idx.lengths.empty());
  int hits = 0;
  for (int i = 0; i < 20000; ++i) {
    Addr a = rand_addr(rng() % 3 != 0);
    const Matcher* want = match(list, a);
    // Equal pointers mean the same first matcher, where a mere hit on a later overlapping network
    // would not do.
    EXPECT_EQ(idx.Find(list, a), want) << a.String();
    hits += want != nullptr;
  }
  // Keeps the comparison from passing on misses alone.
  EXPECT_GT(hits, 5000);
  // The hashes compare masked bytes without asking Prefix::Contains, so Find has to reject the
  // zero address by itself.
  EXPECT_EQ(idx.Find(list, Addr{}), nullptr);
}

}  // namespace
}  // namespace orvanel::firewall
