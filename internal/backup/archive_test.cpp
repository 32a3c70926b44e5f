#include "internal/backup/archive.h"

#include <gtest/gtest.h>

#include "internal/backup/internal_archive.h"

namespace orvanel::backup {
namespace {

TEST(ValidRelPath, Cases) {
  EXPECT_TRUE(validRelPath("etc/a"));
  EXPECT_EQ(validRelPath("etc/../a").error().message(), "etc/../a: path traversal or empty element");
}

}  // namespace
}  // namespace orvanel::backup
