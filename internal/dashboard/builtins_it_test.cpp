// Every built-in panel's search against the synthetic sample and the activity
// data on the ClickHouse stand-in (ORVANEL_TEST_CLICKHOUSE).
#include <set>

#include <gtest/gtest.h>

#include "internal/dashboard/dashboard.h"
#include "internal/devdata/activity.h"
#include "internal/devdata/events.h"
#include "internal/search/search.h"
#include "internal/testutil/clickhouse.h"

namespace orvanel::dashboard {
namespace {

class BuiltinsIT : public testutil::StandInTest {
 protected:
  BuiltinsIT() : StandInTest("it_dashboard_builtins") {}
};

TEST_F(BuiltinsIT, EveryPanelRunsAndTheEventDashboardsFindRows) {
  auto loaded = devdata::Load(ctx_, *client_, db_, false);
  ASSERT_TRUE(loaded.status) << loaded.status.error().message();
  devdata::ActivityOptions a{.End = devdata::kDatasetStart + absl::Hours(72), .Weeks = 1, .Seed = 1};
  auto activity = devdata::LoadActivity(ctx_, *client_, db_, a);
  ASSERT_TRUE(activity.status) << activity.status.error().message();

  search::Options o;
  o.Database = db_;
  o.Indexes = {"*", "_*"};
  o.Now = devdata::kDatasetStart + absl::Hours(72);
  o.Earliest = "0";
  o.Latest = std::to_string(absl::ToUnixSeconds(o.Now));
  // The sample's lines carry what their sourcetypes' parsers give, so the
  // dashboards over events find them; the others read the engine's own.
  const std::set<std::string> with_rows = {"orvanel-authentication", "orvanel-ingest", "orvanel-network-traffic",
                                           "orvanel-web-access"};
  for (const auto& d : Builtins()) {
    for (size_t i = 0; i < d.Panels.size(); ++i) {
      const Panel& p = d.Panels[i];
      std::string q = d.Substitute(d.PanelQuery(p), nullptr);
      auto r = search::Run(ctx_, *client_, q, o);
      ASSERT_TRUE(r) << d.ID << "/" << p.ID << ": " << q << ": " << r.error().message();
      // The first panel of each is a count: the event dashboards find events.
      if (i == 0 && with_rows.contains(d.ID)) {
        ASSERT_EQ(r->Rows.size(), 1u) << d.ID;
        ASSERT_FALSE(r->Columns.empty());
        auto n = exec::ToNumber(r->Rows[0].Get(r->Columns[0]));
        EXPECT_TRUE(n && *n > 0) << d.ID << ": " << exec::ToStringOrEmpty(r->Rows[0].Get(r->Columns[0]));
      }
    }
  }
}

}  // namespace
}  // namespace orvanel::dashboard
