// The base of the areas' route tests over the ClickHouse stand-in: a client
// of it, a fresh database with the events table, accounts in a temporary
// folder, requests signed with a new token of the named user, and the
// route server's configuration over them (RouteConfig). Only
// tests include this; link orvanel_routes, orvanel_schema and
// orvanel_testutil through TEST_DEPS.
//
//   class ThingsIT : public routes::testing::StandinTest {
//    protected:
//     ThingsIT() : StandinTest(testutil::UniqueName("things_it_"), "orvanel-things") {}
//     void SetUp() override {
//       OpenStandin();
//       if (IsSkipped() || HasFatalFailure()) return;
//       ...
//     }
//   };
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/auth/records/audit.h"
#include "internal/auth/store.h"
#include "internal/ch/client.h"
#include "internal/chsql/builder.h"
#include "internal/logx/logx.h"
#include "internal/schema/events.h"
#include "internal/server/server.h"
#include "internal/server/testutil_test.h"
#include "internal/testutil/testutil.h"

namespace orvanel::routes::testing {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A request body given whole.
struct FixedBody : server::BodyReader {
  std::string b;
  base::Result<std::string> ReadAll(size_t limit) override {
    if (b.size() > limit) return base::Fail(server::kErrBodyTooLarge);
    return std::exchange(b, "");
  }
};

// db is the test run's own (testutil::UniqueName): other suites, and other
// copies of this one, use the same stand-in at once.
class StandinTest : public ::testing::Test {
 protected:
  StandinTest(std::string_view db, std::string_view prefix) : db_(db), dir(prefix) {}
  // The database OpenStandin made goes with the test, after the derived
  // test's servers have stopped.
  ~StandinTest() override {
    if (made_) {
      (void)client->Exec(base::Context::Background(),
                         fmt::format("DROP DATABASE IF EXISTS {}", chsql::Quote(db_)));
    }
  }

  // Skips without the stand-in; else makes the database afresh with the
  // events table, runs the extra statements, and opens the accounts.
  void OpenStandin(const std::vector<std::string>& extra = {}) {
    std::string base = Env("ORVANEL_TEST_CLICKHOUSE");
    if (base.empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    auto c = ch::Client::Open(base, "default");
    ASSERT_TRUE(c) << c.error().message();
    std::string user = Env("ORVANEL_TEST_CLICKHOUSE_USER");
    client = user.empty() ? *c : c->As(user, Env("ORVANEL_TEST_CLICKHOUSE_PASSWORD"));
    auto ctx = base::Context::Background();
    std::vector<std::string> setup = {fmt::format("DROP DATABASE IF EXISTS {}", chsql::Quote(db_))};
    for (auto& s : schema::Statements(db_)) setup.push_back(s);
    for (const auto& s : extra) setup.push_back(s);
    made_ = true;
    for (const auto& sql : setup) ASSERT_TRUE(client->Exec(ctx, sql)) << sql;
    auto store = auth::Open(dir.path());
    ASSERT_TRUE(store) << store.error().message();
    accounts = std::move(*store);
  }

  // A request with a new token of who in the scope (none when who is
  // empty) and the body, if any.
  server::Request Signed(const std::string& method, const std::string& target, const std::string& who,
                         const std::string& scope, std::string body) {
    server::Request r = server::testing::MakeRequest(method, target);
    if (!who.empty()) {
      auto t = accounts->CreateTokenWith(who, {.Name = "t" + std::to_string(++tokens), .Scope = scope});
      if (!t) throw std::runtime_error(t.error().message());
      r.header.Add("Authorization", "Bearer " + t->Secret);
    }
    if (!body.empty()) {
      auto f = std::make_shared<FixedBody>();
      f->b = std::move(body);
      r.content_length = static_cast<int64_t>(f->b.size());
      r.body = f;
    }
    return r;
  }

  // The route server's configuration the areas' tests share: the audit log
  // in the test's folder, the log to logs (a sink of its own when none), no
  // request budget, and the stand-in's client on the test's database. A
  // test sets what its area needs on top.
  server::Config RouteConfig(std::shared_ptr<logx::Sink> logs = nullptr) {
    server::Config cfg;
    cfg.Audit = std::shared_ptr<auth::Audit>(auth::NewAudit(dir.path()));
    cfg.Logger = logx::New(logs ? std::move(logs) : std::make_shared<logx::MemorySink>(), "text");
    cfg.BudgetPerMinute = -1;
    cfg.Client = client;
    cfg.Database = db_;
    return cfg;
  }

  // The audit log's records of one event.
  std::vector<json::Value> auditOf(std::string_view event) {
    std::ifstream in(auth::AuditPath(dir.path()));
    std::vector<json::Value> out;
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      if (v && v->Find("event")->AsString() == event) out.push_back(*v);
    }
    return out;
  }

  std::string db_;
  std::optional<ch::Client> client;
  testutil::TempDir dir;
  std::shared_ptr<auth::Store> accounts;
  int tokens = 0;

 private:
  bool made_ = false;
};

}  // namespace orvanel::routes::testing
