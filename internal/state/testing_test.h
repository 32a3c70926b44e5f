// Shared by the state package's tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::state::testing {

// Temporary folders named state-XXXXXX, and for a backend on the stand-in a
// database of the test's own, dropped with the folder (after the store
// that the fixture holds beside it has closed).
struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("state") {}
  const std::string& Database(std::string_view prefix) const {
    if (!database_) database_.emplace(prefix);
    return database_->name();
  }

 private:
  mutable std::optional<testutil::TestDatabase> database_;
};

}  // namespace orvanel::state::testing

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "internal/state/store.h"

namespace orvanel::state::testing {

// A backend under the store contract: open gives a fresh, empty store, or
// nullptr after GTEST_SKIP.
struct Backend {
  std::string label;
  std::function<std::unique_ptr<Store>(const TempDir&)> open;
};

class StoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_ = GetParam().open(dir_);
    if (!store_ && !IsSkipped()) FAIL() << "no store";
  }
  void TearDown() override {
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
  }
  Store& store() { return *store_; }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

inline void PrintTo(const Backend& b, std::ostream* os) { *os << b.label; }

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param.label;
}

}  // namespace orvanel::state::testing
