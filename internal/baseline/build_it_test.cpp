// Builds, removals and model resolution against the ClickHouse stand-in
// (ORVANEL_TEST_CLICKHOUSE), with the rule store on files.
#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "internal/baseline/manager.h"
#include "internal/devdata/activity.h"
#include "internal/saved/store.h"
#include "internal/search/search.h"
#include "internal/secrets/secrets.h"
#include "internal/state/files.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::baseline {
namespace {

// Midnight UTC, so already a whole hour. The activity data is loaded up to this time and clock_
// starts seven minutes after it, which lets a test tell a build end cut back to the hour from one
// taken straight from the clock.
absl::Time End() { return absl::FromCivil(absl::CivilHour(2026, 11, 30, 0), absl::UTCTimeZone()); }

struct Event {
  std::string actor, action, target, err;
  json::Value details;
};

// Wires managers to one rule store, one saved-search store and one ClickHouse database. The hooks
// read clock_ and onPlan at the time of the call, so a test can move the clock or change what
// planning does between two builds without wiring the manager again.
class BuildIT : public testutil::StandInTest {
 protected:
  BuildIT() : StandInTest("it_baseline_build") {}

  static void SetUpTestSuite() {}

  void SetUp() override {
    testutil::StandInTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that call. Without this
    // check the body would go on and dereference an empty client_.
    if (!client_) return;
    // Two weeks are enough for these cases and keep the suite quick.
    devdata::ActivityOptions o{.End = End(), .Weeks = 2, .Seed = 1};
    auto loaded = devdata::LoadActivity(ctx_, *client_, db_, o);
    ASSERT_TRUE(loaded.status) << loaded.status.error().message();
    auto f = state::OpenFiles(dir_.path());
    ASSERT_TRUE(f);
    state_ = std::shared_ptr<state::Store>(std::move(*f));
    ASSERT_TRUE(state_->Write(saved::kSeededDoc, "{\"version\": 5}\n", state::kAnyVersion));
    std::array<uint8_t, secrets::kKeySize> raw;
    raw.fill(3);
    auto s = saved::OpenStore(state_.get(), secrets::Key::FromBytes(raw));
    ASSERT_TRUE(s);
    saved_ = std::shared_ptr<saved::Store>(std::move(*s));
    setUp(m_);
  }

  // Called a second time, on another Manager, this gives two builders that share rules, database,
  // clock, onPlan and the event list; TheNewerOfTwoBuildersStays depends on that.
  void setUp(Manager& m) {
    m.State = state_;
    m.Saved = saved_;
    m.DB = db_;
    m.Now = [this] { return clock_; };
    m.Nodes = [this] { return std::vector<Node>{{"local", *client_}}; };
    m.Plan = [this](const base::Context& ctx, std::string_view owner, std::string_view query, absl::Time start,
                    absl::Time end) -> base::Result<Planned> {
      // onPlan runs before the real planner, in the middle of a build. An error from it fails the
      // build at the planning step, and a callback that edits, builds or waits shows what happens
      // when something else goes on meanwhile.
      if (onPlan) ORV_CHECK(onPlan());
      search::Options o;
      o.Database = db_;
      o.Indexes = {"*", "_*"};
      o.Now = end;
      o.Earliest = std::to_string(absl::ToUnixSeconds(start));
      o.Latest = std::to_string(absl::ToUnixSeconds(end));
      auto p = search::Plan(ctx, *client_, query, o);
      if (!p) return std::unexpected(p.error());
      (void)owner;
      return Planned{.SQL = p->SQL, .Client = *client_};
    };
    m.Audit = [this](std::string_view actor, std::string_view action, std::string_view target,
                     const base::Error* err, const json::Value& details) {
      // A build begun with Start audits from another thread than the test's, so the list is
      // locked. A null err means success and is kept as an empty string.
      std::lock_guard lock(events_mu_);
      events_.push_back({std::string(actor), std::string(action), std::string(target), err ? err->message() : "",
                         details});
    };
  }

  // A failed Create is recorded but does not stop the test; the caller then goes on with an empty
  // Rule that has no ID.
  Rule create(Rule r) {
    auto s = m_.Create("ann", std::move(r));
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->rule : Rule{};
  }

  // Asks ClickHouse which builds have rows, rather than trusting the rule's status. With no table
  // given, the rule's mode picks it.
  std::vector<int64_t> stored(const Rule& r, std::string_view table = {}) {
    auto b = builds(ctx_, *client_, db_, table.empty() ? tableOf(r) : table, r.ID);
    EXPECT_TRUE(b);
    return b ? *b : std::vector<int64_t>{};
  }

  // Any state but "running" ends the wait, "failed" included, so callers check for "done"
  // themselves. A rule with no progress yet counts as still running. FAIL leaves only this helper,
  // not the test that called it.
  void waitDone(std::string_view id) {
    for (testutil::Deadline d; d.Before();) {
      auto p = m_.Progress(id);
      if (p && p->State != "running") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "still running";
  }

  testutil::TempDir dir_{"baseline-build"};
  std::shared_ptr<state::Store> state_;
  std::shared_ptr<saved::Store> saved_;
  absl::Time clock_ = End() + absl::Minutes(7);
  std::function<base::Status()> onPlan;
  std::mutex events_mu_;
  std::vector<Event> events_;
  // Declared last, so destroyed first: the hooks capture this and use the clock, the event list
  // and the stores above.
  Manager m_;
};

// No Mode is given, yet the tests look for model and entity rows, so they count on such a rule
// being handled as a band.
const Rule kBand{.Title = "Sign-in failures", .Query = "index=auth action=failure", .By = {"user"}, .Enabled = true};

// Each attempt takes a number and a failed one does not give it back. Here 1 succeeds, 2 fails, 3
// and 4 succeed, and 28 more fail. Build is the number in use, Next the last one taken.
TEST_F(BuildIT, NumbersFailuresAndKeptBuilds) {
  Rule r = create(kBand);
  auto first = m_.Build(ctx_, r.ID, "ann");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status.Build, 1);
  EXPECT_EQ(first->Status.Next, 1);
  EXPECT_GT(first->Status.Rows, 0);
  EXPECT_GT(first->Status.Entities, 0);
  EXPECT_EQ(first->Status.BuildEnd, End()) << "the build ends on the whole hour";
  EXPECT_EQ(first->Status.HistoryStart, End() - absl::Hours(24 * 28));
  EXPECT_EQ(first->Status.Shape, ShapeHash(*first));
  EXPECT_TRUE(first->Status.EntityRows);
  EXPECT_EQ(stored(r, kEntityTable), std::vector<int64_t>{1});
  EXPECT_FALSE(m_.Due(clock_, *first));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].action, "baseline.build");
  EXPECT_EQ(events_[0].err, "");
  EXPECT_TRUE(saved_->Get("baseline-" + r.ID)->Schedule->Enabled) << "the alert search runs once there is a model";

  onPlan = [] { return base::Status(base::Fail("the planner is away")); };
  auto failed = m_.Build(ctx_, r.ID, "ann");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "planning the summary: the planner is away");
  // The failure leaves build 1 in use and moves only Next to 2. Its error stands both in the
  // status and in the newest record.
  Rule after = *m_.Get(r.ID);
  EXPECT_EQ(after.Status.Build, 1);
  EXPECT_EQ(after.Status.Next, 2);
  EXPECT_EQ(after.Status.Error, "planning the summary: the planner is away");
  ASSERT_TRUE(after.Status.ErrorAt);
  ASSERT_EQ(after.Status.Builds.size(), 2u);
  EXPECT_EQ(after.Status.Builds[0].Build, 2);
  EXPECT_EQ(after.Status.Builds[0].Error, after.Status.Error);
  EXPECT_FALSE(m_.Due(clock_ + absl::Minutes(14), after)) << "backs off after a failure";
  EXPECT_EQ(m_.Progress(r.ID)->State, "failed");

  onPlan = nullptr;
  auto third = m_.Build(ctx_, r.ID, "ann");
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->Status.Build, 3);
  // The previous build is the last one that succeeded, so it is 1 and not the failed 2. After the
  // fourth build the pair is 4 and 3, and the rows of 1 are gone.
  EXPECT_EQ(third->Status.Prev, 1);
  EXPECT_EQ(third->Status.Error, "");
  EXPECT_FALSE(third->Status.ErrorAt);
  auto fourth = m_.Build(ctx_, r.ID, "ann");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(stored(r), (std::vector<int64_t>{3, 4})) << "the current and the previous build";
  EXPECT_EQ(stored(r, kEntityTable), (std::vector<int64_t>{3, 4})) << "the entity rows go with their builds";

  // Thirty records at most, newest first.
  onPlan = [] { return base::Status(base::Fail("no")); };
  // Four attempts came before, so these end at number 32. Thirty records kept of 32 leave 3 as the
  // oldest.
  for (int i = 0; i < 28; ++i) (void)m_.Build(ctx_, r.ID, "ann");
  Rule many = *m_.Get(r.ID);
  ASSERT_EQ(many.Status.Builds.size(), 30u);
  EXPECT_EQ(many.Status.Builds.front().Build, 32);
  EXPECT_EQ(many.Status.Builds.back().Build, 3);
}

// A data node this engine made no client of: the build is done and its
// record names the node whose tables it could not make.
TEST_F(BuildIT, ABuildNamesTheNodeItCouldNotReach) {
  const std::string why = "no client of it was made here (no certificate in the CA file)";
  m_.Nodes = [&] { return std::vector<Node>{{"local", *client_}, {"n3", std::nullopt, why}}; };
  Rule r = create(kBand);
  auto built = m_.Build(ctx_, r.ID, "ann");
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_FALSE(built->Status.Builds.empty());
  EXPECT_EQ(built->Status.Builds[0].Error, "");
  // An unreachable node does not fail the build: the error stays empty and the node is listed with
  // its reason.
  EXPECT_EQ(built->Status.Builds[0].Left, std::vector<std::string>{"n3: " + why});
  // Reads the raw document, so the name of the stored JSON key is checked as well as the field in
  // memory.
  auto doc = state_->Read(Manager::DocumentName(r.ID));
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->data.find("\"left_out\""), std::string::npos) << doc->data;
  m_.Nodes = [this] { return std::vector<Node>{{"local", *client_}}; };
  auto again = m_.Build(ctx_, r.ID, "ann");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Status.Builds[0].Left.empty());
}

// The rows were planned from the old query, so they must not pass for a model of the edited one.
// An empty shape matches no hash, which makes the rule due again at once.
TEST_F(BuildIT, AnEditDuringTheBuildLeavesTheShapeEmpty) {
  Rule r = create(kBand);
  // Update runs on the same manager from inside Build, so this would hang if Build held a lock
  // that Update needs while it plans.
  onPlan = [&]() -> base::Status {
    Rule edit = *m_.Get(r.ID);
    edit.Query = "index=auth";
    auto u = m_.Update(r.ID, "bob", base::kZeroTime, edit);
    if (!u) return std::unexpected(u.error());
    return base::kOk;
  };
  auto built = m_.Build(ctx_, r.ID, "ann");
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->Status.Build, 1);
  EXPECT_EQ(built->Status.Shape, "");
  EXPECT_TRUE(m_.Due(clock_, *built));
}

TEST_F(BuildIT, TheNewerOfTwoBuildersStays) {
  Rule r = create(kBand);
  Manager other;  // a second engine on the same store
  setUp(other);
  bool once = true;
  // Build 1 is planned; meanwhile the other engine takes 2 and finishes first.
  onPlan = [&]() -> base::Status {
    if (!once) return base::kOk;
    // Cleared before the nested Build, because the other manager calls this same onPlan; otherwise
    // each build would start another without end.
    once = false;
    auto b = other.Build(ctx_, r.ID, "orvanel");
    if (!b) return std::unexpected(b.error());
    return base::kOk;
  };
  auto older = m_.Build(ctx_, r.ID, "ann");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message(), "a newer build finished first");
  Rule now = *m_.Get(r.ID);
  EXPECT_EQ(now.Status.Build, 2);
  // Build 1 was never in use, so the winner has no previous build. The loser's record comes first
  // in the list although its number is lower, as it was the last to finish.
  EXPECT_EQ(now.Status.Prev, 0);
  ASSERT_GE(now.Status.Builds.size(), 2u);
  EXPECT_EQ(now.Status.Builds[0].Build, 1);
  EXPECT_EQ(now.Status.Builds[0].Error, "a newer build finished first");
  EXPECT_EQ(stored(r), std::vector<int64_t>{2});
}

TEST_F(BuildIT, ResolveReadsThePreviousBuildWhereTheNewestIsMissing) {
  Rule r = create(kBand);
  auto never = m_.Resolve(ctx_, r.ID, "local", &*client_);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(),
            "baseline model=" + r.ID +
                ": the baseline is not built yet; it is built when the alert is saved, and the Unusual activity page "
                "shows its progress");
  EXPECT_TRUE(base::Is(never.error(), ErrNotBuilt));
  EXPECT_EQ(m_.Resolve(ctx_, "nope", "local", &*client_).error().message(),
            "baseline model=nope: no Unusual activity alert has that id");

  ASSERT_TRUE(m_.Build(ctx_, r.ID, "ann"));
  // Moves the second build's end two hours on, so the BuildEnd checked below can only come from
  // the first build.
  clock_ = clock_ + absl::Hours(2);
  ASSERT_TRUE(m_.Build(ctx_, r.ID, "ann"));
  // The node's replica has only the first build.
  ASSERT_TRUE(dropBuild(ctx_, *client_, db_, kModelTable, r.ID, 2));
  auto d = m_.Resolve(ctx_, r.ID, "replica-b", &*client_);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Build, 1);
  EXPECT_EQ(d->BuildEnd, End());
  auto current = m_.Resolve(ctx_, r.ID, "replica-b", nullptr);
  EXPECT_EQ(current.error().message(), "baseline model=: no ClickHouse to read the baseline on");
}

TEST_F(BuildIT, RemovalAndBusyRules) {
  Rule r = create(kBand);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, planning = false;
  // Holds the build inside planning until release is set, so the checks that follow meet a running
  // build by certainty and not by timing.
  onPlan = [&]() -> base::Status {
    std::unique_lock lock(mu);
    planning = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base::kOk;
  };
  ASSERT_TRUE(m_.Start(r.ID, "ann"));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return planning; });
  }
  EXPECT_TRUE(base::Is(m_.Start(r.ID, "ann").error(), ErrBuildRunning));
  EXPECT_TRUE(base::Is(m_.Delete(r.ID, "ann", *client_).error(), ErrBuildRunning));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The build thread still uses onPlan, so it has to be finished before onPlan is reset below.
  waitDone(r.ID);
  ASSERT_EQ(m_.Progress(r.ID)->State, "done") << m_.Progress(r.ID)->Error;
  onPlan = nullptr;

  // Without a client the plan still names the search and its runs; the list of builds is then
  // empty and must encode as [] and not null.
  auto plan = m_.PlanDelete(ctx_, nullptr, r.ID, [](std::string_view) { return int64_t{4}; });
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Search, "baseline-" + r.ID);
  EXPECT_EQ(plan->SearchRuns, 4);
  EXPECT_TRUE(plan->Builds.empty());
  EXPECT_EQ(json::Marshal(*plan)->find("\"builds\":[]") != std::string::npos, true);
  auto full = m_.PlanDelete(ctx_, &*client_, r.ID, nullptr);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Builds, std::vector<int64_t>{1});
  EXPECT_GT(full->Rows, 0);

  // Delete returns before the rows are gone, hence the wait. Progress still answers for the id
  // afterwards, although the rule itself no longer exists.
  ASSERT_TRUE(m_.Delete(r.ID, "ann", *client_));
  waitDone(r.ID);
  EXPECT_EQ(m_.Progress(r.ID)->State, "done") << m_.Progress(r.ID)->Error;
  EXPECT_TRUE(base::Is(m_.Get(r.ID).error(), ErrNoSuchRule));
  EXPECT_TRUE(base::Is(saved_->Get("baseline-" + r.ID).error(), saved::ErrNoSuchSearch));
  EXPECT_TRUE(stored(r).empty());
  EXPECT_TRUE(stored(r, kEntityTable).empty());
  std::lock_guard lock(events_mu_);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().action, "baseline.delete");
  EXPECT_EQ(json::Encode(events_.back().details), R"({"title":"Sign-in failures"})");
}

TEST_F(BuildIT, TheLoopBuildsOnlyOnTheLeader) {
  Rule r = create(kBand);
  m_.FirstPass = std::chrono::milliseconds(10);
  m_.Every = std::chrono::milliseconds(50);
  {
    auto [ctx, cancel] = ctx_.WithCancel();
    std::jthread loop([&, ctx = ctx] { m_.Run(ctx, [] { return false; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The jthread joins at the end of this block, so without the cancel before it the join would
    // wait on a loop that does not end.
    cancel();
  }
  // Next is the stricter check: a failed attempt would also leave Build at 0, but it would have
  // taken a number.
  EXPECT_EQ(m_.Get(r.ID)->Status.Next, 0) << "no attempt off the leader";
  {
    auto [ctx, cancel] = ctx_.WithCancel();
    std::jthread loop([&, ctx = ctx] { m_.Run(ctx, [] { return true; }); });
    for (testutil::Deadline d; m_.Get(r.ID)->Status.Build == 0 && d.Before();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    cancel();
  }
  Rule built = *m_.Get(r.ID);
  EXPECT_EQ(built.Status.Build, 1);
  EXPECT_EQ(built.Status.BuiltBy, "orvanel");
}

}  // namespace
}  // namespace orvanel::baseline
