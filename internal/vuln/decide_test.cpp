/*
 * Tests the rules for decisions, their life from Decide through Sweep to Reopen, refusals that
 * must write nothing, two managers writing at once, and the Keep filter. A settable clock fixed at
 * noon makes each expiry exact to the second. The tests read the stored document and its Stat
 * value beside the returned results, to show what was written and what was left alone. The
 * concurrent test is one function that takes a way to open a store, so that it runs over two kinds
 * of store.
 */
#include "internal/vuln/decide.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"
#include "internal/vuln/manager.h"
#include "internal/vuln/manager_testing.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {
namespace {

// This key sorts before the curl one, since "2024-1" is less than "2024-2"; the checks on doc[0]
// and doc[1] rely on that order.
constexpr std::string_view kSSLKey = "DEBIAN-CVE-2024-13176|Debian:12/openssl";
constexpr std::string_view kCurlKey = "DEBIAN-CVE-2024-2398|Debian:12/curl";

const absl::Time kNow = absl::FromUnixSeconds(1767268800);          // 2026-01-01 12:00:00 UTC
const absl::Time kEndOfToday = absl::FromUnixSeconds(1767311999);   // 2026-01-01 23:59:59 UTC
// The last second of the day, counted from kNow's day: 0 gives 2026-01-01 23:59:59 and 5 gives
// 2026-01-06 23:59:59. It is always 11:59:59 more than the same number of whole days from kNow.
absl::Time endOfDayIn(int days) { return kEndOfToday + absl::Hours(24 * days); }

TEST(DecisionTest, CheckDecision) {
  struct Case {
    std::string name;
    Decision d;
    std::string err;  // empty: passes
  };
  // Builds an acceptance that is valid but for the argument a case sets wrong, so the expected
  // message can come from one rule only.
  auto accept = [](std::string reason, absl::Time expires, std::string owner = "ops") {
    return Decision{.Kind = "accept", .Reason = std::move(reason), .Owner = std::move(owner), .Expires = expires};
  };
  // Exactly kReasonMin bytes, the shortest reason that passes.
  const std::string ten(10, 'r');
  // The cases sit on both sides of each limit: 9 and 10 bytes, 4000 and 4001 bytes, an expiry at
  // now and later the same day, and 366 x 24 hours with and without one more second. "Accept"
  // shows that the kind is compared with regard to case.
  const std::vector<Case> cases = {
      {"9 bytes", accept(std::string(9, 'r'), endOfDayIn(1)), "say why the risk is accepted, in a sentence or more"},
      {"10 bytes", accept(ten, endOfDayIn(1)), ""},
      {"10 bytes after trimming", accept("  " + ten + "\n", endOfDayIn(1)), ""},
      {"4000 bytes", accept(std::string(4000, 'r'), endOfDayIn(1)), ""},
      {"4001 bytes", accept(std::string(4001, 'r'), endOfDayIn(1)), "the text is longer than 4000 characters"},
      {"no expiry", accept(ten, base::kZeroTime), "an accepted risk needs an expiry date"},
      {"expiry in the past", accept(ten, kNow - absl::Hours(12)), "the expiry is in the past"},
      {"expiry now", accept(ten, kNow), "the expiry is in the past"},
      {"today's end of day", accept(ten, kEndOfToday), ""},
      {"+365 days", accept(ten, endOfDayIn(365)), ""},
      {"+366 days", accept(ten, endOfDayIn(366)), "a risk is accepted for at most 366 days; accept it again then"},
      {"exactly 366 x 24 hours", accept(ten, kNow + absl::Hours(24 * 366)), ""},
      {"366 days and a second", accept(ten, kNow + absl::Hours(24 * 366) + absl::Seconds(1)),
       "a risk is accepted for at most 366 days; accept it again then"},
      {"owner of blanks", accept(ten, endOfDayIn(1), " \t "), "name the owner of the decision"},
      {"Accept", Decision{.Kind = "Accept", .Reason = ten, .Owner = "ops", .Expires = endOfDayIn(1)},
       "a decision is accept or mitigate"},
      {"mitigate short", Decision{.Kind = "mitigate", .Reason = "short", .Owner = "ops"},
       "say what was done to mitigate it, in a sentence or more"},
      {"mitigate past re-check", Decision{.Kind = "mitigate", .Reason = ten, .Owner = "ops", .Recheck = kNow},
       "the re-check date is in the past"},
      {"mitigate without re-check", Decision{.Kind = "mitigate", .Reason = ten, .Owner = "ops"}, ""},
      {"mitigate 4001 bytes", Decision{.Kind = "mitigate", .Reason = std::string(4001, 'r'), .Owner = "ops"},
       "the text is longer than 4000 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // CheckDecision changes its argument and the cases are const, so each run works on a copy.
    Decision d = c.d;
    auto st = CheckDecision(d, kNow);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      // Every refusal has to be a ValidationError, beside having the right text.
      EXPECT_NE(AsValidationError(st.error()), nullptr);
    }
  }
  // The field the kind does not use is cleared; reason and owner trimmed.
  Decision a{.Kind = "accept", .Reason = "  a reason to accept \n", .Owner = " ops ", .Expires = endOfDayIn(3),
             .Recheck = endOfDayIn(2)};
  ASSERT_TRUE(CheckDecision(a, kNow));
  EXPECT_TRUE(a.Recheck.IsZero());
  EXPECT_EQ(a.Reason, "a reason to accept");
  EXPECT_EQ(a.Owner, "ops");
  Decision m{.Kind = "mitigate", .Reason = "the port is closed", .Owner = "ops", .Expires = endOfDayIn(3)};
  ASSERT_TRUE(CheckDecision(m, kNow));
  EXPECT_TRUE(m.Expires.IsZero());
}

// Takes two findings through a whole life on one clock. It starts at noon on 2026-01-01, moves 12
// hours to midnight, one second past the first expiry, and then 240 hours to 2026-01-12 00:00:00,
// one second past the re-check at the end of 2026-01-11.
TEST(DecisionTest, DecideReopenAndSweep) {
  testutil::TempDir dir("vuln-decide");
  testing::Clock clock;
  clock.unix = absl::ToUnixSeconds(kNow);
  auto m = testing::checkedManager(dir, &clock);
  // The manager's log may hold entries already, so the count is kept to pick out the new ones at
  // the end.
  const size_t logged = m->Log()->size();

  // Accepted twice on one key: the second stands, its Noted clear.
  Decision first{.Key = std::string(kSSLKey), .Kind = "accept", .Reason = "only reachable from the admin network",
                 .Owner = "ops", .Expires = endOfDayIn(0)};
  ASSERT_TRUE(m->Decide("alice", first));
  Decision mitig{.Key = std::string(kCurlKey), .Kind = "mitigate", .Reason = "curl is not run by the engine",
                 .Owner = "sec", .Recheck = endOfDayIn(10)};
  ASSERT_TRUE(m->Decide("bob", mitig));
  auto swept = m->Sweep();
  ASSERT_TRUE(swept);
  // It is still noon and both dates lie ahead, so nothing is due.
  EXPECT_TRUE(swept->empty());
  // Trimming touches the ends only. The line break, tab and control character inside have to
  // survive the trip through the JSON document and the log.
  first.Reason = "line one\nline two\tand a \x01 control";
  auto stored = m->Decide("alice", first);
  ASSERT_TRUE(stored) << stored.error().message();
  // The caller never gave these fields; Decide took them from the open finding and from its own
  // arguments and clock.
  EXPECT_EQ(stored->Advisory, "DEBIAN-CVE-2024-13176");
  EXPECT_EQ(stored->Component, "openssl 3.0.15-1~deb12u1");
  EXPECT_EQ(stored->By, "alice");
  EXPECT_EQ(stored->At.t, kNow);
  std::vector<Decision> doc;
  ASSERT_TRUE(state::Get(*m->State, kDecisionsDocument, &doc));
  // Three calls to Decide leave two entries, because the second acceptance replaced the first.
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0].Key, kSSLKey);
  EXPECT_EQ(doc[1].Key, kCurlKey);
  EXPECT_EQ(doc[0].Reason, "line one\nline two\tand a \x01 control");

  // Past the expiry: swept once, marked, logged once.
  clock.advance(absl::Hours(12));
  swept = m->Sweep();
  ASSERT_TRUE(swept);
  ASSERT_EQ(swept->size(), 1u);
  EXPECT_EQ((*swept)[0].Key, kSSLKey);
  // The returned copy is taken after the mark is set, so it shows the state that was stored.
  EXPECT_TRUE((*swept)[0].Noted);
  // Taken after the sweep that set the mark. The next sweep finds the entry noted, so the value
  // must not move.
  auto version = m->State->Stat(kDecisionsDocument);
  swept = m->Sweep();
  ASSERT_TRUE(swept);
  EXPECT_TRUE(swept->empty());
  EXPECT_EQ(*m->State->Stat(kDecisionsDocument), *version);
  // Decided again: one decision, no longer noted.
  first.Reason = "accepted again for the week";
  // Without a new date the check would refuse this, as the old expiry is now a second in the past.
  first.Expires = endOfDayIn(5);
  ASSERT_TRUE(m->Decide("alice", first));
  ASSERT_TRUE(state::Get(*m->State, kDecisionsDocument, &doc));
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0].Reason, "accepted again for the week");
  // The cleared mark is what lets the next sweep report this key a second time.
  EXPECT_FALSE(doc[0].Noted);
  // The acceptance runs out again and the mitigation comes up for its re-check.
  clock.advance(absl::Hours(24 * 10));
  swept = m->Sweep();
  // The new expiry, at the end of 2026-01-06, has also passed by now, so both entries come due in
  // one sweep, in key order.
  ASSERT_EQ(swept->size(), 2u);
  EXPECT_EQ((*swept)[0].Kind, "accept");
  EXPECT_EQ((*swept)[1].Kind, "mitigate");

  // Withdrawn; a key without a decision writes nothing.
  auto gone = m->Reopen(kSSLKey, "carol");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Kind, "accept");
  version = m->State->Stat(kDecisionsDocument);
  // The first call removed the entry, so the same key now fails and the document keeps its
  // version.
  auto none = m->Reopen(kSSLKey, "carol");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kErrNoSuchFinding));
  EXPECT_EQ(none.error().message(), "no such finding");
  EXPECT_EQ(*m->State->Stat(kDecisionsDocument), *version);

  auto log = m->Log();
  ASSERT_TRUE(log);
  std::vector<std::string> lines;
  // The log is newest first, so the new entries are the first log->size() - logged ones. Counting
  // down from the last of them gives the order in which things happened.
  for (size_t i = log->size() - logged; i-- > 0;) {
    const LogEntry& e = (*log)[i];
    lines.push_back(fmt::format("{} {} [{}] {}", e.Key.substr(0, e.Key.find('|')), e.Action, e.By, e.Text));
  }
  // Eight lines: the empty sweeps and the failed Reopen add none. The brackets are empty for sweep
  // entries, since Sweep names no author.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DEBIAN-CVE-2024-13176 accept [alice] until 2026-01-01, owner ops: only reachable from the "
                       "admin network",
                       "DEBIAN-CVE-2024-2398 mitigate [bob] re-check 2026-01-11, owner sec: curl is not run by the "
                       "engine",
                       "DEBIAN-CVE-2024-13176 accept [alice] until 2026-01-01, owner ops: line one\nline two\tand a "
                       "\x01 control",
                       "DEBIAN-CVE-2024-13176 expired [] owner ops",
                       "DEBIAN-CVE-2024-13176 accept [alice] until 2026-01-06, owner ops: accepted again for the week",
                       // One append, newest first: read backwards, its last entry comes first.
                       "DEBIAN-CVE-2024-2398 recheck [] owner sec",
                       "DEBIAN-CVE-2024-13176 expired [] owner ops",
                       "DEBIAN-CVE-2024-13176 reopen [carol] the accepted risk was withdrawn",
                   }));
}

// Covers the points at which Decide can stop: the check, the search for the finding, and the read
// of the stored document.
TEST(DecisionTest, DecideRefusals) {
  testutil::TempDir dir("vuln-decide");
  testing::Clock clock;
  clock.unix = absl::ToUnixSeconds(kNow);
  auto m = testing::checkedManager(dir, &clock);
  Decision bad{.Key = std::string(kSSLKey), .Kind = "accept", .Reason = "short", .Owner = " ops ",
               .Expires = endOfDayIn(1)};
  Decision completed;
  auto refused = m->Decide("alice", bad, &completed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "say why the risk is accepted, in a sentence or more");
  // The reason was refused, yet completed holds the trimmed owner, because trimming comes before
  // the first rule.
  EXPECT_EQ(completed.Owner, "ops");
  auto missing = m->Decide("alice", Decision{.Key = "GHSA-x|npm/y", .Kind = "mitigate",
                                             .Reason = "nothing to see here", .Owner = "ops"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kErrNoSuchFinding));
  // Neither refusal reached the update, so the document does not even exist yet.
  EXPECT_FALSE(m->State->Read(kDecisionsDocument));

  // A document that is not an array: the reader's error, nothing written.
  ASSERT_TRUE(m->State->Write(kDecisionsDocument, R"({"key":"x"})", "*"));
  auto version = m->State->Stat(kDecisionsDocument);
  auto read = m->Decisions();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("vulns/decisions.json is not valid JSON")) << read.error().message();
  // With a valid reason the decision passes the check and its finding is open, so the failure now
  // comes from the malformed document.
  bad.Reason = "a long enough reason";
  EXPECT_FALSE(m->Decide("alice", bad));
  EXPECT_FALSE(m->Sweep());
  // Decide and Sweep must both leave a document they cannot decode as it was, rather than replace
  // it with a new list.
  EXPECT_EQ(*m->State->Stat(kDecisionsDocument), *version);
}

// Two managers, each with a store of its own from open, write different keys to one document. They
// share no lock inside a Manager, so a lost update would show up as a missing key or an older
// round.
void decideAtOnce(const std::function<std::shared_ptr<state::Store>()>& open) {
  testutil::TempDir dir("vuln-decide");
  testing::Clock clock;
  clock.unix = absl::ToUnixSeconds(kNow);
  auto a = testing::checkedManager(dir, &clock, open());
  Manager b;
  b.State = open();
  // Passed by reference, so that both managers read the one clock.
  b.Now = std::ref(clock);
  constexpr int kRounds = 10;
  auto decide = [](Manager& m, std::string_view key, std::string who) {
    for (int i = 0; i < kRounds; ++i) {
      auto d = m.Decide(who, Decision{.Key = std::string(key), .Kind = "mitigate",
                                      .Reason = fmt::format("round {} of {}", i, who), .Owner = who});
      EXPECT_TRUE(d) << d.error().message();
    }
  };
  {
    // The threads join at the end of this block, so both have finished their ten rounds before
    // anything is read.
    std::jthread ta([&] { decide(*a, kSSLKey, "alice"); });
    std::jthread tb([&] { decide(b, kCurlKey, "bob"); });
  }
  // Either store may see the other's last write a poll later.
  std::map<std::string, Decision> all;
  EXPECT_TRUE(testing::eventually([&] {
    auto got = a->Decisions();
    if (!got) return false;
    all = *got;
    // The size is tested first, because operator[] would add an empty entry for a missing key.
    // Only bob's last round is waited for: alice's went through the store that is read here.
    return all.size() == 2 && all[std::string(kCurlKey)].Reason == "round 9 of bob";
  }));
  EXPECT_EQ(all[std::string(kSSLKey)].Reason, "round 9 of alice");
  EXPECT_EQ(all[std::string(kCurlKey)].Reason, "round 9 of bob");
}

TEST(DecisionTest, TwoProcessesDecideAtOnce) {
  testutil::TempDir dir("vuln-store");
  // Each call opens the same directory again, which gives the two managers separate store objects
  // over common files.
  decideAtOnce([&] { return testing::openStore(dir / "state"); });
}

class DecisionIT : public testutil::StandInTest {
 protected:
  DecisionIT() : StandInTest("vulndecide") {}
};

TEST_F(DecisionIT, TwoProcessesDecideAtOnce) {
  // The same rounds, with both stores opened on the fixture's db_.
  decideAtOnce([this] { return testing::openStore("", db_); });
}

// Shows that the case of a name does not matter on either side, while the ecosystem has to match
// exactly.
TEST(DecisionTest, Keep) {
  std::vector<Component> comps = {
      Component{.Name = "OpenSSL", .Version = "3", .Ecosystem = "Debian:12"},
      Component{.Name = "left-pad", .Version = "1"},  // no ecosystem: matches nothing
  };
  auto keep = Keep(comps);
  auto rec = [](std::string eco, std::string name) {
    OSV r;
    r.Affected.push_back(Affected{.Package = {std::move(eco), std::move(name), ""}});
    return r;
  };
  EXPECT_TRUE(keep(rec("Debian:12", "openssl")));
  EXPECT_TRUE(keep(rec("Debian:12", "OPENSSL")));
  // Debian:11 and Debian:12 are different ecosystems, even for the same package name.
  EXPECT_FALSE(keep(rec("Debian:11", "openssl")));
  EXPECT_FALSE(keep(rec("", "left-pad")));
  // A record that names no package matches nothing, and below, neither does a filter built from no
  // components.
  EXPECT_FALSE(keep(OSV{}));
  EXPECT_FALSE(Keep({})(rec("Debian:12", "openssl")));
}

}  // namespace
}  // namespace orvanel::vuln
