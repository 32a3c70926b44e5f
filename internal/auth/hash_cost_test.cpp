// In auth's own tests the password tests hash at the production cost, whose
// parameters and command cross-checks they read; the store's and the other
// tests make accounts by the dozen, and for them the cost is no part of what
// they check (it was nine tenths of this binary's processor time).
#include <gtest/gtest.h>

#include <string_view>

#include "internal/auth/password_testing.h"

namespace orvanel::auth {
namespace {

class hashCost : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& t) override {
    testing::UseCheapHashes(std::string_view(t.test_suite_name()) != "PasswordTest");
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new hashCost);
  return true;
}();

}  // namespace
}  // namespace orvanel::auth
