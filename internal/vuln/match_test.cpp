/*
 * Exercises the path from advisory records to findings, first through the free functions on
 * hand-built values, then through Manager on a fixture. Small helpers parse JSON records and build
 * components, findings and affected entries, and most tests walk a table of cases under
 * SCOPED_TRACE so that a failure names its case. The Manager tests fill one advisory set with add
 * and pass it to match or exploitability together with components, optional API hits and exploit
 * data. Checks against the engine's function table are skipped when that table is empty, while the
 * others run on data written here.
 */
#include "internal/vuln/match.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/json/json.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"
#include "internal/vuln/calls/elf.h"
#include "internal/vuln/manager_testing.h"

namespace orvanel::vuln {
namespace {

// ASSERT_TRUE cannot be used in a function that returns a value, so a parse failure is recorded
// and the test goes on with whatever was filled in.
OSV record(const std::string& text) {
  OSV rec;
  auto st = json::Unmarshal(text, &rec);
  EXPECT_TRUE(st) << st.error().message();
  return rec;
}

// Kind and Source stay those of a dpkg package whatever the ecosystem; tests that need a web
// library build the Component themselves. The used list names the executables that reach looks up
// in its tables.
Component comp(std::string eco, std::string name, std::string version, std::vector<std::string> used = {}) {
  return Component{.Part = "os", .Kind = "os-package", .Name = std::move(name), .Version = std::move(version),
                   .Ecosystem = std::move(eco), .Source = "dpkg", .UsedBy = std::move(used)};
}

TEST(MatchTest, SamePackage) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Plain names compare with case, and only https addresses get the looser rule: the http pair
  // differs by nothing but ".git" and still fails. For "b.git/" to equal "b" the slash must go
  // before the ".git" does.
  const std::vector<Case> cases = {
      {"openssl", "openssl", true},
      {"OpenSSL", "openssl", false},
      {"https://github.com/ClickHouse/ClickHouse.git", "https://github.com/clickhouse/clickhouse", true},
      {"https://github.com/vectordotdev/vector/", "https://github.com/vectordotdev/vector.git", true},
      {"https://github.com/a/b.git/", "https://github.com/a/b", true},
      {"https://github.com/a/b", "https://github.com/a/bc", false},
      {"http://github.com/a/b", "http://github.com/a/b.git", false},
  };
  for (const auto& c : cases) EXPECT_EQ(samePackage(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(MatchTest, KeepVersions) {
  std::vector<Component> comps = {comp("Go", "m", "v1.2.0"), comp("npm", "p", "v2.0.0"), comp("PyPI", "q", "v3.0")};
  // The Go component v1.2.0 keeps both spellings and the npm one v2.0.0 keeps "2.0.0", but PyPI's
  // v3.0 matches only literally, so "3.0" is dropped. The second "1.2.0" goes as a duplicate, "9"
  // belongs to no component, and the input order survives.
  EXPECT_EQ(keepVersions({"1.2.0", "v1.2.0", "2.0.0", "3.0", "v3.0", "1.2.0", "9"}, comps),
            (std::vector<std::string>{"1.2.0", "v1.2.0", "2.0.0", "v3.0"}));
}

TEST(MatchTest, Trim) {
  std::vector<Component> comps = {comp("Debian:12", "openssl", "3.0.15-1~deb12u1")};
  std::string refs;
  for (int i = 0; i < 14; ++i) refs += fmt::format(R"({}{{"type":"WEB","url":"https://r/{}"}})", i ? "," : "", i);
  // 2999 bytes of "a", then a two-byte character across the cut.
  std::string details(2999, 'a');
  details += "é and more";
  OSV rec = record(R"({"id":"DEBIAN-CVE-1","modified":"2024-01-01T00:00:00Z","details":")" + details +
                   R"(","references":[)" + refs +
                   R"(],"affected":[{"package":{"ecosystem":"Debian:11","name":"openssl"}},)"
                   R"({"package":{"ecosystem":"Debian:12","name":"openssl"},"versions":["3.0.14","3.0.15-1~deb12u1"]}]})");
  OSV t = trim(comps, rec);
  // Fatal on purpose of the indexing below: with no entry left, Affected[0] would be undefined
  // behaviour.
  ASSERT_EQ(t.Affected.size(), 1u);
  EXPECT_EQ(t.Affected[0].Package.Ecosystem, "Debian:12");
  EXPECT_EQ(t.Affected[0].Versions, std::vector<std::string>{"3.0.15-1~deb12u1"});
  // The cut moves back to byte 2999 rather than split the character, and the dots come on top of
  // the limit: 2999 + 3 = 3002 bytes.
  EXPECT_EQ(t.Details, std::string(2999, 'a') + "...");
  EXPECT_TRUE(json::Marshal(t));
  EXPECT_EQ(t.References.size(), 12u);

  // Nothing of ours: a GHSA record keeps no entry, any other keeps them all.
  std::string other = R"("modified":"2024-01-01T00:00:00Z","affected":[{"package":{"ecosystem":"npm","name":"x"}}]})";
  EXPECT_TRUE(trim(comps, record(R"({"id":"GHSA-x",)" + other)).Affected.empty());
  EXPECT_EQ(trim(comps, record(R"({"id":"CVE-x",)" + other)).Affected.size(), 1u);
  // Exactly 3000 bytes stay as they are.
  OSV exact = record(R"({"id":"X","details":")" + std::string(3000, 'b') + R"("})");
  EXPECT_EQ(trim(comps, exact).Details.size(), 3000u);
}

TEST(MatchTest, AdvisoryRank) {
  EXPECT_EQ(advisoryRank("GO-2024-1"), 0);
  for (auto id : {"UBUNTU-CVE-1", "DEBIAN-CVE-1", "DSA-5000-1", "USN-1-1"}) EXPECT_EQ(advisoryRank(id), 1);
  EXPECT_EQ(advisoryRank("CVE-2024-1"), 2);
  EXPECT_EQ(advisoryRank("PYSEC-1"), 3);
  // The prefixes are matched with case, so a lower-case "go-" falls to the default rank.
  EXPECT_EQ(advisoryRank("go-2024-1"), 3);
  EXPECT_EQ(advisoryRank("GHSA-a"), 4);
}

Finding finding(std::string advisory, std::vector<std::string> aliases, Component c, double score = 0,
                std::string severity = "unknown") {
  Finding f;
  f.Advisory = advisory;
  // The key reads c and therefore has to be built before c is moved into the finding below;
  // advisory is copied above for the same reason.
  f.Key = findingKey(advisory, c);
  f.Aliases = std::move(aliases);
  f.Component = std::move(c);
  f.Score = score;
  f.Severity = std::move(severity);
  return f;
}

TEST(MatchTest, Dedupe) {
  Component lib = comp("npm", "lib", "1.0.0");
  struct Case {
    std::string name;
    std::vector<Finding> in;
    std::vector<std::string> kept;
    // Left empty by cases that need no check beyond the kept ids.
    std::function<void(const std::vector<Finding>&)> then;
  };
  std::vector<Case> cases;
  {
    Finding ghsa = finding("GHSA-aaaa", {"CVE-2024-1"}, lib, 7.5, "high");
    ghsa.Vector = "CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:N/I:N/A:H";
    ghsa.ScoreSource = "CVSS 3.1";
    ghsa.Fixed = "1.0.1";
    // The CVE record wins by rank (2 against 4) although it comes second. Being unrated, it takes
    // over severity, score, source and fix from the GHSA record, whose id becomes an alias.
    cases.push_back({"GHSA with a CVE alias", {ghsa, finding("CVE-2024-1", {}, lib)}, {"CVE-2024-1"},
                     [](const std::vector<Finding>& out) {
                       EXPECT_EQ(out[0].Aliases, std::vector<std::string>{"GHSA-aaaa"});
                       EXPECT_EQ(out[0].Severity, "high");
                       EXPECT_EQ(out[0].Score, 7.5);
                       EXPECT_EQ(out[0].ScoreSource, "CVSS 3.1");
                       EXPECT_EQ(out[0].Fixed, "1.0.1");
                     }});
  }
  {
    Finding ghsa = finding("GHSA-bbbb", {"CVE-2024-2"}, lib, 0, "medium");
    ghsa.ScoreSource = "advisory database";
    // "CVSS 3.1" passes over unchanged in the case above, but "advisory database" would no longer
    // say whose database is meant, so the source becomes the id GHSA-bbbb. The input order is
    // reversed here as well.
    cases.push_back({"a word rating names its advisory", {finding("CVE-2024-2", {}, lib), ghsa}, {"CVE-2024-2"},
                     [](const std::vector<Finding>& out) {
                       EXPECT_EQ(out[0].Severity, "medium");
                       EXPECT_EQ(out[0].ScoreSource, "GHSA-bbbb");
                     }});
  }
  // Merging does not look for the highest score: the absorbed 9.8 is dropped because the kept
  // record has a rating, 5.0.
  cases.push_back({"a rated CVE keeps its own", {finding("GHSA-c", {"CVE-3"}, lib, 9.8, "critical"),
                                                   finding("CVE-3", {}, lib, 5.0, "medium")},
                   {"CVE-3"}, [](const std::vector<Finding>& out) { EXPECT_EQ(out[0].Score, 5.0); }});
  // Both rank 0 and each names the other, so exactly one must survive. It is the lower id,
  // although that one is listed second.
  cases.push_back({"two GO- records aliasing each other",
                   {finding("GO-2024-0002", {"GO-2024-0001"}, lib), finding("GO-2024-0001", {"GO-2024-0002"}, lib)},
                   {"GO-2024-0001"}});
  // The alias matches, but one finding is for version 1.0.0 and the other for 2.0.0, so both stay,
  // in input order.
  cases.push_back({"other versions stay apart",
                   {finding("GHSA-d", {"CVE-4"}, lib), finding("CVE-4", {}, comp("npm", "lib", "2.0.0"))},
                   {"GHSA-d", "CVE-4"}});
  cases.push_back({"no alias, no merge", {finding("CVE-5", {}, lib), finding("CVE-6", {}, lib)}, {"CVE-5", "CVE-6"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = dedupe(c.in);
    std::vector<std::string> kept;
    for (const auto& f : out) kept.push_back(f.Advisory);
    EXPECT_EQ(kept, c.kept);
    // Calling an empty std::function throws, hence the test before the call.
    if (c.then) c.then(out);
  }
}

// Puts the given JSON array under "imports" of EcosystemSpecific, the place Affected::imports()
// reads. The package name is openssl in every entry; only the ecosystem varies.
Affected importing(std::string eco, const std::string& imports) {
  Affected a;
  a.Package = {std::move(eco), "openssl", ""};
  auto v = json::Parse(R"({"imports":)" + imports + "}");
  EXPECT_TRUE(v);
  a.EcosystemSpecific = *v;
  return a;
}

TEST(MatchTest, ReachOverTheEnginesFunctionTable) {
  auto tables = testing::engineTables();
  if (tables->empty()) GTEST_SKIP() << "ORVANEL_BINARY is not set";
  // The cases below count on this symbol. Entries have the form library, dot, symbol, grouped by
  // executable.
  ASSERT_TRUE(tables->at("engine").contains("libssl.so.3.SSL_read"));
  // The engine carries no call graph in this build: one from its table.
  FuncTables graph{{"engine", {"libssl.so.3.SSL_read", "self.main"}}};
  Component ssl = comp("Debian:12", "openssl", "3.0.15-1~deb12u1", {"engine"});
  Component web = Component{.Part = "web", .Kind = "library", .Name = "uplot", .Version = "1.6.30",
                            .Ecosystem = "npm", .UsedBy = {"engine"}};
  struct Case {
    std::string name;
    std::string imports;  // empty: no entry
    const FuncTables* graphs;
    Component c;
    std::string reach;
    std::vector<std::string> symbols;
  };
  // Without a graph the best answer is "linked"; with one it is "called" or "not-called". Symbols
  // absent from the table are left out of the result, and when only the library is found its bare
  // name is reported. "unknown" covers every case with too little to go on: no entry, no imports,
  // no users, an npm component, or one user ("agent linux/amd64") without data, which keeps the
  // engine's own miss from counting as "not-called".
  const std::vector<Case> cases = {
      {"linked", R"([{"path":"libssl.so.3","symbols":["SSL_read","SSL_no_such"]}])", nullptr, ssl, "linked",
       {"libssl.so.3.SSL_read"}},
      {"called", R"([{"path":"libssl.so.3","symbols":["SSL_read"]}])", &graph, ssl, "called",
       {"libssl.so.3.SSL_read"}},
      {"called package", R"([{"path":"libssl.so.3"}])", &graph, ssl, "called", {"libssl.so.3"}},
      {"package linked, symbol not", R"([{"path":"libssl.so.3","symbols":["SSL_no_such"]}])", nullptr, ssl,
       "package", {"libssl.so.3"}},
      {"not linked", R"([{"path":"libnosuch.so.1","symbols":["f"]}])", nullptr, ssl, "not-linked", {}},
      {"not called", R"([{"path":"libssl.so.3","symbols":["SSL_write"]}])", &graph, ssl, "not-called", {}},
      {"no imports", "[]", nullptr, ssl, "unknown", {}},
      {"no entry", "", nullptr, ssl, "unknown", {}},
      {"npm", R"([{"path":"libssl.so.3","symbols":["SSL_read"]}])", nullptr, web, "unknown", {}},
      {"a user without data", R"([{"path":"libssl.so.3","symbols":["SSL_write"]}])", &graph,
       comp("Debian:12", "openssl", "3", {"engine", "agent linux/amd64"}), "unknown", {}},
      {"no users", R"([{"path":"libssl.so.3","symbols":["SSL_read"]}])", nullptr, comp("Debian:12", "openssl", "3"),
       "unknown", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text would give unparsable JSON, so "[]" stands in to build the entry. The call
    // below passes null in that case, which keeps "no entry" distinct from "no imports".
    Affected a = importing(c.c.Ecosystem, c.imports.empty() ? "[]" : c.imports);
    Reach r = reach(c.imports.empty() ? nullptr : &a, tables.get(), c.graphs, c.c);
    EXPECT_EQ(r.value, c.reach);
    EXPECT_EQ(r.symbols, c.symbols);
  }
}

TEST(MatchTest, ReachKeepsTenSymbols) {
  FuncTables table{{"engine", {}}};
  std::string syms;
  for (int i = 0; i < 12; ++i) {
    // Two digits make text order and numeric order agree, so the tenth of the twelve symbols, f09,
    // is last whether the table's or the advisory's order is followed.
    table["engine"].insert(fmt::format("libssl.so.3.f{:02}", i));
    syms += fmt::format(R"({}"f{:02}")", i ? "," : "", i);
  }
  Affected a = importing("Debian:12", R"([{"path":"libssl.so.3","symbols":[)" + syms + "]}]");
  Reach r = reach(&a, &table, nullptr, comp("Debian:12", "openssl", "3", {"engine"}));
  EXPECT_EQ(r.value, "linked");
  ASSERT_EQ(r.symbols.size(), 10u);
  EXPECT_EQ(r.symbols[9], "libssl.so.3.f09");
}

// GoogleTest builds a new fixture for each test, so stores and advisory sets are not carried over.
// dir is declared before m and is therefore destroyed after it, which keeps the directory in place
// for as long as the manager exists.
class MatchManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.State = testing::openStore(dir / "state");
    m.Funcs = [] { return testing::engineTables(); };
  }
  void add(const std::string& text) {
    OSV rec = record(text);
    // Keyed by id: adding a second record with the same id replaces the first.
    set[rec.ID] = rec;
  }
  testutil::TempDir dir{"vuln-match"};
  Manager m;
  Advisories set;
};

TEST_F(MatchManagerTest, LocalMatching) {
  add(R"({"id":"DEBIAN-CVE-2024-13176","modified":"2025-01-20T10:00:00Z","upstream":["CVE-2024-13176"],)"
      R"("affected":[{"package":{"name":"openssl","ecosystem":"Debian:12"},"ranges":[{"type":"ECOSYSTEM",)"
      R"("events":[{"introduced":"0"},{"fixed":"3.0.16-1~deb12u1"}]}],)"
      R"("ecosystem_specific":{"imports":[{"path":"libssl.so.3","symbols":["SSL_read"]}]}}]})");
  add(testing::kOpenSSLCVE);
  // Its range starts at 0 and has no fix, so it would cover every Debian openssl below; only the
  // withdrawn time keeps it from giving a finding.
  add(R"({"id":"DEBIAN-CVE-2024-9999","modified":"2025-01-20T10:00:00Z","withdrawn":"2025-02-01T00:00:00Z",)"
      R"("affected":[{"package":{"name":"openssl","ecosystem":"Debian:12"},"ranges":[{"type":"ECOSYSTEM",)"
      R"("events":[{"introduced":"0"}]}]}]})");
  // Of two components of one name, the first the advisory applies to.
  std::vector<Component> comps = {comp("Debian:12", "openssl", "3.0.16-1~deb12u1", {"engine"}),
                                  comp("Debian:12", "openssl", "3.0.15-1~deb12u1", {"engine"}),
                                  comp("Debian:12", "openssl", "3.0.11-1~deb12u1", {"engine"}),
                                  comp("", "openssl", "3.0.1")};
  Exploits ex;
  ex.kev = {"CVE-2024-13176"};
  ex.scores["CVE-2024-13176"] = EPSS{0.971, 0.99, "2025-06-01"};
  // A null hits pointer leaves the decision to the records' own ranges, which the finding reports
  // as "local".
  auto out = m.match(comps, set, nullptr, ex);
  ASSERT_EQ(out.size(), 1u);
  const Finding& f = out[0];
  EXPECT_EQ(f.Key, "DEBIAN-CVE-2024-13176|Debian:12/openssl");
  EXPECT_EQ(f.Component.Version, "3.0.15-1~deb12u1");
  EXPECT_EQ(f.Matched, "local");
  EXPECT_EQ(f.Fixed, "3.0.16-1~deb12u1");
  EXPECT_EQ(f.CVE, "CVE-2024-13176");
  EXPECT_EQ(f.Aliases, std::vector<std::string>{"CVE-2024-13176"});
  // Rated from its upstream CVE.
  EXPECT_EQ(f.Severity, "medium");
  EXPECT_EQ(f.Score, 5.9);
  EXPECT_EQ(f.ScoreSource, "CVSS 3.1");
  EXPECT_EQ(f.Link, "https://osv.dev/vulnerability/DEBIAN-CVE-2024-13176");
  // The exploit data is filed under the CVE, not the advisory id, so these flags depend on the CVE
  // taken from "upstream".
  EXPECT_TRUE(f.KEV);
  EXPECT_EQ(f.EPSS, 0.971);
  EXPECT_EQ(f.EPSSDate, "2025-06-01");
  // Only the reach depends on the engine's table; everything above is checked without it too.
  if (!testing::engineTables()->empty()) {
    EXPECT_EQ(f.Reach, "linked");
    EXPECT_EQ(f.Symbols, std::vector<std::string>{"libssl.so.3.SSL_read"});
  }
}

TEST_F(MatchManagerTest, NamedByTheAPI) {
  // No usable entry: still a finding, rated from the record, reach unknown.
  add(R"({"id":"GHSA-zzzz","modified":"2025-01-01T00:00:00Z","database_specific":{"severity":"MODERATE"}})");
  // The entry lists neither versions nor ranges, so affects() is false for it and only the hit
  // below makes it a finding. Its alias leads to the GHSA record, whose MODERATE reads as
  // "medium".
  add(R"({"id":"OSV-2025-1","modified":"2025-01-01T00:00:00Z","aliases":["GHSA-zzzz"],)"
      R"("affected":[{"package":{"name":"lib","ecosystem":"npm"}}]})");
  add(R"({"id":"OSV-2025-2","withdrawn":"2025-02-01T00:00:00Z"})");
  Component lib = Component{.Part = "web", .Kind = "library", .Name = "lib", .Version = "1.0.0", .Ecosystem = "npm"};
  // Three ids but one finding: OSV-2025-2 is withdrawn and OSV-gone is not in the set. GHSA-zzzz
  // is not named here and serves only for the rating.
  HitSets hits{{lib.Ref(), {"OSV-2025-1", "OSV-2025-2", "OSV-gone"}}};
  auto out = m.match({lib}, set, &hits, Exploits{});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Advisory, "OSV-2025-1");
  EXPECT_EQ(out[0].Matched, "osv");
  EXPECT_EQ(out[0].Reach, "unknown");
  EXPECT_EQ(out[0].Fixed, "");
  EXPECT_EQ(out[0].Severity, "medium");
  EXPECT_EQ(out[0].ScoreSource, "GHSA-zzzz");
}

TEST_F(MatchManagerTest, DebiansRecordStandsForItsCVE) {
  // A range from 0 without a fix, so any version of the named package is affected.
  auto entry = [](const std::string& name) {
    return R"("affected":[{"package":{"name":")" + name +
           R"(","ecosystem":"Debian:12"},"ranges":[{"type":"ECOSYSTEM","events":[{"introduced":"0"}]}]}])";
  };
  add(R"({"id":"DEBIAN-CVE-2024-1","upstream":["CVE-2024-1"],)" + entry("curl") + "}");
  add(R"({"id":"CVE-2024-1","severity":[{"type":"CVSS_V3","score":"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:N/I:N/A:H"}],)" +
      entry("curl") + "}");
  // A DSA of two CVEs is left apart, so neither CVE loses its flags.
  add(R"({"id":"DSA-5000-1","upstream":["CVE-2024-2","CVE-2024-3"],)" + entry("openssl") + "}");
  add(R"({"id":"CVE-2024-2",)" + entry("openssl") + "}");
  Exploits ex;
  ex.kev = {"CVE-2024-2"};
  auto out = m.match({comp("Debian:12", "curl", "7.88.1-10+deb12u5"), comp("Debian:12", "openssl", "3.0.15-1~deb12u1")},
                     set, nullptr, ex);
  std::vector<std::string> kept;
  for (const auto& f : out) kept.push_back(f.Advisory + (f.KEV ? " kev" : ""));
  // For curl the DEBIAN record (rank 1) absorbs the CVE (rank 2) and takes its "high" rating. By
  // rank the DSA would absorb CVE-2024-2 in the same way, yet both stay. The DSA is flagged as
  // well, since the first CVE in its upstream list is CVE-2024-2.
  EXPECT_EQ(kept, (std::vector<std::string>{"DEBIAN-CVE-2024-1", "CVE-2024-2 kev", "DSA-5000-1 kev"}));
  EXPECT_EQ(out[0].Severity, "high");
  EXPECT_EQ(out[0].Aliases, std::vector<std::string>{"CVE-2024-1"});
}

// Guards against work that multiplies aliases or entries by findings. Two records carry 10000
// entries each and one carries 10000 aliases, of which only CVE-2000-0 has a record in the set.
TEST_F(MatchManagerTest, ManyAliasesAndEntriesTakeBoundedTime) {
  std::string aliases, entries;
  for (int i = 0; i < 10000; ++i) {
    aliases += fmt::format(R"({}"CVE-2000-{}")", i ? "," : "", i);
    entries += fmt::format(R"({}{{"package":{{"name":"p{}","ecosystem":"npm"}},"versions":["1.0.0"]}})", i ? "," : "", i);
  }
  add(R"({"id":"GHSA-many-aliases","aliases":[)" + aliases +
      R"(],"affected":[{"package":{"name":"p0","ecosystem":"npm"},"versions":["1.0.0"]}]})");
  add(R"({"id":"GHSA-many-entries","aliases":["CVE-2000-0"],"affected":[)" + entries + "]}");
  add(R"({"id":"CVE-2000-0","affected":[)" + entries + "]}");
  std::vector<Component> comps;
  for (int i = 0; i < 300; ++i) {
    comps.push_back(Component{.Part = "web", .Name = fmt::format("p{}", i), .Version = "1.0.0", .Ecosystem = "npm"});
  }
  // Started after the records are parsed, so only match and trim are timed; a steady clock is not
  // moved by changes of the system time.
  auto start = std::chrono::steady_clock::now();
  auto out = m.match(comps, set, nullptr, Exploits{});
  OSV trimmed = trim(comps, set.at("GHSA-many-entries"));
  // p0: CVE-2000-0 absorbs both GHSA records; p1..p299: the CVE absorbs one.
  EXPECT_EQ(out.size(), 300u);
  EXPECT_EQ(out[0].Advisory, "CVE-2000-0");
  EXPECT_EQ(out[0].Aliases, (std::vector<std::string>{"GHSA-many-aliases", "GHSA-many-entries"}));
  EXPECT_EQ(trimmed.Affected.size(), 300u);
  // Bounded, not quadratic in the aliases or entries: far below a minute anywhere.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(MatchManagerTest, ExploitabilityWithTheCatalogDown) {
  // The peer holds a pointer to status, so assigning to it changes the answers in mid-test.
  // Declared first, it also outlives the peer.
  std::atomic<int> status{503};
  testing::Peer kev = testing::kevPeer({"CVE-2024-13176"}, &status);
  Settings s = DefaultSettings();
  s.KEV = true;
  s.KEVURL = kev.base() + "/kev.json";
  add(testing::kOpenSSLRecord);
  // A failing catalog costs a warning and leaves the list empty; the call still returns. Nothing
  // has been stored at this point, so there is no older list to use.
  Exploits down = m.exploitability(base::Context::Background(), set, s);
  EXPECT_TRUE(down.kev.empty());
  ASSERT_EQ(down.warnings.size(), 1u);
  EXPECT_TRUE(down.warnings[0].starts_with("CISA's catalog was not read: ")) << down.warnings[0];

  status = 200;
  // This success also stores the list, which the calls further down rely on; the order of the
  // steps matters.
  Exploits up = m.exploitability(base::Context::Background(), set, s);
  EXPECT_TRUE(up.warnings.empty());
  EXPECT_TRUE(up.kev.contains("CVE-2024-13176"));
  // The stored list serves while the catalog is down, and offline.
  status = 503;
  EXPECT_TRUE(m.exploitability(base::Context::Background(), set, s).kev.contains("CVE-2024-13176"));
  // Switched off, the stored list is ignored too.
  s.KEV = false;
  EXPECT_TRUE(m.exploitability(base::Context::Background(), set, s).kev.empty());
  // KEV is still false here: offline, the stored list is used regardless of that setting.
  s.Offline = true;
  EXPECT_TRUE(m.exploitability(base::Context::Background(), set, s).kev.contains("CVE-2024-13176"));
}

}  // namespace
}  // namespace orvanel::vuln
