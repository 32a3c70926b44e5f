// Panel searches and exports on the ClickHouse stand-in, through the real
// job manager and search path. The pages themselves come from the renderer,
// which this build does not carry: a small text writer takes its place and
// lists what each panel got.
#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include <future>
#include <thread>

#include "internal/auth/api/api.h"
#include "internal/chsql/builder.h"
#include "internal/dashboard/api/api.h"
#include "internal/jobs/api/api.h"
#include "internal/jobs/jobs.h"
#include "internal/limits/limits.h"
#include "internal/routes/routes.h"
#include "internal/routes/standin_test.h"
#include "internal/state/files.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"

namespace orvanel::dashboard::api {
namespace {

using namespace std::chrono_literals;

const std::string kDB = testutil::UniqueName("orvanel_dash_export_it_");
constexpr int kWeb = 7, kApp = 5;

// "title|error|rows|first row" per panel, one a line.
std::string textPages(std::string_view title, std::string_view subtitle,
                      std::span<const render::panel::PanelResult> panels, const absl::TimeZone*,
                      const render::panel::World*) {
  std::string out = fmt::format("{}\n{}\n", title, subtitle);
  for (const auto& p : panels) {
    std::string first;
    if (p.Result && !p.Result->Rows.empty()) {
      for (const auto& [k, v] : p.Result->Rows.front()) {
        auto n = render::panel::toFloat(v);
        first += fmt::format("{}={} ", k, n ? fmt::format("{}", *n) : std::string("?"));
      }
    }
    out += fmt::format("{}|{}|{}|{}\n", p.Panel.Title, p.Err, p.Result ? p.Result->Rows.size() : 0, first);
  }
  return out;
}

Panel panel(std::string id, std::string title, std::string type, std::string query) {
  Panel p;
  p.ID = std::move(id);
  p.Title = std::move(title);
  p.Type = std::move(type);
  p.Query = std::move(query);
  p.Layout = {0, 0, 6, 4};
  return p;
}

class DashboardExportIT : public routes::testing::StandinTest {
 protected:
  DashboardExportIT() : StandinTest(kDB, "orvanel-dash-export") {}
  void SetUp() override {
    OpenStandin();
    if (IsSkipped() || HasFatalFailure()) return;
    auto ctx = base::Context::Background();
    std::vector<std::string> rows;
    base::Time now = absl::Now();
    for (int i = 0; i < kWeb + kApp; ++i) {
      std::string t = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", now - absl::Minutes(i + 1), absl::UTCTimeZone());
      rows.push_back(fmt::format(R"({{"_time":"{}","_indextime":"{}","index":"{}","host":"h{}","source":"s",)"
                                 R"("sourcetype":"access","_raw":"GET /x"}})",
                                 t, t, i < kWeb ? "web" : "app", i % 2));
    }
    ASSERT_TRUE(client->Insert(ctx, chsql::Quote(kDB) + ".`events`", rows));
    ASSERT_TRUE(accounts->CreateUser("ann", "", "user", "a long enough passphrase 1", false));
    auto files = state::OpenFiles(dir.path() + "/state");
    ASSERT_TRUE(files);
    st = std::move(*files);
    store = std::make_shared<Store>(st);
    Dashboard d;
    d.ID = "ops";
    d.Title = "Operations";
    d.Owner = "ann";
    d.Earliest = "-24h";
    d.Panels = {panel("all", "Every event", "single", "index=* | stats count"),
                panel("idx", "By index", "table", "index=* | stats count by index")};
    ASSERT_TRUE(store->Create(d));

    server::Config cfg = RouteConfig();
    routes::Areas areas;
    areas.Accounts->Auth = accounts;
    areas.Dashboards = store;
    areas.DashboardRoutes->PDF = textPages;
    limiter = limits::New(limits::Limits{});
    areas.Search->Limiter = limiter;
    srv = routes::New(std::move(cfg), std::move(areas));
  }
  void TearDown() override {
    if (srv) srv->closeBackground();
  }

  std::pair<int, std::string> call(const std::string& /*method*/, const std::string& /*target*/, server::Request r) {
    server::testing::MemoryWriter w;
    srv->ServeHTTP(w, r);
    return {w.status, w.body};
  }

  // The deps a drawing needs, over a job manager of this test's own.
  Deps drawDeps(std::string_view database = kDB) {
    auto sd = std::make_shared<search::api::Deps>();
    sd->Client = client;
    sd->SearchClient = client;
    sd->Database = std::string(database);
    sd->Auth = accounts;
    sd->Limiter = limits::New(limits::Limits{});
    sd->MaxEvents = 2000;
    jobs::api::Deps jd;
    jd.Search = sd;
    jobsArea = jobs::api::New(std::move(jd));
    return Deps{.Dashboards = store, .Auth = accounts, .Jobs = jobsArea};
  }

  // A database whose events take ten seconds to read: no panel over it can
  // finish before a limit or a leaving client, however fast the machine is.
  std::string slowEvents() {
    auto ctx = base::Context::Background();
    const std::string slow = std::string(kDB) + "_slow";
    for (const auto& sql :
         {fmt::format("CREATE DATABASE IF NOT EXISTS {}", chsql::Quote(slow)),
          fmt::format("CREATE OR REPLACE VIEW {}.events AS SELECT e.* FROM {}.events AS e WHERE (SELECT sum(s) FROM "
                      "(SELECT sleepEachRow(0.5) AS s FROM numbers(20) SETTINGS max_block_size = 1)) = 0",
                      chsql::Quote(slow), chsql::Quote(kDB))}) {
      EXPECT_TRUE(client->Exec(ctx, sql)) << sql;
    }
    return slow;
  }

  std::shared_ptr<state::Store> st;
  std::shared_ptr<Store> store;
  std::shared_ptr<limits::Limiter> limiter;
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<jobs::api::Area> jobsArea;
};

TEST_F(DashboardExportIT, ATokenNarrowedToWebExportsOnlyWebRows) {
  auto web = Signed("GET", "/api/dashboards/ops/export", "ann", "full", "");
  // Narrowed: a token of ann's over index web.
  auto t = accounts->CreateTokenWith("ann", {.Name = "webonly", .Scope = "full", .Indexes = {"web"}});
  ASSERT_TRUE(t) << t.error().message();
  web.header.Set("Authorization", "Bearer " + t->Secret);
  auto [status, file] = call("GET", "", web);
  ASSERT_EQ(status, 200) << file;
  EXPECT_NE(file.find(fmt::format("Every event||1|count={} ", kWeb)), std::string::npos) << file;
  EXPECT_NE(file.find("By index||1|"), std::string::npos) << file;

  // The same search through the search API with that token.
  server::Request s = Signed("POST", "/api/search", "", "", R"({"query":"index=* | stats count","earliest":"-24h"})");
  s.header.Set("Authorization", "Bearer " + t->Secret);
  auto [ss, answer] = call("POST", "", s);
  ASSERT_EQ(ss, 200) << answer;
  EXPECT_NE(answer.find(fmt::format("\"count\":{}", kWeb)), std::string::npos) << answer;

  auto [all, whole] = call("GET", "", Signed("GET", "/api/dashboards/ops/export", "ann", "full", ""));
  ASSERT_EQ(all, 200) << whole;
  EXPECT_NE(whole.find(fmt::format("Every event||1|count={} ", kWeb + kApp)), std::string::npos) << whole;
  EXPECT_NE(whole.find("By index||2|"), std::string::npos) << whole;
  EXPECT_EQ(auditOf("dashboard.export").size(), 2u);
}

TEST_F(DashboardExportIT, InputValuesAndABadRangeFromTheQuery) {
  Dashboard d;
  d.ID = "hosts";
  d.Title = "Hosts";
  d.Owner = "ann";
  d.Inputs = {Input{.ID = "host", .Type = "text", .Default = "*"}};
  d.Panels = {panel("one", "One host", "single", "index=* host=$host$ | stats count")};
  ASSERT_TRUE(store->Create(d));
  // The first of two values counts: h0 has the even-numbered events.
  auto [st, file] = call("GET", "", Signed("GET", "/api/dashboards/hosts/export?in.host=h0&in.host=h1&in.=x", "ann",
                                          "full", ""));
  ASSERT_EQ(st, 200) << file;
  EXPECT_NE(file.find(fmt::format("One host||1|count={} ", (kWeb + kApp + 1) / 2)), std::string::npos) << file;
  // An earliest that does not parse: every panel shows why, the file is still made.
  auto [bad, badFile] = call("GET", "", Signed("GET", "/api/dashboards/ops/export?earliest=whenever", "ann", "full", ""));
  ASSERT_EQ(bad, 200) << badFile;
  EXPECT_NE(badFile.find("whenever to now, UTC, generated "), std::string::npos) << badFile;
  EXPECT_EQ(badFile.find("||"), std::string::npos) << badFile;
}

TEST_F(DashboardExportIT, ChosenPanelsRangesAndTheTimeLimit) {
  Deps d = drawDeps();
  Dashboard db = *store->Get("ops");
  drawRequest req{.User = "ann", .Via = "session", .Panels = {"idx", "nope"}};
  drawnPanels one = drawPanels(d, base::Context::Background(), db, req);
  ASSERT_EQ(one.panels.size(), 1u);
  EXPECT_EQ(one.panels[0].Panel.ID, "idx");
  ASSERT_TRUE(one.panels[0].Result) << one.panels[0].Err;
  EXPECT_EQ(one.panels[0].Result->Rows.size(), 2u);

  // An earliest that does not parse shows in its panel only.
  db.Panels[1].Earliest = "yesterday-ish";
  drawnPanels bad = drawPanels(d, base::Context::Background(), db, {.User = "ann", .Via = "session"});
  ASSERT_EQ(bad.panels.size(), 2u);
  EXPECT_TRUE(bad.panels[0].Result) << bad.panels[0].Err;
  EXPECT_FALSE(bad.panels[1].Err.empty());

  // Eight panels over events that take ten seconds to read: none can finish
  // in the limit, however fast or busy the machine is.
  auto ctx = base::Context::Background();
  const std::string slow = slowEvents();
  ASSERT_FALSE(HasFailure());
  d = drawDeps(slow);
  db.Panels.clear();
  for (int i = 0; i < 8; ++i) db.Panels.push_back(panel(fmt::format("p{}", i), "P", "bar", "index=* | stats count"));
  drawnPanels late = drawPanels(d, ctx, db, {.User = "ann", .Via = "session", .Timeout = 300ms});
  ASSERT_EQ(late.panels.size(), 8u);
  for (const auto& p : late.panels) {
    EXPECT_FALSE(p.Result) << p.Panel.ID;
    EXPECT_TRUE(p.Err == "the search did not finish in time (queued)" ||
                p.Err == "the search did not finish in time (running)")
        << p.Err;
  }
  EXPECT_TRUE(jobsArea->manager()->List("").empty());
  (void)client->Exec(ctx, fmt::format("DROP DATABASE IF EXISTS {}", chsql::Quote(slow)));
}

TEST_F(DashboardExportIT, AClientThatLeavesCancelsEveryPanel) {
  // Panels that take ten seconds each: on an idle machine sixty fast ones
  // had all finished before the client left, and nothing was cut.
  const std::string slow = slowEvents();
  ASSERT_FALSE(HasFailure());
  Deps d = drawDeps(slow);
  Dashboard db = *store->Get("ops");
  db.Panels.clear();
  for (int i = 0; i < 12; ++i) db.Panels.push_back(panel(fmt::format("p{}", i), "P", "bar", "index=* | stats count"));
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread leave([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  drawnPanels got = drawPanels(d, ctx, db, {.User = "ann", .Via = "session"});
  leave.join();
  ASSERT_EQ(got.panels.size(), 12u);
  int cut = 0;
  for (const auto& p : got.panels) cut += p.Err.starts_with("the search did not finish in time");
  EXPECT_EQ(cut, 12);
  // Every job went with its panel: none is left queued, running or kept.
  EXPECT_TRUE(jobsArea->manager()->List("").empty());
  (void)client->Exec(base::Context::Background(), fmt::format("DROP DATABASE IF EXISTS {}", chsql::Quote(slow)));
}

TEST_F(DashboardExportIT, WaitingExportsLeaveTheWorkersFree) {
  // Every search slot of ann's held: the export's jobs stay queued.
  std::vector<std::shared_ptr<limits::Slot>> held;
  for (int i = 0; i < 3; ++i) {
    if (auto s = limiter->TryAcquire(nullptr, {.ID = "held" + std::to_string(i), .User = "ann"})) held.push_back(*s);
  }
  auto token = accounts->CreateTokenWith("ann", {.Name = "exports", .Scope = "full"});
  ASSERT_TRUE(token);
  constexpr int kExports = 12;
  srv->workers = 4;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto l = server::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string addr = l->Addr();
  auto served = std::async(std::launch::async, [&, l = std::move(*l)]() mutable {
    return srv->Serve(ctx, std::move(l), "", "");
  });
  std::vector<int> fds;
  for (int i = 0; i < kExports; ++i) {
    int fd = server::testing::Dial(addr);
    ASSERT_GE(fd, 0);
    server::testing::SendAll(fd, "GET /api/dashboards/ops/export HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                     token->Secret + "\r\nConnection: close\r\n\r\n");
    fds.push_back(fd);
  }
  auto jobsOfAnn = [&] {
    auto [st, body] = call("GET", "", Signed("GET", "/api/v1/jobs", "ann", "full", ""));
    auto v = json::Parse(body);
    return v && v->Find("jobs") ? v->Find("jobs")->items().size() : size_t{0};
  };
  size_t queued = 0;
  for (testutil::Deadline d; queued < kExports && d.Before();) {
    std::this_thread::sleep_for(10ms);
    queued = jobsOfAnn();
  }
  EXPECT_GE(queued, size_t{kExports});
  auto health = server::testing::Get(addr, "/healthz");
  EXPECT_EQ(health.status, 200);
  // Answered while every export still waits: exports that held the workers
  // would have let /healthz through only once one of them ended.
  EXPECT_EQ(server::testing::Answered(fds), 0) << "an export answered before /healthz: the exports held the workers";
  // The clients leave: their searches are cancelled and deleted.
  for (int fd : fds) ::close(fd);
  size_t left = kExports;
  for (testutil::Deadline d; left > 0 && d.Before();) {
    std::this_thread::sleep_for(10ms);
    left = jobsOfAnn();
  }
  EXPECT_EQ(left, 0u);
  cancel();
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace orvanel::dashboard::api
