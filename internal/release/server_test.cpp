/*
 * Checks Less on everyday versions: parts compare as numbers, so 1.9.0 precedes 1.10.0, a release
 * candidate precedes its release, and 1.2 precedes 1.2.1 because its missing patch is 0.
 */
#include "internal/release/server.h"

#include <gtest/gtest.h>

namespace orvanel::release {
namespace {

TEST(ReleaseOrder, NumbersThenSuffixes) {
  struct Case {
    std::string a, b;
    bool less;
  } cases[] = {
      {"1.9.0", "2.0.0", true},     {"2.0.0", "1.9.0", false},   {"1.9.0", "1.10.0", true},
      {"1.2.3", "1.2.3", false},    {"2.0.0-rc1", "2.0.0", true}, {"2.0.0", "2.0.0-rc1", false},
      {"2.0.0-rc1", "2.0.0-rc2", true}, {"v1.2.3", "1.2.4", true}, {"1.2", "1.2.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

}  // namespace
}  // namespace orvanel::release
