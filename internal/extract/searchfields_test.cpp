/*
 * Checks that a stored kv extraction limited to one role reaches the right searches. The first
 * fixture works on a temporary state directory and asks for the search-time fields directly; the
 * second inserts events into a database and goes through the HTTP routes, for a plain search and
 * for a job. Both store the same extraction of the user field for the admin role and compare an
 * account that has the role with one that lacks it.
 */
#include "internal/extract/searchfields.h"

#include <gtest/gtest.h>

#include "internal/auth/api/api.h"
#include "internal/auth/store.h"
#include "internal/fsutil/fsutil.h"
#include "internal/logx/logx.h"
#include "internal/routes/routes.h"
#include "internal/routes/standin_test.h"
#include "internal/search/api/api.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::extract {
namespace {

// Holds real stores over a temporary directory, with a memory sink to catch the log. Members are
// destroyed in reverse order, so the stores go before state_, and state_ before the directory it
// was opened on.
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
    // The store gets a plain pointer, so state_ has to outlive it.
    store_ = std::make_shared<Store>(state_.get());
    Extraction x{.Sourcetype = "app:kv", .Method = "kv", .Fields = {{.Name = "user", .Key = "user"}},
                 .Roles = {"admin"}};
    // No name or id is given, so Create derives both: the name "app:kv: user" and from it the id
    // "app-kv-user", which a test below relies on.
    ASSERT_TRUE(store_->Create("admin", x));
    deps_.Log = logx::New(sink_, "text");
    deps_.Extractions = WithExtractions(store_, accounts_, deps_.Log);
  }
  // Whether the actor's search gets the user field of app:kv.
  bool HasUser(const server::requestActor& a) {
    for (const auto& d : search::api::searchTime(deps_, a)) {
      if (d.Sourcetype != "app:kv") continue;
      // Only the first app:kv entry decides; Merge folds all extractions of a sourcetype into one
      // entry.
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
  // An account that does not exist has no roles, so it is treated like one without the admin role.
  EXPECT_FALSE(HasUser({.User = "nobody"}));
  // The system actor needs no account and no role.
  EXPECT_TRUE(HasUser({.System = true}));
  EXPECT_EQ(rolesOf(accounts_.get(), "ann"), (std::vector<std::string>{"admin"}));
  EXPECT_TRUE(rolesOf(nullptr, "ann").empty());
  // A disabled extraction is gone for everyone, the system actor included. The same deps_ see the
  // change because the store is read at each search.
  ASSERT_TRUE(store_->SetDisabled("app-kv-user", true, "admin"));
  EXPECT_FALSE(HasUser({.User = "ann"}));
  EXPECT_FALSE(HasUser({.System = true}));
  // None of the refusals above is a failure, so nothing may be logged.
  EXPECT_TRUE(sink_->Text().empty()) << sink_->Text();
}

TEST_F(SearchFieldsTest, AnUnreadableStoreCostsOnlyTheExtractions) {
  // A lone opening brace is not complete JSON, so reading the list fails from here on.
  ASSERT_TRUE(fsutil::WriteAtomic(dir_.path() + "/" + std::string(kDocument), "{", 0600));
  EXPECT_FALSE(HasUser({.System = true}));
  EXPECT_NE(sink_->Text().find("searching without the field extractions"), std::string::npos) << sink_->Text();
  // One search reads the list once and so warns once.
  EXPECT_EQ(sink_->Lines().size(), 1u);
  std::vector<ingest::Sourcetype> own = {ingest::Sourcetype{.Name = "mine"}};
  auto got = WithExtractions(store_, accounts_, deps_.Log)(own, {.System = true});
  EXPECT_EQ(got, own);
  // Without a store the callable returns before it needs the accounts or the logger, so all three
  // may be null.
  EXPECT_EQ(WithExtractions(nullptr, nullptr, nullptr)(own, {}), own);
}

// A stored kv extraction reaches the searches of the API and of jobs, for
// the accounts it names.
class ExtractionsSearchIT : public routes::testing::StandinTest {
 protected:
  // The unique name keeps runs that share a database server apart.
  ExtractionsSearchIT() : StandinTest(testutil::UniqueName("extract_search_it_"), "orvanel-extract-search") {}
  void SetUp() override {
    OpenStandin();
    // A fatal failure or a skip inside OpenStandin only leaves that function, so it has to be
    // checked before client is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto ctx = base::Context::Background();
    std::vector<std::string> rows;
    base::Time now = absl::Now();
    // Three events, one, two and three minutes old, with the users u0 to u2. The superuser=x in
    // each must not be taken for the user key.
    for (int i = 0; i < 3; ++i) {
      std::string t = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", now - absl::Minutes(i + 1), absl::UTCTimeZone());
      rows.push_back(fmt::format(R"({{"_time":"{}","_indextime":"{}","index":"main","host":"h","source":"s",)"
                                 R"("sourcetype":"app:kv","_raw":"action=login user=u{} superuser=x"}})",
                                 t, t, i));
    }
    ASSERT_TRUE(client->Insert(ctx, chsql::Quote(db_) + ".`events`", rows));
    auto st = state::OpenFiles(dir.path() + "/state");
    ASSERT_TRUE(st);
    state_ = std::move(*st);
    store_ = std::make_shared<Store>(state_.get());
    Extraction x{.Sourcetype = "app:kv", .Method = "kv", .Fields = {{.Name = "user", .Key = "user"}}, .Roles = {"admin"}};
    ASSERT_TRUE(store_->Create("root", x));
    server::Config cfg = RouteConfig();
    routes::Areas areas;
    areas.Accounts->Auth = accounts;
    areas.Extractions = store_;
    srv = routes::New(std::move(cfg), std::move(areas));
    // The roles differ from the first fixture: here ann is a plain user and root is the admin.
    for (auto [name, role] : {std::pair{"ann", "user"}, {"root", "admin"}}) {
      ASSERT_TRUE(accounts->CreateUser(name, "", role, "correct-horse-battery-9", false));
    }
  }
  // Sends one signed request straight to the server object. A status other than 200 fails the test
  // but does not stop it, and a body that does not parse comes back as an empty value.
  json::Value call(const std::string& method, const std::string& target, const std::string& who, std::string body) {
    server::testing::MemoryWriter w;
    server::Request r = Signed(method, target, who, "search", std::move(body));
    srv->ServeHTTP(w, r);
    EXPECT_EQ(w.status, 200) << w.body;
    auto v = json::Parse(w.body);
    return v ? *v : json::Value();
  }
  // The user values of the rows, sorted; "-" for a row without one.
  static std::vector<std::string> Users(const json::Value& body) {
    std::vector<std::string> out;
    const json::Value* rows = body.Find("rows");
    // A marker no row can be mistaken for, so a reply without rows shows up in the failed
    // comparison.
    if (!rows) return {"no rows"};
    for (const auto& row : rows->items()) {
      const json::Value* u = row.Find("user");
      out.push_back(u && u->is_string() ? u->AsString() : "-");
    }
    // Sorted because the query sets no order, while the expected lists are fixed.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<state::Files> state_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<server::Server> srv;
};

TEST_F(ExtractionsSearchIT, SearchAndJobTakeTheFields) {
  const std::string q = R"({"query":"sourcetype=app:kv | table user"})";
  EXPECT_EQ(Users(call("POST", "/api/search", "root", q)), (std::vector<std::string>{"u0", "u1", "u2"}));
  // The same three rows come back for ann, but without the field, as she lacks the admin role.
  EXPECT_EQ(Users(call("POST", "/api/search", "ann", q)), (std::vector<std::string>{"-", "-", "-"}));
  // The request asks to wait for the job, since its results are fetched right after without
  // polling.
  json::Value job = call("POST", "/api/v1/jobs", "root", R"({"query":"sourcetype=app:kv | table user","wait_s":120})");
  ASSERT_NE(job.Find("job"), nullptr);
  const std::string id = job.Find("job")->Find("id")->AsString();
  // The job must have been run with the extractions of the account that started it, so the values
  // equal those of the direct search.
  EXPECT_EQ(Users(call("GET", "/api/v1/jobs/" + id + "/results", "root", "")), (std::vector<std::string>{"u0", "u1", "u2"}));
}

}  // namespace
}  // namespace orvanel::extract
