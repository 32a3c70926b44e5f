// The fill loop's plans and steps through the insert seam, with a test
// clock: the worked roll-up, the edge cases of late events and backfills,
// pending plans and records that cannot be worked from.
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include "internal/logx/logx.h"
#include "internal/state/json_helpers.h"
#include "internal/summary/run.h"
#include "internal/summary/summary.h"
#include "internal/summary/testing_test.h"

namespace orvanel::summary {
namespace {

using testing::At;

// Renders ranges as half-open pairs run together with no separator, so one string compare checks
// bounds, order and count. An empty list gives the empty string and a missing end prints as open.
// Month and seconds are left out, so two ranges that differ just there look the same.
std::string Text(const std::vector<TimeRange>& rs) {
  std::string out;
  for (const auto& r : rs) {
    out += "[" + absl::FormatTime("%d %H:%M", r.From, absl::UTCTimeZone()) + ", " +
           (r.To ? absl::FormatTime("%d %H:%M", *r.To, absl::UTCTimeZone()) : std::string("open")) + ")";
  }
  return out;
}

// Adds the index-time bounds after each range, to the millisecond, with a dash for a bound that is
// absent. A part for 12:00 to 12:05 with an upper bound alone reads "[10 12:00, 10 12:05)
// -..12:05:30.000;".
std::string Text(const std::vector<chsql::FillPart>& ps) {
  std::string out;
  auto t = [](const std::optional<absl::Time>& x) {
    return x ? absl::FormatTime("%H:%M:%E3S", *x, absl::UTCTimeZone()) : std::string("-");
  };
  for (const auto& p : ps) out += Text(std::vector<TimeRange>{p.Range}) + " " + t(p.IndexedFrom) + ".." + t(p.IndexedTo) + ";";
  return out;
}

// A fixture whose inserts are recorded by the seam, one list per insert.
struct Loop : testing::Fixture {
  std::vector<std::vector<chsql::FillPart>> inserts;
  // What the hook answers. Set to an error it makes inserts fail; set back to kOk they succeed
  // again.
  base::Status fail = base::kOk;
  std::shared_ptr<logx::MemorySink> sink = std::make_shared<logx::MemorySink>();
  Loop() {
    // A fixed name, so that a pending plan written by these tests counts as the manager's own and
    // one under another name does not.
    m.Holder = "test-filler";
    m.Logger = std::make_shared<logx::Logger>(sink, false, logx::Level::kDebug);
    m.insertHook = [this](const Summary&, const std::vector<chsql::FillPart>& parts) -> base::Status {
      // Checked before the parts are recorded: a failed insert leaves no entry, and the size of
      // inserts counts the accepted ones.
      if (!fail) return fail;
      inserts.push_back(parts);
      return base::kOk;
    };
  }
  // Reads through the manager from the stored document, so a test sees what a pass wrote and not a
  // copy it worked on.
  Summary Read(const std::string& id) { return m.Get(id).value(); }
};

// The common starting record: filled up to 12:00, events read up to index time 12:05, and an hour
// of look-back. Refill is left as the fixture's record has it; tests that need late events set it
// themselves.
Summary Rollup() {
  Summary s = testing::Record("web_status", "00000000aa");
  s.Mode = "rollup";
  s.LookBackMinutes = 60;
  s.Boundary = At("2024-05-10T12:00:00Z");
  s.IndexedTo = At("2024-05-10T12:05:00Z");
  s.Covered = {{.From = At("2024-05-10T11:00:00Z"), .To = At("2024-05-10T12:00:00Z")}};
  return s;
}

TEST(SummaryRun, WorkedRollup) {
  Loop f;
  ASSERT_TRUE(f.Seed({Rollup()}));
  // The mark is the clock less the two minutes of settling: 12:05:30. The buckets up to 12:05 have
  // closed by then, so the boundary can move from 12:00 to 12:05.
  f.clock = At("2024-05-10T12:07:30Z");
  f.m.Tick(f.ctx);
  ASSERT_EQ(f.inserts.size(), 1u);
  // These buckets were not read before, so there is no lower index-time bound. The upper bound is
  // the new mark: what is indexed later is left to a later pass, which starts from that mark.
  EXPECT_EQ(Text(f.inserts[0]), "[10 12:00, 10 12:05) -..12:05:30.000;");
  Summary s = f.Read("00000000aa");
  EXPECT_EQ(s.Boundary, At("2024-05-10T12:05:00Z"));
  EXPECT_EQ(s.IndexedTo.t, At("2024-05-10T12:05:30Z"));
  // The range just filled lies inside the look-back, so it is kept for events that still arrive
  // late.
  EXPECT_EQ(Text(s.Refill), "[10 12:00, 10 12:05)");
  EXPECT_EQ(Text(s.Covered), "[10 11:00, 10 12:05)");
  EXPECT_FALSE(s.Pending);
  EXPECT_TRUE(s.Error.empty());

  // Ten seconds on, the mark could reach 12:05:40 at most and no further bucket has closed.
  // Comparing the whole document shows that the pass wrote no field at all, not even the mark.
  const std::string before = f.Document();
  f.clock = At("2024-05-10T12:07:40Z");
  f.m.Tick(f.ctx);
  EXPECT_EQ(f.inserts.size(), 1u);
  EXPECT_EQ(f.Document(), before);

  f.clock = At("2024-05-10T12:08:30Z");
  f.m.Tick(f.ctx);
  ASSERT_EQ(f.inserts.size(), 2u);
  // The same buckets again, but with the previous mark as lower bound. Aggregate states add up
  // when they are merged, so reading from the start again would count the first minute's events
  // twice.
  EXPECT_EQ(Text(f.inserts[1]), "[10 12:00, 10 12:05) 12:05:30.000..12:06:30.000;");
  s = f.Read("00000000aa");
  EXPECT_EQ(s.IndexedTo.t, At("2024-05-10T12:06:30Z"));
  // The mark is now 12:06:30, still short of 12:10, so the bucket that starts at 12:05 stays open
  // and the boundary does not move.
  EXPECT_EQ(s.Boundary, At("2024-05-10T12:05:00Z"));
  EXPECT_EQ(Text(s.Refill), "[10 12:00, 10 12:05)");
}

TEST(SummaryRun, BoundedPartsKeepFromCutFrom) {
  const absl::Time a = At("2024-05-10T10:00:00Z"), b = At("2024-05-10T11:00:00Z"), c = At("2024-05-10T12:00:00Z");
  const absl::Time mark = At("2024-05-10T12:30:00Z");
  // The third argument is the look-back's floor. The range is split there: the hour before 11:00
  // gets no bounds and is finished, the hour after it is bounded by the mark and handed back as
  // refill.
  auto [p1, r1] = boundedParts(a, c, b, mark);
  EXPECT_EQ(Text(p1), "[10 10:00, 10 11:00) -..-;[10 11:00, 10 12:00) -..12:30:00.000;");
  EXPECT_EQ(Text(r1), "[10 11:00, 10 12:00)");
  auto [p2, r2] = boundedParts(a, b, c, mark);  // older than the look-back
  EXPECT_EQ(Text(p2), "[10 10:00, 10 11:00) -..-;");
  EXPECT_TRUE(r2.empty());
  // A zero floor stands for no look-back: the range is read once without bounds, and nothing is
  // kept for late events.
  auto [p3, r3] = boundedParts(a, b, base::kZeroTime, mark);
  EXPECT_EQ(Text(p3), "[10 10:00, 10 11:00) -..-;");
  EXPECT_TRUE(r3.empty());

  const std::vector<TimeRange> rs = {{.From = a, .To = b}, {.From = b, .To = c}, {.From = c}};
  // A zero time keeps nothing, which is how a summary without look-back loses its refill.
  EXPECT_EQ(Text(keepFrom(rs, base::kZeroTime)), "");
  // At 11:30 the first range is dropped, the second is clipped to start there, and the open one
  // passes through whole.
  EXPECT_EQ(Text(keepFrom(rs, At("2024-05-10T11:30:00Z"))), "[10 11:30, 10 12:00)[10 12:00, open)");
  // The mirror of keepFrom: what lies before 11:30 stays, and the open range is dropped because it
  // starts at 12:00.
  EXPECT_EQ(Text(cutFrom(rs, At("2024-05-10T11:30:00Z"))), "[10 10:00, 10 11:00)[10 11:00, 10 11:30)");
  // A cut at the very start leaves no ranges, not an empty one from 10:00 to 10:00.
  EXPECT_EQ(Text(cutFrom(rs, a)), "");
}

// The edge cases of the loop, each a setup, the passes it runs and what the
// record and the inserts are afterwards.
TEST(SummaryRun, EdgeCases) {
  struct Case {
    std::string what;
    // Gets a fresh Loop. An ASSERT that fails inside returns from this function alone, so the
    // remaining cases still run.
    std::function<void(Loop&)> run;
  } cases[] = {
      {"a roll-up three days behind catches up a day per pass, then bucket by bucket",
       [](Loop& f) {
         Summary s = Rollup();
         s.Boundary = At("2024-05-07T12:00:00Z");
         // Emptied so that the covered ranges checked at the end come from the passes alone.
         s.Covered = {};
         s.IndexedTo = At("2024-05-10T12:05:00Z");
         ASSERT_TRUE(f.Seed({s}));
         f.clock = At("2024-05-10T12:07:30Z");
         for (const char* want : {"2024-05-08T12:00:00Z", "2024-05-09T12:00:00Z", "2024-05-10T12:00:00Z",
                                  "2024-05-10T12:05:00Z"}) {
           // The clock stands still over the four passes. Progress comes from the boundary the
           // pass before stored: three steps of a day bring it to the 10th at 12:00, then the last
           // takes the five minutes up to 12:05.
           f.m.Tick(f.ctx);
           EXPECT_EQ(f.Read(s.ID).Boundary, At(want));
         }
         ASSERT_EQ(f.inserts.size(), 4u);
         // Days older than the look-back carry no index-time bound.
         EXPECT_EQ(Text(f.inserts[0]), "[07 12:00, 08 12:00) -..-;");
         // Four adjoining fills end up as one covered range.
         EXPECT_EQ(Text(f.Read(s.ID).Covered), "[07 12:00, 10 12:05)");
       }},
      {"look-back 0 reads each bucket once and empties refill",
       [](Loop& f) {
         Summary s = Rollup();
         s.LookBackMinutes = 0;
         s.Refill = {{.From = At("2024-05-10T11:00:00Z"), .To = At("2024-05-10T11:05:00Z")}};
         ASSERT_TRUE(f.Seed({s}));
         f.clock = At("2024-05-10T12:07:30Z");
         f.m.Tick(f.ctx);
         ASSERT_EQ(f.inserts.size(), 1u);
         // One insert carries both parts. The old refill is read a last time, from the previous
         // mark 12:05:00 to the new one 12:05:30. The new bucket has no upper bound, since no
         // later pass will come back for what arrives after the mark.
         EXPECT_EQ(Text(f.inserts[0]), "[10 11:00, 10 11:05) 12:05:00.000..12:05:30.000;[10 12:00, 10 12:05) -..-;");
         EXPECT_TRUE(f.Read(s.ID).Refill.empty());
       }},
      {"a view with an empty refill gets no step",
       [](Loop& f) {
         Summary s = testing::Record("v", "00000000bb");
         // An hour behind the clock, yet no step is due: a view takes new events in by itself, and
         // without refill there are no late ones to look for. The mark stays where it is too.
         s.IndexedTo = At("2024-05-10T11:00:00Z");
         ASSERT_TRUE(f.Seed({s}));
         const std::string before = f.Document();
         f.m.Tick(f.ctx);
         EXPECT_TRUE(f.inserts.empty());
         EXPECT_EQ(f.Document(), before);
       }},
      {"a zero indexed_to gets the mark and no insert",
       [](Loop& f) {
         Summary s = testing::Record("v", "00000000bb");
         ASSERT_TRUE(f.Seed({s}));
         f.m.Tick(f.ctx);
         EXPECT_TRUE(f.inserts.empty());
         // The fixture's clock less two minutes of settling. Without an earlier mark there is no
         // lower bound to read late events from, so the first pass just sets one.
         EXPECT_EQ(f.Read(s.ID).IndexedTo.t, At("2024-05-10T11:58:00Z"));
       }},
      {"a clock gone back keeps the mark",
       [](Loop& f) {
         Summary s = Rollup();
         s.IndexedTo = At("2024-05-10T12:20:00Z");
         s.Boundary = At("2024-05-10T12:10:00Z");
         ASSERT_TRUE(f.Seed({s}));
         f.clock = At("2024-05-10T12:07:30Z");
         f.m.Tick(f.ctx);
         ASSERT_EQ(f.inserts.size(), 1u);
         // The clock gives a mark of 12:05:30, behind the stored 12:20:00. The stored one is used
         // for both the closed buckets and the upper bound; going back would have later passes
         // read the same events again.
         EXPECT_EQ(Text(f.inserts[0]), "[10 12:10, 10 12:20) -..12:20:00.000;");
         EXPECT_EQ(f.Read(s.ID).IndexedTo.t, At("2024-05-10T12:20:00Z"));
       }},
      {"a 1d view's backfill waits for its day to close",
       [](Loop& f) {
         Summary s = testing::Record("daily", "00000000cc");
         s.Span = "1d";
         // The view takes events from the 11th on, so the backfill has to supply the 8th, 9th and
         // 10th, and the 10th is still running at the test's clock.
         s.Boundary = At("2024-05-11T00:00:00Z");
         s.Covered = {{.From = At("2024-05-11T00:00:00Z")}};
         s.IndexedTo = At("2024-05-10T09:58:00Z");
         s.Backfill = rangeBackfill(At("2024-05-08T00:00:00Z"), s.Boundary, "alice", At("2024-05-10T10:00:00Z"));
         ASSERT_TRUE(f.Seed({s}));
         f.clock = At("2024-05-10T10:00:00Z");
         f.m.Tick(f.ctx);
         Summary r = f.Read(s.ID);
         EXPECT_EQ(r.Backfill->State, "running");
         // The open day is set aside instead of filled short, and the backfill goes on with the
         // older days.
         EXPECT_EQ(Text(r.Backfill->Waiting), "[10 00:00, 11 00:00)");
         // Steps run from the newest day to the oldest, so Next moves down and has reached the
         // backfill's start.
         EXPECT_EQ(r.Backfill->Next, At("2024-05-08T00:00:00Z"));
         ASSERT_EQ(f.inserts.size(), 2u);  // the 9th, then the 8th
         EXPECT_EQ(Text(f.inserts[0]), "[09 00:00, 10 00:00) -..-;");
         // One minute past midnight less two minutes of settling is 23:59 on the 10th, so the day
         // does not yet count as closed.
         f.clock = At("2024-05-11T00:01:00Z");
         f.m.Tick(f.ctx);
         EXPECT_EQ(f.Read(s.ID).Backfill->State, "running");
         // Now the mark is 00:01 on the 11th and the waiting day can be filled, which ends the
         // backfill.
         f.clock = At("2024-05-11T00:03:00Z");
         f.m.Tick(f.ctx);
         r = f.Read(s.ID);
         EXPECT_EQ(r.Backfill->State, "done");
         EXPECT_TRUE(r.Backfill->Waiting.empty());
         // The three filled days join the view's open range into one.
         EXPECT_EQ(Text(r.Covered), "[08 00:00, open)");
         // Filled counts seconds: two days from the first pass and the one that waited, 259200 in
         // all.
         EXPECT_EQ(r.Backfill->Filled, 3 * 86400);
       }},
      {"a failed backfill insert fails the backfill and is left alone",
       [](Loop& f) {
         Summary s = testing::Record("v", "00000000bb");
         s.IndexedTo = At("2024-05-10T11:58:00Z");
         s.Backfill = rangeBackfill(At("2024-05-08T10:00:00Z"), s.Boundary, "alice", f.clock);
         ASSERT_TRUE(f.Seed({s}));
         f.fail = base::Fail("Code: 241. MEMORY_LIMIT_EXCEEDED");
         f.m.Tick(f.ctx);
         Summary r = f.Read(s.ID);
         EXPECT_EQ(r.Backfill->State, "failed");
         EXPECT_EQ(r.Backfill->Error, "Code: 241. MEMORY_LIMIT_EXCEEDED");
         // Next and the covered ranges stay put, so the record does not claim the day whose insert
         // failed.
         EXPECT_EQ(r.Backfill->Next, s.Backfill->Next);
         EXPECT_EQ(Text(r.Covered), Text(s.Covered));
         // The plan is dropped with the failure. Left in place, it would be sent again by a later
         // pass.
         EXPECT_FALSE(r.Pending);
         EXPECT_NE(f.sink->Text().find("summaries: a backfill step failed"), std::string::npos);
         // The log line names the range of the step, here the newest day of the two.
         EXPECT_NE(f.sink->Text().find("filling 2024-05-09T10:00:00Z to 2024-05-10T10:00:00Z"), std::string::npos)
             << f.sink->Text();
         f.fail = base::kOk;
         // Inserts work again from here, so the unchanged document shows that a failed backfill is
         // not picked up again by itself.
         const std::string before = f.Document();
         f.m.Tick(f.ctx);
         EXPECT_EQ(f.Document(), before);
       }},
      {"a paused summary's backfill does not advance",
       [](Loop& f) {
         Summary s = testing::Record("v", "00000000bb");
         s.State = "paused";
         s.Backfill = rangeBackfill(At("2024-05-08T10:00:00Z"), s.Boundary, "alice", f.clock);
         ASSERT_TRUE(f.Seed({s}));
         const std::string before = f.Document();
         f.m.Tick(f.ctx);
         EXPECT_EQ(f.Document(), before);
         EXPECT_TRUE(f.inserts.empty());
       }},
      {"a hold stops backfills, not roll-ups",
       [](Loop& f) {
         Summary s = Rollup();
         s.Backfill = rangeBackfill(At("2024-05-08T11:00:00Z"), At("2024-05-10T11:00:00Z"), "alice", f.clock);
         ASSERT_TRUE(f.Seed({s}));
         f.m.HoldBackfills = [] { return true; };
         f.clock = At("2024-05-10T12:07:30Z");
         f.m.Tick(f.ctx);
         // The one insert is the roll-up's. The backfill's count of finished steps stays at 0 even
         // though it has two days to go.
         ASSERT_EQ(f.inserts.size(), 1u);
         EXPECT_EQ(f.Read(s.ID).Backfill->Done, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop f;
    c.run(f);
  }
}

// A fill reads events from replicas that may not hold every acknowledged
// row yet (cut from Keeper, behind on the log): stored then, its buckets
// would count short for good. While the check says so, nothing is sent, the
// plan and the marks stay, the record says why; once it passes, the same
// plan is sent and applied once.
TEST(SummaryRun, AFillIsHeldWhileAReplicaItReadsMayBeBehind) {
  struct Case {
    std::string what;
    Summary s;
    absl::Time at;
  };
  Summary late = testing::Record("v", "00000000bb");
  late.IndexedTo = At("2024-05-10T11:00:00Z");
  // A view has a late-events step due just when it has refill, so the case needs a range here.
  late.Refill = {{.From = At("2024-05-10T10:50:00Z"), .To = At("2024-05-10T10:55:00Z")}};
  Summary back = testing::Record("v", "00000000cc");
  back.IndexedTo = At("2024-05-10T11:58:00Z");
  back.Backfill = rangeBackfill(At("2024-05-09T10:00:00Z"), back.Boundary, "alice", At("2024-05-10T12:00:00Z"));
  const Case cases[] = {
      {"a roll-up", Rollup(), At("2024-05-10T12:07:30Z")},
      {"late events", late, At("2024-05-10T12:00:00Z")},
      {"a backfill step", back, At("2024-05-10T12:00:00Z")},
  };
  const std::string why = "ClickHouse may have read shard 2 on n4, whose replica is not in step with the cluster";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop f;
    ASSERT_TRUE(f.Seed({c.s}));
    std::string answer = why;
    int asked = 0;
    // Captures answer by reference: clearing the string further down is what lets the fill
    // through. An empty answer means the replicas are confirmed.
    f.m.ReadsConfirmed = [&](const base::Context&) {
      ++asked;
      return answer;
    };
    f.clock = c.at;
    f.m.Tick(f.ctx);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(f.inserts.empty());
    Summary held = f.Read(c.s.ID);
    // The plan is stored before the replicas are asked, so it outlasts the held pass and can be
    // sent unchanged later.
    ASSERT_TRUE(held.Pending);
    EXPECT_EQ(held.IndexedTo.t, c.s.IndexedTo.t);
    EXPECT_EQ(held.Boundary, c.s.Boundary);
    EXPECT_EQ(Text(held.Covered), Text(c.s.Covered));
    EXPECT_EQ(held.Held, "the fill is held back and tried again at a later pass: " + why);
    if (c.s.Backfill) {
      EXPECT_EQ(held.Backfill->State, "running");
      EXPECT_EQ(held.Backfill->Done, 0);
    }
    EXPECT_NE(f.sink->Text().find(why), std::string::npos) << f.sink->Text();

    // Held again at the next pass: the same plan, nothing written.
    const std::string before = f.Document();
    f.clock += absl::Seconds(10);
    f.m.Tick(f.ctx);
    EXPECT_TRUE(f.inserts.empty());
    // The second refusal gives the same reason, so there is nothing new to store and the document
    // is not rewritten.
    EXPECT_EQ(f.Document(), before);

    answer.clear();
    f.clock += absl::Seconds(10);
    f.m.Tick(f.ctx);
    ASSERT_FALSE(f.inserts.empty());
    Summary done = f.Read(c.s.ID);
    EXPECT_TRUE(done.Held.empty());
    // The plan of the first pass is the one sent, and applied.
    EXPECT_EQ(Text(f.inserts[0]), Text(held.Pending->Parts));
    // A step of a backfill counts itself done and adds to the covered ranges; a late-events or
    // roll-up step moves the mark instead.
    if (c.s.Backfill) {
      EXPECT_GE(done.Backfill->Done, 1);
      EXPECT_NE(Text(done.Covered), Text(c.s.Covered));
    } else {
      EXPECT_EQ(f.inserts.size(), 1u);
      // The plan's own mark is applied, not one from the present clock. For the roll-up that is
      // 12:05:30, though the clock by now would give 12:05:50. Storing the later one would skip
      // the events indexed in those 20 seconds.
      EXPECT_EQ(done.IndexedTo.t, held.Pending->Late->mark);
    }
  }
}

// A record write that fails after the insert leaves the plan pending; the
// next pass sends the same parts again (ClickHouse drops them by the plan's
// token) and applies the plan once.
TEST(SummaryRun, PendingPlanIsSentAgainAndAppliedOnce) {
  Loop f;
  ASSERT_TRUE(f.Seed({Rollup()}));
  f.clock = At("2024-05-10T12:07:30Z");
  std::string token;
  f.m.insertHook = [&](const Summary& s, const std::vector<chsql::FillPart>& parts) -> base::Status {
    f.inserts.push_back(parts);
    // The plan has to be on record before the insert is sent; otherwise a pass that breaks off
    // here would leave rows in the table that no record tells of.
    EXPECT_TRUE(s.Pending);
    if (s.Pending) token = s.Pending->Token;
    // Switched on from inside the hook because the plan's own write must succeed first. Set before
    // the pass, it would stop the step before it reached the insert.
    f.store->failWrites = true;  // the record update after it fails
    return base::kOk;
  };
  f.m.Tick(f.ctx);
  EXPECT_NE(f.sink->Text().find("summaries: a step failed; it is tried again"), std::string::npos);
  f.store->failWrites = false;
  Summary s = f.Read("00000000aa");
  ASSERT_TRUE(s.Pending);
  EXPECT_EQ(s.Pending->Token, token);
  EXPECT_EQ(s.Pending->Kind, "rollup");
  // The rows were accepted, but the boundary moves just with the record update that failed.
  EXPECT_EQ(s.Boundary, At("2024-05-10T12:00:00Z"));

  f.m.insertHook = [&](const Summary& s, const std::vector<chsql::FillPart>& parts) -> base::Status {
    f.inserts.push_back(parts);
    EXPECT_EQ(s.Pending ? s.Pending->Token : "", token);
    return base::kOk;
  };
  // A plan made at this time would carry the mark 12:06:00. The parts must still equal the first
  // ones, since ClickHouse recognises the repeat by its token and a changed range under the same
  // token would be dropped as well.
  f.clock = At("2024-05-10T12:08:00Z");
  f.m.Tick(f.ctx);
  ASSERT_EQ(f.inserts.size(), 2u);
  EXPECT_EQ(Text(f.inserts[1]), Text(f.inserts[0]));
  s = f.Read("00000000aa");
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.Boundary, At("2024-05-10T12:05:00Z"));
  EXPECT_EQ(s.IndexedTo.t, At("2024-05-10T12:05:30Z"));
  EXPECT_EQ(Text(s.Covered), "[10 11:00, 10 12:05)");
}

TEST(SummaryRun, AnotherFillersPlan) {
  Loop f;
  Summary s = Rollup();
  f.clock = At("2024-05-10T12:07:30Z");
  // A plan under another holder's name, seven and a half minutes old at the test's clock. That is
  // recent enough for the holder to be taken as still at work on it.
  s.Pending = Pending{.Kind = "rollup",
                      .Token = "summary:00000000aa:rollup:x",
                      .Holder = "other:1",
                      .Time = At("2024-05-10T12:00:00Z"),
                      .Parts = {{.Range = {.From = At("2024-05-10T12:00:00Z"), .To = At("2024-05-10T12:05:00Z")}}},
                      .Late = lateRun{.prev = s.IndexedTo,
                                      .mark = At("2024-05-10T12:05:00Z"),
                                      .roll = true,
                                      .from = At("2024-05-10T12:00:00Z"),
                                      .to = At("2024-05-10T12:05:00Z")}};
  ASSERT_TRUE(f.Seed({s}));
  std::vector<std::string> skipped;
  f.m.Skipped = [&](const Summary& r) { skipped.push_back(r.Name); };
  const std::string before = f.Document();
  f.m.Tick(f.ctx);
  EXPECT_TRUE(f.inserts.empty());
  // The summary is reported as skipped and left alone, its own due roll-up included: a second plan
  // beside the first could fill the same buckets twice.
  EXPECT_EQ(skipped, std::vector<std::string>{"web_status"});
  EXPECT_EQ(f.Document(), before);
  // Ten minutes on, the plan is taken over, sent and applied.
  f.clock = At("2024-05-10T12:10:00Z");
  f.m.Tick(f.ctx);
  ASSERT_EQ(f.inserts.size(), 1u);
  // The parts are the other filler's as stored, without bounds. A plan made afresh would have had
  // the mark 12:08:00 as upper bound.
  EXPECT_EQ(Text(f.inserts[0]), "[10 12:00, 10 12:05) -..-;");
  Summary r = f.Read(s.ID);
  EXPECT_FALSE(r.Pending);
  EXPECT_EQ(r.Boundary, At("2024-05-10T12:05:00Z"));
  // Taking a plan over does not count as skipping.
  EXPECT_EQ(skipped.size(), 1u);
}

TEST(SummaryRun, RecordsThatCannotBeWorkedFrom) {
  struct Case {
    std::string what;
    std::function<void(Summary&)> edit;
    std::string reason;
  } cases[] = {
      {"unreadable span", [](Summary& s) { s.Span = "7m"; }, "cannot be read"},
      {"zero boundary", [](Summary& s) { s.Boundary = base::kZeroTime; }, "the roll-up summary has no boundary"},
      {"covered out of order",
       [](Summary& s) {
         s.Covered = {{.From = At("2024-05-10T11:00:00Z"), .To = At("2024-05-10T12:00:00Z")},
                      {.From = At("2024-05-10T10:00:00Z"), .To = At("2024-05-10T10:30:00Z")}};
       },
       "the covered ranges are out of order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop f;
    Summary bad = Rollup();
    c.edit(bad);
    Summary good = Rollup();
    good.ID = "00000000dd";
    // Summaries are listed by name, and web_status sorts before this one. The bad record is
    // therefore met first, and the good one shows that the pass goes on after it.
    good.Name = "z_good";
    ASSERT_TRUE(f.Seed({bad, good}));
    f.clock = At("2024-05-10T12:07:30Z");
    const Summary before = f.Read(bad.ID);
    f.m.Tick(f.ctx);
    const std::string log = f.sink->Text();
    EXPECT_NE(log.find("summaries: a step failed; it is tried again"), std::string::npos);
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    // Compared as JSON, so that a change to any stored field would show: a record that cannot be
    // worked from is left as it was.
    EXPECT_EQ(json::Marshal(f.Read(bad.ID)).value(), json::Marshal(before).value());
    EXPECT_EQ(f.inserts.size(), 1u);  // the next summary still filled
  }
}

TEST(SummaryRun, InsertSQL) {
  testing::Fixture f;
  Summary s = Rollup();
  auto one = f.m.insertSQL(s, {{.Range = {.From = At("2024-05-10T12:00:00Z"), .To = At("2024-05-10T12:05:00Z")}}},
                           "tok");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_TRUE(one->first.starts_with("INSERT INTO `orvanel`.`summary_00000000aa`\nSELECT")) << one->first;
  // The token makes a repeated insert recognisable. The very large block minimums ask ClickHouse
  // to gather the rows into one block rather than many.
  EXPECT_EQ(one->second, (ch::Settings{{"async_insert", "0"},
                                       {"insert_deduplicate", "1"},
                                       {"insert_deduplication_token", "tok"},
                                       {"min_insert_block_size_bytes", "1000000000000"},
                                       {"min_insert_block_size_rows", "1000000000000"}}));
  // The cluster's name goes into a string literal, so its quote must come out escaped.
  f.m.Cluster = [] { return std::string("orv'anel"); };
  auto many = f.m.insertSQL(s, {{.Range = {.From = At("2024-05-10T12:00:00Z"), .To = At("2024-05-10T12:05:00Z")}}});
  ASSERT_TRUE(many);
  EXPECT_TRUE(many->first.starts_with("INSERT INTO `orvanel`.`summary_00000000aa_all`\nSELECT *\nFROM "
                                      "cluster('orv\\'anel', view(\nSELECT"))
      << many->first;
  EXPECT_TRUE(many->first.ends_with("\n))"));
  // Without a token the deduplication settings are left out. The insert goes through a Distributed
  // table, and the foreground setting makes it wait until the shards have the rows.
  EXPECT_EQ(many->second, (ch::Settings{{"async_insert", "0"},
                                        {"distributed_foreground_insert", "1"},
                                        {"prefer_localhost_replica", "0"}}));
  // One shard: the replica's own replicated table, whose log takes the rows
  // to the others.
  f.m.Shards = [] { return false; };
  // The cluster is still set here. Shards answering false is enough to go back to the plain table
  // and a SELECT without the cluster function.
  auto one_shard = f.m.insertSQL(s, {{.Range = {.From = At("2024-05-10T12:00:00Z"), .To = At("2024-05-10T12:05:00Z")}}});
  ASSERT_TRUE(one_shard);
  EXPECT_TRUE(one_shard->first.starts_with("INSERT INTO `orvanel`.`summary_00000000aa`\nSELECT")) << one_shard->first;
  EXPECT_EQ(one_shard->second, (ch::Settings{{"async_insert", "0"}}));
}

}  // namespace
}  // namespace orvanel::summary
