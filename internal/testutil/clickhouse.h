// A client of the ClickHouse stand-in the integration tests run against
// (ORVANEL_TEST_CLICKHOUSE, as ORVANEL_TEST_CLICKHOUSE_USER when set).
// Header only: the package's tests link orvanel_ch themselves.
//
//   auto c = testutil::StandIn();
//   if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
//   testutil::TestDatabase db("orvanel_things_test_");  // dropped at its end
//   testutil::TestUser reader("orvanel_things_reader_");  // so is this user
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/ch/client.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"

namespace orvanel::testutil {

// None when the stand-in is not set or its address does not parse.
inline std::optional<ch::Client> StandIn(std::string_view database = "") {
  const char* url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
  if (!url || !*url) return std::nullopt;
  auto c = ch::Client::Open(url, database);
  if (!c) return std::nullopt;
  const char* user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER");
  const char* pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
  return c->As(user && *user ? user : "default", pw ? pw : "");
}

// Runs the statements that drop what a test made on the stand-in, as the
// tests' account; nothing without the stand-in, a failure if it refuses.
inline void DropOnStandIn(std::string_view what, std::initializer_list<std::string> statements) {
  auto c = StandIn();
  if (!c) return;
  for (const auto& sql : statements) {
    auto st = c->Exec(base::Context::Background().WithTimeout(kWait), sql);
    if (!st) ADD_FAILURE() << "dropping the test's " << what << ": " << sql << ": " << st.error().message();
  }
}

// The name of a database of the stand-in that is this test's own (prefix
// followed by UniqueName's digits), dropped when the object ends: the
// stand-in is shared by every suite of a run and by the next runs, so a
// database a test makes and leaves stays there for good. It only names the
// database; whatever the test runs makes it.
//
//   testutil::TestDatabase db("orvanel_inbox_test_");
//   auto st = state::OpenClickHouse(ctx, client, db.name(), 200ms);
class TestDatabase {
 public:
  explicit TestDatabase(std::string_view prefix) : name_(UniqueName(prefix)) {}
  ~TestDatabase() { Drop(); }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  operator const std::string&() const { return name_; }

  // Drops it now (once more at the end is harmless). Without the stand-in
  // there is nothing to drop; a stand-in that refuses is a failure, as the
  // leak would be.
  void Drop() const { DropOnStandIn("database", {"DROP DATABASE IF EXISTS `" + name_ + "`"}); }

 private:
  std::string name_;
};

// The same for an account of the stand-in: a user, and a settings profile of
// its name if the test made one, dropped when the object ends (the stand-in
// keeps accounts in its folder, so a user a test leaves is there for good).
// It only names them; the test makes them.
//
//   testutil::TestUser reader("orvanel_reader_");
//   client.Exec(ctx, "CREATE USER " + reader.name() + " IDENTIFIED BY 'pw'");
class TestUser {
 public:
  explicit TestUser(std::string_view prefix) : name_(UniqueName(prefix)) {}
  ~TestUser() { Drop(); }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  const std::string& name() const { return name_; }
  operator const std::string&() const { return name_; }

  void Drop() const {
    DropOnStandIn("user", {"DROP USER IF EXISTS `" + name_ + "`", "DROP SETTINGS PROFILE IF EXISTS `" + name_ + "`"});
  }

 private:
  std::string name_;
};

// A test with the stand-in's client and the name of a database of its own
// (prefix_ followed by UniqueName's digits, new for each test), dropped
// after it; skipped without the stand-in.
class StandInTest : public ::testing::Test {
 protected:
  explicit StandInTest(std::string_view prefix) : prefix_(prefix) {}
  void SetUp() override {
    auto c = StandIn();
    if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    client_ = *c;
    database_.emplace(prefix_ + "_");
    db_ = database_->name();
  }
  void TearDown() override { database_.reset(); }

  std::string prefix_;
  base::Context ctx_ = base::Context::Background();
  std::optional<ch::Client> client_;
  std::string db_;

 private:
  std::optional<TestDatabase> database_;
};

}  // namespace orvanel::testutil
