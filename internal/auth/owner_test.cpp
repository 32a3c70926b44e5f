#include "internal/auth/owner.h"

#include <gtest/gtest.h>

#include "internal/auth/store.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::auth {
namespace {

TEST(Owner, CoveringAndIssues) {
  testutil::TempDir dir("owner");
  auto files = std::move(*state::OpenFiles(dir.path()));
  auto store = std::move(*Store::OpenStore(*files));
  const std::string pw = "a long enough passphrase 1";
  ASSERT_TRUE(store->CreateUser("root", "Root", "admin", pw, false));
  ASSERT_TRUE(store->CreateRole("root", RoleDef{.Name = "web", .Capabilities = {"search"}, .Indexes = {"web"}}));
  ASSERT_TRUE(store->CreateRole("root", RoleDef{.Name = "webfw", .Capabilities = {"search"}, .Indexes = {"web", "fw"}}));
  ASSERT_TRUE(store->CreateUser("ed", "Ed", "web", pw, false));
  ASSERT_TRUE(store->CreateUser("own", "Own", "webfw", pw, false));
  ASSERT_TRUE(store->CreateUser("gone", "Gone", "webfw", pw, false));
  ASSERT_TRUE(store->Update("gone", {.Disabled = true}));

  auto ed = *store->Access("ed");
  auto root = *store->Access("root");
  EXPECT_FALSE(coversOwner(*store, "own", {"search"}, "ed", ed));
  EXPECT_TRUE(coversOwner(*store, "ed", {"alerts.write"}, "ed", ed)) << "the owner always may";
  EXPECT_TRUE(coversOwner(*store, "nobody", {"search"}, "root", root));
  EXPECT_FALSE(coversOwner(*store, "nobody", {"search"}, "ed", ed));
  EXPECT_TRUE(coversOwner(*store, "ed", {"search"}, "root", root));

  auto issue = ownerIssue(*store, "gone", {"search", "alerts.write"});
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->Kind, "disabled");
  EXPECT_EQ(issue->Message,
            "the owner \"gone\" is disabled, so this does not run as them until the account is enabled again");
  issue = ownerIssue(*store, "own", {"search", "alerts.write", "searches.schedule"});
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->Message,
            "the owner \"own\" no longer holds alerts.write and searches.schedule, so this does not run as them");
  EXPECT_EQ(ownerIssue(*store, "nobody", {})->Kind, "deleted");
  EXPECT_FALSE(ownerIssue(*store, "own", {"search"}));
}

}  // namespace
}  // namespace orvanel::auth
