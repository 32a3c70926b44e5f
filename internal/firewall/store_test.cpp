/*
 * Runs the store functions against a files-backed state store in a temporary directory, and Parse,
 * Prepare, Confirm and Disable on values in memory. Times are mostly fixed around kUntil, so the
 * edges of a trial can be tested to the nanosecond. The race tests start this same binary twice as
 * writer processes that run only FirewallWriter.UpdatesWhenTold. Files named ready and go line the
 * writers up, and the parent then checks that every update of both arrived.
 */
#include "internal/firewall/store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <absl/time/clock.h>

#include <gtest/gtest.h>

#include "internal/ch/client.h"
#include "internal/fsutil/fsutil.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/state_standin.h"
#include "internal/testutil/testutil.h"

namespace orvanel::firewall {
namespace {

using testutil::Env;

// The golden files hold this instant too: full.json as the end of its trial and empty.json as the
// time of the Reset, so changing it means changing them.
const base::Time kUntil = absl::FromUnixSeconds(1793888701);  // 2026-11-05T14:25:01Z

// The match is kept exactly as given, spaces included, so tests can pass entries that Normalize
// still has to rewrite.
Entry E(std::string match, std::string note = "") {
  return Entry{.Match = std::move(match), .Note = std::move(note)};
}

// A file that cannot be opened gives an empty string, not an error, so a caller that loops over
// names checks for empty text first.
std::string Golden(std::string_view name) {
  std::ifstream in(testutil::SourcePath("internal/firewall") / "testdata" / std::string(name));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// GoogleTest builds a new fixture for each test, so each starts with an empty directory and no
// document. A failed ASSERT in SetUp keeps the test body from running with a null st_.
class FirewallStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = state::OpenFiles(dir_.path());
    ASSERT_TRUE(f) << f.error().message();
    st_ = std::move(*f);
  }
  // Any failed read gives "(none)", not just a missing document.
  std::string bytes(std::string_view name = kDocument) {
    auto d = st_->Read(name);
    return d ? d->data : "(none)";
  }
  // Goes straight to the state store, past firewall::Write, so that a test can plant bytes that do
  // not parse.
  void put(std::string_view data) { ASSERT_TRUE(st_->Write(kDocument, data, state::kAnyVersion)); }

  // Declared before st_ because members are destroyed in reverse order: the store goes first, then
  // the directory under it.
  testutil::TempDir dir_{"firewall-store"};
  std::unique_ptr<state::Files> st_;
};

TEST_F(FirewallStore, ReadWithoutADocumentThenCreate) {
  auto r = Read(*st_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->doc, Document{});
  EXPECT_EQ(r->version, "");
  Document d;
  d.Version = 1;
  // The expected version "" means that no document may exist yet. That holds for this first write,
  // and the same call fails below once the document is there.
  auto v = Write(*st_, d, "");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(bytes(), "{\n  \"version\": 1,\n  \"scopes\": {}\n}\n");

  auto again = Write(*st_, d, "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrChanged));
  EXPECT_EQ(again.error().message(),
            "the firewall rules changed since they were read; reload them and make the change "
            "again");
  // Write replaces the state store's error with its own kind, so callers need to test for
  // ErrChanged only.
  EXPECT_FALSE(Is(again.error(), state::kErrDocumentChanged));
  // This write succeeds under *v and gives the document a new version, which is why the same *v is
  // refused on the next line.
  ASSERT_TRUE(Write(*st_, d, *v));
  EXPECT_TRUE(Is(Write(*st_, d, *v).error(), ErrChanged)) << "the old version no longer holds";
}

TEST_F(FirewallStore, GoldenDocumentsRoundTripByteForByte) {
  for (std::string_view name : {"full.json", "disabled.json", "empty.json"}) {
    std::string text = Golden(name);
    ASSERT_FALSE(text.empty()) << name;
    auto doc = Parse(text);
    ASSERT_TRUE(doc) << name << ": " << doc.error().message();
    // Comparing bytes and not only values also fixes key order, indentation and the final newline
    // of the stored form.
    EXPECT_EQ(*state::Marshal(*doc), text) << name;
    ASSERT_TRUE(Write(*st_, *doc, state::kAnyVersion));
    EXPECT_EQ(bytes(), text) << name;
    auto back = Read(*st_);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->doc, *doc) << name;
  }
  auto full = Parse(Golden("full.json"));
  ASSERT_TRUE(full->Trial);
  EXPECT_EQ(full->Trial->Until, kUntil);
  // The half second shows that fractions of a second survive decoding.
  EXPECT_EQ(full->Scopes.at("input:syslog").Disabled->At,
            absl::FromUnixSeconds(1793887200) + absl::Milliseconds(500));
  EXPECT_EQ(full->Scopes.at("input:web").MaxConnections, 500);
  // At exactly Until the trial is already over, so Effective gives the mode from before it.
  EXPECT_EQ(full->Effective(kUntil).at("ui").Mode, "monitor");
}

TEST(Parse, BadAndOddDocuments) {
  // 513 entries is one above the limit of 512. Splitting i into two octets keeps every match a
  // different valid address: i = 512 gives 10.0.2.0.
  std::string many = "{\"scopes\": {\"ui\": {\"allow\": [";
  for (int i = 0; i < 513; ++i) {
    many += fmt::format("{}{{\"match\": \"10.0.{}.{}\"}}", i ? "," : "", i / 256, i % 256);
  }
  many += "]}}}";
  // 65 host names are one above the limit of 64 names, while staying far below the limit on
  // entries, so only the name check can fail.
  std::string names = "{\"scopes\": {\"agents\": {\"deny\": [";
  for (int i = 0; i < 65; ++i) {
    names += fmt::format("{}{{\"match\": \"h{}.example\"}}", i ? "," : "", i);
  }
  names += "]}}}";
  struct Case {
    std::string name, data, message;  // message empty: parses
  };
  const std::vector<Case> cases = {
      {"empty bytes", "", ""},
      {"empty object", "{}", ""},
      {"null", "null", ""},
      {"unknown keys",
       "{\"version\": 4, \"colour\": \"red\", \"scopes\": {\"ui\": {\"x\": 1}}}", ""},
      {"cut short", "{\"version\": 4, \"scopes\": {",
       "the firewall rules in the store are not valid: firewall.json is not valid JSON: "
       "unexpected end of JSON input"},
      {"wrong type", "{\"version\": \"4\"}",
       "the firewall rules in the store are not valid: firewall.json is not valid JSON: json: "
       "cannot unmarshal string into Go struct field Document.version of type int64"},
      {"mode Enforce", "{\"scopes\": {\"ui\": {\"mode\": \"Enforce\"}}}",
       "the firewall rules in the store are not valid: firewall.json: scope ui: mode "
       "\"Enforce\" is not off, monitor or enforce"},
      {"513 entries", many,
       "the firewall rules in the store are not valid: firewall.json: scope ui: 513 entries; at "
       "most 512"},
      {"65 names", names,
       "the firewall rules in the store are not valid: firewall.json: the rules name 65 DNS "
       "names; at most 64"},
  };
  for (const auto& c : cases) {
    auto d = Parse(c.data);
    if (c.message.empty()) {
      ASSERT_TRUE(d) << c.name << ": " << d.error().message();
      // Unknown keys are ignored without losing the known ones beside them: that row still gives
      // version 4, and the other rows that parse give the default 0.
      EXPECT_EQ(d->Version, c.name == "unknown keys" ? 4 : 0) << c.name;
      continue;
    }
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(Is(d.error(), ErrInvalid)) << c.name;
    EXPECT_EQ(d.error().message(), c.message) << c.name;
  }
  auto spaced = Parse("{\"scopes\": {\"ui\": {\"allow\": [{\"match\": \" 10.1.2.3/8 \"}]}}}");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->Scopes.at("ui").Allow, (std::vector<Entry>{E("10.0.0.0/8")}));
}

TEST_F(FirewallStore, ReadPassesParseErrorsAndWritesNothing) {
  put("{\"scopes\": {\"ui\": {\"mode\": \"Enforce\"}}}");
  auto r = Read(*st_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInvalid));
  // The stored bytes stay as they were: reading an invalid document neither repairs it nor sets it
  // aside; that is left to Reset.
  EXPECT_EQ(bytes(), "{\"scopes\": {\"ui\": {\"mode\": \"Enforce\"}}}");
}

TEST_F(FirewallStore, ResetKeepsTheOldBytes) {
  base::Time t = kUntil;
  // With no document stored, Reset still writes the empty one but creates no copy.
  ASSERT_TRUE(Reset(*st_, "root", t));
  EXPECT_EQ(bytes(), Golden("empty.json"));
  EXPECT_EQ(bytes(kInvalidDocument), "(none)") << "nothing to keep";

  // JSON that is cut short cannot be parsed, so this shows that Reset copies the raw bytes and
  // does not need to understand them.
  put("{\"version\": 9, \"scopes\": {");
  ASSERT_TRUE(Reset(*st_, "root", t));
  EXPECT_EQ(bytes(kInvalidDocument), "{\"version\": 9, \"scopes\": {");
  EXPECT_EQ(bytes(), Golden("empty.json"));
  auto r = Read(*st_);
  ASSERT_TRUE(r);
  // The count starts again at 0 and does not continue from the 9 in the replaced bytes.
  EXPECT_EQ(r->doc.Version, 0);
  EXPECT_TRUE(r->doc.Scopes.empty());
}

// Inside this unnamed namespace the function hides the struct firewall::Stored, so results of Read
// are held with auto here. The default version 5 is the one the Prepare calls below pass as seen.
Document Stored(ScopeMap scopes, int64_t version = 5) {
  Document d;
  d.Version = version;
  d.Scopes = std::move(scopes);
  return d;
}

TEST(Prepare, DefaultsTrialsAndStaleness) {
  // One trial length before kUntil, so a trial started at t ends exactly at kUntil.
  base::Time t = kUntil - absl::Seconds(180);
  Document d = Stored({});
  ScopeMap first_allow = {{"ui", {.Allow = {E("10.0.0.0/8")}}}};

  // The client saw version 4 while 5 is stored, so the change is refused before its scopes are
  // looked at.
  auto stale = Prepare(&d, 4, first_allow, "ann", t);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrChanged));
  EXPECT_TRUE(Prepare(&d, -1, first_allow, "ann", t)) << "a negative version is not checked";
  EXPECT_TRUE(Prepare(nullptr, 0, {}, "ann", t)) << "no document is version 0";

  auto monitor = Prepare(&d, 5, first_allow, "ann", t);
  ASSERT_TRUE(monitor) << monitor.error().message();
  EXPECT_EQ(monitor->Scopes.at("ui").Mode, "monitor");
  // The defaulted monitor mode does not tighten anything, so the change is in force without a
  // trial.
  EXPECT_FALSE(monitor->Trial);
  EXPECT_EQ(monitor->Version, 6);
  EXPECT_EQ(monitor->Updated, t);
  EXPECT_EQ(monitor->UpdatedBy, "ann");

  // Here the mode is given, so the monitor default does not apply, and enforcing where there were
  // no rules starts a trial. The untidy match shows that Prepare normalises its own copy.
  ScopeMap enforce = {{"ui", {.Mode = "enforce", .Allow = {E(" 10.1.2.3/8 ")}}}};
  auto trial = Prepare(&d, 5, enforce, "ann", t);
  ASSERT_TRUE(trial) << trial.error().message();
  ASSERT_TRUE(trial->Trial);
  EXPECT_EQ(trial->Trial->Until, kUntil);
  EXPECT_EQ(trial->Trial->By, "ann");
  EXPECT_EQ(trial->Trial->Previous, ScopeMap{});
  EXPECT_EQ(trial->Scopes.at("ui").Allow, (std::vector<Entry>{E("10.0.0.0/8")}));
  EXPECT_EQ(enforce.at("ui").Allow[0].Match, " 10.1.2.3/8 ") << "the caller's map is unchanged";

  // An empty mode keeps the old one, and an enforcing scope's first allow list enforces.
  Document enforcing = Stored({{"ui", {.Mode = "enforce"}}, {"agents", {.Mode = "monitor"}}});
  auto kept =
      Prepare(&enforcing, 5, {{"ui", {.Allow = {E("10.0.0.1")}}}, {"agents", {}}}, "ann", t);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Scopes.at("ui").Mode, "enforce");
  // An empty scope in the request still takes over the old mode, so "agents" does not fall back to
  // off.
  EXPECT_EQ(kept->Scopes.at("agents").Mode, "monitor");
  EXPECT_TRUE(kept->Trial);
}

TEST(Prepare, SecondTighteningKeepsTheRulesFromBeforeTheFirst) {
  base::Time t0 = kUntil - absl::Seconds(180);
  Document d = Stored({{"ui", {.Mode = "monitor", .Allow = {E("10.0.0.0/8")}}}});
  ScopeMap original = d.Scopes;
  auto first = Prepare(&d, 5, {{"ui", {.Mode = "enforce", .Allow = {E("10.0.0.0/8")}}}}, "ann", t0);
  ASSERT_TRUE(first && first->Trial);
  EXPECT_EQ(first->Trial->Previous, original);

  // 60 s into the first trial, so the second one ends at t0 + 240 s instead of t0 + 180 s.
  base::Time t1 = t0 + absl::Seconds(60);
  auto second = Prepare(&*first, 6, {{"ui", {.Mode = "enforce", .Allow = {E("10.1.0.0/16")}}}},
                        "bob", t1);
  ASSERT_TRUE(second && second->Trial) << (second ? "" : second.error().message());
  EXPECT_EQ(second->Trial->Until, t1 + absl::Seconds(180)) << "a fresh three minutes";
  EXPECT_EQ(second->Trial->Previous, original) << "not the rules on trial";
  EXPECT_EQ(second->Trial->By, "bob");

  // Compared with the rules from before the trial, these are equal and tighten nothing, so no new
  // trial is set. Going back needs no confirm.
  auto back = Prepare(&*first, 6, original, "ann", t1);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Trial) << "loosening back to the previous rules ends the trial";
  EXPECT_EQ(back->Scopes, original);
}

TEST(Prepare, AfterATrialRanOut) {
  // The trial put "ui" in enforce with allow [10.0.0.0/8]; before it, "ui" was off.
  Document d = Stored({{"ui", {.Mode = "enforce", .Allow = {E("10.0.0.0/8")}}}});
  // Prepare is called at kUntil itself, the first instant at which this trial no longer runs,
  // although the stored document still carries it.
  d.Trial = Trial{.Until = kUntil, .By = "ann", .Previous = {}};
  // Unrolled: the old scope is the empty previous one, so a first allow list starts in monitor.
  auto next = Prepare(&d, 5, {{"ui", {.Allow = {E("10.0.0.0/8")}}}}, "ann", kUntil);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Scopes.at("ui").Mode, "monitor");
  EXPECT_FALSE(next->Trial);
  auto enforce = Prepare(&d, 5, {{"ui", {.Mode = "enforce", .Allow = {E("10.0.0.0/8")}}}}, "ann",
                         kUntil);
  ASSERT_TRUE(enforce && enforce->Trial) << "tested against the rolled-back rules";
  // The trial that ran out is not a base to return to: the new one would go back to the empty
  // rules in force at kUntil.
  EXPECT_EQ(enforce->Trial->Previous, ScopeMap{});
}

TEST(Prepare, DisabledRecords) {
  Disabled rec{.By = "root", .At = kUntil, .Via = "cli"};
  Document d = Stored({{"agents", {.Mode = "off", .Allow = {E("10.0.0.1")}, .Disabled = rec}}});
  // Turning the scope on drops the record, since it only describes a scope that is off.
  auto on = Prepare(&d, 5, {{"agents", {.Mode = "monitor", .Allow = {E("10.0.0.1")}}}}, "ann",
                    kUntil);
  ASSERT_TRUE(on);
  EXPECT_FALSE(on->Scopes.at("agents").Disabled);
  // The request has neither a mode nor a record. The old allow list is not empty, so the mode
  // comes from the old scope, off, and the record is carried over with it.
  auto still_off = Prepare(&d, 5, {{"agents", {.Allow = {E("10.0.0.1")}}}}, "ann", kUntil);
  ASSERT_TRUE(still_off);
  EXPECT_EQ(still_off->Scopes.at("agents").Mode, "off");
  EXPECT_EQ(still_off->Scopes.at("agents").Disabled, rec);
  // The client sends the old record back along with a mode that is on; Prepare drops it and does
  // not trust the request to be consistent.
  auto sent_on = Prepare(&d, 5, {{"agents", {.Mode = "monitor", .Disabled = rec}}}, "ann", kUntil);
  ASSERT_TRUE(sent_on);
  EXPECT_FALSE(sent_on->Scopes.at("agents").Disabled) << "a scope that is on has no record";
}

TEST(Prepare, NormalisationFailureGivesNoDocument) {
  Document d = Stored({});
  // "agents" has a match that needs rewriting and "ui" a mode that is refused. The caller gets
  // only the error, without a partly normalised document.
  auto bad = Prepare(&d, 5, {{"agents", {.Deny = {E(" 10.1.2.3/8 ")}}}, {"ui", {.Mode = "on"}}},
                     "ann", kUntil);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "scope ui: mode \"on\" is not off, monitor or enforce");
}

TEST(Confirm, UntilIsTheEnd) {
  Document d = Stored({{"ui", {.Mode = "enforce", .Allow = {E("10.0.0.0/8")}}}});
  // The extra 250 ms make the end differ from a whole second. The comparison uses the full value,
  // while the message below prints whole seconds.
  d.Trial = Trial{.Until = kUntil + absl::Milliseconds(250), .By = "ann", .Previous = {}};
  auto at = Confirm(&d, "bob", kUntil + absl::Milliseconds(250));
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().message(),
            "the trial ended at 2026-11-05T14:25:01Z without a confirm and the rules went back; "
            "make the change again");
  // One nanosecond before the end is still in time, which fixes the rule as t < Until.
  base::Time just_before = kUntil + absl::Milliseconds(250) - absl::Nanoseconds(1);
  auto ok = Confirm(&d, "bob", just_before);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->Trial);
  EXPECT_EQ(ok->Scopes, d.Scopes);
  EXPECT_EQ(ok->Version, 6);
  EXPECT_EQ(ok->Updated, just_before);
  EXPECT_EQ(ok->UpdatedBy, "bob");
  EXPECT_TRUE(d.Trial) << "the stored document is the caller's";

  EXPECT_EQ(Confirm(nullptr, "bob", kUntil).error().message(), "no change is on trial");
  // A confirmed document has no trial left, so a second confirm fails just as one without a
  // document does.
  EXPECT_EQ(Confirm(&*ok, "bob", kUntil).error().message(), "no change is on trial");
}

TEST_F(FirewallStore, UpdateSettlesChangesAndNeverStartsATrial) {
  Document d = Stored({{"ui", {.Mode = "enforce", .Allow = {E("10.0.0.0/8")}}}});
  // Before the trial "ui" was in monitor and on trial it enforces, so the mode after an Update
  // tells which of the two rule sets it started from.
  d.Trial = Trial{.Until = kUntil, .By = "ann", .Previous = {{"ui", {.Mode = "monitor"}}}};
  ASSERT_TRUE(Write(*st_, d, ""));
  auto add = [](ScopeMap& m) {
    // The trailing space shows that Update normalises after the callback: the stored match has
    // none.
    m["agents"].Deny.push_back(E("192.0.2.1 "));
    return base::kOk;
  };

  // One second before the end the trial still runs. Update keeps its rules but drops the trial, so
  // they will no longer roll back.
  auto running = Update(*st_, "root", [] { return kUntil - absl::Seconds(1); }, add);
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_EQ(running->before, d);
  EXPECT_FALSE(running->after.Trial);
  EXPECT_EQ(running->after.Scopes.at("ui").Mode, "enforce") << "the rules on trial stay";
  EXPECT_EQ(running->after.Scopes.at("agents").Deny, (std::vector<Entry>{E("192.0.2.1")}));
  EXPECT_EQ(running->after.Version, 6);
  EXPECT_EQ(running->after.UpdatedBy, "root");
  EXPECT_EQ(Read(*st_)->doc, running->after);

  // Puts the document with the trial back, at version 5 again, so the next Update meets the same
  // trial at its end.
  ASSERT_TRUE(Write(*st_, d, state::kAnyVersion));
  auto ended = Update(*st_, "root", [] { return kUntil; }, add);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->after.Scopes.at("ui").Mode, "monitor") << "the previous rules, changed";
  EXPECT_TRUE(ended->after.Scopes.contains("agents"));

  // Tightening from the host is in force at once.
  auto tighten = Update(*st_, "root", [] { return kUntil; }, [](ScopeMap& m) {
    m["ui"] = {.Mode = "enforce", .Deny = {E("203.0.113.0/24")}, .TLSMin = "1.3"};
    return base::kOk;
  });
  ASSERT_TRUE(tighten);
  EXPECT_FALSE(tighten->after.Trial);
  // The rewritten document had version 5, the Update at the end of the trial made it 6 and the
  // tightening one 7.
  EXPECT_EQ(Read(*st_)->doc.Version, 7);
}

TEST_F(FirewallStore, FailedUpdatesStoreNothing) {
  Document d = Stored({{"ui", {.Mode = "monitor", .Allow = {E("10.0.0.0/8")}}}});
  ASSERT_TRUE(Write(*st_, d, ""));
  std::string before = bytes();

  // An error from the callback reaches the caller with its own message and stops the update before
  // anything is written.
  auto refused = Update(*st_, "root", [] { return kUntil; },
                        [](ScopeMap&) { return base::Status(base::Fail("no, thanks")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no, thanks");
  // Normalize rewrites "agents" before it fails on "ui": the half-rewritten
  // document must not reach the store.
  auto bad = Update(*st_, "root", [] { return kUntil; }, [](ScopeMap& m) {
    m["agents"].Deny = {E(" 10.1.2.3/8 ")};
    m["ui"].Mode = "Enforce";
    return base::kOk;
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "scope ui: mode \"Enforce\" is not off, monitor or enforce");
  EXPECT_EQ(bytes(), before);

  // The scope name "UI" is not accepted, so Update fails while parsing the stored document, before
  // the callback runs. It leaves the bytes for Reset to deal with.
  put("{\"version\": 2, \"scopes\": {\"UI\": {}}}");
  auto invalid = Update(*st_, "root", [] { return kUntil; }, [](ScopeMap&) { return base::kOk; });
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(Is(invalid.error(), ErrInvalid));
  EXPECT_EQ(bytes(), "{\"version\": 2, \"scopes\": {\"UI\": {}}}");
}

TEST(Disable, TurnsOffWhatIsOn) {
  base::Time t = kUntil;
  Disabled old{.By = "earlier", .At = t - absl::Hours(1), .Via = ""};
  ScopeMap m = {
      {"agents", {.Mode = "off", .Allow = {E("10.0.0.1")}, .Disabled = old}},
      {"all", {.Mode = "monitor", .Deny = {E("203.0.113.0/24")}}},
      {"input:web", {.Mode = "off", .TLSMin = "1.3"}},
      {"input:udp", {.MaxConnections = 5}},
      {"ui", {.Mode = "enforce", .Allow = {E("10.0.0.0/8")}}},
  };
  ScopeMap original = m;
  // With no names given the order is that of the map, sorted by key, and not the order of the list
  // above: "input:udp" comes before "input:web".
  EXPECT_EQ(Disable(m, {}, "root", t, "cli"),
            (std::vector<std::string>{"all", "input:udp", "input:web", "ui"}));
  EXPECT_EQ(m.at("agents"), original.at("agents")) << "already off: untouched, record and all";
  Disabled rec{.By = "root", .At = t, .Via = "cli"};
  EXPECT_EQ(m.at("all"), (Scope{.Mode = "off", .Deny = {E("203.0.113.0/24")}, .Disabled = rec}));
  // Both input scopes count as on without an active mode, one through its TLSMin and the other
  // through its MaxConnections. Both values are cleared, so a second Disable would skip them.
  EXPECT_EQ(m.at("input:web"), (Scope{.Mode = "off", .Disabled = rec}));
  EXPECT_EQ(m.at("input:udp"), (Scope{.Mode = "off", .Disabled = rec}));
  EXPECT_EQ(m.at("ui").Allow, original.at("ui").Allow) << "lists stay";

  ScopeMap n = original;
  // Only "ui" is reported: "input:none" is not in the map and "agents" is already off. Neither is
  // an error, and the missing name gets no entry.
  EXPECT_EQ(Disable(n, {"ui", "input:none", "agents"}, "root", t, ""),
            (std::vector<std::string>{"ui"}));
  EXPECT_FALSE(n.contains("input:none"));
  EXPECT_EQ(n.at("all"), original.at("all"));
  EXPECT_EQ(n.at("ui").Disabled->Via, "");
}

// One writer of the two-process tests below, in a process of its own: 50
// Updates that each add one entry of its own to "ui".
TEST(FirewallWriter, UpdatesWhenTold) {
  // In a normal run of the whole binary the variable is not set, so the test skips itself;
  // RaceTwoWriters sets it for its child processes.
  std::string k = Env("ORVANEL_FIREWALL_WRITER");
  if (k.empty()) GTEST_SKIP() << "run by the two-process tests";
  std::string dir = Env("ORVANEL_FIREWALL_WRITER_DIR");
  std::string backend = Env("ORVANEL_FIREWALL_WRITER_BACKEND");
  std::unique_ptr<state::Store> st;
  // The backend string is a kind, a colon and a place. substr(6) drops "files:" and substr(11)
  // drops "clickhouse:", leaving the directory or the database name.
  if (backend.starts_with("files:")) {
    auto f = state::OpenFiles(backend.substr(6));
    ASSERT_TRUE(f) << f.error().message();
    st = std::move(*f);
  } else {
    st = testutil::StateOnStandIn(backend.substr(11));
  }
  ASSERT_TRUE(st);
  // Written only once the store is open, so that the parent releases both writers when their
  // set-up is done and their updates really overlap.
  ASSERT_TRUE(fsutil::WriteAtomic(dir + "/ready-" + k, "", 0600));
  ASSERT_TRUE(testutil::WaitFile(dir + "/go"));
  int lost = 0;
  // The loop has no step of its own: i goes up only after a successful Update, so a lost one is
  // tried again with the same entry and each writer ends with exactly 50.
  for (int i = 0; i < 50;) {
    auto u = Update(*st, "writer " + k, absl::Now, [&](ScopeMap& m) {
      // The writer's number is in both the address and the note, so no entry of one writer equals
      // one of the other, and the parent can tell them apart by note.
      m["ui"].Allow.push_back(E(fmt::format("10.{}.0.{}", k, i), "writer " + k));
      return base::kOk;
    });
    if (!u && Is(u.error(), ErrChanged)) {
      ++lost;  // five tries lost in a row: the caller tries again
      continue;
    }
    ASSERT_TRUE(u) << u.error().message();
    ++i;
  }
  if (lost) fmt::print("writer {}: {} updates lost five tries\n", k, lost);
  (void)st->Close();
}

// The writers race on backend; open gives a store to check the result with.
void RaceTwoWriters(const std::string& backend,
                    const std::function<std::unique_ptr<state::Store>()>& open) {
  testutil::TempDir dir("firewall-race");
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The variables are set after the fork, so the parent's environment stays as it was. execl
    // returns only on failure; _exit then ends the child without running the parent's exit
    // handlers or the rest of this test, and status 127 fails the check below.
    if (pid == 0) {
      ::setenv("ORVANEL_FIREWALL_WRITER", std::to_string(k).c_str(), 1);
      ::setenv("ORVANEL_FIREWALL_WRITER_DIR", dir.path().c_str(), 1);
      ::setenv("ORVANEL_FIREWALL_WRITER_BACKEND", backend.c_str(), 1);
      ::execl("/proc/self/exe", "writer", "--gtest_filter=FirewallWriter.UpdatesWhenTold",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    kids.push_back(pid);
  }
  // EXPECT and not ASSERT: if a writer is late, the test is marked as failed but still goes on to
  // write the go file and wait for both children.
  EXPECT_TRUE(testutil::WaitFile(dir / "ready-0") && testutil::WaitFile(dir / "ready-1"));
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "go", "", 0600));
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Opened after both writers have ended, so the check reads what they left in the backend and
  // nothing held in their memory.
  auto check = open();
  ASSERT_TRUE(check);
  auto r = Read(*check);
  (void)check->Close();
  ASSERT_TRUE(r) << r.error().message();
  // A missing document counts as version 0 and each stored update adds one, so 2 writers with 50
  // updates each give 100. A lost try writes nothing and does not count.
  EXPECT_EQ(r->doc.Version, 100);
  // operator[] gives an empty scope when "ui" is missing, so the size check below reports the
  // failure instead of at() throwing.
  const auto& allow = r->doc.Scopes["ui"].Allow;
  ASSERT_EQ(allow.size(), 100u) << "a change was lost";
  for (int k = 0; k < 2; ++k) {
    std::vector<std::string> mine, want;
    for (const Entry& e : allow) {
      if (e.Note == fmt::format("writer {}", k)) mine.push_back(e.Match);
    }
    for (int i = 0; i < 50; ++i) want.push_back(fmt::format("10.{}.0.{}", k, i));
    // Each writer waits for one update before it starts the next, and entries are added at the
    // end. However the two mix, picking out one writer's entries must give 0 to 49 in order.
    EXPECT_EQ(mine, want) << "writer " << k << "'s changes, in its order";
  }
}

TEST(FirewallStoreRace, TwoProcessesOnFiles) {
  testutil::TempDir data("firewall-files");
  RaceTwoWriters("files:" + data.path(), [&]() -> std::unique_ptr<state::Store> {
    auto st = state::OpenFiles(data.path());
    // A store that cannot be opened becomes null, which the ASSERT on check in RaceTwoWriters
    // reports.
    return st ? std::move(*st) : nullptr;
  });
}

TEST(FirewallStoreIT, TwoProcessesOnClickHouse) {
  if (Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  // A new database name for each run keeps its tables apart from those of other runs on the same
  // server.
  std::string db = testutil::UniqueName("orvanel_firewall_test_");
  {
    auto first = testutil::StateOnStandIn(db);  // makes the table before the writers start
    ASSERT_TRUE(first);
    (void)first->Close();
  }
  RaceTwoWriters("clickhouse:" + db,
                 [&] { return std::unique_ptr<state::Store>(testutil::StateOnStandIn(db)); });
  // Clean-up runs even if the race failed, because an ASSERT inside RaceTwoWriters only leaves
  // that function. Its own result is ignored, so a failed drop does not fail the test.
  auto c = ch::Client::Open(Env("ORVANEL_TEST_CLICKHOUSE"), "default");
  if (c) {
    std::string user = Env("ORVANEL_TEST_CLICKHOUSE_USER");
    ch::Client client = user.empty() ? *c : c->As(user, Env("ORVANEL_TEST_CLICKHOUSE_PASSWORD"));
    (void)client.Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + db + "`");
  }
}

}  // namespace
}  // namespace orvanel::firewall
