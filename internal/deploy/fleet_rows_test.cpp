/*
 * Pins how an agent's check-in data becomes a row of the fleet list: the health verdict, the
 * certificate class, the JSON of a row and the summary of counters and rates. Times are reckoned
 * from one fixed instant, so limits can be tested to the second. The summary tests feed one result
 * back in as the previous sample, because rates exist only between two samples. Summaries rebuilt
 * from stored JSON are tested too, as they carry fewer facts than live ones.
 */
#include <gtest/gtest.h>

#include "internal/agent/messages.h"
#include "internal/deploy/fleet_rows.h"

namespace orvanel::deploy {
namespace {

const absl::Time kRowsNow = absl::FromCivil(absl::CivilSecond(2026, 3, 1, 12, 0, 0), absl::UTCTimeZone());

// The cases follow the precedence of the rules: where a case sets two conditions, the expected
// status belongs to the one that must win. Moving a rule in fleetHealth shows up here as a changed
// status or text.
TEST(FleetHealth, TheRulesInOrder) {
  struct Case {
    const char* what;
    std::function<void(Agent&, fleetStatus&)> change;
    // Time since the agent was last seen; nullopt leaves it unset, which is the never-seen case.
    std::optional<absl::Duration> ago;
    // Check-in interval in seconds. The cases pin the silence limit at 5 minutes for 30 s and at
    // 30 minutes for 600 s; exactly at the limit is still ok, one second more is silent.
    int64_t interval;
    std::string status, text;
  };
  auto none = [](Agent&, fleetStatus&) {};
  const Case cases[] = {
      {"decommissioned and revoked",
       [](Agent& a, fleetStatus&) {
         // One minute before midnight UTC: the text must still give 2026-02-01, so the date is
         // neither rounded up nor shifted by a local zone.
         a.decommissioned = absl::FromCivil(absl::CivilSecond(2026, 2, 1, 23, 59, 0), absl::UTCTimeZone());
         // Set as well, to prove that decommissioned outranks revoked.
         a.revoked = true;
       },
       absl::Seconds(1), 60, "decommissioned", "decommissioned 2026-02-01"},
      {"revoked, checking in", [](Agent& a, fleetStatus&) { a.revoked = true; }, absl::Seconds(1), 60, "revoked",
       "revoked: refused at its check-ins"},
      {"never seen", none, std::nullopt, 60, "new", "not seen yet"},
      {"30 s: 5 minutes is the limit", none, absl::Minutes(5), 30, "ok", "ok"},
      {"30 s: past it", none, absl::Minutes(5) + absl::Seconds(1), 30, "silent", "silent"},
      {"600 s: 30 minutes is the limit", none, absl::Minutes(30), 600, "ok", "ok"},
      {"600 s: past it", none, absl::Minutes(30) + absl::Seconds(1), 600, "silent", "silent"},
      {"0 counts as 60", none, absl::Minutes(5) + absl::Seconds(1), 0, "silent", "silent"},
      {"stopped", [](Agent&, fleetStatus& s) { s.Collection = "stopped"; }, absl::Seconds(1), 60, "stopped",
       "reading stopped by an operator"},
      {"stopping", [](Agent& a, fleetStatus&) { a.collection = "stopped"; }, absl::Seconds(1), 60, "stopped",
       "stopping: asked to stop reading"},
      {"went back",
       [](Agent&, fleetStatus& s) {
         // The text quotes ConfigError, not this value; its presence alone turns "configuration
         // refused" into "went back from a configuration".
         s.RolledBack = "abc";
         s.ConfigError = "no journal";
       },
       absl::Seconds(1), 60, "error", "went back from a configuration: no journal"},
      {"refused with failing inputs",
       [](Agent&, fleetStatus& s) {
         s.ConfigError = "bad";
         // Failing inputs alone give "degraded"; with a refused configuration the error must win.
         s.InputsFailed = 2;
       },
       absl::Seconds(1), 60, "error", "configuration refused: bad"},
      {"paused", [](Agent&, fleetStatus& s) { s.Paused = "disk full"; }, absl::Seconds(1), 60, "error", "disk full"},
      {"two failing", [](Agent&, fleetStatus& s) { s.InputsFailed = 2; }, absl::Seconds(1), 60, "degraded",
       "2 inputs failing"},
      {"one failing", [](Agent&, fleetStatus& s) { s.InputsFailed = 1; }, absl::Seconds(1), 60, "degraded",
       "1 input failing"},
      {"proxy falling back",
       [](Agent& a, fleetStatus&) {
         a.facts.proxy.wanted.mode = "manual";
         a.facts.proxy.error = "refused";
       },
       absl::Seconds(1), 60, "degraded", "proxy falling back: refused"},
      {"throttled", [](Agent&, fleetStatus& s) { s.Throttled = true; }, absl::Seconds(1), 60, "degraded",
       "held to its budget"},
      {"ok", none, absl::Seconds(1), 60, "ok", "ok"},
  };
  for (const auto& c : cases) {
    Agent a;
    fleetStatus s;
    c.change(a, s);
    std::optional<absl::Time> seen;
    // Without an age, seen stays empty rather than becoming some very old time, which would read
    // as silent instead of new.
    if (c.ago) seen = kRowsNow - *c.ago;
    auto [status, text] = fleetHealth(a, seen, c.interval, kRowsNow, s);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
}

// The agent is changed step by step, so each check builds on the state left by the one before.
TEST(FleetHealth, CertificateClasses) {
  Agent a;
  EXPECT_EQ(certClass(a, false, kRowsNow), "none");
  // Exactly 30 days left still counts as ok; an hour less, below, is expiring.
  a.cert = CertRecord{.serial = "1", .expires = kRowsNow + absl::Hours(24 * 30)};
  EXPECT_EQ(certClass(a, false, kRowsNow), "ok");
  // The second argument overrides a certificate that is otherwise ok.
  EXPECT_EQ(certClass(a, true, kRowsNow), "off");
  a.cert->expires = kRowsNow + absl::Hours(24 * 30) - absl::Hours(1);
  EXPECT_EQ(certClass(a, false, kRowsNow), "expiring");
  a.cert->expires = kRowsNow - absl::Seconds(1);
  EXPECT_EQ(certClass(a, false, kRowsNow), "expired");
  // The certificate is also past its expiry here, so this shows that revoked is tested before
  // expired.
  a.cert_revoked = true;
  EXPECT_EQ(certClass(a, false, kRowsNow), "revoked");
}

TEST(FleetRow, ShownKeysAndEmptyLists) {
  fleetRow r{.ID = "a1", .Name = "web-01", .Status = "new", .StatusText = "not seen yet", .Cert = "none"};
  // Neither this nor statusRank may appear in the JSON below, which is compared whole. Empty lists
  // must come out as [] and an unknown event rate as -1.
  r.proxyVia = "hidden";
  r.statusRank = 4;
  EXPECT_EQ(json::Marshal(r).value(),
            R"({"id":"a1","name":"web-01","host":"","os":"","arch":"","version":"","addresses":[],"groups":[],)"
            R"("tags":[],"status":"new","status_text":"not seen yet","enrolled":"0001-01-01T00:00:00Z",)"
            R"("checkin_s":60,"events_sent":0,"events_per_s":-1,"cpu_percent":0,"memory_mb":0,"inputs":0,)"
            R"("inputs_failed":0,"cert":"none","actions":false})");
  EXPECT_EQ(statusRank("decommissioned"), 7);
  // An unknown status gives -1 instead of sharing a rank with a real one.
  EXPECT_EQ(statusRank("nope"), -1);
}

agent::CheckinRequest Report(int64_t events, int64_t bytes, std::vector<agent::InputStatus> inputs = {}) {
  agent::CheckinRequest req;
  req.status.events_sent = events;
  req.status.bytes_sent = bytes;
  req.status.inputs = std::move(inputs);
  req.config_hash = "h";
  req.facts.version = "1.4.0";
  return req;
}

TEST(Summarize, RatesOnlyFromTwoSamplesOfOneEngine) {
  // With no previous sample there is nothing to subtract from, so both rates stay at -1, meaning
  // unknown, which differs from a measured 0.
  auto first = summarize(nullptr, base::kZeroTime, kRowsNow, Report(10, 100, {{.id = "a", .events = 5, .bytes = 50}}));
  EXPECT_EQ(first.EPS, -1);
  EXPECT_EQ(first.BPS, -1);
  EXPECT_TRUE(first.Rates.empty());
  EXPECT_EQ(first.Reported, "h");
  EXPECT_EQ(first.Version, "1.4.0");
  ASSERT_TRUE(first.inputBytes);

  auto later = summarize(&first, kRowsNow, kRowsNow + absl::Seconds(3),
                         Report(1010, 105, {{.id = "a", .events = 10, .bytes = 40}, {.id = "b", .events = 1}}));
  // 1000 more events in 3 s is 333.33, kept to one decimal as 333.3; 5 more bytes in 3 s is 1.67,
  // hence 1.7.
  EXPECT_EQ(later.EPS, 333.3);
  EXPECT_EQ(later.BPS, 1.7);
  // a's bytes went down; b is new: neither has a rate.
  EXPECT_TRUE(later.Rates.empty());
  auto two = summarize(&first, kRowsNow, kRowsNow + absl::Seconds(2), Report(15, 100, {{.id = "a", .events = 10, .bytes = 50}}));
  EXPECT_EQ(two.EPS, 2.5);
  // Unchanged bytes give a rate of 0, unlike bytes that fell, which drop the input from the map.
  EXPECT_EQ(two.Rates, (std::map<std::string, std::vector<double>>{{"a", {2.5, 0}}}));

  // 0.6 s is under the one-second minimum, so no rate is given although both counters grew.
  EXPECT_EQ(summarize(&first, kRowsNow, kRowsNow + absl::Milliseconds(600), Report(20, 200)).EPS, -1);
  // The event total fell from 10 to 1, so the counters began again. Input a's own counts rose, yet
  // it gets no rate either, because the totals are checked first.
  auto restarted = summarize(&first, kRowsNow, kRowsNow + absl::Seconds(5), Report(1, 500, {{.id = "a", .events = 9, .bytes = 60}}));
  EXPECT_EQ(restarted.EPS, -1);
  EXPECT_TRUE(restarted.Rates.empty());
  // A summary rebuilt from stored JSON has no per-input counts, so it can't serve as a previous
  // sample even though 3 to 20 events is growth.
  fleetStatus rebuilt = summarizeEvent(R"({"events_sent":3})");
  EXPECT_EQ(summarize(&rebuilt, kRowsNow, kRowsNow + absl::Seconds(5), Report(20, 200)).EPS, -1);
}

TEST(Summarize, FailingInputsAndCutsOnCharacterBoundaries) {
  // Input a counts as failing for its error despite running, and b for its state; c does not,
  // since the match is case-sensitive and it has no error. That makes 2 of 3.
  auto req = Report(0, 0, {{.id = "a", .state = "running", .error = "x"}, {.id = "b", .state = "failed"},
                           {.id = "c", .state = "Failed"}});
  req.status.paused = std::string(199, 'p') + "Ã©" + "zz";  // é across the 200th byte
  req.status.config_error = std::string(600, 'e');
  auto s = summarize(nullptr, base::kZeroTime, kRowsNow, req);
  EXPECT_EQ(s.Inputs, 3);
  EXPECT_EQ(s.InputsFailed, 2);
  // A cut at 200 bytes would split the character after the 199 p's, so the whole character is
  // dropped.
  EXPECT_EQ(s.Paused, std::string(199, 'p'));
  EXPECT_EQ(s.ConfigError.size(), 500u);
}

TEST(SummarizeEvent, TheStoredMembersOnly) {
  auto s = summarizeEvent(R"({"events_sent":7,"bytes_sent":"x","cpu_percent":1.5,"inputs":[{},{}],)"
                          R"("inputs_failed":1,"throttled":true,"collection":"stopped","version":"1.4.1"})");
  EXPECT_EQ(s.EventsSent, 7);
  // A member of the wrong type is passed over and leaves the default, without spoiling the others.
  EXPECT_EQ(s.BytesSent, 0);
  EXPECT_EQ(s.CPU, 1.5);
  EXPECT_EQ(s.Inputs, 2);
  EXPECT_EQ(s.InputsFailed, 1);
  EXPECT_TRUE(s.Throttled);
  EXPECT_EQ(s.Collection, "stopped");
  EXPECT_EQ(s.EPS, -1);
  EXPECT_FALSE(s.inputBytes);
  // Text that doesn't parse gives a default summary rather than an error, with its rates still
  // unknown.
  auto junk = summarizeEvent("not json");
  EXPECT_EQ(junk.EventsSent, 0);
  EXPECT_EQ(junk.BPS, -1);
}

}  // namespace
}  // namespace orvanel::deploy
