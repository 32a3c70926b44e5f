/*
 * Checks who may read a baseline rule, first by comparing index patterns, then through the
 * manager's lookup and the resolver behind `model=`. Both tests share a set-up that opens an
 * account store over file-backed state in a temporary directory and installs a macro expander for
 * the parser. The second test puts a manager on the same state, so a rule it creates is judged
 * against the same accounts.
 */
#include "internal/baseline/api/access.h"

#include <gtest/gtest.h>

#include "internal/spl/parse.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::baseline::api {
namespace {

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = state::OpenFiles(dir_.path());
    ASSERT_TRUE(f);
    state_ = std::shared_ptr<state::Store>(std::move(*f));
    auto a = auth::OpenStore(*state_);
    ASSERT_TRUE(a) << a.error().message();
    accounts_ = std::shared_ptr<auth::Store>(std::move(*a));
    user("ann", {"auth", "web"});
    user("web", {"web"});
    user("everything", {"*", "_*"});
    user("plain", {"*"});
    // Text without a backtick comes back unchanged; text with one becomes index=web as a whole.
    spl::SetMacroExpander([](std::string_view t) -> base::Result<std::string> {
      if (t == "`webidx`") return std::string("index=web");
      return t.find('`') == std::string_view::npos ? std::string(t) : std::string("index=web");
    });
  }
  // The expander is global to the parser, so one left in place would change how later tests in
  // this binary parse.
  void TearDown() override { spl::SetMacroExpander(nullptr); }

  void user(const std::string& name, std::vector<std::string> indexes) {
    ASSERT_TRUE(accounts_->CreateUser(name, name, "user", "a long enough password 1", false));
    auth::UserUpdate u;
    u.Indexes = std::optional<std::vector<std::string>>(std::move(indexes));
    ASSERT_TRUE(accounts_->Update(name, u));
  }
  // Dereferences the lookup unchecked, so the name must be an account that set-up made.
  std::vector<std::string> patterns(const std::string& name) { return accounts_->Access(name)->Indexes; }

  // Destroyed in reverse order: the accounts go before the state they were opened on, and the
  // directory goes last.
  testutil::TempDir dir_{"baseline-access"};
  std::shared_ptr<state::Store> state_;
  std::shared_ptr<auth::Store> accounts_;
};

TEST_F(AccessTest, WhoReadsARule) {
  auto rule = [](std::string owner, std::string query) { return Rule{.Owner = owner, .Query = query, .By = {"u"}}; };
  struct Case {
    const char* name;
    Rule r;
    std::string account;
    bool want;
  };
  // A search naming no index needs all of ann's patterns, auth and web, so web is refused; naming
  // index=web asks for that one alone. A missing owner asks for both * and _*, which plain's *
  // does not cover.
  const std::vector<Case> cases = {
      {"the owner", rule("ann", "action=failure"), "ann", true},
      {"every index", rule("ann", "action=failure"), "everything", true},
      {"owner's patterns not covered", rule("ann", "action=failure"), "web", false},
      {"named index allowed", rule("ann", "index=web action=failure"), "web", true},
      {"named index refused", rule("ann", "index=auth"), "web", false},
      {"a macro naming web", rule("ann", "`webidx` action=failure"), "web", true},
      {"no parse: the owner's patterns", rule("ann", "index=web | stats count by"), "web", false},
      {"no parse, covered", rule("web", "index=web | stats count by"), "ann", true},
      {"owner gone", rule("gone", "action=failure"), "everything", true},
      {"owner gone, not all", rule("gone", "action=failure"), "plain", false},
      {"owner gone, own name", rule("gone", "action=failure"), "gone", true},
      {"the engine's rule", rule("orvanel", "action=failure"), "plain", false},
      {"the engine's rule, all", rule("orvanel", "action=failure"), "everything", true},
      {"the engine's rule naming web", rule("orvanel", "index=web"), "web", true},
  };
  for (const auto& c : cases) {
    // The missing account has no patterns to look up; with an empty list it can pass by matching
    // the owner's name alone.
    std::vector<std::string> p = c.account == "gone" ? std::vector<std::string>{} : patterns(c.account);
    EXPECT_EQ(baselineReadableBy(accounts_.get(), c.account, p, c.r), c.want) << c.name;
  }
  EXPECT_EQ(baselineIndexes(accounts_.get(), rule("gone", "x")).kind, RuleIndexes::Kind::kUnknown);
  EXPECT_EQ(baselineIndexes(accounts_.get(), rule("orvanel", "x")).indexes, (std::vector<std::string>{"*", "_*"}));
}

TEST_F(AccessTest, ReadableBaselineAnswersAsForAMissingRule) {
  Manager m;
  m.State = state_;
  m.DB = "orvanel";
  auto made = m.Create("ann", Rule{.Title = "t", .Query = "index=auth", .By = {"user"}});
  ASSERT_TRUE(made);
  const std::string id = made->rule.ID;
  EXPECT_TRUE(readableBaseline(m, accounts_.get(), {.User = "ann"}, id));
  auto refused = readableBaseline(m, accounts_.get(), {.User = "web"}, id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNoSuchRule));
  EXPECT_TRUE(readableBaseline(m, accounts_.get(), {.System = true}, id));

  // The resolver names a rule the searcher may not read as an unknown id.
  auto shared = std::shared_ptr<Manager>(&m, [](Manager*) {});
  // The shared pointer does not own the manager, which lives on the stack and must outlive the
  // resolver.
  auto resolve = baselineResolver(shared, accounts_, std::nullopt, nullptr);
  auto r = resolve(id, "web", patterns("web"), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "baseline model=" + id + ": no Unusual activity alert has that id");
  // The owner passes the access check and reaches the next one: nothing has been built.
  auto unbuilt = resolve(id, "ann", patterns("ann"), "");
  ASSERT_FALSE(unbuilt);
  EXPECT_TRUE(base::Is(unbuilt.error(), ErrNotBuilt));
  // A null manager still gives a callable resolver, which refuses even the owner.
  auto none = baselineResolver(nullptr, accounts_, std::nullopt, nullptr)(id, "ann", {}, "");
  EXPECT_EQ(none.error().message(),
            "baseline model= reads an Unusual activity alert's baseline, which this engine does not keep");
}

}  // namespace
}  // namespace orvanel::baseline::api
