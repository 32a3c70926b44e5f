#include "internal/base/bool.h"

#include <gtest/gtest.h>

namespace orvanel::base {
namespace {

// Go's forms, and what it refuses (other cases, words, space).
TEST(ParseBool, TakesGosFormsOnly) {
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(s), true) << s;
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(s), false) << s;
  for (std::string_view s : {"", "yes", "on", "tRUE", "truE", " true", "2"}) EXPECT_EQ(ParseBool(s), std::nullopt) << s;
}

}  // namespace
}  // namespace orvanel::base
