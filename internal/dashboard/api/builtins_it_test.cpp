// Every built-in dashboard over the sample and the activity data on the
// ClickHouse stand-in: the export draws each panel from the rows the page
// shows, and every panel finds rows or says why it cannot.
#include <absl/strings/str_split.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>

#include "internal/auth/api/api.h"
#include "internal/base/text.h"
#include "internal/dashboard/api/api.h"
#include "internal/render/panel/convert.h"
#include "internal/devdata/activity.h"
#include "internal/devdata/events.h"
#include "internal/limits/limits.h"
#include "internal/routes/routes.h"
#include "internal/routes/standin_test.h"
#include "internal/search/api/api.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::dashboard::api {
namespace {

// Loads the sample events and generated activity into a ClickHouse database of its own and checks
// each built-in dashboard on them. The engine's PDF writer is replaced by summaries, so an export
// answers with one text line per panel. pageRows asks the search and job routes for the same
// panels, and its answers go through the same summary function, so both sides can be compared as
// strings. The first test compares the two, and the second uses the export alone to check that
// panels find data. SetUp must load the data before the server answers any search.
const std::string kDB = testutil::UniqueName("orvanel_dash_builtins_it_");
// Three days after the sample begins. It ends both the generated activity and the range the tests
// ask for, so the two sets of data overlap in that range.
const absl::Time kEnd = devdata::kDatasetStart + absl::Hours(72);

// What a panel draws from: its rows, and the sum of each numeric column
// (a timechart of zeros has as many rows as one of counts).
std::string summary(const render::panel::Result& r) {
  // A sorted map, so equal rows give equal text whatever order their columns come in.
  std::map<std::string, double> sums;
  for (const auto& row : r.Rows) {
    for (const auto& [k, v] : row) {
      // Values that are not numbers add nothing, and _time is left out because a sum of times says
      // nothing about the data. Two rows with counts 3 and 4 give 7 under count.
      if (auto n = render::panel::toFloat(v); n && k != "_time") sums[k] += *n;
    }
  }
  std::string out = fmt::format("{} rows", r.Rows.size());
  for (const auto& [k, v] : sums) out += fmt::format(", {} {}", k, v);
  return out;
}

// "id|error|summary" per panel, one a line.
std::string summaries(std::string_view, std::string_view, std::span<const render::panel::PanelResult> panels,
                      const absl::TimeZone*, const render::panel::World*) {
  std::string out;
  // A panel without a result leaves the last part empty, but both separators are still written, so
  // a line keeps its three parts.
  for (const auto& p : panels) out += fmt::format("{}|{}|{}\n", p.Panel.ID, p.Err, p.Result ? summary(*p.Result) : "");
  return out;
}

class BuiltinDashboardsIT : public routes::testing::StandinTest {
 protected:
  BuiltinDashboardsIT() : StandinTest(kDB, "orvanel-dash-builtins") {}
  void SetUp() override {
    OpenStandin();
    // A skip or fatal failure inside OpenStandin returns only from that call, so it has to be
    // looked for here before the client is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto ctx = base::Context::Background();
    auto loaded = devdata::Load(ctx, *client, kDB, false);
    ASSERT_TRUE(loaded.status) << loaded.status.error().message();
    // The fixed seed makes the same activity on each run, which keeps the set of panels without
    // data stable.
    auto activity = devdata::LoadActivity(ctx, *client, kDB, {.End = kEnd, .Weeks = 1, .Seed = 1});
    ASSERT_TRUE(activity.status) << activity.status.error().message();
    // The account that both call and exported sign their requests as. Using one account keeps
    // access from being a cause of different rows.
    ASSERT_TRUE(accounts->CreateUser("root", "", "admin", "a long enough passphrase 1", false));
    auto files = state::OpenFiles(dir.path() + "/state");
    ASSERT_TRUE(files);
    st = std::move(*files);
    store = std::make_shared<Store>(st);

    server::Config cfg = RouteConfig();
    routes::Areas areas;
    areas.Accounts->Auth = accounts;
    areas.Dashboards = store;
    // Takes the place of the PDF pages, so the body of an export with format=pdf is text that the
    // tests can split.
    areas.DashboardRoutes->PDF = summaries;
    areas.Search->Limiter = limits::New(limits::Limits{});
    srv = routes::New(std::move(cfg), std::move(areas));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then there is no server yet.
    if (srv) srv->closeBackground();
  }

  std::pair<int, json::Value> call(const std::string& method, const std::string& target, const std::string& body) {
    server::testing::MemoryWriter w;
    server::Request r = Signed(method, target, "root", "full", body);
    srv->ServeHTTP(w, r);
    auto v = json::Parse(w.body);
    // A body that is not JSON gives an empty value with its status kept, so callers decide by the
    // status first.
    return {w.status, v ? *v : json::Value()};
  }
  static std::string summaryOf(const json::Value& answer) { return summary(render::panel::FromAnswer(answer)); }

  // The rows the dashboards page shows for each panel, asked as the page
  // asks: panels that extend one base search together slice one job of it,
  // the others run their whole search.
  std::map<std::string, std::string> pageRows(const Dashboard& d, const std::string& earliest,
                                              const std::string& latest) {
    std::map<std::string, std::string> out;
    auto search = [&](const Panel& p) {
      // The export uses this function too, so a panel with its own range gets the same one on both
      // sides. The empty map means no input was chosen.
      auto [e, l] = panelRange(earliest, latest, {}, d, p);
      json::Value body = json::Value::NewObject();
      body.Set("query", d.Substitute(d.PanelQuery(p), nullptr));
      body.Set("earliest", e);
      body.Set("latest", l);
      // The 0 stands for no server maximum, so only the panel's own limit counts.
      body.Set("limit", panelRows(p, 0));
      auto [status, a] = call("POST", "/api/search", json::Encode(body));
      // A failed search is reduced to the word "error", which is also what the test puts in place
      // of an exported panel's error text.
      out[p.ID] = status == 200 ? summaryOf(a) : "error";
    };
    std::map<std::string, std::vector<const Panel*>> shared;
    for (const auto& p : d.Panels) {
      std::string own = d.Substitute(std::string(base::TrimSpace(p.Query)), nullptr);
      // A panel shares the base job when its own part is empty or only continues the pipeline,
      // such as "| stats count". One that starts with a search of its own runs whole. The test for
      // empty comes first because front() needs a character.
      if (d.search(p.Base) && (own.empty() || own.front() == '|')) {
        shared[p.Base].push_back(&p);
      } else {
        search(p);
      }
    }
    auto caps = call("GET", "/api/searches", "").second;
    // Becomes the row limit of the base job, so the job holds as many rows as the server allows.
    // It is 0 when the answer does not give it.
    int64_t max_events = caps.Find("max_events") ? caps.Find("max_events")->AsInt64().value_or(0) : 0;
    for (const auto& [id, panels] : shared) {
      const BaseSearch* b = d.search(id);
      // With one panel and no reuse time there is nothing to share, so the whole search is run
      // directly.
      if (panels.size() == 1 && b->ReuseS <= 0) {
        search(*panels[0]);
        continue;
      }
      // One job serves the group, over the range of its first panel.
      auto [e, l] = panelRange(earliest, latest, {}, d, *panels[0]);
      json::Value body = json::Value::NewObject();
      body.Set("query", d.Substitute(b->Query, nullptr));
      body.Set("earliest", e);
      body.Set("latest", l);
      body.Set("limit", max_events);
      // Asks the request to wait for the job, since the code below reads the result from this one
      // answer and does not poll.
      body.Set("wait_s", 30);
      auto [status, made] = call("POST", "/api/v1/jobs", json::Encode(body));
      const json::Value* job = made.Find("job");
      EXPECT_EQ(status, 200) << json::Encode(made);
      if (status != 200 || !job || job->Find("state")->AsString() != "done") {
        // This text matches no summary, so each panel of the group fails the comparison under its
        // own name.
        for (const Panel* p : panels) out[p->ID] = "base not done";
        continue;
      }
      const json::Value* result = job->Find("result");
      // The base returned raw events and hit its limit, so a count over them would cover only part
      // of the data. Each panel then runs its whole search.
      bool cut = result && result->Find("events") && result->Find("events")->AsBool() && result->Find("limited") &&
                 result->Find("limited")->AsBool();
      std::string jid = job->Find("id")->AsString();
      for (const Panel* p : panels) {
        if (cut) {
          search(*p);
          continue;
        }
        std::string own = d.Substitute(std::string(base::TrimSpace(p->Query)), nullptr);
        json::Value slice = json::Value::NewObject();
        slice.Set("query", own);
        // An empty own part means that the panel shows the base rows as they are. Otherwise its
        // pipeline runs over the rows the job kept.
        auto [s, a] = own.empty() ? call("GET", "/api/v1/jobs/" + jid + "/results", "")
                                  : call("POST", "/api/v1/jobs/" + jid + "/search", json::Encode(slice));
        // The job route refuses a pipeline it cannot run over kept rows with 400, and the panel
        // falls back to its whole search. Other failures count as errors.
        if (s == 400) {
          search(*p);
        } else {
          out[p->ID] = s == 200 ? summaryOf(a) : "error";
        }
      }
    }
    return out;
  }

  // The export of d over the sample's days, as "id|error|summary" lines
  // split at "|".
  std::vector<std::vector<std::string>> exported(const Dashboard& d) {
    server::testing::MemoryWriter w;
    server::Request r = Signed(
        "GET",
        fmt::format("/api/dashboards/{}/export?format=pdf&earliest={}&latest={}", d.ID, sampleFrom(), sampleTo()),
        "root", "full", "");
    srv->ServeHTTP(w, r);
    EXPECT_EQ(w.status, 200) << d.ID << ": " << w.body;
    std::vector<std::vector<std::string>> out;
    // Each line ends in a newline, so the split would otherwise give an empty piece at the end.
    for (absl::string_view line : absl::StrSplit(w.body, '\n', absl::SkipEmpty())) {
      out.push_back(absl::StrSplit(line, '|'));
      EXPECT_EQ(out.back().size(), 3u) << line;
      // A wrong number of parts has been reported by now. The resize lets callers still read parts
      // 0 to 2 without going out of range.
      out.back().resize(3);
    }
    return out;
  }
  static std::string sampleFrom() { return std::to_string(absl::ToUnixSeconds(devdata::kDatasetStart)); }
  static std::string sampleTo() { return std::to_string(absl::ToUnixSeconds(kEnd)); }

  std::shared_ptr<state::Store> st;
  std::shared_ptr<Store> store;
  // Declared last and so destroyed first, before the store and the state that its routes use.
  std::unique_ptr<server::Server> srv;
};

TEST_F(BuiltinDashboardsIT, TheExportDrawsThePagesRows) {
  for (const auto& d : Builtins()) {
    std::map<std::string, std::string> page = pageRows(d, sampleFrom(), sampleTo());
    for (const auto& f : exported(d)) {
      // Errors are compared only as errors, since the two paths may word them differently. A panel
      // missing from the page's map reads as an empty string, which no summary equals.
      EXPECT_EQ(f[1].empty() ? f[2] : "error", page[f[0]]) << d.ID << "/" << f[0];
    }
  }
}

// The panels that have nothing to show on the sample, and why: each other
// panel of every built-in dashboard draws rows.
const std::map<std::string, std::string> kEmptyOnTheSample = {
    {"orvanel-audit", "the engine's audit records, which it writes as it is used"},
    {"orvanel-health", "the engine's own log and self-metrics, which it writes once it runs"},
    {"orvanel-search-activity", "the engine's audit records of searches, written as searches run"},
};
// Keyed by dashboard and panel, for dashboards whose other panels must still draw. Only the keys
// are looked up, and the values are there for the reader.
const std::map<std::string, std::string> kEmptyPanelsOnTheSample = {
    {"orvanel-authentication/bursts", "no address fails five times within five minutes in the sample"},
    {"orvanel-web-access/latency", "nginx's combined format logs no request time"},
    {"orvanel-web-access/slowest", "nginx's combined format logs no request time"},
};

TEST_F(BuiltinDashboardsIT, EveryPanelFindsRowsOrSaysWhyNot) {
  for (const auto& d : Builtins()) {
    for (const auto& f : exported(d)) {
      // The same form as the keys of the map above, so it serves both the lookup and the failure
      // messages.
      const std::string id = d.ID + "/" + f[0];
      // Rows with a number other than 0 in them: a timechart over nothing
      // still has its buckets, a count over nothing its one row of 0.
      const bool drawn = !f[2].starts_with("0 rows") && RE2::PartialMatch(f[2], R"(, \S+ -?[0-9.e+]*[1-9])");
      const bool excused = kEmptyOnTheSample.contains(d.ID) || kEmptyPanelsOnTheSample.contains(id);
      // Excused panels are not checked at all, neither for an error nor for rows, as some of them
      // fill up while the engine runs.
      if (excused) continue;
      EXPECT_EQ(f[1], "") << id;
      // "1 rows, count 0" fails here and "1 rows, count 12" passes, because some column must have
      // a sum other than 0.
      EXPECT_TRUE(drawn) << id << ": " << f[2];
      // Times show as times: a column of max(_time) is written out, not a
      // number of seconds.
      const Panel* p = nullptr;
      // The exported line carries only the panel's id, so the panel is looked up again to read its
      // query.
      for (const auto& x : d.Panels) {
        if (x.ID == f[0]) p = &x;
      }
      ASSERT_TRUE(p) << id;
      // Captures the name given to a time column: "max(_time) as last" yields "last". Letter case
      // is ignored.
      static const RE2 timeColumn(R"((?i)\b(?:max|min|latest|earliest)\(_time\)\s+as\s+(\w+))");
      re2::StringPiece query(p->Query);
      // Each match moves query past itself, so a panel with several such columns has all of them
      // checked.
      for (std::string column; RE2::FindAndConsume(&query, timeColumn, &column);) {
        // summary lists a column only when its values read as numbers, so a time column that shows
        // up there was left as seconds.
        EXPECT_EQ(f[2].find(", " + column + " "), std::string::npos)
            << id << ": " << column << " is a number: " << f[2];
      }
    }
  }
}

}  // namespace
}  // namespace orvanel::dashboard::api
