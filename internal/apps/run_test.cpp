// Connector runs over the real app manager and stores, polling the paged
// fake API; the end-to-end suite hands the events to the Vector stand-in on
// the configuration rendered for the reserved input, into ClickHouse.
#include "internal/connector/run.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <absl/time/clock.h>

#include <atomic>
#include <mutex>

#include "internal/apps/engine_test.h"
#include "internal/apps/prepare.h"
#include "internal/connector/fakeapi_test.h"
#include "internal/hec/front.h"
#include "internal/ingest/apply.h"
#include "internal/ingest/pipeline_test.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/deadline.h"

namespace orvanel::apps {
namespace {

using namespace std::chrono_literals;
using connector::ConnectorStatus;
using connector::connectorState;
using connector::testing::FakeAPI;
using connector::testing::FeedSpecJSON;
using testing::Engine;

const absl::Time kNow = absl::FromUnixSeconds(1797681600);  // 2026-12-19T12:00:00Z

// The spec is spliced in as raw JSON, so it has to be one complete connector object. The version
// given here is the app's; the 1.0.0 passed to Parse is the engine's.
App feedApp(const std::string& version = "1.0.0", const std::string& spec = FeedSpecJSON("/events", R"({"type": "link"})")) {
  auto app = Parse(R"({"format": 1, "name": "feed", "version": ")" + version +
                       R"(", "title": "Feed", "description": "The fake API.", "publisher": "Acme", "connectors": [)" + spec + "]}",
                   "1.0.0");
  EXPECT_TRUE(app) << app.error().message();
  return *app;
}

ingest::Input feedInput(int port) {
  // The port is a setting because the fake API listens on a different one from run to run.
  return {.ID = "feed-in", .Type = "connector", .Enabled = true, .Connector = "feed/feed",
          .Settings = {{"port", std::to_string(port)}}, .Secrets = {{"key", "s3cretkey"}}};
}

// A run's world: the engine's stores with the feed app installed over the
// loopback road, and the waits of the run recorded rather than waited.
struct world {
  // The manager is made from the engine, so e is declared before m and outlives it.
  Engine e;
  std::shared_ptr<Manager> m{e.manager()};
  absl::Time now = kNow;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;  // guarded by mu
  std::function<bool(size_t n)> on_wait;        // after the nth wait; false ends the run

  explicit world(FakeAPI& api, const std::string& spec = FeedSpecJSON("/events", R"({"type": "link"})")) {
    EXPECT_TRUE(m->Install(feedApp("1.0.0", spec), "ann", {.Kind = "file", .Publisher = "Acme", .InternalEndpoints = true}));
    transport = api.transport();
  }
  std::shared_ptr<egress::RoundTripper> transport;
  // The clock and the sleep capture this world, so it has to outlive the connectorState built from
  // these options; the tests declare the world first for that reason.
  connector::RunOptions options() {
    return {.Ingest = e.ingest,
            .St = e.st,
            .Apps = RunnerApps(m),
            .Now = [this] { return now; },
            .Sleep =
                [this](const base::Context& ctx, std::chrono::nanoseconds d) {
                  // The count is taken under the lock but on_wait is called after it is released,
                  // so a callback may take mu itself. Returning false tells the run that its wait
                  // was cut short, just as a cancelled context does.
                  size_t n;
                  {
                    std::lock_guard lock(mu);
                    waits.push_back(d);
                    n = waits.size();
                  }
                  if (on_wait && !on_wait(n)) return false;
                  return !ctx.Done();
                },
            .Jitter = [](int64_t max) { return max; },
            .Transport = transport};
  }
};

// Runs one connector until its nth wait, on this thread.
void runUntil(world& w, connectorState& runs, const ingest::Input& in, size_t n,
              std::function<void(size_t)> at = nullptr) {
  // The nth wait is recorded before it is cut short, so waits holds n entries afterwards.
  // runConnector works on this thread, so what the callback captures by reference lives as long as
  // the run needs it.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  w.on_wait = [&, cancel = cancel](size_t k) {
    if (at) at(k);
    if (k < n) return true;
    cancel();
    return false;
  };
  runs.runConnector(ctx, in);
}

// Expands to a declaration and an if, so it belongs at the top level of a test body, where the
// skip returns from the test itself.
#define NEED_API(api) \
  FakeAPI api;        \
  if (!api.ok()) GTEST_SKIP() << api.why()

TEST(Runs, KeysChangeWithTheInputAndTheApp) {
  // The key has to be the same for equal inputs and differ when something a run depends on
  // differs.
  ingest::Input in = feedInput(1);
  std::map<std::string, std::string> v1{{"feed", "1.0.0"}}, v2{{"feed", "1.1.0"}};
  std::string key = connector::connectorKey(v1, in);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key, connector::connectorKey(v1, feedInput(1)));
  ingest::Input secret = in, index = in, setting = in;
  secret.Secrets["key"] = "other";
  index.Index = "web";
  setting.Settings["port"] = "2";
  // One field is changed in each copy, so a field dropped from the key shows up here. The app's
  // version counts too, and so does the app being absent.
  for (const auto* changed : {&secret, &index, &setting}) EXPECT_NE(connector::connectorKey(v1, *changed), key);
  EXPECT_NE(connector::connectorKey(v2, in), key);
  EXPECT_NE(connector::connectorKey({}, in), key);
}

TEST(Runs, FailuresBackOffAndOneGoodPollResets) {
  NEED_API(api);
  world w(api);
  api.Fail(R"({"status": 404, "count": 1000})");
  connectorState runs(w.options());
  std::vector<ConnectorStatus> seen;
  // The callback runs inside the kth wait, after the kth poll has set its status, so seen[k-1] is
  // the outcome of poll k. What it changes in the API takes effect from poll k+1.
  runUntil(w, runs, feedInput(api.port()), 9, [&](size_t k) {
    seen.push_back(runs.ConnectorStatuses()["feed-in"]);
    if (k == 7) api.Reset();  // the API is back for the eighth poll
    if (k == 8) api.Fail(R"({"status": 404})");
  });
  // Each wait plus its tenth (the jitter drawn at its top).
  using s = std::chrono::seconds;
  // The base doubles from 30 s: 30, 60, 120, 240, 480. The next would be 960 but is capped at 900,
  // which with its tenth makes 990. The eighth poll succeeds and waits the normal 60 s plus 6, and
  // the ninth failure starts again at 30 plus 3.
  EXPECT_EQ(w.waits, (std::vector<std::chrono::nanoseconds>{s(33), s(66), s(132), s(264), s(528), s(990), s(990),
                                                             s(66), s(33)}));
  const ConnectorStatus& failed = seen[0];
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.Error, "the API answered 404: nope");
  EXPECT_EQ(failed.ErrorAt.t, kNow);
  EXPECT_EQ(failed.NextPoll.t, kNow + absl::Seconds(33));
  EXPECT_EQ(failed.Requests, 1);
  EXPECT_EQ(failed.App, "feed");
  EXPECT_EQ(failed.Version, "1.0.0");
  // The count of requests runs on through failures and success alike: seven refused polls and one
  // good one make 8. Since does not move, as it is still the same run.
  const ConnectorStatus& good = seen[7];
  EXPECT_EQ(good.State, "waiting");
  EXPECT_EQ(good.Error, "");
  EXPECT_EQ(good.Committed.t, kNow);
  EXPECT_EQ(good.Requests, 8);
  EXPECT_EQ(good.Since.t, failed.Since.t);
  // A failure after a good poll brings the error back but leaves the committed time in place.
  EXPECT_EQ(seen.back().Error, "the API answered 404: nope");
  EXPECT_EQ(seen.back().Committed.t, kNow);
}

TEST(Runs, RefusedCredentialsAndAMissingReservedInput) {
  NEED_API(api);
  struct Case {
    std::string name, fail;
    bool reserved;
    std::chrono::seconds wait;
    std::string error;
  };
  // None of these waits grows from one poll to the next. Refused credentials wait 300 s plus 30 of
  // jitter, and a missing or disabled reserved input waits 30 s plus 3.
  Case cases[] = {
      {"refused", R"({"status": 401, "count": 10, "body": "bad key"})", true, 330s,
       "the API refused the credentials (401): bad key"},
      {"no reserved input", "", false, 33s,
       "the connectors' input is not listening yet: apply the inputs (Inputs, Apply)"},
      {"reserved input disabled", "", true, 33s,
       "the connectors' input is not listening yet: apply the inputs (Inputs, Apply)"},
  };
  // Gives the polls something to deliver, so the cases without a listening input have events to
  // hand over.
  api.Records(5, kNow - absl::Minutes(30), absl::Seconds(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.Reset();
    if (!c.fail.empty()) api.Fail(c.fail);
    world w(api);
    if (c.reserved) {
      // Present but not applied by any means is enough for the refused case, since the API turns
      // the poll down first.
      ASSERT_TRUE(connector::ensureLoopbackInput(*w.e.ingest, "orvanel-connectors", "connectors", 18090));
      if (c.name == "reserved input disabled") {
        auto lo = *w.e.ingest->Input("orvanel-connectors");
        lo.Enabled = false;
        ASSERT_TRUE(w.e.ingest->UpdateInput(lo));
      }
    }
    connectorState runs(w.options());
    // The callback runs on the run's own thread, so the clock can be moved without a lock.
    runUntil(w, runs, feedInput(api.port()), 3, [&](size_t k) { w.now += absl::Seconds(31); (void)k; });
    EXPECT_EQ(w.waits, (std::vector<std::chrono::nanoseconds>{c.wait, c.wait, c.wait}));
    EXPECT_EQ(runs.ConnectorStatuses()["feed-in"].Error, c.error);
  }
}

TEST(Runs, SetUpFailuresWaitFiveMinutesAndEnd) {
  NEED_API(api);
  world w(api);
  struct Case {
    std::string name;
    ingest::Input in;
    std::string error;
  };
  // The copies are taken before any of them is edited, so each case has a single thing wrong with
  // it.
  ingest::Input gone = feedInput(api.port()), unknown = gone, missing = gone;
  gone.Connector = "nope/feed";
  unknown.Settings["colour"] = "red";
  missing.Secrets.clear();
  Case cases[] = {
      {"no app", gone, "connector nope/feed: no such app; install the app, or change the input"},
      {"unknown setting", unknown, "the input's settings: colour is not a setting of feed"},
      {"missing secret", missing, "the input's settings: API key (key) is required"},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, so an earlier status cannot pass for this one's.
    connectorState runs(w.options());
    w.waits.clear();
    w.on_wait = nullptr;
    // The context is never cancelled and the sleep returns at once, so the call comes back only if
    // the run ends by itself after its wait.
    runs.runConnector(base::Context::Background(), c.in);
    // Exactly 300 s, without the added tenth that the polling waits carry.
    EXPECT_EQ(w.waits, (std::vector<std::chrono::nanoseconds>{300s})) << c.name;
    EXPECT_EQ(runs.ConnectorStatuses()["feed-in"].State, "failed") << c.name;
    EXPECT_EQ(runs.ConnectorStatuses()["feed-in"].Error, c.error) << c.name;
  }
  // A checkpoint that does not read is retried after a minute, never reset.
  ASSERT_TRUE(w.e.st->Write("connectors/feed-in.json", "{not json", state::kAnyVersion));
  connectorState runs(w.options());
  w.waits.clear();
  // Two waits are needed to see a retry: the first alone would look the same if the run then gave
  // up.
  runUntil(w, runs, feedInput(api.port()), 2);
  EXPECT_EQ(w.waits, (std::vector<std::chrono::nanoseconds>{60s, 60s}));
  // A match at position 0 makes this a prefix test; the parser's own detail follows and is left
  // open.
  EXPECT_EQ(runs.ConnectorStatuses()["feed-in"].Error.rfind("the checkpoint: connectors/feed-in.json is not valid JSON", 0), 0u)
      << runs.ConnectorStatuses()["feed-in"].Error;
  EXPECT_EQ(w.e.doc("connectors/feed-in.json"), "{not json");
}

TEST(Runs, TheQueryKeyNeverShows) {
  NEED_API(api);
  world w(api);
  testutil::HeldPort closed;  // nothing listens there
  ingest::Input in = feedInput(closed.port());
  connectorState runs(w.options());
  runUntil(w, runs, in, 6);  // five attempts, then the run's wait
  std::string error = runs.ConnectorStatuses()["feed-in"].Error;
  // The statuses are also checked in their encoded form, since that is a second way for the key to
  // get out.
  std::string served = json::Encode(runs.StatusesJSON());
  // Shows that the request's URL is in the error at all; without it the two checks below would
  // pass on an error that has no URL.
  EXPECT_NE(error.find("api_key=xxxxx"), std::string::npos) << error;
  EXPECT_EQ(error.find("s3cretkey"), std::string::npos) << error;
  EXPECT_EQ(served.find("s3cretkey"), std::string::npos) << served;
}

TEST(Runs, ReconcileFollowsInputsAppsAndLeadership) {
  NEED_API(api);
  world w(api);
  api.Fail(R"({"status": 404, "count": 1000})");
  // Atomic because the runs may ask for it from threads other than the test's.
  std::atomic<bool> leader{true};
  auto o = w.options();
  o.Leader = [&] { return leader.load(); };
  // Here the runs go on in the background, so they need a real wait that a cancelled context can
  // break. The recording sleep would return at once and poll without a pause.
  o.Sleep = [](const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); };
  connectorState runs(std::move(o));
  ASSERT_TRUE(w.e.ingest->AddInput(feedInput(api.port())));
  auto ctx = base::Context::Background();
  auto state = [&] { return runs.ConnectorStatuses()["feed-in"]; };
  auto eventually = [](const std::function<bool()>& f) { return testutil::WaitUntil(f); };
  runs.reconcileConnectors(ctx);
  ASSERT_TRUE(eventually([&] { return state().State == "failed"; })) << state().State;
  // Kept to show further down that standing by and resuming does not restart the clock of the run.
  base::Time since = state().Since;
  EXPECT_TRUE(w.e.st->Read("connectors/feed-in.json"));  // the opened window

  leader = false;
  runs.reconcileConnectors(ctx);
  EXPECT_EQ(state().State, "standby");
  // A second pass with nothing changed must not add a status or drop the one there is.
  runs.reconcileConnectors(ctx);
  EXPECT_EQ(runs.ConnectorStatuses().size(), 1u);
  // Taken while standing by, so a higher count afterwards can come only from a resumed run.
  size_t before = api.Requests().size();

  leader = true;
  runs.reconcileConnectors(ctx);
  ASSERT_TRUE(eventually([&] { return api.Requests().size() > before; }));
  EXPECT_EQ(state().Since, since);

  // The app removed: the run restarts and fails its set-up.
  ASSERT_TRUE(w.e.st->Write("apps.json", "[]", state::kAnyVersion));
  runs.reconcileConnectors(ctx);
  ASSERT_TRUE(eventually([&] { return state().Error.ends_with("; install the app, or change the input"); }))
      << state().Error;

  // Disabled: its run stops and its status goes.
  auto in = *w.e.ingest->Input("feed-in");
  in.Enabled = false;
  ASSERT_TRUE(w.e.ingest->UpdateInput(in));
  runs.reconcileConnectors(ctx);
  // Checked without waiting: the status has to be gone by the time reconcile returns.
  EXPECT_TRUE(runs.ConnectorStatuses().empty());
}

// A hec client that counts the events of each post and can refuse one.
class countingClient : public hec::Client {
 public:
  explicit countingClient(std::shared_ptr<hec::Client> c) : c_(std::move(c)) {}
  base::Result<hec::Answer> Send(const base::Context& ctx, const hec::Outbound& req) override {
    // Other requests pass through uncounted, so batches holds event posts alone.
    if (req.url.ends_with("/services/collector/event")) {
      std::lock_guard lock(mu);
      // The number of this post is one more than those counted so far: with refuse_post at 3, it
      // is refused when two are in batches. Clearing the field makes it a single refusal, and the
      // refused post is not counted, so a retry goes through.
      if (refuse_post > 0 && static_cast<int>(batches.size()) + 1 == refuse_post) {
        refuse_post = 0;
        return base::Fail("the engine stopped");
      }
      batches.push_back(lines(req.body));
    }
    return c_->Send(ctx, req);
  }
  static size_t lines(std::string_view gz) {
    z_stream zs{};
    // 15 is the largest window and the added 16 makes zlib expect a gzip header rather than its
    // own.
    inflateInit2(&zs, 15 + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    // The body is inflated in one call, so it has to fit in these 64 MiB to be counted whole.
    std::string out(64 << 20, '\0');
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    // Each event ends in a newline, so the newlines give the number of events.
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  }
  std::mutex mu;
  std::vector<size_t> batches;  // guarded by mu
  int refuse_post = 0;          // guarded by mu; the post to refuse, from 1

 private:
  std::shared_ptr<hec::Client> c_;
};

// Runs the whole road: the fake API, a connector run, the counting client, a Vector process on the
// rendered configuration, and ClickHouse. SetUp builds it in that dependency order and leaves the
// feed input saved but not yet running, so a test can still change the input or arm a refusal
// before it reconciles.
class RunsIT : public ingest::testing::PipelineTest {
 protected:
  RunsIT() : PipelineTest("orvanel_runs_") {}
  void SetUp() override {
    OpenPipeline();
    // A skip or fatal failure inside OpenPipeline returns from that function alone, so it has to
    // be looked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!api_.ok()) GTEST_SKIP() << api_.why();
    w_ = std::make_unique<world>(api_);
    // Real time replaces the fixed date, since options() below runs on the real clock.
    w_->now = absl::Now();
    port_ = testutil::FreePortPair();
    metrics_ = testutil::FreePort();
    // The reserved input has to be in the store before Apply, which renders the configuration from
    // it.
    ASSERT_TRUE(connector::ensureLoopbackInput(*w_->e.ingest, "orvanel-connectors", "connectors", port_));
    ingest::ApplyOptions opts = PipelineApply(dir_.path(), "127.0.0.1:" + std::to_string(metrics_));
    auto applied = ingest::Apply(base::Context::Background(), *w_->e.ingest, opts);
    ASSERT_TRUE(applied.status) << applied.status.error().message();
    vector_ = std::make_unique<testutil::VectorService>(applied.result->path, dir_ / "vector.log");
    ASSERT_TRUE(vector_->Start(metrics_)) << vector_->Log();
    // The upstream port lies 20000 above the input's own, as 38090 does above 18090. Nothing may
    // be posted before it listens.
    ASSERT_TRUE(testutil::WaitPort(port_ + 20000));
    hec_ = std::make_shared<countingClient>(hec::NewClient(32, 60s));
    // 2500 records 1.4 s apart span about 58 minutes 19 s, so starting 59 minutes back the last
    // one still lies some 41 s in the past.
    api_.Records(2500, w_->now - absl::Minutes(59), absl::Milliseconds(1400));
    ASSERT_TRUE(w_->e.ingest->AddInput(feedInput(api_.port())));
  }
  void TearDown() override {
    // Vector is stopped before the pipeline it writes to is dropped.
    vector_.reset();
    DropPipeline();
  }
  // The runs on the real clock, moved on by each wait they take.
  connector::RunOptions options() {
    auto o = w_->options();
    o.Client = hec_;
    // Takes the same lock as the sleep below, which moves offset_ from the run's thread.
    o.Now = [this] {
      std::lock_guard lock(w_->mu);
      return absl::Now() + offset_;
    };
    o.Sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      {
        std::lock_guard lock(w_->mu);
        // Past the moved waits a run waits as it would, so its status holds still.
        if (w_->waits.size() >= moved_waits_) return ctx.SleepFor(d);
        // The run's clock jumps by the full wait while 100 ms really pass, so the next poll is due
        // without the test sitting through it.
        offset_ += absl::FromChrono(d);
        w_->waits.push_back(d);
      }
      return ctx.SleepFor(100ms);
    };
    return o;
  }
  int64_t Count(std::string_view what) {
    auto r = client_->Query(base::Context::Background().WithTimeout(30s),
                            fmt::format("SELECT {} FROM {}.events", what, db_));
    // A failed or empty query gives -1, which no real count can equal, so an error is not mistaken
    // for zero rows.
    return r && !r->rows.empty() ? r->rows[0][0].integer() : -1;
  }

  FakeAPI api_;
  testutil::TempDir dir_{"runs-it"};
  std::unique_ptr<world> w_;
  std::unique_ptr<testutil::VectorService> vector_;
  std::shared_ptr<countingClient> hec_;
  absl::Duration offset_ = absl::ZeroDuration();  // guarded by w_->mu
  size_t moved_waits_ = 1000;                       // guarded by w_->mu
  int port_ = 0, metrics_ = 0;
};

TEST_F(RunsIT, ALinkPagedFeedLandsOnceInClickHouse) {
  moved_waits_ = 3;  // the window, then two more that meet the overlap, then a real wait
  connectorState runs(options());
  auto ctx = base::Context::Background();
  runs.reconcileConnectors(ctx);
  ASSERT_TRUE(Eventually([&] { return Rows("1") >= 2500; }, 60s)) << vector_->Log();
  EXPECT_EQ(Rows("`index` = 'main' AND toString(fields.connector) = 'feed-in' AND sourcetype = 'feed:event'"), 2500);
  EXPECT_EQ(Count("uniqExact(toString(fields.connector))"), 1);
  {
    std::lock_guard lock(hec_->mu);
    // Fatal, because the three batches read next have to exist.
    ASSERT_GE(hec_->batches.size(), 3u);
    // One post per page: 2500 records in pages of 1000 leave 500 for the third. Later posts are
    // left out of the comparison.
    EXPECT_EQ(std::vector<size_t>(hec_->batches.begin(), hec_->batches.begin() + 3),
              (std::vector<size_t>{1000, 1000, 500}));
  }
  // Later windows meet the overlap records again and skip them.
  ASSERT_TRUE(Eventually([&] {
    return api_.Requests().size() >= 6 && runs.ConnectorStatuses()["feed-in"].State == "waiting";
  }, 60s));
  EXPECT_EQ(Count("count()"), 2500);
  // Together with the plain count above this shows both that nothing is missing and that nothing
  // landed twice.
  EXPECT_EQ(Count("uniqExact(extract(_raw, '\"id\":\"(r[0-9]+)\"'))"), 2500);
  auto st = runs.ConnectorStatuses()["feed-in"];
  EXPECT_EQ(st.State, "waiting") << st.Error;
  // Records met again in the overlap are not counted as events, so the status agrees with the
  // table.
  EXPECT_EQ(st.Events, 2500);
  connector::Checkpoint cp;
  ASSERT_TRUE(state::ReadJSON(*w_->e.st, "connectors/feed-in.json", &cp));
  EXPECT_EQ(st.Committed.t, cp.Committed);
  EXPECT_NE(cp.Committed, base::kZeroTime);
  runs.stopAll();
}

TEST_F(RunsIT, StoppedAfterTheSecondPageAndStartedAgain) {
  // Sent to an index of its own, so the last check can tell that the resumed run still follows the
  // input's settings.
  auto in = *w_->e.ingest->Input("feed-in");
  in.Index = "web";
  ASSERT_TRUE(w_->e.ingest->UpdateInput(in));
  {
    std::lock_guard lock(hec_->mu);
    // Set before the run starts: the first two pages are accepted and the third is turned away
    // once.
    hec_->refuse_post = 3;
  }
  {
    connectorState runs(options());
    runs.reconcileConnectors(base::Context::Background());
    // The refused post, as the forwarder reports a source it cannot reach.
    ASSERT_TRUE(Eventually(
        [&] {
          return runs.ConnectorStatuses()["feed-in"].Error ==
                 "the engine is busy; try again shortly (Vector's connectors source: the engine stopped)";
        }))
        << runs.ConnectorStatuses()["feed-in"].Error;
  }  // the engine stops
  connector::Checkpoint cp;
  ASSERT_TRUE(state::ReadJSON(*w_->e.st, "connectors/feed-in.json", &cp));
  // Two pages of 1000 were handed over, so the checkpoint points at the page that starts at 2000
  // and not at the window's beginning.
  EXPECT_NE(cp.Page.find("offset=2000"), std::string::npos) << cp.Page;
  // A new state shares nothing with the first but the stores and the client, so it can resume only
  // from the saved checkpoint.
  connectorState again(options());
  again.reconcileConnectors(base::Context::Background());
  ASSERT_TRUE(Eventually([&] { return Rows("1") >= 2500; }, 60s)) << vector_->Log();
  // Waits past the moment the rows are complete, so that a page sent twice has time to show.
  ASSERT_TRUE(Eventually([&] { return api_.Requests().size() >= 6; }, 60s));
  // Every record is there; only the page in flight at the stop (the third,
  // which a retry may have handed over before the stop) can be there twice.
  EXPECT_EQ(Count("uniqExact(extract(_raw, '\"id\":\"(r[0-9]+)\"'))"), 2500);
  // The ids below 2000 are the two pages accepted before the stop, and they have to be there
  // exactly once. An id that does not parse becomes 0 and would push the count above 2000.
  EXPECT_EQ(Count("countIf(toUInt32OrZero(extract(_raw, '\"id\":\"r([0-9]+)\"')) < 2000)"), 2000);
  // At most the third page's 500 records are doubled: 2500 plus 500.
  EXPECT_LE(Count("count()"), 3000);
  EXPECT_EQ(Rows("`index` != 'web'"), 0);
}

}  // namespace
}  // namespace orvanel::apps
