// The relay that answers a repeated read from memory: what it may answer
// again, and that nothing it answers is out of date or another statement's.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/search/memo_test.h"
#include "internal/search/standin_test.h"
#include "internal/testutil/testutil.h"

namespace orvanel::search {
namespace {

TEST(AnswerMemo, KindOfAStatement) {
  using K = AnswerMemo::Kind;
  struct Case {
    std::string_view sql;
    K want;
  } cases[] = {
      {"SELECT 1", K::kRepeatable},
      {"  \n/*sid:3*/ -- a note\nselect count() FROM t", K::kRepeatable},
      {"WITH 1 AS a SELECT a", K::kRepeatable},
      {"(SELECT 1) UNION ALL (SELECT 2)", K::kRepeatable},
      {"SELECT rand()", K::kRead},
      {"SELECT now64(3)", K::kRead},
      {"SELECT toDate(today())", K::kRead},
      {"SELECT generateUUIDv4()", K::kRead},
      {"SELECT rowNumberInAllBlocks() FROM t", K::kRead},
      {"SELECT query_id FROM system.processes", K::kRead},
      {"SELECT 1 INTO OUTFILE 'x'", K::kOther},
      {"INSERT INTO t SELECT 1", K::kOther},
      {"CREATE TABLE t (a UInt8) ENGINE = Memory", K::kOther},
      {"DROP TABLE t", K::kOther},
      {"ALTER TABLE t DELETE WHERE 1", K::kOther},
      {"SYSTEM FLUSH LOGS", K::kOther},
      {"KILL QUERY WHERE query_id = 'x'", K::kOther},
      {"/* not closed SELECT 1", K::kOther},
      {"", K::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerMemo::KindOf(c.sql), c.want) << c.sql;
}

class AnswerMemoIT : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = Env("ORVANEL_TEST_CLICKHOUSE");
    if (base.empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    auto c = ch::Client::Open(base, "default");
    ASSERT_TRUE(c) << c.error().message();
    const std::string user = Env("ORVANEL_TEST_CLICKHOUSE_USER");
    direct_ = std::make_unique<ch::Client>(user.empty() ? *c : c->As(user, Env("ORVANEL_TEST_CLICKHOUSE_PASSWORD")));
    for (const std::string& sql : {"DROP DATABASE IF EXISTS " + db_, "CREATE DATABASE " + db_}) {
      auto st = direct_->Exec(base::Context::Background(), sql);
      ASSERT_TRUE(st) << sql << ": " << st.error().message();
    }
    memo_ = AnswerMemo::Start(direct_->Base());
    if (!memo_) GTEST_SKIP() << "the stand-in is not on plain HTTP";
    client_ = std::make_unique<ch::Client>(direct_->ForServer(memo_->Base()));
  }
  // The single cell of a one-row answer, as text.
  std::string cell(std::string_view sql) {
    auto r = client_->Query(base::Context::Background(), sql);
    if (!r) return "error: " + r.error().message();
    if (r->rows.size() != 1 || r->rows[0].size() != 1) return "not one cell";
    return r->rows[0][0].String();
  }
  void exec(std::string_view sql) {
    auto st = client_->Exec(base::Context::Background(), sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }

  void TearDown() override {
    if (direct_) (void)direct_->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS " + db_);
  }

  const std::string db_ = chsql::Quote(testutil::UniqueName("search_memo_it_"));
  std::unique_ptr<ch::Client> direct_, client_;
  std::unique_ptr<AnswerMemo> memo_;
};

// A read asked again is answered from memory (its query id aside); each
// statement and each account is its own; a write of any kind, and a read
// that failed, leave nothing out of date.
TEST_F(AnswerMemoIT, AnswersAgainOnlyWhatCannotHaveChanged) {
  exec("CREATE TABLE " + db_ + ".t (a UInt64) ENGINE = MergeTree ORDER BY a");
  const std::string count = "SELECT count() FROM " + db_ + ".t";
  EXPECT_EQ(cell(count), "0");
  auto again = client_->QueryWith(base::Context::Background(), count, testutil::UniqueName("memo-it-again-"), 0, {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->rows.at(0).at(0).String(), "0");
  EXPECT_EQ(memo_->AnsweredAgain(), 1);

  // Another statement, and the same one under other settings, are asked.
  EXPECT_EQ(cell(count + " WHERE a > 0"), "0");
  auto capped = client_->QueryWith(base::Context::Background(), count, "", 0, {{"max_rows_to_read", "1000"}});
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_EQ(memo_->AnsweredAgain(), 1);

  // Writes, whichever way they come.
  const std::vector<std::string> row = {R"({"a":1})"};
  ASSERT_TRUE(client_->Insert(base::Context::Background(), db_ + ".t", row));
  EXPECT_EQ(cell(count), "1");
  exec("INSERT INTO " + db_ + ".t SELECT number + 10 FROM numbers(2)");
  EXPECT_EQ(cell(count), "3");
  exec("ALTER TABLE " + db_ + ".t DELETE WHERE a = 10 SETTINGS mutations_sync = 2");
  EXPECT_EQ(cell(count), "2");

  // A failed read is not kept: the table made after it answers.
  const std::string later = "SELECT count() FROM " + db_ + ".later";
  EXPECT_TRUE(cell(later).starts_with("error: ")) << cell(later);
  exec("CREATE TABLE " + db_ + ".later (a UInt8) ENGINE = Memory");
  EXPECT_EQ(cell(later), "0");

  // Another account asks for itself.
  auto def = ch::Client::Open(Env("ORVANEL_TEST_CLICKHOUSE"), "default");
  ASSERT_TRUE(def) << def.error().message();
  const int64_t before = memo_->AnsweredAgain();
  auto other = def->ForServer(memo_->Base()).Query(base::Context::Background(), count);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(memo_->AnsweredAgain(), before);

  // A read whose functions answer anew each time is asked each time.
  const int64_t relayed = memo_->Relayed();
  cell("SELECT rand64()");
  cell("SELECT rand64()");
  EXPECT_EQ(memo_->Relayed(), relayed + 2);
}

}  // namespace
}  // namespace orvanel::search
