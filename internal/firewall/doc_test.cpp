/*
 * Checks scope names, entry parsing, normalisation, trials and change detection against fixed
 * expectations, error texts included, so rewording a message in doc.cpp means changing it here as
 * well. Several tests run a table of cases through one loop, and small helpers build the entries,
 * documents and scope maps for them. One test instead compares ParseEntry with stored results read
 * from testdata/entries.txt. Two of the document tests start from WithTrial, whose current and
 * previous scopes differ in mode, so that a mode read back tells which side was chosen.
 */
#include "internal/firewall/doc.h"

#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace orvanel::firewall {
namespace {

// Decodes two hex digits to one byte and drops a last odd digit. Hex lets a text hold tabs or line
// breaks although the data file is split at both.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Scopes, Names) {
  // The longest name that passes: 63 is the limit on the id, not counting the six bytes of
  // "input:".
  std::string longest = "input:" + std::string(63, 'a');
  for (std::string ok : {"all", "ui", "agents", "input:syslog", "input:0-a_b", longest.c_str()}) {
    EXPECT_TRUE(ValidScope(ok)) << ok;
  }
  struct Case {
    std::string_view name, message;
  };
  // Scope names are case-sensitive. "input:" with nothing after it is not an input scope and gets
  // the general message, while a bad id after it gets the narrower one. The last id has 26 + 26 +
  // 12 = 64 letters, one over the limit. The tab comes back escaped, as base::Quote writes it.
  const Case cases[] = {
      {"UI", "scope \"UI\": the scopes are all, ui, agents and input:<id>"},
      {"input:", "scope \"input:\": the scopes are all, ui, agents and input:<id>"},
      {"Input:x", "scope \"Input:x\": the scopes are all, ui, agents and input:<id>"},
      {"", "scope \"\": the scopes are all, ui, agents and input:<id>"},
      {"input:Bad", "scope \"input:Bad\": \"Bad\" is not an input id"},
      {"input:-a", "scope \"input:-a\": \"-a\" is not an input id"},
      {"input:a\tb", "scope \"input:a\\tb\": \"a\\tb\" is not an input id"},
      {"input:abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl",
       "scope \"input:abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl\": "
       "\"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl\" is not an input id"},
  };
  for (const auto& c : cases) {
    auto st = ValidScope(c.name);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

TEST(Entries, CanonicalForms) {
  struct Case {
    std::string_view in, text;
    EntryKind kind;
    std::string_view prefix;  // empty: none
  };
  const Case cases[] = {
      {" 10.0.0.5 ", "10.0.0.5", KindAddress, "10.0.0.5/32"},
      {"::ffff:192.0.2.1", "192.0.2.1", KindAddress, "192.0.2.1/32"},
      {"2001:DB8:0:0::1", "2001:db8::1", KindAddress, "2001:db8::1/128"},
      {"10.1.2.3/8", "10.0.0.0/8", KindNetwork, "10.0.0.0/8"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", KindNetwork, "10.0.0.0/8"},
      {"::ffff:0:0/96", "0.0.0.0/0", KindNetwork, "0.0.0.0/0"},
      {"2001:db8::1/32", "2001:db8::/32", KindNetwork, "2001:db8::/32"},
      {"::ffff:0:0/80", "::/80", KindNetwork, "::/80"},  // stays IPv6
      {"1.2.3.4/32", "1.2.3.4/32", KindNetwork, "1.2.3.4/32"},
      {"Example.COM.", "example.com", KindName, ""},
      {"_sip._tcp.example.com", "_sip._tcp.example.com", KindName, ""},
      {"1.2.3.4a", "1.2.3.4a", KindName, ""},
      {"localhost", "localhost", KindName, ""},
      {"@Private", "@private", KindSet, ""},
      {"\t@CLUSTER", "@cluster", KindSet, ""},
      {"@trusted-proxies", "@trusted-proxies", KindSet, ""},
  };
  for (const auto& c : cases) {
    auto e = ParseEntry(c.in);
    ASSERT_TRUE(e) << c.in << ": " << e.error().message();
    EXPECT_EQ(e->text, c.text) << c.in;
    EXPECT_EQ(e->kind, c.kind) << c.in;
    EXPECT_EQ(e->prefix ? e->prefix->String() : "", c.prefix) << c.in;
  }
}

TEST(Entries, Refusals) {
  // Four labels of 63 bytes and three dots make 63 * 4 + 3 = 255. Cutting this to 254 or 253
  // shortens the last label to 62 or 61, which is still a good label, so the total length alone
  // decides.
  std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                          std::string(63, 'c') + "." + std::string(63, 'd');  // 255 bytes
  std::string name254 = long_name.substr(0, 254);
  std::string name253 = long_name.substr(0, 253);
  ASSERT_TRUE(ParseEntry(name253)) << "253 bytes pass";
  ASSERT_TRUE(ParseEntry(name253 + ".")) << "the trailing dot is not counted";
  // 257 bytes, so it breaks the length rule too; the expected message shows that the wildcard test
  // comes first.
  std::string wild = "*." + long_name;
  struct Case {
    std::string in, message;
  };
  // The messages show which branch of ParseEntry took the text. "10.0.0.5." has nothing but digits
  // and dots, so it is read as an address and its last dot is not dropped as it is for a name.
  // "example.com.." loses one dot and still ends in an empty label. "fe80::1%eth0" is quoted
  // without its outer spaces. "ü" is two UTF-8 bytes outside the allowed ASCII set, and the label
  // of 64 letters is one too long.
  const Case cases[] = {
      {"", "an entry is empty"},
      {" \t\n", "an entry is empty"},
      {"10.0.0", "\"10.0.0\" is not an address (10.0.0.5, 2001:db8::1, without a zone)"},
      {"10.0.0.5.", "\"10.0.0.5.\" is not an address (10.0.0.5, 2001:db8::1, without a zone)"},
      {"010.0.0.1", "\"010.0.0.1\" is not an address (10.0.0.5, 2001:db8::1, without a zone)"},
      {" fe80::1%eth0 ",
       "\"fe80::1%eth0\" is not an address (10.0.0.5, 2001:db8::1, without a zone)"},
      {"1.2.3.4/33", "\"1.2.3.4/33\" is not a network (10.0.0.0/8, 2001:db8::/32)"},
      {"fe80::%eth0/64", "\"fe80::%eth0/64\" is not a network (10.0.0.0/8, 2001:db8::/32)"},
      {"example.com/24", "\"example.com/24\" is not a network (10.0.0.0/8, 2001:db8::/32)"},
      {"*.example.com",
       "\"*.example.com\": a DNS name is matched by the addresses it resolves to, so it cannot "
       "have a wildcard"},
      {wild, base::Quote(wild) +
                 ": a DNS name is matched by the addresses it resolves to, so it cannot have a "
                 "wildcard"},
      {name254, base::Quote(name254) + " is not a DNS name"},
      {"a..b", "\"a..b\" is not an address, a network, a DNS name or a named set"},
      {"example.com..",
       "\"example.com..\" is not an address, a network, a DNS name or a named set"},
      {".example.com", "\".example.com\" is not an address, a network, a DNS name or a named set"},
      {"-a.example", "\"-a.example\" is not an address, a network, a DNS name or a named set"},
      {"a-.example", "\"a-.example\" is not an address, a network, a DNS name or a named set"},
      {"bücher.example", "\"bücher.example\" is not an address, a network, a DNS name or a named set"},
      {std::string(64, 'a') + ".example",
       base::Quote(std::string(64, 'a') + ".example") +
           " is not an address, a network, a DNS name or a named set"},
      {"@office", "\"@office\": the named sets are @private, @cluster and @trusted-proxies"},
      {"@", "\"@\": the named sets are @private, @cluster and @trusted-proxies"},
  };
  for (const auto& c : cases) {
    auto e = ParseEntry(c.in);
    ASSERT_FALSE(e) << c.in << " gave " << e->text;
    EXPECT_EQ(e.error().message(), c.message);
  }
}

// 10,000 entry texts that testdata/gen.go read with Go's net/netip: the same
// canonical text and kind, or both refuse.
TEST(Entries, AgreeWithGoNetip) {
  std::ifstream in(testutil::SourcePath("internal/firewall") / "testdata" / "entries.txt");
  ASSERT_TRUE(in);
  std::string line;
  int n = 0, accepted = 0;
  // A line is read as the hex of the text, a tab, and either "refused" or a kind, another tab and
  // the hex of the canonical text.
  while (std::getline(in, line)) {
    ++n;
    size_t tab = line.find('\t');
    std::string text = Unhex(line.substr(0, tab));
    std::string rest = line.substr(tab + 1);
    auto e = ParseEntry(text);
    if (rest == "refused") {
      EXPECT_FALSE(e) << base::Quote(text) << " gave " << e->text;
      continue;
    }
    ++accepted;
    size_t tab2 = rest.find('\t');
    std::string kind = rest.substr(0, tab2);
    std::string canon = Unhex(rest.substr(tab2 + 1));
    ASSERT_TRUE(e) << base::Quote(text) << ": " << e.error().message();
    EXPECT_EQ(e->text, canon) << base::Quote(text);
    EXPECT_EQ(e->kind, kind == "address" ? KindAddress : KindNetwork) << base::Quote(text);
    EXPECT_EQ(e->prefix->String(), kind == "address" ? canon + (e->prefix->v4 ? "/32" : "/128")
                                                     : canon);
  }
  // The exact count catches a truncated file, which would otherwise pass with fewer lines; the
  // lower bound on accepted makes sure that successful parses were compared as well.
  EXPECT_EQ(n, 10000);
  EXPECT_GT(accepted, 4000);
}

Entry E(std::string match, std::string note = "") {
  return Entry{.Match = std::move(match), .Note = std::move(note)};
}

TEST(Entries, ListsDropLaterDuplicates) {
  std::set<std::string> names;
  auto got = normalizeEntries(
      "ui", "allow",
      {E("10.0.0.1", " A "), E("::ffff:10.0.0.1", "B"), E("Host.Example."), E("host.example", "x")},
      &names);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<Entry>{E("10.0.0.1", "A"), E("host.example")}));
  EXPECT_EQ(names, (std::set<std::string>{"host.example"}));
  EXPECT_TRUE(normalizeEntries("ui", "deny", {}, &names)->empty());

  // One bad entry fails the whole list, even with a good one before it, and the scope and list are
  // put in front of the message.
  auto bad = normalizeEntries("input:web", "deny", {E("10.0.0.1"), E("10.0.0")}, &names);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "scope input:web, deny: \"10.0.0\" is not an address (10.0.0.5, 2001:db8::1, without a "
            "zone)");
}

TEST(Entries, NotesAreCountedInBytes) {
  std::set<std::string> names;
  std::string two_hundred(200, 'n');
  // By characters this note is half the limit; by bytes it is one over, so the byte count alone
  // can refuse it.
  std::string hundred_chars;  // 99 characters of 2 bytes and one of 3: 201 bytes
  for (int i = 0; i < 99; ++i) hundred_chars += "é";
  hundred_chars += "€";
  ASSERT_EQ(hundred_chars.size(), 201u);
  // 203 bytes go in, but trimming comes before the count and leaves 200.
  EXPECT_TRUE(normalizeEntries("ui", "allow", {E("10.0.0.1", "  " + two_hundred + "\n")}, &names));
  auto got = normalizeEntries("ui", "allow", {E("10.1.2.3/8", hundred_chars)}, &names);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "scope ui, allow: the note on 10.0.0.0/8 is longer than 200 characters");
}

std::vector<Entry> Many(int n, std::string_view fmt_prefix = "10.0.") {
  std::vector<Entry> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(E(fmt::format("{}{}.{}", fmt_prefix, i / 256, i % 256)));
  }
  return out;
}

// The end is excluded: NameEntries(32, 65) gives 33 names, host32 to host64.
std::vector<Entry> NameEntries(int from, int to) {
  std::vector<Entry> out;
  for (int i = from; i < to; ++i) out.push_back(E(fmt::format("host{}.example", i)));
  return out;
}

TEST(Documents, NormalizeLimitsAndMessages) {
  struct Case {
    std::string name;
    Document doc;
    std::string message;  // empty: passes
  };
  auto with = [](std::string scope, Scope s) {
    Document d;
    d.Scopes[std::move(scope)] = std::move(s);
    return d;
  };
  // The same 64 names in each of five scopes are 320 mentions but 64 distinct names, just at the
  // limit.
  Document five_scopes;
  for (std::string s : {"all", "ui", "agents", "input:a", "input:b"}) {
    five_scopes.Scopes[s].Deny = NameEntries(0, 64);
  }
  // The trial adds 136 names of its own, 200 in all. It passes because Normalize collects them in
  // a second set that is not measured against the limit.
  Document previous_names = with("ui", Scope{.Allow = NameEntries(0, 64)});
  previous_names.Trial = Trial{.Previous = {{"ui", Scope{.Allow = NameEntries(64, 200)}}}};
  Document bad_previous = with("ui", Scope{});
  bad_previous.Trial = Trial{.Previous = {{"agents", Scope{.Mode = "Enforce"}}}};
  Document bad_previous_name;
  bad_previous_name.Trial = Trial{.Previous = {{"UI", Scope{}}}};

  // Limits are tried on both sides: 500 + 12 entries pass and 500 + 13 do not, 64 names pass and
  // 32 + 33 do not. With 257 + 256 the two lists share 256 addresses, yet the sum of both sizes
  // counts. An error in a previous scope carries "trial.previous: " in front; a bad scope name is
  // reported in quotes, a bad mode with the plain scope name.
  std::vector<Case> cases = {
      {"empty", Document{}, ""},
      {"mode Enforce", with("ui", Scope{.Mode = "Enforce"}),
       "scope ui: mode \"Enforce\" is not off, monitor or enforce"},
      {"tls 1.1", with("ui", Scope{.TLSMin = "1.1"}),
       "scope ui: tls_min \"1.1\" is not 1.2 or 1.3"},
      {"tls on agents", with("agents", Scope{.TLSMin = "1.3"}),
       "scope agents: tls_min is set on ui (the main listener, agents included) and on the inputs"},
      {"tls on all", with("all", Scope{.TLSMin = "1.3"}),
       "scope all: tls_min is set on ui (the main listener, agents included) and on the inputs"},
      {"tls on input", with("input:web", Scope{.TLSMin = "1.3"}), ""},
      {"tls on ui", with("ui", Scope{.TLSMin = "1.2"}), ""},
      {"limit -1", with("input:web", Scope{.MaxConnections = -1}),
       "scope input:web: max_connections is between 0 (no limit) and 1000000"},
      {"limit too high", with("input:web", Scope{.MaxConnections = 1000001}),
       "scope input:web: max_connections is between 0 (no limit) and 1000000"},
      {"limit highest", with("input:web", Scope{.MaxConnections = 1000000}), ""},
      {"limit on ui", with("ui", Scope{.MaxConnections = 10}),
       "scope ui: max_connections is set on the inputs"},
      {"512 entries", with("ui", Scope{.Allow = Many(500), .Deny = Many(12, "10.9.")}), ""},
      {"513 entries", with("ui", Scope{.Allow = Many(500), .Deny = Many(13, "10.9.")}),
       "scope ui: 513 entries; at most 512"},
      {"513 entries before duplicates go", with("ui", Scope{.Allow = Many(257), .Deny = Many(256)}),
       "scope ui: 513 entries; at most 512"},
      {"64 names", with("ui", Scope{.Allow = NameEntries(0, 64)}), ""},
      {"65 names", with("ui", Scope{.Allow = NameEntries(0, 32), .Deny = NameEntries(32, 65)}),
       "the rules name 65 DNS names; at most 64"},
      {"one name in five scopes counts once", five_scopes, ""},
      {"names of the previous scopes do not count", previous_names, ""},
      {"previous scope", bad_previous,
       "trial.previous: scope agents: mode \"Enforce\" is not off, monitor or enforce"},
      {"previous scope name", bad_previous_name,
       "trial.previous: scope \"UI\": the scopes are all, ui, agents and input:<id>"},
      {"scope name", with("input:Bad", Scope{}), "scope \"input:Bad\": \"Bad\" is not an input id"},
      {"entry", with("agents", Scope{.Deny = {E("a..b")}}),
       "scope agents, deny: \"a..b\" is not an address, a network, a DNS name or a named set"},
  };
  for (auto& c : cases) {
    auto st = c.doc.Normalize();
    EXPECT_EQ(st ? "" : st.error().message(), c.message) << c.name;
  }
}

TEST(Documents, NormalizeRewritesInPlace) {
  Document d;
  d.Scopes["ui"] = Scope{.Mode = "monitor",
                         .Allow = {E(" 10.1.2.3/8 ", " office "), E("10.0.0.0/8", "dup")},
                         .Deny = {E("10.0.0.0/8")}};
  ASSERT_TRUE(d.Normalize());
  EXPECT_EQ(d.Scopes["ui"].Allow, (std::vector<Entry>{E("10.0.0.0/8", "office")}));
  EXPECT_EQ(d.Scopes["ui"].Deny, (std::vector<Entry>{E("10.0.0.0/8")}));  // on both lists
  EXPECT_EQ(d.Scopes["ui"].Mode, "monitor");
}

Document WithTrial(base::Time until) {
  Document d;
  d.Scopes["ui"] = Scope{.Mode = "enforce", .Allow = {E("10.0.0.0/8")}};
  d.Trial = Trial{.Until = until, .By = "ann", .Previous = {{"ui", Scope{.Mode = "monitor"}}}};
  d.Version = 7;
  d.UpdatedBy = "ann";
  return d;
}

TEST(Documents, EffectiveAndSettledRollBackAtUntil) {
  base::Time until = absl::FromUnixSeconds(1793888701);  // 2026-11-05T14:25:01Z
  Document d = WithTrial(until);
  // The instant just before until must still be inside the trial and until itself already outside,
  // which pins the comparison to t >= Until.
  base::Time before = until - absl::Nanoseconds(1);
  EXPECT_EQ(d.Effective(before).at("ui").Mode, "enforce");
  EXPECT_EQ(d.Effective(until).at("ui").Mode, "monitor");
  EXPECT_EQ(WithTrial(base::kZeroTime).Effective(absl::UnixEpoch()).at("ui").Mode, "monitor");

  // Settling drops the trial either way: while it runs, the new scopes are kept as if confirmed;
  // once it has ended, the previous ones take their place.
  auto running = d.Settled(before);
  EXPECT_FALSE(running.rolled_back);
  EXPECT_FALSE(running.doc.Trial);
  EXPECT_EQ(running.doc.Scopes.at("ui").Mode, "enforce");
  auto ended = d.Settled(until);
  EXPECT_TRUE(ended.rolled_back);
  EXPECT_FALSE(ended.doc.Trial);
  EXPECT_EQ(ended.doc.Scopes.at("ui").Mode, "monitor");
  EXPECT_EQ(ended.doc.Version, 7);
  EXPECT_EQ(ended.doc.UpdatedBy, "ann");
  EXPECT_TRUE(d.Trial) << "the original keeps its trial";

  auto none = Document{}.Settled(until);
  EXPECT_FALSE(none.rolled_back);
  EXPECT_TRUE(none.doc.Scopes.empty());
  Document plain;
  plain.Scopes["agents"].Mode = "monitor";
  EXPECT_EQ(plain.Effective(until).at("agents").Mode, "monitor");
}

TEST(Documents, NamesAndClone) {
  Document d = WithTrial(absl::UnixEpoch());
  d.Scopes["ui"].Allow.push_back(E("b.example"));
  // "@cluster" is a set and "not..valid" does not parse, so neither is a name; "b.example" stands
  // in two scopes and is listed once.
  d.Scopes["agents"].Deny = {E("a.example"), E("b.example"), E("@cluster"), E("not..valid")};
  d.Trial->Previous["ui"].Allow = {E("c.example")};
  EXPECT_EQ(d.Names(), (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  EXPECT_TRUE(Document{}.Names().empty());

  Document c = d.Clone();
  c.Trial->Previous["ui"].Allow.clear();
  c.Scopes["ui"].Disabled = Disabled{.By = "x"};
  EXPECT_EQ(d.Trial->Previous["ui"].Allow.size(), 1u);
  EXPECT_FALSE(d.Scopes["ui"].Disabled);
}

// Spelling out the map's own value type lets the nested braces below, designated initialisers
// included, convert to scopes.
ScopeMap M(std::initializer_list<std::pair<const std::string, Scope>> l) { return ScopeMap(l); }

TEST(Changes, Tightens) {
  Entry a = E("10.0.0.1"), b = E("10.0.0.2"), c = E("10.0.0.3");
  struct Case {
    std::string name;
    ScopeMap before, after;
    bool tightens;
  };
  // Widening an allow list or shortening a deny list cuts nobody off, the reverse can, and order
  // and notes make no difference. A "ui" that ends up monitoring does not tighten through its
  // lists. The allow list of "all" matters while "ui" enforces an allow list of its own: dropping
  // b from [a, b], or turning "all" off, may then lose a caller that "ui" does not admit itself.
  // The last two cases show that "agents" and inputs are ignored even when they start to enforce.
  const std::vector<Case> cases = {
      {"ui monitor to enforce with an allow list", M({{"ui", {.Mode = "monitor", .Allow = {a}}}}),
       M({{"ui", {.Mode = "enforce", .Allow = {a}}}}), true},
      {"ui [A] to [A, B]", M({{"ui", {.Mode = "enforce", .Allow = {a}}}}),
       M({{"ui", {.Mode = "enforce", .Allow = {a, b}}}}), false},
      {"ui [A, B] to [A]", M({{"ui", {.Mode = "enforce", .Allow = {a, b}}}}),
       M({{"ui", {.Mode = "enforce", .Allow = {a}}}}), true},
      {"ui [A, B] to [B, A]", M({{"ui", {.Mode = "enforce", .Allow = {a, b}}}}),
       M({{"ui", {.Mode = "enforce", .Allow = {b, a}}}}), false},
      {"ui allow note changed", M({{"ui", {.Mode = "enforce", .Allow = {a}}}}),
       M({{"ui", {.Mode = "enforce", .Allow = {E("10.0.0.1", "new")}}}}), false},
      {"ui new deny entry under enforce", M({{"ui", {.Mode = "enforce", .Deny = {a}}}}),
       M({{"ui", {.Mode = "enforce", .Deny = {a, b}}}}), true},
      {"ui deny entry dropped under enforce", M({{"ui", {.Mode = "enforce", .Deny = {a, b}}}}),
       M({{"ui", {.Mode = "enforce", .Deny = {a}}}}), false},
      {"ui enforce, allow list emptied", M({{"ui", {.Mode = "enforce", .Allow = {a}}}}),
       M({{"ui", {.Mode = "enforce"}}}), false},
      {"ui enforce, first allow list", M({{"ui", {.Mode = "enforce"}}}),
       M({{"ui", {.Mode = "enforce", .Allow = {a}}}}), true},
      {"ui off to enforce without entries", M({}), M({{"ui", {.Mode = "enforce"}}}), false},
      {"ui missing to enforce with a deny entry", M({}),
       M({{"ui", {.Mode = "enforce", .Deny = {a}}}}), true},
      {"ui tls_min empty to 1.3", M({}), M({{"ui", {.TLSMin = "1.3"}}}), true},
      {"ui tls_min 1.3 to 1.2", M({{"ui", {.TLSMin = "1.3"}}}), M({{"ui", {.TLSMin = "1.2"}}}),
       false},
      {"ui tls_min 1.2 to empty", M({{"ui", {.TLSMin = "1.2"}}}), M({{"ui", {}}}), false},
      {"ui enforce to monitor", M({{"ui", {.Mode = "enforce", .Allow = {a}}}}),
       M({{"ui", {.Mode = "monitor", .Allow = {b}}}}), false},
      {"all monitor to enforce with one deny entry", M({{"all", {.Mode = "monitor", .Deny = {a}}}}),
       M({{"all", {.Mode = "enforce", .Deny = {a}}}}), true},
      {"all enforce, same deny list", M({{"all", {.Mode = "enforce", .Deny = {a}}}}),
       M({{"all", {.Mode = "enforce", .Deny = {a}}}}), false},
      {"all enforce, new deny entry", M({{"all", {.Mode = "enforce", .Deny = {a}}}}),
       M({{"all", {.Mode = "enforce", .Deny = {a, c}}}}), true},
      {"all enforce without entries", M({}), M({{"all", {.Mode = "enforce"}}}), false},
      {"all allow entry dropped, ui enforcing an allow list",
       M({{"all", {.Mode = "monitor", .Allow = {a, b}}},
          {"ui", {.Mode = "enforce", .Allow = {c}}}}),
       M({{"all", {.Mode = "monitor", .Allow = {a}}}, {"ui", {.Mode = "enforce", .Allow = {c}}}}),
       true},
      {"all allow entry dropped, ui monitoring",
       M({{"all", {.Mode = "monitor", .Allow = {a, b}}},
          {"ui", {.Mode = "monitor", .Allow = {c}}}}),
       M({{"all", {.Mode = "monitor", .Allow = {a}}}, {"ui", {.Mode = "monitor", .Allow = {c}}}}),
       false},
      {"all allow entry dropped, ui enforcing no allow list",
       M({{"all", {.Mode = "monitor", .Allow = {a, b}}}, {"ui", {.Mode = "enforce"}}}),
       M({{"all", {.Mode = "monitor", .Allow = {a}}}, {"ui", {.Mode = "enforce"}}}), false},
      {"all turned off, ui enforcing an allow list",
       M({{"all", {.Mode = "monitor", .Allow = {a}}}, {"ui", {.Mode = "enforce", .Allow = {c}}}}),
       M({{"all", {.Mode = "off", .Allow = {a}}}, {"ui", {.Mode = "enforce", .Allow = {c}}}}),
       true},
      {"all turned on, ui enforcing an allow list",
       M({{"all", {.Mode = "off", .Allow = {a, b}}}, {"ui", {.Mode = "enforce", .Allow = {c}}}}),
       M({{"all", {.Mode = "monitor", .Allow = {a}}}, {"ui", {.Mode = "enforce", .Allow = {c}}}}),
       false},
      {"agents enforce with an allow list", M({}),
       M({{"agents", {.Mode = "enforce", .Allow = {a}}}}), false},
      {"input enforce with a deny list and limit", M({}),
       M({{"input:web", {.Mode = "enforce", .Deny = {a}, .TLSMin = "1.3", .MaxConnections = 5}}}),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(Tightens(c.before, c.after), c.tightens) << c.name;
}

TEST(Changes, SameScopeAndChanged) {
  Entry a = E("10.0.0.1"), b = E("10.0.0.2");
  // A scope that is off and has no entries equals a missing one, in either direction, and spelling
  // out "1.2" changes nothing.
  EXPECT_TRUE(Changed(M({{"ui", {.Mode = "off"}}}), M({})).empty());
  EXPECT_TRUE(Changed(M({}), M({{"ui", {.Mode = "off", .TLSMin = "1.2"}}})).empty());
  EXPECT_TRUE(SameScope({.Mode = "off"}, {.Disabled = Disabled{.By = "root"}}));
  // Notes and order count here, unlike in tightens, which looks at match texts without regard to
  // order.
  EXPECT_FALSE(SameScope({.Allow = {a}}, {.Allow = {E("10.0.0.1", "note")}}));
  EXPECT_FALSE(SameScope({.Allow = {a, b}}, {.Allow = {b, a}}));
  EXPECT_FALSE(SameScope({.MaxConnections = 1}, {}));
  // "ui" differs in its list, "agents" exists on the left alone and "input:x" on the right alone;
  // "all" is empty on both sides and is left out. The names come back sorted, not in the order
  // given.
  EXPECT_EQ(Changed(M({{"ui", {.Allow = {a}}}, {"agents", {.Mode = "monitor"}}, {"all", {}}}),
                    M({{"ui", {.Allow = {a, b}}}, {"input:x", {.Mode = "enforce"}}, {"all", {}}})),
            (std::vector<std::string>{"agents", "input:x", "ui"}));
}

}  // namespace
}  // namespace orvanel::firewall
