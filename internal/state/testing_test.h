// Shared by the state package's tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvanel::state::testing {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("ORVANEL_TEST_TMP");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/state-XXXXXX";
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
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
