// The fleet's health classes from real check-ins over HTTP, on a registry
// clock the test moves to each class's window edge: the fleet listing and
// the status report's agents row judge the same samples.
#include <gtest/gtest.h>

#include "internal/deploy/api/testing_test.h"
#include "internal/health/api/api.h"
#include "internal/routes/host/host.h"

namespace orvanel::deploy::api {
namespace {

using namespace testing;

std::string ClassCheckin(const std::string& host, bool failing_input) {
  agent::CheckinRequest req;
  req.facts.hostname = host;
  req.facts.os = "linux";
  req.facts.version = "1.4.0";
  req.status.inputs.push_back({.id = "web/auth", .type = "file", .state = failing_input ? "failed" : "running",
                               .error = failing_input ? "permission denied" : ""});
  return json::Marshal(req).value();
}

struct ClassFleet : Engine {
  ClassFleet()
      : Engine(nullptr, [this](routes::Areas& a) {
          a.Health->Root = dir + "/root";
          routes::host::Fill(a);  // the doctor's sweep, as the serve command hands it in
        }) {}
  std::map<std::string, std::string> Classes() {
    auto r = Do("GET", "/api/agent-fleet?limit=500");
    if (r.status != 200) throw std::runtime_error(r.body);
    std::map<std::string, std::string> out;
    const json::Value v = json::Parse(r.body).value();
    for (const auto& row : v.Find("agents")->items()) {
      out[row.Find("name")->AsString()] = row.Find("status")->AsString() + ": " + row.Find("status_text")->AsString();
    }
    return out;
  }
  std::string AgentsRow() {
    auto r = Do("GET", "/api/health/report");
    if (r.status != 200) throw std::runtime_error(r.body);
    const json::Value v = json::Parse(r.body).value();
    for (const auto& c : v.Find("checks")->items()) {
      if (c.Find("name")->AsString() == "agents") return c.Find("status")->AsString() + ": " + c.Find("message")->AsString();
    }
    return "";
  }
};

TEST(FleetClasses, RealCheckinsAtTheirWindowEdges) {
  ClassFleet f;
  Group slow{.Name = "slow"};
  slow.Settings.checkin_s = 600;
  slow.Match.Names = {"slow-*"};
  ASSERT_TRUE(f.reg->PutGroup(slow, "alice"));
  const std::string ok = f.Enroll("ok-01"), bad = f.Enroll("bad-01"), fresh = f.Enroll("new-01"),
                    lazy = f.Enroll("slow-01");
  for (const auto& [cred, host, failing] : {std::tuple{ok, "ok-01", false}, std::tuple{bad, "bad-01", true},
                                            std::tuple{lazy, "slow-01", false}}) {
    auto r = f.Checkin(cred, ClassCheckin(host, failing));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const absl::Time at = f.now;
  const std::string stamp = base::FormatRFC3339(at);
  struct Case {
    absl::Duration since;
    std::map<std::string, std::string> classes;
    std::string row;
  } cases[] = {
      {absl::ZeroDuration(),
       {{"bad-01", "degraded: 1 input failing"}, {"new-01", "new: not seen yet"}, {"ok-01", "ok: ok"},
        {"slow-01", "ok: ok"}},
       "ok: 3 checking in; not seen yet: new-01"},
      // Three 60-second intervals are less than five minutes: five minutes
      // without a check-in is not yet silent, a second more is.
      {absl::Minutes(5),
       {{"bad-01", "degraded: 1 input failing"}, {"new-01", "new: not seen yet"}, {"ok-01", "ok: ok"},
        {"slow-01", "ok: ok"}},
       "ok: 3 checking in; not seen yet: new-01"},
      {absl::Minutes(5) + absl::Seconds(1),
       {{"bad-01", "silent: silent"}, {"new-01", "new: not seen yet"}, {"ok-01", "silent: silent"},
        {"slow-01", "ok: ok"}},
       "warn: silent: bad-01 (last check-in " + stamp + "), ok-01 (last check-in " + stamp + "); 1 checking in"},
      // At 600 s, three intervals: silent past 30 minutes.
      {absl::Minutes(30),
       {{"bad-01", "silent: silent"}, {"new-01", "new: not seen yet"}, {"ok-01", "silent: silent"},
        {"slow-01", "ok: ok"}},
       "warn: silent: bad-01 (last check-in " + stamp + "), ok-01 (last check-in " + stamp + "); 1 checking in"},
      {absl::Minutes(30) + absl::Seconds(1),
       {{"bad-01", "silent: silent"}, {"new-01", "new: not seen yet"}, {"ok-01", "silent: silent"},
        {"slow-01", "silent: silent"}},
       "warn: silent: bad-01 (last check-in " + stamp + "), ok-01 (last check-in " + stamp + "), slow-01 (last check-in " +
           stamp + "); 0 checking in"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(f.clock_mu);
      f.now = at + c.since;
    }
    SCOPED_TRACE(absl::FormatDuration(c.since));
    EXPECT_EQ(f.Classes(), c.classes);
    EXPECT_EQ(f.AgentsRow(), c.row);
  }

  // A check-in ends the silence; a fixed input ends the degradation.
  ASSERT_EQ(f.Checkin(bad, ClassCheckin("bad-01", false)).status, 200);
  EXPECT_EQ(f.Classes().at("bad-01"), "ok: ok");
}

}  // namespace
}  // namespace orvanel::deploy::api
