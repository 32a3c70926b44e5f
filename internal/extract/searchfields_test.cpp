#include "internal/extract/searchfields.h"

#include <gtest/gtest.h>

#include "internal/auth/store.h"
#include "internal/fsutil/fsutil.h"
#include "internal/logx/logx.h"
#include "internal/search/api/api.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::extract {
namespace {

class SearchFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = state::OpenFiles(dir_.path());
    ASSERT_TRUE(f);
    state_ = std::move(*f);
    auto a = auth::Store::OpenStore(*state_);
    ASSERT_TRUE(a) << a.error().message();
    accounts_ = std::move(*a);
    ASSERT_TRUE(accounts_->CreateUser("ann", "", "admin", "correct-horse-battery", false));
    ASSERT_TRUE(accounts_->CreateUser("uma", "", "user", "correct-horse-battery", false));
    store_ = std::make_shared<Store>(state_.get());
    Extraction x{.Sourcetype = "app:kv", .Method = "kv", .Fields = {{.Name = "user", .Key = "user"}},
                 .Roles = {"admin"}};
    ASSERT_TRUE(store_->Create("admin", x));
    deps_.Log = logx::New(sink_, "text");
    deps_.Extractions = WithExtractions(store_, accounts_, deps_.Log);
  }
  // Whether the actor's search gets the user field of app:kv.
  bool HasUser(const server::requestActor& a) {
    for (const auto& d : search::api::searchTime(deps_, a)) {
      if (d.Sourcetype != "app:kv") continue;
      return std::find(d.Fields.begin(), d.Fields.end(), "user") != d.Fields.end();
    }
    return false;
  }

  testutil::TempDir dir_{"extract-search"};
  std::unique_ptr<state::Files> state_;
  std::shared_ptr<auth::Store> accounts_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<logx::MemorySink> sink_ = std::make_shared<logx::MemorySink>();
  search::api::Deps deps_;
};

TEST_F(SearchFieldsTest, RolesAndTheSystem) {
  EXPECT_TRUE(HasUser({.User = "ann"}));
  EXPECT_FALSE(HasUser({.User = "uma"}));
  EXPECT_FALSE(HasUser({.User = "nobody"}));
  EXPECT_TRUE(HasUser({.System = true}));
  EXPECT_EQ(rolesOf(accounts_.get(), "ann"), (std::vector<std::string>{"admin"}));
  EXPECT_TRUE(rolesOf(nullptr, "ann").empty());
  ASSERT_TRUE(store_->SetDisabled("app-kv-user", true, "admin"));
  EXPECT_FALSE(HasUser({.User = "ann"}));
  EXPECT_FALSE(HasUser({.System = true}));
  EXPECT_TRUE(sink_->Text().empty()) << sink_->Text();
}

TEST_F(SearchFieldsTest, AnUnreadableStoreCostsOnlyTheExtractions) {
  ASSERT_TRUE(fsutil::WriteAtomic(dir_.path() + "/" + std::string(kDocument), "{", 0600));
  EXPECT_FALSE(HasUser({.System = true}));
  EXPECT_NE(sink_->Text().find("searching without the field extractions"), std::string::npos) << sink_->Text();
  EXPECT_EQ(sink_->Lines().size(), 1u);
  std::vector<ingest::Sourcetype> own = {ingest::Sourcetype{.Name = "mine"}};
  auto got = WithExtractions(store_, accounts_, deps_.Log)(own, {.System = true});
  EXPECT_EQ(got, own);
  EXPECT_EQ(WithExtractions(nullptr, nullptr, nullptr)(own, {}), own);
}

}  // namespace
}  // namespace orvanel::extract
