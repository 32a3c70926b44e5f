/*
 * Drives a real store in a temporary directory to pin down how single sign-on accounts are made,
 * mapped to roles, linked and refused, and how roles and accounts are restored. Each test builds
 * its own Fixture, so tests share no state. Within a test the steps build on one another and
 * cannot be reordered freely. Outcomes are checked through returned values and error kinds, and in
 * places through the text of the stored document.
 */
#include <gtest/gtest.h>

#include "internal/auth/store.h"
#include "internal/auth/testing_test.h"

namespace orvanel::auth {
namespace {

constexpr std::string_view kPassword = "correct-horse-battery-9";

// With DenyUnmapped set, an identity whose groups match neither "ops" nor "staff" is refused
// instead of getting a default role. "staff" lists its roles unsorted on purpose for the order
// checks below.
struct Fixture {
  Fixture() {
    store = std::move(*Open(dir.path()));
    SSOMapping m;
    m.Groups = {{"ops", {"power"}}, {"staff", {"user", "readonly"}}};
    m.DenyUnmapped = true;
    EXPECT_TRUE(store->SetSSO("test", m));
  }
  // Declared before store, so it is destroyed after it and the directory outlives the store that
  // uses it.
  testing::TempDir dir;
  std::unique_ptr<Store> store;
};

SSOIdentity Id(std::string subject, std::string username, std::vector<std::string> groups) {
  return {"okta", std::move(subject), std::move(username), "", "", std::move(groups)};
}

TEST(SSOAccounts, FirstSignInMakesTheAccountAndLaterOnesFollowTheProvider) {
  Fixture f;
  // Covers three clean-ups at once: the name is trimmed and lower-cased, the repeated group is
  // dropped, and "b", which maps to nothing, is kept in Groups without blocking the roles that
  // "staff" gives.
  auto in = f.store->SignInSSO(Id("s1", " Kim.Lee+Ops ", {"staff", "b", "staff"}));
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->first.Name, "kim.lee+ops");
  EXPECT_TRUE(in->second.Created);
  EXPECT_EQ(in->first.Roles, (std::vector<std::string>{"readonly", "user"}));
  // The single Role is the first of the mapped list, which comes back as readonly, user although
  // the mapping says user, readonly.
  EXPECT_EQ(in->first.Role, "readonly");
  EXPECT_EQ(in->first.Groups, (std::vector<std::string>{"b", "staff"}));
  base::Time updated = in->first.UpdatedAt;

  auto again = f.store->SignInSSO(Id("s1", "renamed", {"staff"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.Name, "kim.lee+ops") << "found by subject, under its old name";
  EXPECT_FALSE(again->second.Created);
  EXPECT_EQ(again->first.UpdatedAt, updated) << "same roles keep updated_at";
  // Moving from staff to ops replaces the roles rather than adding to them, and the outcome still
  // reports the earlier ones.
  auto moved = f.store->SignInSSO(Id("s1", "renamed", {"ops"}));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->first.Roles, std::vector<std::string>{"power"});
  EXPECT_EQ(moved->second.RolesBefore, (std::vector<std::string>{"readonly", "user"}));
  EXPECT_FALSE(base::IsZeroTime(f.store->User("kim.lee+ops")->LastLogin));

  // The first three fail before the store is consulted: a space in the name, 129 bytes where 128
  // is the limit, and an empty subject. The last has a good identity but no mapped group.
  struct Case {
    SSOIdentity id;
    const base::Kind* kind;
  } cases[] = {
      {Id("s2", "has space", {"ops"}), &kErrNoUsableIdentity},
      {Id("s2", std::string(129, 'a'), {"ops"}), &kErrNoUsableIdentity},
      {Id("", "x", {"ops"}), &kErrNoUsableIdentity},
      {Id("s3", "nobody", {"none"}), &kErrNoMappedRole},
  };
  for (const auto& c : cases) {
    auto r = f.store->SignInSSO(c.id);
    ASSERT_FALSE(r) << c.id.Username;
    EXPECT_TRUE(base::Is(r.error(), *c.kind)) << c.id.Username << ": " << r.error().message();
  }
}

TEST(SSOAccounts, LocalNamesAreNotTakenOverButMayLink) {
  Fixture f;
  ASSERT_TRUE(f.store->CreateUser("bob", "", "admin", kPassword, false));
  // The group maps to a role, so the refusal comes from the local account that already holds the
  // name.
  auto r = f.store->SignInSSO(Id("b1", "bob", {"ops"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrUsernameTaken));

  ASSERT_TRUE(f.store->LinkSSO("bob", Id("b1", "Bob", {})));
  ASSERT_TRUE(f.store->LinkSSO("bob", Id("b1", "Bob", {}))) << "linking twice changes nothing";
  // A different subject at the same provider: b1 already fills bob's one link for okta.
  auto other = f.store->LinkSSO("bob", Id("b2", "bob", {}));
  EXPECT_TRUE(base::Is(other.error(), kErrProviderLinked));
  // Neither the new username nor the unmapped group matters now, because the link is found by
  // subject and the local account's roles apply.
  auto linked = f.store->SignInSSO(Id("b1", "whatever", {"unmapped"}));
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_TRUE(linked->second.Linked);
  EXPECT_EQ(linked->second.Roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(f.store->SSOUser("okta", "b1")->Name, "bob");

  auto gone = f.store->UnlinkSSO("bob", "okta");
  ASSERT_TRUE(gone);
  // The link was made with "Bob" and stores the normalised name.
  EXPECT_EQ(gone->Username, "bob");
  EXPECT_TRUE(f.store->User("bob")->Links.empty());
  EXPECT_TRUE(base::Is(f.store->UnlinkSSO("bob", "okta").error(), kErrNotLinked));
  // With no links left the key is absent from the document, not written as an empty list.
  EXPECT_EQ(testing::ReadDoc(f.store->backend(), kUsersDoc).find("\"links\""), std::string::npos);
}

TEST(SSOAccounts, ADisabledAccountIsRefusedAfterTheMapping) {
  Fixture f;
  ASSERT_TRUE(f.store->CreateUser("root", "", "admin", kPassword, false));
  ASSERT_TRUE(f.store->SignInSSO(Id("d1", "dee", {"ops"})));
  // Single sign-on accounts are disabled through the store like any other.
  ASSERT_TRUE(f.store->Update("dee", {.Disabled = true}));
  // Same disabled account, two answers: with a mapped group the Disabled check is reached, with an
  // unmapped one the mapping fails first.
  EXPECT_TRUE(base::Is(f.store->SignInSSO(Id("d1", "dee", {"ops"})).error(), kErrDisabled));
  EXPECT_TRUE(base::Is(f.store->SignInSSO(Id("d1", "dee", {"gone"})).error(), kErrNoMappedRole));
}

TEST(Restore, RolesAreCheckedAsAWhole) {
  Fixture f;
  ASSERT_TRUE(f.store->CreateUser("root", "", "admin", kPassword, false));
  ASSERT_TRUE(f.store->CreateRole("t", RoleDef{.Name = "analyst", .Capabilities = {"search"}, .Indexes = {"web"}}));
  ASSERT_TRUE(f.store->CreateUser("ann", "", "analyst", kPassword, false));
  auto power = builtinRoles()[1];

  struct Case {
    std::string name;
    std::vector<RoleDef> roles;
    // Without a value, the held-role check goes by the accounts in the store; with one, it goes by
    // the accounts given here.
    std::optional<std::vector<User>> accounts;
    std::string error;
  };
  User ann_other;
  ann_other.Name = "ann";
  ann_other.Role = "user";
  User root;
  root.Name = "root";
  root.Role = "admin";
  // The order matters: the first three are refused and must leave "analyst" in place for the next
  // case, while the last succeeds and removes it. There ann is planned as a plain user, so nobody
  // in the planned list holds the role.
  std::vector<Case> cases = {
      {"twice in two cases", {{.Name = "Analyst"}, {.Name = "analyst"}}, std::nullopt, "role \"analyst\" twice"},
      {"removes a held role", {}, std::nullopt, "account \"ann\" holds role \"analyst\", which the restore removes"},
      {"bad name", {{.Name = "9x"}}, std::nullopt,
       "role \"9x\": the name must be 1-32 characters of a-z, 0-9, underscore or dash, starting with a letter"},
      {"planned accounts", {}, std::vector<User>{ann_other, root}, ""},
  };
  for (const auto& c : cases) {
    auto st = f.store->RestoreRoles(c.roles, c.accounts, "history");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  EXPECT_FALSE(f.store->RoleExists("analyst"));
  // A built-in role as the program defines it leaves no stored entry; admin is never restored.
  ASSERT_TRUE(f.store->RestoreRoles({power, {.Name = "admin", .Capabilities = {"search"}},
                                     {.Name = "admin"}},
                                    std::vector<User>{root}, "history"));
  EXPECT_EQ(testing::ReadDoc(f.store->backend(), kRolesDoc).find("\"name\": \"power\""), std::string::npos);
  SSOMapping m;
  m.DefaultRole = "power";
  ASSERT_TRUE(f.store->CreateRole("t", RoleDef{.Name = "gone", .Capabilities = {"search"}}));
  // No account holds "gone", so the group mapping alone has to block its removal.
  m.Groups = {{"g", {"gone"}}};
  ASSERT_TRUE(f.store->SetSSO("t", m));
  auto st = f.store->RestoreRoles({}, std::vector<User>{root}, "history");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SSO group \"g\" maps to role \"gone\", which the restore removes");
}

TEST(Restore, AccountsComeBackSwitchedOffWithANewPassword) {
  Fixture f;
  ASSERT_TRUE(f.store->CreateUser("root", "", "admin", kPassword, false));
  ASSERT_TRUE(f.store->CreateUser("x", "", "user", kPassword, false));
  auto token = f.store->CreateTokenWith("x", {.Name = "t", .Scope = "full"});
  ASSERT_TRUE(token);
  auto session = f.store->CreateSession("x", "", "");
  ASSERT_TRUE(session);

  User root = *f.store->User("root");
  // An account that still exists may come back without a hash; the sign-in further down shows that
  // it keeps the stored one.
  root.PasswordHash.clear();
  User back;
  back.Name = "carol";
  back.Role = "power";
  User sso;
  sso.Name = "kim@example.org";
  sso.Role = "user";
  sso.Provider = "okta";
  sso.Subject = "k1";
  // The only account in this list is a disabled admin, so the restore must be refused.
  User off = root;
  off.Disabled = true;
  auto refused = f.store->RestoreUsers({off});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the restore would leave no enabled local admin account");

  auto made = f.store->RestoreUsers({root, back, sso});
  ASSERT_TRUE(made) << made.error().message();
  // Just carol gets a generated password: root already exists, and the okta account does not sign
  // in with one.
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ(made->at("carol").size(), 20u);
  auto carol = f.store->User("carol");
  EXPECT_TRUE(carol->Disabled);
  EXPECT_TRUE(carol->MustChange);
  EXPECT_TRUE(f.store->Authenticate("root", kPassword, "").has_value()) << "kept its password";
  // x is missing from the restored list, so the account goes, and its token and session must stop
  // working with it.
  EXPECT_FALSE(f.store->TokenAuth(token->Secret)) << "x's tokens are gone";
  EXPECT_FALSE(f.store->Session(*session)) << "x's sessions are gone";
  EXPECT_FALSE(f.store->User("x"));
}

}  // namespace
}  // namespace orvanel::auth
