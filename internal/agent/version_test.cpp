#include "internal/agent/version.h"

#include <gtest/gtest.h>

namespace orvanel::agent {
namespace {

TEST(Older, FollowsSemVerPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  const Case cases[] = {
      {"1.2.3", "1.10.0", true},  // numbers, not text
      {"1.10.0", "1.9.9", false},
      {"1.9.9", "2.0.0", true},
      {"1.3.0-rc.1", "1.3.0", true},
      {"1.3.0", "1.3.0-rc.1", false},
      {"1.3.0-rc.1", "1.3.0-rc.1", false},
      {"1.3.0", "1.3.0", false},
      {"1.3.0-rc.2", "1.3.0-rc.10", true},
      {"1.3.0-beta", "1.3.0-rc.1", true},
      {"1.3.0-1", "1.3.0-alpha", true},  // numeric before alphanumeric
      {"1.3.0-alpha", "1.3.0-1", false},
      {"1.3.0-alpha", "1.3.0-alpha.1", true},  // fewer identifiers
      {"1.3.0-alpha.1", "1.3.0-alpha", false},
      {"", "1.0.0", true},
      {"dev", "1.0.0", true},
      {"1.0.0", "dev", false},
      {"1.0.0", "1.0.0+build.1", false},  // a build suffix does not read
      {"1.0.0+build.1", "1.0.0", true},
      {"dev", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Older(c.a, c.b), c.older) << c.a << " < " << c.b;
  }
}

}  // namespace
}  // namespace orvanel::agent
