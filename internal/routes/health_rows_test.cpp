// The engine's own rows of the status report, wired from the other areas:
// the agents' check-ins and the objects that run as their owner.
#include <gtest/gtest.h>

#include "internal/dashboard/store.h"
#include "internal/deploy/api/api.h"
#include "internal/deploy/registry.h"
#include "internal/health/api/api.h"
#include "internal/routes/host/host.h"
#include "internal/routes/testengine_test.h"
#include "internal/saved/api/api.h"
#include "internal/saved/store.h"
#include "internal/secrets/secrets.h"

namespace orvanel::routes {
namespace {

// Serves an engine while keeping the stores, the clock and the check-in samples as members, so a
// test can still change them after the areas have moved into the server. The hooks capture this,
// so the object has to stay where it was built.
struct ReportEngine : testing::Engine {
  std::shared_ptr<deploy::Registry> reg;
  std::shared_ptr<saved::Store> saved;
  std::shared_ptr<dashboard::Store> boards;
  absl::Time now = absl::FromCivil(absl::CivilSecond(2026, 3, 1, 12, 0, 0), absl::UTCTimeZone());
  deploy::Samples samples;

  ReportEngine() : testing::Engine("orvanel-reportrows") {
    reg = deploy::Registry::New(st);
    // Read again at each call, so a test moves the registry's time by assigning to now.
    reg->Now = [this] { return now; };
    saved = std::shared_ptr<saved::Store>(saved::OpenStore(st.get(), secrets::Generate()).value());
    boards = std::make_shared<dashboard::Store>(st);
    Areas areas;
    areas.Agents->Registry = reg;
    // Gives the samples as they stand at each request; what a test puts in the map shows in the
    // next report.
    areas.Agents->LastCheckins = [this](const base::Context&) { return samples; };
    areas.Saved->Saved = saved;
    areas.Dashboards = boards;
    // Keeps the sweep inside the test's directory, since an empty Root would make it read the
    // machine's own "/".
    areas.Health->Root = dir + "/root";
    host::Fill(areas);  // the doctor's sweep, as the serve command hands it in
    Serve(std::move(areas));
  }
  // Ids count from 1 and names from 0: the agent with id 0000000000000002 is web-01. The list is
  // stored as one document, so a later call gives the new fleet in place of the old one.
  void Agents(int n) {
    std::vector<deploy::Agent> agents;
    for (int i = 0; i < n; ++i) {
      deploy::Agent a;
      a.id = fmt::format("{:016x}", i + 1);
      a.name = fmt::format("web-{:02}", i);
      agents.push_back(a);
    }
    if (!state::Put(*st, deploy::kAgentsDoc, agents)) throw std::runtime_error("put");
  }
  // The report's rows of these names, in the report's order.
  std::vector<json::Value> Rows(const std::set<std::string>& names) {
    // Each call asks for a new report, so it reflects the stores, samples and clock of that
    // moment. A name without a row adds nothing to the result, and at(0) on an empty result throws
    // and so fails the test.
    auto r = Do("GET", "/api/health/report");
    if (r.status != 200) throw std::runtime_error(r.body);
    std::vector<json::Value> out;
    const json::Value v = json::Parse(r.body).value();
    for (const auto& c : v.Find("checks")->items()) {
      if (names.contains(c.Find("name")->AsString())) out.push_back(c);
    }
    return out;
  }
};

// Joins name, status, message and fix with bars for comparison in one string. A row without a fix
// ends in a bare bar, as in "agents|skip|no agents enrolled|".
std::string Row(const json::Value& v) {
  const auto* fix = v.Find("fix");
  return v.Find("name")->AsString() + "|" + v.Find("status")->AsString() + "|" + v.Find("message")->AsString() + "|" +
         (fix ? fix->AsString() : "");
}

saved::Search Scheduled(std::string title, std::string owner, bool enabled = true) {
  saved::Search s;
  s.Title = std::move(title);
  s.Owner = std::move(owner);
  s.Query = "index=web | stats count";
  // The schedule is present even when enabled is false, which separates a switched-off search from
  // one that has no schedule.
  s.Schedule = saved::Schedule{.Cron = "*/5 * * * *", .Enabled = enabled};
  return s;
}

TEST(ReportRows, TheAgentsRowFollowsTheirCheckins) {
  ReportEngine e;
  EXPECT_EQ(Row(e.Rows({"agents"}).at(0)), "agents|skip|no agents enrolled|");
  e.Agents(3);
  e.samples["0000000000000001"] = {.at = e.now - absl::Minutes(4)};
  // Four minutes still counts as checking in and six as silent. The third agent gets no sample,
  // and the warning below does not mention it.
  e.samples["0000000000000002"] = {.at = e.now - absl::Minutes(6)};
  auto rows = e.Rows({"agents"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Row(rows[0]),
            "agents|warn|silent: web-01 (last check-in 2026-03-01T11:54:00Z); 1 checking in|check the host and its "
            "agent: orvanel-agent status, agent.log in its state directory; index=_internal sourcetype=orvanel:agent "
            "| stats latest(_time) by name");
  // The samples keep their times, so their ages shrink from 4 and 6 minutes to 2 and 4, and both
  // agents count as checking in.
  e.now -= absl::Minutes(2);  // the registry's clock decides
  EXPECT_EQ(Row(e.Rows({"agents"}).at(0)), "agents|ok|2 checking in; not seen yet: web-02|");
  // A fleet never seen is named ten at a time.
  e.Agents(25);
  // Without this the first two agents would still count as checking in. Of the 25 now unseen, ten
  // are named and 15 counted, and the row stays ok.
  e.samples.clear();
  EXPECT_EQ(Row(e.Rows({"agents"}).at(0)),
            "agents|ok|0 checking in; not seen yet: web-00, web-01, web-02, web-03, web-04, web-05, web-06, web-07, "
            "web-08, web-09 and 15 more|");
}

TEST(ReportRows, RunAsOwnersAfterTheAgentsRow) {
  ReportEngine e;
  EXPECT_TRUE(e.Rows({"run-as owners"}).empty()) << "nothing runs as an owner: no row";
  e.SignIn("bob", "Bob", "user");
  ASSERT_TRUE(e.saved->Create(Scheduled("Logins", "alice")));
  // A disabled schedule does not run, so its unknown owner must not raise the count of one in the
  // warning, nor the count in the ok row at the end.
  ASSERT_TRUE(e.saved->Create(Scheduled("Unscheduled", "nobody", false)));
  dashboard::Dashboard board;
  board.ID = "web";
  board.Title = "Web";
  board.Owner = "carol";  // never an account
  dashboard::Panel panel;
  panel.ID = "p1";
  panel.Type = "table";
  panel.Query = "index=web | stats count";
  panel.Layout = {0, 0, 6, 4};
  board.Panels.push_back(panel);
  // The scheduled report is what makes this dashboard run as its owner.
  board.Reports.push_back({.ID = "r1", .Cron = "0 8 * * *", .To = {"ops@example.com"}, .Format = "pdf"});
  ASSERT_TRUE(e.boards->Create(board));
  auto rows = e.Rows({"agents", "run-as owners"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Find("name")->AsString(), "agents");
  EXPECT_EQ(Row(rows[1]),
            "run-as owners|warn|1 no longer run as their owner: dashboard \"Web\" (deleted: carol)|enable the owner "
            "again or give their role back what it needs; otherwise delete the object, or make a copy of your own");

  // With the dashboard gone, the enabled search "Logins" still runs as alice, so the row stays,
  // now ok, and counts 1.
  ASSERT_TRUE(e.boards->Delete("web"));
  EXPECT_EQ(Row(e.Rows({"run-as owners"}).at(0)),
            "run-as owners|ok|the 1 scheduled searches, reported or embedded dashboards and summaries run as owners "
            "who may|");
}

}  // namespace
}  // namespace orvanel::routes
