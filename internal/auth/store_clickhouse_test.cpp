// Two engines' accounts stores over one shared ClickHouse state store.
#include <sys/random.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "internal/auth/store.h"
#include "internal/ch/client.h"
#include "internal/state/clickhouse.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::auth {
namespace {

using namespace std::chrono_literals;


class AccountsClickHouseIT : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testutil::StandIn("default");
    if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    ch::Client client = *c;
    const std::string& db = db_;
    for (int i = 0; i < 2; ++i) {
      auto st = state::OpenClickHouse(base::Context::Background().WithTimeout(60s), client, db,
                                      200ms);
      ASSERT_TRUE(st) << st.error().message();
      backends_.push_back(std::move(*st));
      auto s = OpenStore(*backends_.back());
      ASSERT_TRUE(s) << s.error().message();
      engines_.push_back(std::move(*s));
    }
  }
  void TearDown() override {
    engines_.clear();
    for (auto& b : backends_) (void)b->Close();
  }

  // Waits until what the other engine wrote shows here.
  template <typename F>
  bool Eventually(F&& seen) {
    return testutil::WaitUntil(seen, testutil::kWait, 50ms);
  }

  // Dropped after the engines and their backends below have gone.
  testutil::TestDatabase database_{"orvanel_auth_test_"};
  const std::string db_ = database_.name();
  std::vector<std::unique_ptr<state::ClickHouse>> backends_;
  std::vector<std::unique_ptr<Store>> engines_;
};

TEST_F(AccountsClickHouseIT, EnginesSeeEachOthersChanges) {
  Store& a = *engines_[0];
  Store& b = *engines_[1];
  ASSERT_TRUE(a.CreateUser("alice", "", "user", "correct-horse-battery", false));
  ASSERT_TRUE(Eventually([&] { return b.User("alice").has_value(); }));

  auto signed_in = b.Authenticate("alice", "correct-horse-battery", "192.0.2.1");
  ASSERT_TRUE(signed_in) << signed_in.error().message();
  auto secret = b.CreateSession("alice", "192.0.2.1", "");
  ASSERT_TRUE(secret);
  ASSERT_TRUE(Eventually([&] { return a.Session(*secret).has_value(); }));
  EXPECT_TRUE(Eventually([&] {
    auto u = a.User("alice");
    return u && !base::IsZeroTime(u->LastLogin);
  }));

  ASSERT_TRUE(a.CreateRole("cli", {.Name = "analyst", .Capabilities = {"search"}}));
  ASSERT_TRUE(Eventually([&] { return b.RoleExists("analyst"); }));
  ASSERT_TRUE(b.Update("alice", {.Role = "analyst"}));  // also ends alice's sessions
  ASSERT_TRUE(Eventually([&] { return a.Access("alice")->Role == "analyst"; }));
  EXPECT_TRUE(Eventually([&] { return !a.Session(*secret).has_value(); }));

  ASSERT_TRUE(a.DeleteUser("alice"));
  EXPECT_TRUE(Eventually([&] { return b.Count() == 0; }));
}

// An engine whose view is a poll behind does not bring a session another
// engine ended back to life with its last-seen write.
TEST_F(AccountsClickHouseIT, AnEndedSessionStaysEndedOnAnEngineBehind) {
  Store& a = *engines_[0];
  Store& b = *engines_[1];
  ASSERT_TRUE(a.CreateUser("alice", "", "user", "correct-horse-battery", false));
  ASSERT_TRUE(Eventually([&] { return b.User("alice").has_value(); }));
  auto secret = a.CreateSession("alice", "192.0.2.1", "");
  ASSERT_TRUE(secret);
  ASSERT_TRUE(Eventually([&] { return b.Session(*secret).has_value(); }));

  (void)backends_[1]->Close();  // b's view stops moving
  b.Now = [] { return absl::Now() + absl::Minutes(2); };
  a.EndSession(*secret);
  auto again = b.Session(*secret);
  EXPECT_FALSE(again) << "signed in as " << again->Name;
  auto docs = backends_[0]->List("sessions/");
  ASSERT_TRUE(docs) << docs.error().message();
  EXPECT_TRUE(docs->empty()) << "the ended session's document was written again";
}

// A sign-in's session is its insert alone: no statement reads its name,
// which on a table of many sessions reads a granule of their rows each time.
// The other engine still takes it.
TEST_F(AccountsClickHouseIT, ASignInReadsNoRowsOfItsNewSession) {
  Store& a = *engines_[0];
  Store& b = *engines_[1];
  ASSERT_TRUE(a.CreateUser("alice", "", "user", "correct-horse-battery", false));
  ASSERT_TRUE(Eventually([&] { return b.User("alice").has_value(); }));
  auto secret = a.CreateSession("alice", "192.0.2.1", "");
  ASSERT_TRUE(secret) << secret.error().message();
  auto c = testutil::StandIn("default");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec(base::Context::Background(), "SYSTEM FLUSH LOGS"));
  auto n = c->Query(base::Context::Background(),
                    "SELECT count() FROM system.query_log WHERE type = 'QueryFinish' AND position(query, '" +
                        hashSecret(*secret) + "') > 0 AND position(query, 'system.query_log') = 0");
  ASSERT_TRUE(n && !n->rows.empty()) << (n ? "no rows" : n.error().message());
  EXPECT_EQ(n->rows[0][0].String(), "0") << "statements named the new session's document";
  ASSERT_TRUE(Eventually([&] { return b.Session(*secret).has_value(); }));
}

// An engine whose view of the accounts is a poll behind meets a session of
// an account another engine has just made: it looks at the store before it
// judges the account gone, and ends no session that is good everywhere.
TEST_F(AccountsClickHouseIT, ASessionOfAnAccountNewerThanTheViewIsKept) {
  Store& a = *engines_[0];
  auto c = testutil::StandIn("default");
  ASSERT_TRUE(c);
  // The poll of an hour holds this engine's view where it was opened.
  auto behind = state::OpenClickHouse(base::Context::Background().WithTimeout(60s), *c,
                                      db_, std::chrono::hours(1));
  ASSERT_TRUE(behind) << behind.error().message();
  auto late = OpenStore(**behind);
  ASSERT_TRUE(late) << late.error().message();

  ASSERT_TRUE(a.CreateUser("bob", "", "user", "correct-horse-battery", false));
  ASSERT_FALSE((*late)->User("bob").has_value()) << "the view moved: the test shows nothing";
  auto secret = a.CreateSession("bob", "192.0.2.1", "");
  ASSERT_TRUE(secret) << secret.error().message();
  auto seen = (*late)->Session(*secret);
  EXPECT_TRUE(seen) << seen.error().message();
  if (seen) {
    EXPECT_EQ(seen->Name, "bob");
  }
  auto still = a.Session(*secret);
  EXPECT_TRUE(still) << "the session was ended: " << still.error().message();
  late->reset();
  (void)(*behind)->Close();
}

}  // namespace
}  // namespace orvanel::auth
