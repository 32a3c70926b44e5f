// The Vector, engine and firewall samplers over a loopback exporter and the
// engine statistics, and the ClickHouse samplers' reading of answers that a
// server sends rarely (an empty log, short rows, odd types).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/proc/proc.h"
#include "internal/selfmetrics/collector.h"
#include "internal/selfmetrics/collector_peer_test.h"
#include "internal/selfmetrics/engine.h"
#include "internal/testutil/exporter.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"
#include "internal/vector/metrics.h"
#include "internal/testutil/deadline.h"

namespace orvanel::selfmetrics {
namespace {

// Start of the fake clock. The clocks built from it add 10 s before they return, so the first
// reading is kT0 plus 10 s and the value itself is never handed out.
const base::Time kT0 = absl::FromUnixMillis(1740816930250);

// Rows of one source, in the order the cycle gave them.
std::vector<FieldMap> Of(const std::vector<Event>& events, std::string_view source) {
  std::vector<FieldMap> out;
  for (const Event& e : events) {
    if (e.Source == source) out.push_back(e.Fields);
  }
  return out;
}

// The pointer leads into rows, so it is good only while the caller keeps that vector; it is null
// when no row has the id. A row without a text "component" field makes at or std::get throw, which
// fails the test.
const FieldMap* Component(const std::vector<FieldMap>& rows, std::string_view id) {
  for (const FieldMap& f : rows) {
    if (std::get<std::string>(f.at("component")) == id) return &f;
  }
  return nullptr;
}

// A collector that samples only Vector (an empty fixture root), 10 s apart.
class Samples : public ::testing::Test {
 protected:
  // The clock captures this and moves now_ on each call, so a collector must not outlive the
  // fixture; the tests keep theirs as locals. The rates expected below need one clock step from
  // cycle to cycle: with 20 s between scrapes, 1000 events would come out as 50 a second, not 100.
  // All collectors of a test share now_ and sink_, so a check of the log covers every one of them.
  Collector Make(std::string address, std::function<EngineStats()> engine = nullptr) {
    return New({.Hostname = "h1",
                .Engine = std::move(engine),
                .VectorMetrics = std::move(address),
                .Logger = std::make_shared<logx::Logger>(sink_, false, logx::Level::kInfo),
                .Proc = dir_ / "proc",
                .Cgroup = dir_ / "cgroup",
                .Now = [this] { return now_ += absl::Seconds(10); }});
  }
  testutil::TempDir dir_{"selfmetrics-samples"};
  testutil::FakeExporter ex_;
  std::shared_ptr<logx::MemorySink> sink_ = std::make_shared<logx::MemorySink>();
  base::Time now_ = kT0;
  base::Context ctx_ = base::Context::Background();
};

// One source, a route with two outputs and a sink; counters in the second
// body are 10 s later.
std::string Pipeline(int in, int routed_a, int routed_b, int sunk, int errors, bool bytes_first) {
  std::string sink_bytes =
      fmt::format("vector_component_sent_bytes_total{{component_id=\"ch\",component_kind=\"sink\"}} {}\n", sunk * 15);
  std::string sink_event_bytes = fmt::format(
      "vector_component_sent_event_bytes_total{{component_id=\"ch\",component_kind=\"sink\"}} {}\n", sunk * 10);
  return fmt::format(
             "# HELP vector_started_total x\n"
             "# TYPE vector_started_total counter\n"
             "vector_started_total 1\n"
             "vector_reloaded_total 2\n"
             "vector_reload_errors_total 0\n"
             "vector_component_received_events_total{{component_id=\"in\",component_kind=\"source\","
             "component_type=\"socket\"}} {0}\n"
             "vector_component_received_bytes_total{{component_id=\"in\",component_kind=\"source\"}} {5}\n"
             "vector_component_sent_events_total{{component_id=\"in\",component_kind=\"source\"}} {0}\n"
             "vector_component_received_events_total{{component_id=\"rt\",component_kind=\"transform\","
             "component_type=\"route\"}} {0}\n"
             "vector_component_sent_events_total{{component_id=\"rt\",component_kind=\"transform\",output=\"a\"}} "
             "{1}\n"
             "vector_component_sent_events_total{{component_id=\"rt\",component_kind=\"transform\",output=\"b\"}} "
             "{2}\n"
             "vector_component_discarded_events_total{{component_id=\"rt\",component_kind=\"transform\"}} {4}\n"
             "vector_utilization{{component_id=\"rt\",component_kind=\"transform\"}} 0.25\n"
             "vector_component_received_events_total{{component_id=\"ch\",component_kind=\"sink\","
             "component_type=\"clickhouse\"}} {3}\n"
             "vector_component_sent_events_total{{component_id=\"ch\",component_kind=\"sink\"}} {3}\n"
             "vector_component_errors_total{{component_id=\"ch\",component_kind=\"sink\",stage=\"sending\"}} {4}\n"
             "vector_buffer_events{{component_id=\"ch\",component_kind=\"sink\",stage=\"0\"}} 7\n"
             "vector_buffer_byte_size{{component_id=\"ch\",component_kind=\"sink\",stage=\"0\"}} 700\n"
             "vector_buffer_discarded_events_total{{component_id=\"ch\",component_kind=\"sink\"}} {4}\n",
             in, routed_a, routed_b, sunk, errors, in * 100) +
         (bytes_first ? sink_bytes + sink_event_bytes : sink_event_bytes + sink_bytes);
}

TEST_F(Samples, VectorRowsFromTwoScrapes) {
  // Adding the event bytes to the sent bytes would give 1750 a second for the sink, and letting
  // the later family win would give 700 in one of the two orders; only 1050 in both passes. Each
  // round has its own collector, so the totals of the round before are no baseline for it.
  for (bool bytes_first : {true, false}) {
    SCOPED_TRACE(bytes_first ? "sent bytes first" : "sent event bytes first");
    Collector c = Make(ex_.Address());
    ex_.Set(Pipeline(0, 0, 0, 0, 0, bytes_first));
    auto first = c.Sample(ctx_);
    auto comps = Of(first, "vector_component");
    // The body names in, rt and ch in that order, while the rows come out by component id: ch, in,
    // rt. The indexes below rest on that.
    ASSERT_EQ(comps.size(), 3u);
    // The whole text of a row is compared, so a field that should not be there fails the test just
    // as a missing one does. In the first cycle that is how the absence of rates is checked;
    // gauges such as the buffer's are there at once.
    EXPECT_EQ(rawText(comps[0]), "buffer_bytes=700 buffer_events=7 component=ch kind=sink type=clickhouse");
    EXPECT_EQ(rawText(comps[2]), "component=rt kind=transform type=route utilization_pct=25");
    ASSERT_EQ(Of(first, "vector").size(), 1u);
    EXPECT_EQ(rawText(Of(first, "vector")[0]), "buffer_bytes=700 buffer_events=7 components=3 reloads=2 "
                                               "reloads_refused=0 starts=1")
        << "no rates in the first cycle";

    // 10 s of fake time after the zeros, each total divided by ten is its rate: 1000 events give
    // 100, and 1000 * 100 received bytes give 10000. The route's 300 and 500 give 80. Its 20
    // discarded events give 2, and so do the sink's 20 buffer discards, which makes 4 in the total
    // row.
    ex_.Set(Pipeline(1000, 300, 500, 700, 20, bytes_first));
    auto second = c.Sample(ctx_);
    comps = Of(second, "vector_component");
    ASSERT_EQ(comps.size(), 3u);
    EXPECT_EQ(rawText(*Component(comps, "in")),
              "bytes_in_bps=10000 component=in discarded_ps=0 errors_ps=0 events_in_ps=100 events_out_ps=100 "
              "kind=source type=socket");
    EXPECT_EQ(rawText(*Component(comps, "rt")),
              "component=rt discarded_ps=2 errors_ps=0 events_in_ps=100 events_out_ps=80 kind=transform type=route "
              "utilization_pct=25")
        << "the route's two outputs are one rate";
    // 700 events of 15 compressed bytes in 10 s, whichever family came first.
    EXPECT_EQ(rawText(*Component(comps, "ch")),
              "buffer_bytes=700 buffer_events=7 bytes_out_bps=1050 component=ch discarded_ps=2 errors_ps=2 "
              "events_in_ps=70 events_out_ps=70 kind=sink type=clickhouse");
    // Received from sources only, sent by sinks only, the rest over all.
    EXPECT_EQ(rawText(Of(second, "vector")[0]),
              "buffer_bytes=700 buffer_events=7 components=3 discarded_ps=4 errors_ps=2 events_in_ps=100 "
              "events_out_ps=70 reloads=2 reloads_refused=0 starts=1");
  }
  // Ordinary scrapes write nothing to the log, in either order of the families.
  EXPECT_TRUE(sink_->Text().empty()) << sink_->Text();
}

TEST_F(Samples, NonFiniteVectorFiguresAreLeftOutAndTheCycleKept) {
  Collector c = Make(ex_.Address());
  const std::string body =
      "vector_component_received_events_total{component_id=\"x\",component_kind=\"source\"} +Inf\n"
      "vector_utilization{component_id=\"x\"} NaN\n";
  // The same body serves both cycles, so the counter's difference is infinity less infinity, which
  // is NaN. The second cycle is the one examined because rates need a baseline.
  ex_.Set(body);
  (void)c.Sample(ctx_);
  auto events = c.Sample(ctx_);
  auto comps = Of(events, "vector_component");
  ASSERT_EQ(comps.size(), 1u);
  // The infinite counter loses its events_in_ps and the NaN gauge its utilization_pct, yet the row
  // stays. The event rates whose families were not in the body are 0 instead, so a left-out field
  // differs from a zero. The type is an empty text because no sample carried that label.
  EXPECT_EQ(rawText(comps[0]), "component=x discarded_ps=0 errors_ps=0 events_out_ps=0 kind=source type=\"\"");
  ASSERT_FALSE(Of(events, "host").empty()) << "the rest of the cycle is there";
  for (const Event& e : events) {
    // JSON has no form for NaN or infinity, and null is what might stand in their place. The
    // search covers the events of every source in the cycle, not just the component's row.
    EXPECT_EQ(json::Encode(e.Row("h1").at("fields")).find("null"), std::string::npos) << e.Source;
  }
}

// Bodies as prometheus_client writes them (testdata/exposition.py), each
// passed by promtool's linter first: floats with ".0", HELP and TYPE lines,
// trailing timestamps, NaN and +Inf, the sent-bytes families in both orders.
class WrittenBodies : public Samples {
 protected:
  // Runs before each test of the class, so each has freshly written bodies. A failed ASSERT here
  // keeps the test body from running, which would otherwise look up bodies that are not there.
  void SetUp() override {
    const base::Context bg = base::Context::Background();
    auto made = proc::Run(bg, {testutil::SourcePath(".deps/venv/bin/python").string(),
                               testutil::SourcePath("internal/selfmetrics/testdata/exposition.py").string(),
                               dir_ / "bodies"},
                          {.merge_stderr = true});
    ASSERT_TRUE(made && made->status == 0) << (made ? made->out : made.error().message())
                                           << " (scripts/setup installs prometheus-client)";
    // A linter that could not be started gives -1, which is not 0 either. The EXPECT_TRUE on the
    // run is therefore needed: without it the check that a broken body is refused would pass with
    // no linter at all.
    auto lint = [&](const std::string& body) {
      auto run = proc::Run(bg, {"promtool", "check", "metrics"}, {.stdin_data = body, .merge_stderr = true});
      EXPECT_TRUE(run) << (run ? "" : run.error().message()) << " (scripts/setup installs prometheus)";
      return run ? run->status : -1;
    };
    // Directory order is not specified, so the bodies are kept by file name without extension and
    // the tests fetch them by that key, such as "bytes_first_1".
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "bodies")) {
      std::ifstream in(e.path(), std::ios::binary);
      // The extra parentheses around the first iterator are needed: without them the line declares
      // a function named body instead of a string.
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(lint(body), 0) << e.path() << "\n" << body;
      bodies_[e.path().stem().string()] = body;
    }
    // The label set of this body is never closed. Had the linter ignored its input, the zero
    // statuses above would mean nothing; this one must differ.
    EXPECT_NE(lint("vector_utilization{component_id=\"x\" 1\n"), 0) << "the linter reads what it is given";
  }
  std::map<std::string, std::string> bodies_;
};

// Each name is a pair of bodies, "_1" as the baseline and "_2" for the rates. A new collector per
// name keeps the last pair's totals out of the next one's differences. The stamped pair must give
// the same rates as the others: the interval is the 10 s of the collector's clock, whatever times
// the samples carry.
TEST_F(WrittenBodies, RatesWhateverTheOrderOrTheTimestamps) {
  for (const char* name : {"bytes_first", "event_bytes_first", "stamped"}) {
    SCOPED_TRACE(name);
    Collector c = Make(ex_.Address());
    ex_.Set(bodies_.at(std::string(name) + "_1"));
    (void)c.Sample(ctx_);
    ex_.Set(bodies_.at(std::string(name) + "_2"));
    auto comps = Of(c.Sample(ctx_), "vector_component");
    ASSERT_EQ(comps.size(), 2u);
    // 1500 compressed bytes in 10 s; the events' own 1000 bytes not added.
    EXPECT_EQ(rawText(*Component(comps, "ch")),
              "bytes_out_bps=150 component=ch discarded_ps=0 errors_ps=0 events_in_ps=70 events_out_ps=70 kind=sink "
              "type=clickhouse");
    EXPECT_EQ(rawText(*Component(comps, "in")),
              "component=in discarded_ps=0 errors_ps=0 events_in_ps=100 events_out_ps=100 kind=source type=socket");
  }
  EXPECT_TRUE(sink_->Text().empty()) << sink_->Text();
}

// The component y is the contrast to x: a finite counter that did not move gives a rate of 0, and
// a finite gauge is kept, while x has neither events_in_ps nor utilization_pct in its row.
TEST_F(WrittenBodies, NonFiniteSamplesAreLeftOut) {
  Collector c = Make(ex_.Address());
  ex_.Set(bodies_.at("nonfinite"));
  (void)c.Sample(ctx_);
  auto events = c.Sample(ctx_);
  auto comps = Of(events, "vector_component");
  ASSERT_EQ(comps.size(), 2u);
  EXPECT_EQ(rawText(*Component(comps, "x")),
            "component=x discarded_ps=0 errors_ps=0 events_out_ps=0 kind=transform type=remap");
  EXPECT_EQ(rawText(*Component(comps, "y")), "component=y discarded_ps=0 errors_ps=0 events_in_ps=0 "
                                             "events_out_ps=0 kind=transform type=remap utilization_pct=50");
  for (const Event& e : events) {
    EXPECT_EQ(json::Encode(e.Row("h1").at("fields")).find("null"), std::string::npos) << e.Source;
  }
}

TEST_F(Samples, BadBodiesGiveNoRowsAndNoLogLine) {
  // The value alone is 1 << 20 = 1,048,576 digits, far past what a double can hold, on one line of
  // more than 1 MiB.
  const std::string long_line = "vector_component_received_events_total{component_id=\"x\"} " +
                                std::string(1 << 20, '1') + "\n";
  for (const std::string& body : {
           std::string("vector_component_received_events_total{component_id=\"x\"}\n"),  // no value
           std::string("garbage here and there\n{}}{ 1\n\x01\x02\n"),
           std::string("node_cpu_seconds_total{component_id=\"x\"} 5\nup 1\n"),  // unknown names
           std::string("vector_component_received_events_total{component_kind=\"source\"} 5\n"
                       "vector_component_sent_events_total{component_id=\"\"} 5\n"),  // no component_id
           long_line,
       }) {
    // One cycle is enough here: a body with usable samples gives its rows in the first cycle
    // already, only without rates. The new collector for each body keeps them independent of one
    // another.
    Collector c = Make(ex_.Address());
    ex_.Set(body);
    auto events = c.Sample(ctx_);
    // The text is cut to 80 characters so that a failure on the long line does not print a
    // megabyte.
    EXPECT_TRUE(Of(events, "vector").empty()) << body.substr(0, 80);
    EXPECT_TRUE(Of(events, "vector_component").empty()) << body.substr(0, 80);
  }
  // A body without a usable sample still counts as an answer. The warning about unreadable metrics
  // is for scrapes that fail, such as the HTTP errors in the next test.
  EXPECT_TRUE(sink_->Text().empty()) << sink_->Text();
}

TEST_F(Samples, UnreadableVectorWarnsOnceAndRecovers) {
  // This collector logs to the same sink as the next one, so the count of two lines at the end
  // also shows that it stayed silent.
  Collector none = Make("");
  ex_.Set("", 500);
  EXPECT_TRUE(Of(none.Sample(ctx_), "vector").empty());
  EXPECT_EQ(ex_.Requests(), 0) << "no address: nothing is read";

  Collector c = Make(ex_.Address());
  // Two cycles fail in a row, with 503 and then 500, and one warning is expected, carrying the
  // first error. A change of error does not warn again; only the readable scrape after them ends
  // the state, with its own line.
  ex_.Set("vector_started_total 1\n", 503);
  EXPECT_TRUE(Of(c.Sample(ctx_), "vector").empty());
  ex_.Set("");  // 500
  EXPECT_TRUE(Of(c.Sample(ctx_), "vector").empty());
  ex_.Set("vector_started_total 1\n");
  auto back = c.Sample(ctx_);
  ASSERT_EQ(Of(back, "vector").size(), 1u);
  // The reload fields are missing because their families were not in this body, while the buffer
  // sums and the component count are 0 without any sample.
  EXPECT_EQ(rawText(Of(back, "vector")[0]), "buffer_bytes=0 buffer_events=0 components=0 starts=1");
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u) << sink_->Text();
  EXPECT_NE(lines[0].find(fmt::format("level=WARN msg=\"Vector's metrics are not readable; index=_metrics has no "
                                      "vector events until they are\" address={} err=\"vector metrics: HTTP 503\"",
                                      ex_.Address())),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(fmt::format("level=INFO msg=\"Vector's metrics are readable again\" address={}",
                                      ex_.Address())),
            std::string::npos)
      << lines[1];
}

// Feeds counts straight to the firewall step through CollectorPeer. The step keeps the last counts
// in the collector, so the steps build on one another and must run in this order.
TEST_F(Samples, FirewallRowsAreTheCycleDifferences) {
  Collector c = Make("");
  struct Step {
    std::map<std::string, FirewallCount> counts;
    std::vector<std::string> rows;
  };
  // Each count is allowed, refused, would_refuse. A scope whose three differences are all zero
  // gives no row: input:a in step 0, api in step 1. In step 2 api falls from 100 to 40, and then
  // all three of its figures are taken whole, so refused is 5 although it did not change; input:a
  // did not fall and stays silent. In step 3 input:a is gone and gives no row.
  const std::vector<Step> steps = {
      // The first cycle's rows carry the counts since the engine started.
      {{{"api", {100, 5, 1}}, {"input:a", {0, 0, 0}}}, {"allowed=100 refused=5 scope=api would_refuse=1"}},
      {{{"api", {100, 5, 1}}, {"input:a", {0, 2, 0}}}, {"allowed=0 refused=2 scope=input:a would_refuse=0"}},
      // The engine restarted: the counts are taken whole.
      {{{"api", {40, 5, 1}}, {"input:a", {0, 2, 0}}}, {"allowed=40 refused=5 scope=api would_refuse=1"}},
      {{{"api", {40, 5, 1}}}, {}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    std::vector<std::string> got;
    for (const FieldMap& f : CollectorPeer::firewall(c, steps[i].counts)) got.push_back(rawText(f));
    EXPECT_EQ(got, steps[i].rows) << "step " << i;
  }
}

TEST_F(Samples, EngineRowAndFirewallThroughTheStatistics) {
  auto lim = std::make_shared<limits::Limiter>(limits::Limits{});
  // The slot is kept to the end of the test, as one running search is expected both from
  // ReadEngineStats and later through the collector.
  auto slot = lim->TryAcquire(nullptr, {.ID = "s1", .User = "u"});
  ASSERT_TRUE(slot);
  testutil::FakeExporter vec;
  std::map<std::string, FirewallCount> guard = {{"api", {10, 5, 0}}};
  // The callbacks hold guard and vec by reference, so both are declared before src and outlive it.
  // VectorRefusals adds up the samples by their scope label and passes a failed scrape on as an
  // error.
  EngineSources src{
      .Limiter = lim,
      .Jobs = [] { return jobs::Status{.Queued = 2, .Running = 1}; },
      .FirewallCounts = [&guard] { return guard; },
      .VectorRefusals = [&vec](const base::Context& ctx) -> base::Result<std::map<std::string, int64_t>> {
        auto m = vector::Scrape(ctx, vec.Address());
        if (!m) return base::Fail(std::move(m).error());
        std::map<std::string, int64_t> out;
        for (const auto& x : *m) out[x.Labels.at("scope")] += static_cast<int64_t>(x.Value);
        return out;
      }};
  vec.Set("refused{scope=\"api\"} 3\nrefused{scope=\"input:a\"} 2\n");
  EngineStats st = ReadEngineStats(src);
  EXPECT_EQ(st.SearchesRunning, 1);
  EXPECT_EQ(st.JobsQueued, 2);
  EXPECT_EQ(st.JobsRunning, 1);
  // The scopes are those of both sides together. input:a is known to Vector alone, so its refusals
  // count and its allowed figure stays 0.
  ASSERT_EQ(st.Firewall.size(), 2u);
  EXPECT_EQ(st.Firewall["api"].Refused, 8) << "5 in the guard and 3 in Vector";
  EXPECT_EQ(st.Firewall["api"].Allowed, 10);
  EXPECT_EQ(st.Firewall["input:a"].Refused, 2);
  EXPECT_EQ(st.Firewall["input:a"].Allowed, 0);

  // Vector not answering: its 2 s limit passes and the guard's counts stand.
  vec.Hang(true);
  const auto start = base::Clock::now();
  st = ReadEngineStats(src);
  // Only the 2 s limit ends the call (Vector never answers), so one without
  // it hangs; the bound leaves a loaded machine six seconds more.
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(8));
  // Only api is left, with the guard's own 5: the 3 added to it and the whole of input:a came from
  // Vector, and nothing of the earlier answer is carried over.
  ASSERT_EQ(st.Firewall.size(), 1u);
  EXPECT_EQ(st.Firewall["api"].Refused, 5);
  // Vector must answer again before the collector samples: the rows below expect 5 + 3 = 8
  // refusals and a second scope.
  vec.Hang(false);

  // Through the collector, over this host's /proc for the runtime figures.
  Collector c = New({.Engine = [&src] { return ReadEngineStats(src); },
                     .Logger = std::make_shared<logx::Logger>(sink_, false, logx::Level::kInfo)});
  auto events = c.Sample(ctx_);
  auto eng = Of(events, "engine");
  ASSERT_EQ(eng.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(eng[0].at("searches_running")), 1);
  EXPECT_EQ(std::get<int64_t>(eng[0].at("jobs_queued")), 2);
  EXPECT_GE(std::get<int64_t>(eng[0].at("threads")), 2) << "this test and its exporter";
  EXPECT_GT(std::get<int64_t>(eng[0].at("heap_bytes")), 0);
  ASSERT_EQ(Of(events, "firewall").size(), 2u);
  // In a collector's first cycle the counts are given whole, so the row shows the totals
  // themselves.
  EXPECT_EQ(rawText(Of(events, "firewall")[0]), "allowed=10 refused=8 scope=api would_refuse=0");

  // Without a firewall: no map, no rows; without an engine function: neither row.
  Collector plain = New({.Engine = [lim] { return ReadEngineStats({.Limiter = lim}); }});
  events = plain.Sample(ctx_);
  EXPECT_EQ(Of(events, "engine").size(), 1u);
  EXPECT_TRUE(Of(events, "firewall").empty());
  EXPECT_TRUE(Of(New({}).Sample(ctx_), "engine").empty());
}

// Answers as the query step gives them, for the rare shapes.
struct Answers {
  std::vector<std::vector<ch::Row>> rows;
  size_t next = 0;
  std::vector<std::string> asked;
  CollectorPeer::queryStep Step() {
    return [this](const std::string& sql) -> std::optional<std::vector<ch::Row>> {
      asked.push_back(sql);
      if (next >= rows.size()) return std::nullopt;
      return rows[next++];
    };
  }
};

TEST_F(Samples, SearchLatencyWatermark) {
  Collector c = New({.SearchUser = "o'brien"});
  Answers a;
  // An empty log answers the start of 1970: the watermark starts now.
  a.rows.push_back({ch::Row{ch::Value(absl::UnixEpoch())}});
  FieldMap f;
  // This collector is made without a clock of its own, so the watermark is checked by real times
  // taken before and after the call.
  const base::Time before = absl::Now();
  CollectorPeer::searchLatency(c, f, a.Step());
  EXPECT_TRUE(f.empty()) << "no fields in the cycle that sets it";
  const base::Time mark = CollectorPeer::searchSince(c);
  EXPECT_GE(mark, before);
  EXPECT_LE(mark, absl::Now());

  // Rows that say little: short, null, two percentiles, no time.
  a.rows.push_back({ch::Row{}});
  a.rows.push_back({ch::Row{ch::Value(nullptr), ch::Value(nullptr)}});
  // A count with only two percentiles keeps the count and drops the percentiles. The time is a
  // text, not a time value, so it does not move the watermark although it reads as a late date.
  a.rows.push_back({ch::Row{ch::Value(int64_t{2}), ch::Value(ch::Value::List{ch::Value(1.0), ch::Value(2.0)}),
                            ch::Value("2030-01-01")}});
  // The count comes as a text and the percentiles as a mix of integer and decimals, and all are
  // accepted. 6.125 is expected as 6.13, rounded to two decimals. This is the one answer that
  // moves the watermark, by 3 s.
  a.rows.push_back({ch::Row{ch::Value("3"),
                            ch::Value(ch::Value::List{ch::Value(int64_t{4}), ch::Value(5.5), ch::Value(6.125)}),
                            ch::Value(mark + absl::Seconds(3))}});
  const std::vector<std::string> want = {"searches=0", "searches=0", "searches=2",
                                         "search_p50_ms=4 search_p95_ms=5.5 search_p99_ms=6.13 searches=3"};
  for (const std::string& w : want) {
    FieldMap g;
    CollectorPeer::searchLatency(c, g, a.Step());
    EXPECT_EQ(rawText(g), w);
  }
  EXPECT_EQ(CollectorPeer::searchSince(c), mark + absl::Seconds(3)) << "only a later time moves it";
  // The last query asked is looked at. The quote in the configured user is gone from the SQL text,
  // and query ids ending in "-sub" with digits or in "-timeline" are not counted.
  EXPECT_NE(a.asked.back().find("AND user = 'obrien' AND NOT match(query_id, '-(sub[0-9]+|timeline)$')"),
            std::string::npos)
      << a.asked.back();
  // The fourth query still starts from mark, since the three answers before it did not move the
  // watermark; the 3 s apply from the next query on.
  EXPECT_NE(a.asked.back().find(absl::FormatTime("toDateTime64('%Y-%m-%d %H:%M:%E6S', 6, 'UTC')", mark,
                                                 absl::UTCTimeZone())),
            std::string::npos)
      << a.asked.back();
  // A failed answer sets nothing and keeps the watermark.
  FieldMap g;
  // One answer set the watermark and four were read in the loop, so the five are used up and this
  // call gets none.
  CollectorPeer::searchLatency(c, g, a.Step());
  EXPECT_TRUE(g.empty());
  EXPECT_EQ(CollectorPeer::searchSince(c), mark + absl::Seconds(3));
}

TEST_F(Samples, ErrorCountersFromTheSecondRead) {
  Collector c = New({});
  const base::Time at = absl::FromUnixSeconds(1767225600);
  // The columns are name, code, count, time of the last error and its message, with the code fixed
  // at 60. The time is passed as a ch::Value so that a test can put a text or null in its place.
  auto row = [&](std::string name, int64_t value, ch::Value when, std::string message) {
    return ch::Row{ch::Value(name), ch::Value(int64_t{60}), ch::Value(value), when, ch::Value(message)};
  };
  EXPECT_TRUE(CollectorPeer::clickhouseErrors(c, {row("UNKNOWN_TABLE", 4, ch::Value(at), "m")}).empty())
      << "the first read records only";
  const std::string long_message(600, 'x');
  auto rows = CollectorPeer::clickhouseErrors(
      c, {row("UNKNOWN_TABLE", 6, ch::Value(at), "m"), row("SYNTAX_ERROR", 1, ch::Value("not a time"), long_message),
          row("SAME", 0, ch::Value(nullptr), ""), ch::Row{ch::Value("SHORT")}});
  // UNKNOWN_TABLE gives 6 - 4 = 2. SAME and SHORT are new names and get a row even with a delta of
  // 0, whereas a known name that did not change gets none. SHORT has only its first column; the
  // others fall back to 0 or an empty text.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rawText(rows[0]),
            "code=60 delta=2 last_error_message=m last_error_time=2026-01-01T00:00:00Z name=UNKNOWN_TABLE value=6");
  // A message of 600 characters is cut to 500 and three dots are added, 503 in all.
  EXPECT_EQ(std::get<std::string>(rows[1].at("last_error_message")), std::string(500, 'x') + "...");
  EXPECT_EQ(std::get<std::string>(rows[1].at("last_error_time")), "not a time");
  EXPECT_EQ(std::get<int64_t>(rows[1].at("delta")), 1) << "a new name counts whole";
  EXPECT_EQ(rawText(rows[3]), "code=0 delta=0 last_error_message=\"\" last_error_time=\"\" name=SHORT value=0");
  // Unchanged gives nothing; fewer than before (a restart) counts whole.
  rows = CollectorPeer::clickhouseErrors(c, {row("UNKNOWN_TABLE", 6, ch::Value(at), "m"),
                                             row("SYNTAX_ERROR", 1, ch::Value(at), "")});
  EXPECT_TRUE(rows.empty());
  rows = CollectorPeer::clickhouseErrors(c, {row("UNKNOWN_TABLE", 2, ch::Value(at), "m")});
  ASSERT_EQ(rows.size(), 1u);
  // The count fell from 6 to 2, so the delta is the whole 2 and not -4.
  EXPECT_EQ(std::get<int64_t>(rows[0].at("delta")), 2);
}


// A number field as a decimal; NaN when absent or a text.
double Dbl(const FieldMap& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end()) return std::nan("");
  if (const auto* i = std::get_if<int64_t>(&it->second)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&it->second)) return *d;
  return std::nan("");
}

// Writes text to a TCP port of 127.0.0.1 and closes.
bool SendTCP(int port, std::string_view text) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // One write may take only part of the text, so the loop goes on from where the last one ended.
  for (size_t at = 0; ok && at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

// Vector's own exporter: a TCP source, a route with two outputs into two
// black holes, and its internal metrics.
TEST(VectorStandin, RatesOfEventsSentThroughIt) {
  if (testutil::VectorBinary().empty()) GTEST_SKIP() << "no Vector stand-in";
  testutil::TempDir dir("selfmetrics-vector");
  testutil::HeldPort tcp, metrics;
  const std::string config = dir / "vector.yaml";
  // The stream is a temporary that closes the file at the end of this statement, so the
  // configuration is complete on disk before Vector is started with it.
  std::ofstream(config) << fmt::format(
      "data_dir: \"{0}\"\n"
      "sources:\n"
      "  in_tcp:\n    type: socket\n    mode: tcp\n    address: \"127.0.0.1:{1}\"\n"
      "  vector_metrics:\n    type: internal_metrics\n"
      "transforms:\n"
      "  rt:\n    type: route\n    inputs: [in_tcp]\n    route:\n      a: 'starts_with(string!(.message), \"a\")'\n"
      "sinks:\n"
      "  out_a:\n    type: blackhole\n    inputs: [rt.a]\n"
      "  out_rest:\n    type: blackhole\n    inputs: [rt._unmatched]\n"
      "  vector_metrics_out:\n    type: prometheus_exporter\n    inputs: [vector_metrics]\n"
      "    address: \"127.0.0.1:{2}\"\n",
      dir.path(), tcp.port(), metrics.port());
  testutil::VectorService v(config, dir / "vector.log");
  ASSERT_TRUE(v.Start(metrics.port())) << v.Log();
  const std::string address = "127.0.0.1:" + std::to_string(metrics.port());
  auto sink = std::make_shared<logx::MemorySink>();
  base::Time now = kT0;
  Collector c = New({.VectorMetrics = address,
                     .Logger = std::make_shared<logx::Logger>(sink, false, logx::Level::kInfo),
                     .Proc = dir / "proc",
                     .Now = [&now] { return now += absl::Seconds(10); }});
  const auto ctx = base::Context::Background();
  // This cycle is the baseline for the rates and has to come before any line is sent.
  auto first = c.Sample(ctx);
  ASSERT_EQ(Of(first, "vector").size(), 1u) << v.Log();

  // 1000 lines, half of them for the route's first output.
  std::string lines;
  // Odd numbers begin with "a" and go to out_a, even ones with "b" and go unmatched to out_rest.
  // Each sink gets 500, which is 50 a second over 10 s.
  for (int i = 0; i < 1000; ++i) lines += (i % 2 ? "a" : "b") + std::to_string(i) + "\n";
  ASSERT_TRUE(SendTCP(tcp.port(), lines));
  double sunk = 0;
  // The polling scrapes the exporter directly and not through the collector, so however long it
  // takes, the fake clock moves only 10 s between the two samples. The sum starts from 0 in each
  // round because the counters are running totals, and a failed scrape counts as 0 and is tried
  // again.
  for (testutil::Deadline d; sunk < 1000 && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sunk = 0;
    for (const auto& m : vector::Scrape(ctx, address).value_or(std::vector<vector::Metric>{})) {
      if (m.Name == "vector_component_received_events_total" && m.Labels.at("component_kind") == "sink") sunk += m.Value;
    }
  }
  // The loop also ends at its deadline; this tells that case from success, and catches events
  // counted twice.
  ASSERT_EQ(sunk, 1000);
  auto second = c.Sample(ctx);
  auto comps = Of(second, "vector_component");
  const FieldMap* in = Component(comps, "in_tcp");
  const FieldMap* rt = Component(comps, "rt");
  ASSERT_TRUE(in && rt) << rawText(comps.empty() ? FieldMap{} : comps[0]);
  // 1000 events in the collector's 10 s.
  EXPECT_NEAR(Dbl(*in, "events_in_ps"), 100, 5);
  EXPECT_EQ(Dbl(*rt, "events_out_ps"), 100) << "both outputs, one rate";
  EXPECT_EQ(std::get<std::string>(rt->at("type")), "route");
  EXPECT_EQ(Dbl(*Component(comps, "out_a"), "events_in_ps"), 50);
  // A copy, because the vector that Of returns is gone after this statement and a reference into
  // it would dangle.
  const FieldMap total = Of(second, "vector")[0];
  EXPECT_NEAR(Dbl(total, "events_in_ps"), 100, 5);
  // The stand-in's black holes count what they receive, not what they send,
  // so the sinks' sent rate is theirs, whatever it is.
  double sinks_out = 0;
  for (const FieldMap& f : comps) {
    if (std::get<std::string>(f.at("kind")) == "sink") sinks_out += Dbl(f, "events_out_ps");
  }
  EXPECT_EQ(Dbl(total, "events_out_ps"), sinks_out);
  EXPECT_EQ(Dbl(total, "starts"), 1);

  // Stopped: one warning, whatever the cycles; started again: one line.
  ASSERT_EQ(v.Stop(), 0);
  // Two cycles without Vector must leave a single warning; the exact count of lines at the end
  // checks it.
  EXPECT_TRUE(Of(c.Sample(ctx), "vector").empty());
  EXPECT_TRUE(Of(c.Sample(ctx), "vector").empty());
  ASSERT_TRUE(v.Start(metrics.port())) << v.Log();
  auto back = c.Sample(ctx);
  ASSERT_EQ(Of(back, "vector").size(), 1u);
  // The totals from before the stop are no baseline after it: the first cycle back has the
  // component's row but no rate.
  EXPECT_FALSE(Component(Of(back, "vector_component"), "in_tcp")->contains("events_in_ps"))
      << "rates return one cycle after the metrics";
  auto logged = sink->Lines();
  ASSERT_EQ(logged.size(), 2u) << sink->Text();
  EXPECT_NE(logged[0].find("level=WARN msg=\"Vector's metrics are not readable;"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("level=INFO msg=\"Vector's metrics are readable again\" address=" + address),
            std::string::npos)
      << logged[1];
  v.Stop();
}
}  // namespace
}  // namespace orvanel::selfmetrics
