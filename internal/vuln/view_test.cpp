/*
 * Checks the derived views against exact texts and JSON, so a change of wording in view.cpp has to
 * be made here too. Findings come partly from one real check, run through a manager in a temporary
 * directory and cached for all tests, and partly from values built by hand for cases that check
 * does not give. Times are fixed instants handed to the functions, which keeps expiry and
 * staleness independent of the day the tests run. Most tests are tables of cases whose name or
 * status is printed on failure.
 */
#include "internal/vuln/view.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "internal/vuln/manager.h"
#include "internal/vuln/manager_testing.h"

namespace orvanel::vuln {
namespace {

// Keys join the advisory, the ecosystem and the package, as in advisory|ecosystem/package. They
// must match what the check stores, or real() reports a failure.
constexpr std::string_view kViewSSLKey = "DEBIAN-CVE-2024-13176|Debian:12/openssl";
constexpr std::string_view kViewCurlKey = "DEBIAN-CVE-2024-2398|Debian:12/curl";

// The findings of a real check, read once.
const Report& checked() {
  static const Report rep = [] {
    testutil::TempDir dir("vuln-view");
    testing::Clock clock;
    auto m = testing::checkedManager(dir, &clock);
    auto r = m->Report();
    EXPECT_TRUE(r);
    return r ? *r : Report{};
  }();
  return rep;
}

// Returns a copy the test may alter. A missing key records a failure without stopping the test,
// which then goes on with an empty finding.
Finding real(std::string_view key) {
  for (const auto& f : checked().Findings) {
    if (f.Key == key) return f;
  }
  ADD_FAILURE() << "no finding " << key;
  return {};
}

// Status cases set their expiry and recheck times relative to this instant, an hour or a minute to
// either side.
const absl::Time kViewNow = absl::FromUnixSeconds(1767268800);  // 2026-01-01 12:00:00 UTC

TEST(ViewTest, StatusOf) {
  Finding open = real(kViewSSLKey);
  Finding fixed = open;
  // The fixed finding is later paired with an acceptance still in force, to show that being
  // resolved wins.
  fixed.ResolvedAt = kViewNow - absl::Hours(1);
  Decision accept{.Kind = "accept", .Expires = kViewNow + absl::Hours(1)};
  Decision expired{.Kind = "accept", .Expires = kViewNow - absl::Minutes(1)};
  Decision mitigated{.Kind = "mitigate"};
  // Due exactly now, the edge of the comparison: the mitigation no longer holds at its recheck
  // time, so "recheck" is expected.
  Decision due{.Kind = "mitigate", .Recheck = kViewNow};
  // A kind that StatusOf does not handle, which must fall through to "open" without the returned
  // flag.
  Decision other{.Kind = "waive"};
  // The cases point at the findings and decisions above, so those must stay alive and unmoved
  // while the table is used.
  struct Case {
    const Finding* f;
    const Decision* d;
    std::string status;
    bool returned;
  };
  const std::vector<Case> cases = {
      {&open, nullptr, "open", false},       {&open, &accept, "accepted", false}, {&open, &expired, "open", true},
      {&open, &mitigated, "mitigated", false}, {&open, &due, "recheck", false},   {&fixed, &accept, "fixed", false},
      {&open, &other, "open", false},
  };
  for (const auto& c : cases) {
    FindingStatus s = StatusOf(*c.f, c.d, kViewNow);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.returned, c.returned) << c.status;
  }
}

// Used both as the affected component and as an entry in a newer release's component list. The two
// have to agree in name and ecosystem for PatchFor to pair them, so the ecosystem has a default.
Component engineLib(std::string name, std::string version, std::string eco = "Debian:12") {
  return Component{.Part = "engine", .Kind = "library", .Name = std::move(name), .Version = std::move(version),
                   .Ecosystem = std::move(eco), .Source = "build info", .UsedBy = {"engine"}};
}

// Walks through the outcomes of PatchFor by pairing a few variants of one finding with releases
// that differ in what is known about them.
TEST(ViewTest, PatchFor) {
  Finding ssl = real(kViewSSLKey);
  Finding unfixed_os = ssl;
  unfixed_os.Fixed = "";
  Finding json_lib = ssl;
  // Moving the finding from the operating system to an engine library takes it past the apt branch
  // and into the release comparison.
  json_lib.Component = engineLib("nlohmann-json3", "3.11.2-2");
  json_lib.Fixed = "3.11.3-1";
  Finding no_fix = json_lib;
  no_fix.Fixed = "";
  Finding git = ssl;
  // A GIT component with no fixed version does not stop at "names no fixed version", unlike the
  // library above with its fix removed.
  git.Component = ClickHouse("26.8.34.13", "pinned", {"engine"});
  git.Fixed = "";
  Finding git_engine = git;
  git_engine.Component = engineLib("https://github.com/a/b.git", "v1.2.0", "GIT");
  Finding git_fixed = git;
  git_fixed.Fixed = "26.9.1.1";

  // No latest version is named, so PatchFor skips the release comparison, just as it does for a
  // null release.
  Release none{.Running = "1.9.0"};
  // Components stay unset here, which stands for an SBOM that was not read; the dropped release
  // below sets an empty list instead and must give a different answer.
  Release unread{.Running = "1.9.0", .Latest = "1.10.0", .Newer = true};
  // The carried version equals the fixed one, the lowest that counts as having the fix.
  Release fixed_in{.Running = "1.9.0", .Latest = "1.10.0", .Newer = true,
                   .Components = std::vector<Component>{engineLib("nlohmann-json3", "3.11.3-1")}};
  Release still{.Running = "1.9.0", .Latest = "1.10.0", .Newer = true,
                .Components = std::vector<Component>{engineLib("nlohmann-json3", "3.11.2-2")}};
  Release dropped{.Running = "1.9.0", .Latest = "1.10.0", .Newer = true, .Components = std::vector<Component>{}};
  Release other_ch{.Running = "1.9.0", .Latest = "1.10.0", .Newer = true,
                   .Components = std::vector<Component>{ClickHouse("26.9.1.1", "pinned", {"engine"})}};
  // The command names libssl3, the installed package, although the component is openssl.
  const std::string apt = "sudo apt-get update && sudo apt-get install --only-upgrade libssl3";
  struct Case {
    std::string name;
    const Release* release;
    const Finding* f;
    Patch want;
  };
  // The first case passes a newer release on purpose: an operating system finding must ignore it
  // and still point to the distribution. The texts with and without "(fixed upstream in ...)" show
  // that the suffix depends on a named fix.
  const std::vector<Case> cases = {
      {"os with a fix", &fixed_in, &ssl,
       {"package", "Fixed in libssl3 3.0.16-1~deb12u1 from the distribution: update the package on each host.", "",
        apt}},
      {"os without", nullptr, &unfixed_os,
       {"none", "The distribution has published no fixed version yet. Its package updates bring the fix when it does.",
        "", apt}},
      {"no fix named", &none, &no_fix, {"none", "The advisory names no fixed version yet.", "", ""}},
      {"GIT pinned, no newer release", &none, &git,
       {"wait",
        "ClickHouse is pinned by the Orvanel release; the fix arrives with a Orvanel release that pins a fixed "
        "version.",
        "", ""}},
      {"GIT pinned with a fix", nullptr, &git_fixed,
       {"wait",
        "ClickHouse is pinned by the Orvanel release (fixed upstream in 26.9.1.1); the fix arrives with a Orvanel "
        "release that pins a fixed version.",
        "", ""}},
      {"GIT of the engine", nullptr, &git_engine,
       {"wait", "No Orvanel release carries the fix yet. It ships in the next release that does.", "", ""}},
      {"GIT with another version in the newer release", &other_ch, &git,
       {"upgrade", "Orvanel 1.10.0 carries ClickHouse v26.9.1.1-lts, which has the fix. Upgrade from the Upgrade page.",
        "1.10.0", "sudo orvanel upgrade"}},
      {"newer, SBOM not read", &unread, &json_lib,
       {"release",
        "Orvanel 1.10.0 is out (fixed upstream in 3.11.3-1); its SBOM was not read, so whether it carries the fix is "
        "not known. Its notes say.",
        "1.10.0", ""}},
      {"newer with the fix", &fixed_in, &json_lib,
       {"upgrade",
        "Orvanel 1.10.0 carries nlohmann-json3 3.11.3-1, which has the fix. Upgrade from the Upgrade page.", "1.10.0",
        "sudo orvanel upgrade"}},
      {"newer still without", &still, &json_lib,
       {"wait",
        "Orvanel 1.10.0, the newest release, still carries nlohmann-json3 3.11.2-2 (fixed upstream in 3.11.3-1). The "
        "fix comes in a later release.",
        "1.10.0", ""}},
      {"no longer carried", &dropped, &json_lib,
       {"upgrade", "Orvanel 1.10.0 no longer carries nlohmann-json3. Upgrade from the Upgrade page.", "1.10.0",
        "sudo orvanel upgrade"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Patch p = PatchFor(c.release, *c.f);
    // Comparing the JSON covers all four members at once and prints both sides in full when they
    // differ. Empty version and command are omitted on both sides alike.
    EXPECT_EQ(*json::Marshal(p), *json::Marshal(c.want));
  }
}

TEST(ViewTest, Plain) {
  Finding ssl = real(kViewSSLKey);
  Patch patch = PatchFor(nullptr, ssl);
  EXPECT_EQ(Plain(ssl, patch),
            "openssl 3.0.15-1~deb12u1, part of the host's operating system, is affected by DEBIAN-CVE-2024-13176 "
            "(CVE-2024-13176): timing side-channel in ECDSA signature computation. It is rated medium, 5.9 out of 10 "
            "on CVSS 3.1. Fixed in libssl3 3.0.16-1~deb12u1 from the distribution: update the package on each host.");
  Finding curl = real(kViewCurlKey);
  // The empty patch adds no text, so this also shows that the trailing space is trimmed. The
  // finding has no summary, hence the full stop right after the CVE.
  EXPECT_EQ(Plain(curl, Patch{}),
            "curl 7.88.1-10+deb12u5, part of the host's operating system, is affected by DEBIAN-CVE-2024-2398 "
            "(CVE-2024-2398). It is rated high, 7.5 out of 10 on CVSS 3.1. CISA lists it as exploited in the wild, so "
            "treat it first.");

  // A finding built to hit several rules at once: the advisory equals the CVE, so it is not
  // repeated in brackets; the version loses its "v"; two users give the joint label; and of the
  // four symbols three are printed.
  Finding f;
  f.Advisory = f.CVE = "CVE-2024-9";
  f.Component = engineLib("zlib", "v1.2.13", "Debian:12");
  f.Component.UsedBy = {"engine", "agent linux/amd64"};
  f.Severity = "unknown";
  f.Symbols = {"libz.so.1.inflate", "libz.so.1.deflate", "libz.so.1.crc32", "libz.so.1.adler32"};
  // Ends with a space so that the reach sentences can be appended; the "unknown" case trims it
  // because no sentence follows there.
  const std::string head = "zlib 1.2.13, part of the engine and the collection agents, is affected by CVE-2024-9. "
                           "No database rates its severity. ";
  struct Case {
    std::string name;
    std::function<void(Finding&)> set;
    std::string want;
  };
  // Each case changes a copy of the finding above and gives the whole paragraph expected. The
  // summary cases show blanks and the final full stop being removed, a capitalised word lowered
  // and an acronym kept. The word rating has no score and names its source instead.
  const std::vector<Case> cases = {
      {"called", [](Finding& x) { x.Reach = "called"; },
       head + "Orvanel's code calls the vulnerable code (libz.so.1.inflate, libz.so.1.deflate, libz.so.1.crc32): the "
              "call graph recorded when this release was built reaches it, so treat it as exploitable."},
      {"linked", [](Finding& x) { x.Reach = "linked"; },
       head + "The vulnerable code (libz.so.1.inflate, libz.so.1.deflate, libz.so.1.crc32) is in the binary, so it "
              "can be reached."},
      {"package", [](Finding& x) { x.Reach = "package"; x.Symbols = {"libz.so.1"}; },
       head + "The package with the vulnerable code (libz.so.1) is in the binary; its vulnerable functions were not "
              "found by name, which can mean the compiler inlined them, so treat the code as reachable."},
      {"not-called", [](Finding& x) { x.Reach = "not-called"; },
       head + "Nothing in Orvanel's code calls the vulnerable functions: the call graph recorded when this release "
              "was built does not reach them, though the module still ships until it is upgraded."},
      {"not-linked", [](Finding& x) { x.Reach = "not-linked"; },
       head + "None of the vulnerable functions is in the binary, so Orvanel most likely never runs that code; it "
              "still ships the module until it is upgraded."},
      {"unknown", [](Finding& x) { x.Reach = "unknown"; }, std::string(base::TrimSpace(head))},
      {"EPSS", [](Finding& x) { x.EPSS = 0.971; },
       head + "FIRST puts the chance of exploitation in the next 30 days at 97.1%."},
      {"acronym", [](Finding& x) { x.Summary = " ASN.1 parser overflow. "; },
       "zlib 1.2.13, part of the engine and the collection agents, is affected by CVE-2024-9: ASN.1 parser overflow. "
       "No database rates its severity."},
      {"capital word", [](Finding& x) { x.Summary = "Heap overflow in inflate."; },
       "zlib 1.2.13, part of the engine and the collection agents, is affected by CVE-2024-9: heap overflow in "
       "inflate. No database rates its severity."},
      {"word rating", [](Finding& x) { x.Severity = "high"; x.ScoreSource = "GHSA-xxxx"; },
       "zlib 1.2.13, part of the engine and the collection agents, is affected by CVE-2024-9. It is rated high by "
       "GHSA-xxxx."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one case's change from reaching the next.
    Finding x = f;
    c.set(x);
    EXPECT_EQ(Plain(x, Patch{}), c.want);
  }
  // The edges of the rule: a single letter has no second one to judge by and stays, and a first
  // letter outside ASCII is left alone.
  EXPECT_EQ(lowerFirst("A"), "A");
  EXPECT_EQ(lowerFirst("Ab"), "ab");
  EXPECT_EQ(lowerFirst("AB"), "AB");
  EXPECT_EQ(lowerFirst("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
}

TEST(ViewTest, ViewsAndSummary) {
  // With no views the five severities are still listed with zero, while "oldest" and "next_expiry"
  // are absent because they are unset.
  EXPECT_EQ(*json::Marshal(Summarize({})),
            R"({"open":{"critical":0,"high":0,"low":0,"medium":0,"unknown":0},"unaddressed":0,"accepted":0,)"
            R"("mitigated":0,"recheck":0,"fixed":0,"linked":0,"kev":0,"patchable":0,"by_part":{}})");

  // A copy, since a finding is marked as resolved further down and the cached report is shared
  // with other tests.
  Report rep = checked();
  // Accepts openssl for 48 hours and leaves curl undecided, so one view is accepted and one is
  // open.
  std::map<std::string, Decision> decisions = {
      {std::string(kViewSSLKey), Decision{.Key = std::string(kViewSSLKey), .Kind = "accept", .Owner = "ops",
                                      .Expires = kViewNow + absl::Hours(48)}},
  };
  auto views = Views(decisions, nullptr, kViewNow, rep);
  ASSERT_EQ(views.size(), 2u);
  // Views keep the report's order, curl then openssl; the indexes used in the rest of this test
  // depend on it.
  EXPECT_EQ(views[0].Finding.Key, kViewCurlKey);
  EXPECT_EQ(views[0].Status, "open");
  EXPECT_EQ(views[1].Status, "accepted");
  ASSERT_TRUE(views[1].Decision);
  // The finding's own members first, then what is derived.
  std::string text = json::Encode(json::ToValue(views[1]));
  EXPECT_TRUE(text.starts_with(R"({"key":"DEBIAN-CVE-2024-13176|Debian:12/openssl","advisory":)")) << text;
  // The search text begins with a comma and runs from "status" into "decision", which pins that
  // the two are neighbours in this order. The next check places them after a member of the
  // finding.
  size_t at = text.find(R"(,"status":"accepted","decision":{"key":)");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_LT(text.find(R"("last_seen")"), at);
  EXPECT_NE(text.find(R"(,"plain":"openssl 3.0.15-1~deb12u1, part of)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("command":"sudo apt-get update && sudo apt-get install --only-upgrade libssl3"}})"))
      << text;
  // Reads into a fresh view and encodes again; equal text shows that the derived members survive
  // the round trip along with the finding's own.
  View back;
  ASSERT_TRUE(FromJSON(*json::Parse(text), &back));
  EXPECT_EQ(json::Encode(json::ToValue(back)), text);

  // The one unaddressed view is curl, so it alone feeds the KEV, patchable, severity and part
  // counts. It is patchable because its fix comes as a distribution package. The accepted openssl
  // is counted once, under Accepted, and supplies the next expiry.
  Summary s = Summarize(views);
  EXPECT_EQ(s.Unaddressed, 1);
  EXPECT_EQ(s.Accepted, 1);
  EXPECT_EQ(s.KEV, 1);
  EXPECT_EQ(s.Patchable, 1);
  EXPECT_EQ(s.Open["high"], 1);
  EXPECT_EQ(s.ByPart, (std::map<std::string, int64_t>{{"os", 1}}));
  ASSERT_TRUE(s.Oldest && s.NextExpiry);
  EXPECT_EQ(s.Oldest->Finding.Key, kViewCurlKey);
  EXPECT_EQ(s.NextExpiry->Key, kViewSSLKey);

  // Expired: open again, returned; fixed with its decision: only "fixed".
  auto later = Views(decisions, nullptr, kViewNow + absl::Hours(49), rep);
  EXPECT_EQ(later[1].Status, "open");
  EXPECT_TRUE(later[1].Returned);
  EXPECT_EQ(Summarize(later).Unaddressed, 2);
  // Back at the first instant the acceptance would still hold, so "fixed" here can come just from
  // the resolved time. The decision stays attached to the view.
  rep.Findings[1].ResolvedAt = kViewNow;
  auto fixed = Views(decisions, nullptr, kViewNow, rep);
  EXPECT_EQ(fixed[1].Status, "fixed");
  EXPECT_TRUE(fixed[1].Decision);
  Summary fs = Summarize(fixed);
  EXPECT_EQ(fs.Fixed, 1);
  EXPECT_EQ(fs.Accepted, 0);
  // A fixed view is skipped before its decision is looked at, so its expiry does not show up as
  // the next one.
  EXPECT_FALSE(fs.NextExpiry);
}

// Runs through the states with the times shifted by hours from one midnight, so that the expected
// dates can be worked out by hand.
TEST(ViewTest, CheckState) {
  const absl::Time day0 = absl::FromUnixSeconds(1767225600);  // 2026-01-01
  Report never;
  Report live{.CheckedAt = day0, .Source = "osv", .Warnings = {"w"}};
  // Checked on January 2 with advisories from December 31: the text must show the date of the
  // advisories, not that of the check.
  Report upload{.CheckedAt = day0 + absl::Hours(24), .AsOf = day0 - absl::Hours(24), .Source = "upload"};
  vuln::Run ok{.ID = "a", .At = day0, .OK = true};
  // Hour 30 is 06:00 on January 2, and with the default interval of 24 hours the next check falls
  // at 06:00 on January 3.
  vuln::Run bad{.ID = "b", .At = day0 + absl::Hours(30), .OK = false, .Error = "OSV did not answer"};
  Settings saved = DefaultSettings();
  // Saved settings differ from the defaults just by this time. Without it no first check is
  // planned, as the first two cases show.
  saved.UpdatedAt = day0;
  Settings offline = saved;
  offline.Offline = true;
  struct Case {
    std::string name;
    std::vector<vuln::Run> runs;
    absl::Time now;
    Report rep;
    Settings s;
    std::string state, text;
    // Zero means that no check is planned, which is what unsaved or offline settings give.
    absl::Time next = base::kZeroTime;
  };
  // Where there are several runs the newest comes first, so {bad, ok} is a failure after a
  // success. Exactly 7 days after the check is still current and 8 days is stale. The offline case
  // has a run in its history but no next time, because offline settings are not scheduled.
  const std::vector<Case> cases = {
      {"never", {}, day0, never, DefaultSettings(), "never",
       "Not checked yet: nothing is known about this platform's vulnerabilities until a check runs or an advisory "
       "file is uploaded."},
      {"never, saved", {}, day0, never, saved, "never",
       "Not checked yet: nothing is known about this platform's vulnerabilities until a check runs or an advisory "
       "file is uploaded.",
       day0},
      {"never, with an error", {bad}, day0, never, saved, "failed",
       "Not checked: the last check failed, so nothing is known about this platform's vulnerabilities.",
       bad.At.t + absl::Hours(24)},
      {"failed", {bad, ok}, day0 + absl::Hours(31), live, saved, "failed",
       "The last check failed; the findings below are from 2026-01-01 and may be out of date.",
       bad.At.t + absl::Hours(24)},
      {"current", {ok}, day0 + absl::Hours(7 * 24), live, saved, "current", "Checked 2026-01-01",
       day0 + absl::Hours(24)},
      {"stale at 7 and eight days", {ok}, day0 + absl::Hours(8 * 24), live, saved, "stale",
       "The advisories are from 2026-01-01, more than 7 days ago; newer advisories are not counted.",
       day0 + absl::Hours(24)},
      {"after an upload", {ok}, day0 + absl::Hours(24), upload, offline, "current",
       "Checked against an uploaded file with advisories as of 2025-12-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Check k = CheckState(c.runs, c.now, c.rep, c.s);
    EXPECT_EQ(k.State, c.state);
    EXPECT_EQ(k.Text, c.text);
    EXPECT_EQ(k.Next.t, c.next);
  }
  // A check of the JSON form: "as_of" and "offline" are left out because they are unset and false,
  // and the report's warnings are carried over.
  Check k = CheckState({bad, ok}, day0, live, saved);
  EXPECT_EQ(*json::Marshal(k),
            R"({"state":"failed","text":"The last check failed; the findings below are from 2026-01-01 and may be out )"
            R"(of date.","at":"2026-01-01T00:00:00Z","source":"osv","last_try":"2026-01-02T06:00:00Z",)"
            R"("error":"OSV did not answer","next":"2026-01-03T06:00:00Z","warnings":["w"]})");
}

TEST(ViewTest, Apply) {
  // The last argument is the first-seen time in seconds, used to break ties. All views share one
  // component, so searches for its name or version match every one of them.
  auto view = [](std::string adv, std::string sev, double score, std::string status, std::string reach,
                 int64_t first) {
    View v;
    v.Finding.Advisory = v.Finding.Key = adv;
    v.Finding.Severity = sev;
    v.Finding.Score = score;
    v.Finding.Reach = reach;
    v.Finding.FirstSeen = absl::FromUnixSeconds(first);
    v.Finding.Component = Component{.Part = "engine", .Name = "openssl", .Version = "3.0.15"};
    v.Status = status;
    return v;
  };
  // CVE-2 and CVE-3 share severity and score and differ in first-seen time, 2 and 1, which puts
  // CVE-3 first. The list is deliberately not in sorted order.
  std::vector<View> views = {
      view("ghsa-aaaa", "high", 7.0, "accepted", "linked", 3), view("CVE-2", "high", 8.1, "mitigated", "unknown", 2),
      view("CVE-3", "high", 8.1, "accepted", "called", 1),    view("CVE-4", "critical", 9.8, "accepted", "package", 4),
      view("CVE-5", "high", 9.0, "open", "not-linked", 5),
  };
  auto ids = [](const std::vector<View>& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.Finding.Advisory);
    return out;
  };
  // CVE-4 drops out as critical and CVE-5 as open. Of the rest, the two with 8.1 come before the
  // one with 7.0, and the older of the two leads.
  EXPECT_EQ(ids(Filter{.Severities = {"high"}, .Statuses = {"accepted", "mitigated"}}.Apply(views)),
            (std::vector<std::string>{"CVE-3", "CVE-2", "ghsa-aaaa"}));
  // The query is trimmed and lowered, and so is the case of the searched text, so neither blanks
  // nor capitals matter.
  EXPECT_EQ(ids(Filter{.Q = "  GHSA-AAAA "}.Apply(views)), std::vector<std::string>{"ghsa-aaaa"});
  // The group takes in "package", "called" and "linked"; the next check shows that any other value
  // is compared as it stands.
  EXPECT_EQ(ids(Filter{.Reach = "can-run"}.Apply(views)), (std::vector<std::string>{"CVE-4", "CVE-3", "ghsa-aaaa"}));
  EXPECT_EQ(ids(Filter{.Reach = "not-linked"}.Apply(views)), std::vector<std::string>{"CVE-5"});
  // The query covers a name and a version, which are separate fields, and still matches because
  // they are joined before the search.
  EXPECT_EQ(ids(Filter{.Q = "OpenSSL 3.0.15"}.Apply(views)).size(), 5u);
  EXPECT_TRUE(Filter{.KEV = true}.Apply(views).empty());
  EXPECT_TRUE(Filter{.Parts = {"os"}}.Apply(views).empty());
}

}  // namespace
}  // namespace orvanel::vuln
