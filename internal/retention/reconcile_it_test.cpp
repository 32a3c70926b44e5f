// Against the ClickHouse stand-in (ORVANEL_TEST_CLICKHOUSE): the reconciler's
// applies on a real events table, and the drop of exported days.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/devdata/events.h"
#include "internal/retention/dropexported.h"
#include "internal/retention/reconcile.h"
#include "internal/schema/events.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::retention {
namespace {

using namespace std::chrono_literals;

// Sets up an events table, a state directory, a policy store and a reconciler. The tests read the
// outcome of an apply from three places: engine_full of the real table, the state document, and
// the log lines in sink_, where "retention: applying" stands for one statement on one shard.
class ReconcileIT : public testutil::StandInTest {
 protected:
  ReconcileIT() : StandInTest("it_reconcile") {}

  void SetUp() override {
    StandInTest::SetUp();
    // A skip in the base SetUp only returns from that function; without this check the statements
    // below would still run.
    if (IsSkipped()) return;
    for (const auto& sql : schema::StatementsOn(db_, false)) exec(sql);
    auto files = state::OpenFiles(dir_.path());
    ASSERT_TRUE(files);
    files_ = std::move(*files);
    auto store = OpenStore(*files_);
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    rec_ = New(*store_, *client_, db_, std::make_shared<logx::Logger>(sink_, false, logx::Level::kDebug));
  }

  // A failed ASSERT leaves only this helper: the test is marked as failed but goes on.
  void exec(const std::string& sql) {
    auto st = client_->Exec(ctx_, sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  // The first cell as text. An empty result gives "" silently; an error gives "" and fails the
  // test.
  std::string one(const std::string& sql) {
    auto r = client_->Query(ctx_, sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r && !r->rows.empty() ? r->rows[0][0].String() : "";
  }
  std::string engine() {
    return one(fmt::format("SELECT engine_full FROM system.tables WHERE database = '{}' AND name = 'events'", db_));
  }
  // Also "" when the document is missing, which the follower test uses to show that no record was
  // written.
  std::string stateDoc() {
    auto d = files_->Read(kStateDocument);
    return d ? d->data : "";
  }
  State apply() {
    auto [rec, st] = rec_->Apply(ctx_);
    EXPECT_TRUE(st) << st.error().message();
    return rec;
  }
  int count(std::string_view line) {
    int n = 0;
    // Adds one for each line that holds the text. Lines pile up over the test, so expected counts
    // are totals and not counts per apply.
    for (const auto& l : sink_->Lines()) n += l.find(line) != std::string::npos;
    return n;
  }

  // Declared in order of dependence. Members are destroyed in reverse, so rec_ goes before the
  // store_ it refers to, store_ before files_, and the directory last.
  testutil::TempDir dir_{"retention"};
  std::unique_ptr<state::Files> files_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<logx::MemorySink> sink_ = std::make_shared<logx::MemorySink>();
  std::unique_ptr<Reconciler> rec_;
};

TEST_F(ReconcileIT, AppliesOnceAndASecondApplyChangesNothing) {
  ASSERT_TRUE(store_->Set("web", 30).status);
  State first = apply();
  EXPECT_EQ(first.TTL, ttlOf(engine()));
  EXPECT_NE(first.TTL.find("toIntervalDay(30)"), std::string::npos) << first.TTL;
  // No ColdVolume is set, so the reconciler hashes the policy with an empty volume name.
  EXPECT_EQ(first.Hash, store_->Policy()->hashFor(""));
  EXPECT_EQ(count("retention applied"), 1);
  std::string doc = stateDoc();
  auto version = files_->Stat(kStateDocument);
  ASSERT_TRUE(version);

  State second = apply();
  // Compares the whole record, AppliedAt included, so a rewrite of the same values with a new time
  // would fail here.
  EXPECT_EQ(second, first);
  EXPECT_EQ(stateDoc(), doc);
  EXPECT_EQ(*files_->Stat(kStateDocument), *version);
  EXPECT_EQ(count("retention: applying"), 1);

  auto status = rec_->Status(ctx_);
  EXPECT_TRUE(status.InSync);
  EXPECT_EQ(status.Error, "");
  EXPECT_EQ(status.TableTTL, first.TTL);
}

TEST_F(ReconcileIT, WholePartDropsFollowTheUniformPolicy) {
  ASSERT_TRUE(store_->Set("default", 30).status);
  // The first policy keeps _metrics 30 days: uniform only without it.
  ASSERT_TRUE(store_->Unset("_metrics").status);
  EXPECT_TRUE(apply().DropParts);
  EXPECT_TRUE(dropsParts(engine())) << engine();
  EXPECT_EQ(count("retention: whole parts only"), 1);

  // web at 60 days beside a default of 30 makes two lengths, so this apply has to take the
  // whole-parts setting off again besides changing the TTL.
  ASSERT_TRUE(store_->Set("web", 60).status);
  EXPECT_FALSE(apply().DropParts);
  EXPECT_FALSE(dropsParts(engine())) << engine();
  EXPECT_NE(ttlOf(engine()).find("toIntervalDay(60)"), std::string::npos) << engine();
}

TEST_F(ReconcileIT, AKeepEverythingPolicyRemovesTheTTL) {
  ASSERT_TRUE(store_->Unset("_metrics").status);
  // No TTL on the table: no statement, an empty ttl in the record.
  State none = apply();
  EXPECT_EQ(none.TTL, "");
  EXPECT_EQ(count("retention: applying"), 0);
  // Changes the table without the reconciler. The policy and its hash stay as they were, so the
  // apply can notice this only by reading the table itself.
  exec(fmt::format("ALTER TABLE `{}`.`events` MODIFY TTL toDateTime(`_time`) + toIntervalDay(5)", db_));
  State removed = apply();
  EXPECT_EQ(removed.TTL, "");
  EXPECT_EQ(ttlOf(engine()), "");
  EXPECT_EQ(count("retention: applying"), 1);
}

TEST_F(ReconcileIT, AnOldErrorWithTheTableInStepIsClearedWithoutAStatement) {
  ASSERT_TRUE(store_->Set("web", 30).status);
  State ok = apply();
  State broken = ok;
  // The hash and TTL stay those of the good apply; the error is the one difference. The count of 1
  // below is that first apply's statement.
  broken.Error = "earlier";
  ASSERT_TRUE(files_->Write(kStateDocument, *state::Marshal(broken), "*"));
  State fresh = apply();
  EXPECT_EQ(fresh.Error, "");
  EXPECT_EQ(fresh.TTL, ok.TTL);
  EXPECT_EQ(count("retention: applying"), 1);
}

TEST_F(ReconcileIT, AFailingShardKeepsThePreviousHashAndTheNextApplyReachesEveryShard) {
  ASSERT_TRUE(store_->Set("web", 30).status);
  State before = apply();
  ASSERT_TRUE(store_->Set("web", 20).status);
  bool broken = true;
  // Asked again by each apply, so clearing broken below repairs shard 2 without a new reconciler.
  rec_->Shards = [&] {
    // This target has a client, but with credentials that are refused, so the failure comes from a
    // query and not from Err.
    Target second{.Shard = 2, .Node = "n2", .Client = client_->As("nobody", "wrong")};
    if (!broken) second.Client = *client_;
    return std::vector<Target>{{.Shard = 1, .Client = *client_}, second};
  };
  auto [failed, st] = rec_->Apply(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("reading the table's TTL on shard 2 (node n2): ")) << st.error().message();
  // Keeping the old hash leaves the record different from the new policy, so the next apply cannot
  // take the work as done.
  EXPECT_EQ(failed.Hash, before.Hash);
  EXPECT_EQ(failed.Error, st.error().message());
  EXPECT_EQ(ReadState(*files_)->Error, failed.Error);
  EXPECT_FALSE(rec_->Status(ctx_).InSync);

  broken = false;
  State after = apply();
  EXPECT_EQ(after.Error, "");
  EXPECT_NE(after.Hash, before.Hash);
  EXPECT_EQ(count("retention: applying"), 3);  // one before, then both shards
  EXPECT_NE(after.TTL.find("toIntervalDay(20)"), std::string::npos) << after.TTL;
}

TEST_F(ReconcileIT, AShardWithoutAReplicaFailsBeforeAnythingChanges) {
  rec_->Shards = [&] {
    return std::vector<Target>{{.Shard = 1, .Client = *client_}, {.Shard = 2, .Err = "no replica"}};
  };
  auto [failed, st] = rec_->Apply(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "shard 2: no replica");
  // Shard 1 is usable and listed first, yet gets no statement: every target has to be usable
  // before the first one is altered.
  EXPECT_EQ(count("retention: applying"), 0);
}

TEST_F(ReconcileIT, AKickWaitsAsApplyingAndAFollowerAppliesNothing) {
  ASSERT_TRUE(store_->Set("web", 30).status);
  rec_->Kick();
  // No loop is running yet, so the waiting kick alone makes the status say applying.
  auto waiting = rec_->Status(ctx_);
  EXPECT_TRUE(waiting.Applying);
  EXPECT_FALSE(waiting.InSync);

  rec_->Leader = [] { return false; };
  auto [ctx, cancel] = ctx_.WithCancel();
  std::thread loop([&, c = ctx] { rec_->Run(c, 900s); });
  // The loop's first pass serves the kick; wait for its debug line.
  for (testutil::Deadline d; count("the leader applies the policy") == 0 && d.Before();) std::this_thread::sleep_for(10ms);
  // Run returns only when its context ends, so cancel has to come before join.
  cancel();
  loop.join();
  EXPECT_GE(count("the leader applies the policy"), 1);
  // The follower's pass has used up the kick, though it left both the table and the record alone.
  EXPECT_FALSE(rec_->Status(ctx_).Applying);
  EXPECT_EQ(ttlOf(engine()), "");
  EXPECT_EQ(stateDoc(), "");
}

// The loop applies at start, on a kick, and at the next tick after a change
// it was not told of (another process wrote the policy).
TEST_F(ReconcileIT, TheLoopAppliesAtStartOnAKickAndOnAChangeSeenAtATick) {
  auto [ctx, cancel] = ctx_.WithCancel();
  // Raised on the loop's thread and read on this one, hence atomic. The callback runs after the
  // apply has logged its line, so the end of the test waits for this count separately.
  std::atomic<int> passes = 0;
  std::thread loop([&, c = ctx] { rec_->Run(c, 900s, [&](const base::Context&) { ++passes; }); });
  auto waitFor = [&](int applied) {
    for (testutil::Deadline d; count("retention applied") < applied && d.Before();) std::this_thread::sleep_for(10ms);
    // Returns the count as it stands, so a timeout and a surplus apply both fail the comparison.
    return count("retention applied");
  };
  EXPECT_EQ(waitFor(1), 1);
  ASSERT_TRUE(store_->Set("web", 30).status);
  rec_->Kick();
  EXPECT_EQ(waitFor(2), 2);
  // Written through another store on the same files: no kick.
  auto other = OpenStore(*files_);
  ASSERT_TRUE(other);
  // The third apply has to come from the loop's own look at the stored policy: nothing kicks it,
  // and the period is 900 s.
  ASSERT_TRUE((*other)->Set("web", 20).status);
  EXPECT_EQ(waitFor(3), 3);
  // The drop of exported days follows every pass of the leader.
  for (testutil::Deadline d; passes < 3 && d.Before();) std::this_thread::sleep_for(10ms);
  cancel();
  loop.join();
  EXPECT_NE(ttlOf(engine()).find("toIntervalDay(20)"), std::string::npos) << engine();
  EXPECT_GE(passes.load(), 3);
}

TEST_F(ReconcileIT, TheTTLMutationsAreCounted) {
  // Asked before any apply. Status reports its problems in Error, so an empty Error shows that the
  // 0 was really read and is not left over from a failed query.
  auto status = rec_->Status(ctx_);
  EXPECT_EQ(status.Error, "");
  EXPECT_EQ(status.MutationsRunning, 0);
  EXPECT_TRUE(status.Unexported.empty());
}

// A test record: these days of web are exported with these rows.
class Exported : public ExportRecord {
 public:
  // Exported row counts by day, keyed by the text that dayText makes; a day that is absent was not
  // exported.
  std::map<std::string, int64_t> rows;
  base::Result<DayExport> ExportedDay(const base::Context&, std::string_view index,
                                      std::string_view day) const override {
    // Not exported is an ordinary answer, a default DayExport, and not an error. app gets it for
    // every day.
    if (index != "web") return DayExport{};
    auto it = rows.find(std::string(day));
    if (it == rows.end()) return DayExport{};
    return DayExport{.found = true, .rows = it->second};
  }
};

TEST_F(ReconcileIT, ExportedDaysLeaveOnlyOnceVerified) {
  // Two events a day for 40 days, at noon UTC, for web and app.
  devdata::Rand r(122);
  absl::CivilDay today = absl::ToCivilDay(absl::Now(), absl::UTCTimeZone());
  std::vector<std::string> rows;
  auto dayText = [&](int age) { return absl::FormatCivilTime(today - age); };
  for (int age = 0; age < 40; ++age) {
    // today - age converts to midnight, and 12 * 3600 seconds more make it noon. A time zone less
    // than twelve hours from UTC therefore still puts the event on the same date.
    absl::Time t = absl::FromCivil(absl::CivilSecond(today - age) + 12 * 3600, absl::UTCTimeZone());
    for (std::string index : {"web", "app"}) {
      for (int i = 0; i < 2; ++i) {
        devdata::Event e = devdata::App(r, t, absl::UTCTimeZone());
        e.index = index;
        rows.push_back(devdata::eventRow(e));
      }
    }
  }
  ASSERT_TRUE(client_->Insert(ctx_, fmt::format("`{}`.`events`", db_), rows));
  ASSERT_TRUE(store_->Set("web", 30).status);
  // With export on, the TTL leaves web alone, so DropExported is the only thing here that removes
  // its rows.
  ASSERT_TRUE(store_->SetExport("web", true).status);
  ASSERT_TRUE(store_->Unset("_metrics").status);
  apply();
  auto webRows = [&] { return one(fmt::format("SELECT count() FROM `{}`.`events` WHERE `index` = 'web'", db_)); };
  EXPECT_EQ(webRows(), "80");  // the TTL removes no web row

  Exported exports;
  for (int age = 31; age <= 35; ++age) exports.rows[dayText(age)] = 2;
  // One row reported where the table holds two: being found is not enough, the counts have to
  // agree.
  exports.rows[dayText(36)] = 1;
  auto policy = store_->Policy();
  ASSERT_TRUE(policy);
  logx::Logger logger(sink_, false, logx::Level::kDebug);
  auto dropped = DropExported(ctx_, *client_, db_, *policy, exports, logger);
  ASSERT_TRUE(dropped) << dropped.error().message();
  std::vector<std::string> gone;
  // Counting the age down lists the oldest day first, the order in which the result is expected.
  for (int age = 35; age >= 31; --age) gone.push_back("web " + dayText(age));
  EXPECT_EQ(dropped->days, gone);
  // Five days of two rows are gone: 80 - 10 = 70.
  EXPECT_EQ(webRows(), "70");
  // app has events on the same days, so a removal by date alone would have taken 10 of its rows
  // too.
  EXPECT_EQ(one(fmt::format("SELECT count() FROM `{}`.`events` WHERE `index` = 'app'", db_)), "80");
  EXPECT_EQ(one(fmt::format("SELECT count() FROM `{}`.`events` WHERE `index` = 'web' AND toDate(_time) = '{}'", db_,
                            dayText(36))),
            "2");
  // Past the kept 33 days and not verified: 36 (a row short) to 39.
  std::vector<std::string> kept;
  for (int age = 39; age >= 36; --age) kept.push_back("web " + dayText(age));
  EXPECT_EQ(dropped->unexported, kept);
  EXPECT_EQ(count(fmt::format("retention: web {} is past its retention and not exported; it is kept", dayText(36))), 1);

  // Until now the reconciler had no export record. With it the status has to name the same days as
  // the drop did.
  rec_->Exports = &exports;
  EXPECT_EQ(rec_->Status(ctx_).Unexported, kept);
  // Nothing found exported: nothing leaves.
  NoExports none;
  auto again = DropExported(ctx_, *client_, db_, *policy, none, logger);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->days.empty());
  EXPECT_EQ(webRows(), "70");
  // The warning is said once a day.
  EXPECT_EQ(count(fmt::format("retention: web {} is past its retention", dayText(36))), 1);
}

}  // namespace
}  // namespace orvanel::retention
