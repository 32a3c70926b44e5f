/*
 * Checks, with no database or rule store, when a rule is due for a new build and what JSON a
 * progress record becomes.
 */
#include <gtest/gtest.h>

#include "internal/baseline/manager.h"

namespace orvanel::baseline {
namespace {

TEST(Due, Table) {
  const absl::Time t = absl::FromUnixSeconds(1795996800);
  // Gives a valid rule whose last build succeeded the given time ago and whose stored shape
  // matches, so age alone decides until a case changes something else.
  auto built = [&](std::string mode, absl::Duration ago) {
    Rule r{.Title = "x", .Query = "index=a", .Mode = mode, .By = {"user"}, .Enabled = true};
    if (mode != "band") r.Field = "country";
    EXPECT_TRUE(Validate(r));
    r.Status.Build = 1;
    r.Status.Shape = ShapeHash(r);
    r.Status.BuiltAt = t - ago;
    return r;
  };
  Manager m;
  struct Case {
    const char* name;
    Rule r;
    bool want;
  };
  Rule disabled = built("band", absl::Hours(48));
  disabled.Enabled = false;
  // Both failed rules are 48 hours old and so due by age; only the wait after a failure tells them
  // apart. It ends at exactly 15 minutes.
  Rule failed = built("band", absl::Hours(48));
  failed.Status.ErrorAt = t - absl::Minutes(14);
  Rule failed_long_ago = built("band", absl::Hours(48));
  failed_long_ago.Status.ErrorAt = t - absl::Minutes(15);
  // One hour is too young to be due by age, so the missing build, and the changed query below,
  // must be the reason.
  Rule never = built("band", absl::Hours(1));
  never.Status.Build = 0;
  Rule reshaped = built("band", absl::Hours(1));
  reshaped.Query = "index=b";
  const std::vector<Case> cases = {
      {"disabled", disabled, false},
      {"failed 14 minutes ago", failed, false},
      {"failed 15 minutes ago", failed_long_ago, true},
      {"never built", never, true},
      {"shape changed", reshaped, true},
      {"band 23h", built("band", absl::Hours(23)), false},
      {"band 24h", built("band", absl::Hours(24)), true},
      {"new 5h", built("new", absl::Hours(5)), false},
      {"new 6h", built("new", absl::Hours(6)), true},
      {"rare 6h", built("rare", absl::Hours(6)), true},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Due(t, c.r), c.want) << c.name;
}

// Row counters are written even at zero, while the unset error has no key.
TEST(Progress, JSONForm) {
  Progress p{.Rule = "r", .Kind = "build", .State = "running", .Phase = "planning",
             .Started = absl::FromUnixSeconds(0)};
  EXPECT_EQ(json::Marshal(p).value(),
            R"({"rule":"r","kind":"build","state":"running","phase":"planning","read_rows":0,"total_rows":0,)"
            R"("written_rows":0,"started":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace orvanel::baseline
