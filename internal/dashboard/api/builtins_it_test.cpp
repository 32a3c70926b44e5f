// Every built-in dashboard over the sample and the activity data on the
// ClickHouse stand-in: the export draws each panel from the rows the page
// shows, and every panel finds rows or says why it cannot.
#include <absl/strings/str_split.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/base/text.h"
#include "internal/dashboard/api/api.h"
#include "internal/render/panel/convert.h"
#include "internal/devdata/activity.h"
#include "internal/devdata/events.h"
#include "internal/limits/limits.h"
#include "internal/routes/routes.h"
#include "internal/routes/standin_test.h"
#include "internal/state/files.h"

namespace orvanel::dashboard::api {
namespace {

constexpr std::string_view kDB = "orvanel_dash_builtins_it";
const absl::Time kEnd = devdata::kDatasetStart + absl::Hours(72);

// What a panel draws from: its rows, and the sum of each numeric column
// (a timechart of zeros has as many rows as one of counts).
std::string summary(const render::panel::Result& r) {
  std::map<std::string, double> sums;
  for (const auto& row : r.Rows) {
    for (const auto& [k, v] : row) {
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
  for (const auto& p : panels) out += fmt::format("{}|{}|{}\n", p.Panel.ID, p.Err, p.Result ? summary(*p.Result) : "");
  return out;
}

class BuiltinDashboardsIT : public routes::testing::StandinTest {
 protected:
  BuiltinDashboardsIT() : StandinTest(kDB, "orvanel-dash-builtins") {}
  void SetUp() override {
    OpenStandin();
    if (IsSkipped() || HasFatalFailure()) return;
    auto ctx = base::Context::Background();
    auto loaded = devdata::Load(ctx, *client, kDB, false);
    ASSERT_TRUE(loaded.status) << loaded.status.error().message();
    auto activity = devdata::LoadActivity(ctx, *client, kDB, {.End = kEnd, .Weeks = 1, .Seed = 1});
    ASSERT_TRUE(activity.status) << activity.status.error().message();
    ASSERT_TRUE(accounts->CreateUser("root", "", "admin", "a long enough passphrase 1", false));
    auto files = state::OpenFiles(dir.path() + "/state");
    ASSERT_TRUE(files);
    st = std::move(*files);
    store = std::make_shared<Store>(st);

    server::Config cfg;
    cfg.Auth = accounts;
    cfg.Audit = std::shared_ptr<auth::Audit>(auth::NewAudit(dir.path()));
    cfg.Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
    cfg.BudgetPerMinute = -1;
    cfg.Client = client;
    cfg.Database = std::string(kDB);
    routes::Areas areas;
    areas.Dashboards = store;
    areas.DashboardRoutes.PDF = summaries;
    areas.Search.Limiter = limits::New(limits::Limits{});
    srv = routes::New(std::move(cfg), std::move(areas));
  }
  void TearDown() override {
    if (srv) srv->closeBackground();
  }

  std::pair<int, json::Value> call(const std::string& method, const std::string& target, const std::string& body) {
    server::testing::MemoryWriter w;
    server::Request r = Signed(method, target, "root", "full", body);
    srv->ServeHTTP(w, r);
    auto v = json::Parse(w.body);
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
      auto [e, l] = panelRange(earliest, latest, {}, d, p);
      json::Value body = json::Value::NewObject();
      body.Set("query", d.Substitute(d.PanelQuery(p), nullptr));
      body.Set("earliest", e);
      body.Set("latest", l);
      body.Set("limit", panelRows(p, 0));
      auto [status, a] = call("POST", "/api/search", json::Encode(body));
      out[p.ID] = status == 200 ? summaryOf(a) : "error";
    };
    std::map<std::string, std::vector<const Panel*>> shared;
    for (const auto& p : d.Panels) {
      std::string own = d.Substitute(std::string(base::TrimSpace(p.Query)), nullptr);
      if (d.search(p.Base) && (own.empty() || own.front() == '|')) {
        shared[p.Base].push_back(&p);
      } else {
        search(p);
      }
    }
    auto caps = call("GET", "/api/searches", "").second;
    int64_t max_events = caps.Find("max_events") ? caps.Find("max_events")->AsInt64().value_or(0) : 0;
    for (const auto& [id, panels] : shared) {
      const BaseSearch* b = d.search(id);
      if (panels.size() == 1 && b->ReuseS <= 0) {
        search(*panels[0]);
        continue;
      }
      auto [e, l] = panelRange(earliest, latest, {}, d, *panels[0]);
      json::Value body = json::Value::NewObject();
      body.Set("query", d.Substitute(b->Query, nullptr));
      body.Set("earliest", e);
      body.Set("latest", l);
      body.Set("limit", max_events);
      body.Set("wait_s", 30);
      auto [status, made] = call("POST", "/api/v1/jobs", json::Encode(body));
      const json::Value* job = made.Find("job");
      EXPECT_EQ(status, 200) << json::Encode(made);
      if (status != 200 || !job || job->Find("state")->AsString() != "done") {
        for (const Panel* p : panels) out[p->ID] = "base not done";
        continue;
      }
      const json::Value* result = job->Find("result");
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
        auto [s, a] = own.empty() ? call("GET", "/api/v1/jobs/" + jid + "/results", "")
                                  : call("POST", "/api/v1/jobs/" + jid + "/search", json::Encode(slice));
        if (s == 400) {
          search(*p);
        } else {
          out[p->ID] = s == 200 ? summaryOf(a) : "error";
        }
      }
    }
    return out;
  }

  std::shared_ptr<state::Store> st;
  std::shared_ptr<Store> store;
  std::unique_ptr<server::Server> srv;
};

TEST_F(BuiltinDashboardsIT, TheExportDrawsThePagesRows) {
  const std::string earliest = std::to_string(absl::ToUnixSeconds(devdata::kDatasetStart));
  const std::string latest = std::to_string(absl::ToUnixSeconds(kEnd));
  for (const auto& d : Builtins()) {
    std::map<std::string, std::string> page = pageRows(d, earliest, latest);
    server::testing::MemoryWriter w;
    server::Request r = Signed(
        "GET", fmt::format("/api/dashboards/{}/export?format=pdf&earliest={}&latest={}", d.ID, earliest, latest),
        "root", "full", "");
    srv->ServeHTTP(w, r);
    ASSERT_EQ(w.status, 200) << d.ID << ": " << w.body;
    for (absl::string_view line : absl::StrSplit(w.body, '\n', absl::SkipEmpty())) {
      std::vector<std::string> f = absl::StrSplit(line, '|');
      ASSERT_EQ(f.size(), 3u) << line;
      std::string exported = f[1].empty() ? f[2] : "error";
      EXPECT_EQ(exported, page[f[0]]) << d.ID << "/" << f[0];
    }
  }
}

}  // namespace
}  // namespace orvanel::dashboard::api
