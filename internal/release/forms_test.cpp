/*
 * Checks the accepted forms of release versions and upload IDs, with good values at the limits of
 * the patterns and bad ones just outside them.
 */
#include "internal/release/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanel::release {
namespace {

TEST(ReleaseForms, Versions) {
  // Includes the longest parts allowed: four digits for each number and 40 characters after the
  // sign.
  const std::vector<std::string> good = {"1.4.1",         "0.0.0", "9999.9999.9999", "1.5.0-rc1",
                                         "1.5.0+build.7", "1.5.0-" + std::string(40, 'a')};
  for (const std::string& ok : good) {
    EXPECT_TRUE(ValidVersion(ok)) << ok;
  }
  // The entry with byte escapes starts with a non-ASCII digit, which must not count as one; the
  // entry with a line break checks that the whole string is matched.
  const std::vector<std::string> bad = {"",         "1.4",        "v1.4.1", "1.4.1.2",
                                        "12345.0.0", "1.4.1-",     "1.4.1_rc", "1.4.1-rc 1",
                                        "1.4.1-" + std::string(41, 'a'), "1.4.1\n", "\xd9\xa1.4.1", "-1.4.1"};
  for (const std::string& v : bad) {
    EXPECT_FALSE(ValidVersion(v)) << v;
  }
}

TEST(ReleaseForms, UploadIDs) {
  EXPECT_TRUE(ValidUploadID("20261218T020000Z-0a1b2c"));
  // Each entry departs from the good ID in one place, such as capital hex digits, a digit too few
  // or a path in front.
  const std::vector<std::string> bad = {"",
                                        "20261218T020000Z-0A1B2C",
                                        "20261218T020000Z-0a1b2",
                                        "20261218T020000Z-0a1b2cd",
                                        "2026121T020000Z-0a1b2c",
                                        "20261218T020000-0a1b2c",
                                        "../20261218T020000Z-0a1b2c"};
  for (const std::string& id : bad) {
    EXPECT_FALSE(ValidUploadID(id)) << id;
  }
}

}  // namespace
}  // namespace orvanel::release
