// ioc and baseline on the ClickHouse stand-in: the intel dictionaries, the
// five-week fixture and the stored models filled from the summary forms'
// own output, as the intel and Unusual activity managers fill them.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "internal/ch/client.h"
#include "internal/chsql/builder.h"
#include "internal/chsql/intel_fixture_test.h"
#include "internal/schema/events.h"
#include "internal/spl/spl.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::chsql {
namespace {

using testing::BuildSQL;
using testing::FixtureDay;
using testing::IntelOptions;

class IntelIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
    if (!url || !*url) return;
    const std::string config = (testing::TestData() / "cluster.xml").string();
    standin_ = new chstandin::testing::Standin(chstandin::testing::TempDir("chsql-intel"),
                                               {"orvanel:pw"}, {"--config-file", config});
    if (!standin_->Start()) {
      setup_error_ = "the stand-in did not start";
      return;
    }
    auto c = ch::Client::Open(fmt::format("http://127.0.0.1:{}", standin_->port()), "");
    if (!c) {
      setup_error_ = c.error().message();
      return;
    }
    client_ = new ch::Client(c->As("orvanel", "pw"));
    const std::string_view db = testing::kIntelDatabase;
    std::vector<std::string> setup = {fmt::format("DROP DATABASE IF EXISTS {}", Quote(db))};
    for (auto& s : schema::Statements(db)) setup.push_back(s);
    for (auto& s : testing::IntelStatements(db)) setup.push_back(s);
    for (auto& s : testing::BaselineTableStatements(db)) setup.push_back(s);
    for (const auto& sql : setup) {
      if (auto st = client_->Exec(ctx_, sql); !st) {
        setup_error_ = sql + ": " + st.error().message();
        return;
      }
    }
    std::vector<std::string> rows = testing::IntelEvents();
    for (auto& r : testing::BaselineEvents()) rows.push_back(std::move(r));
    if (auto st = client_->Insert(ctx_, Quote(db) + ".`events`", rows); !st) {
      setup_error_ = st.error().message();
      return;
    }
    if (auto st = FillModels(); !st) setup_error_ = st.error().message();
  }

  // The builds: each summary search over the first four weeks, its rows
  // stored under the rule with the entity key over the by-fields.
  static base::Status FillModels() {
    struct Build {
      std::string rule, search, table, select;
    };
    const std::string key = BaselineEntityKey({"`user`"});
    const std::string band = "'{}', 1, " + key +
                             ", `season`, `key`, `expected`, `mad`, `samples`, `first_seen`, `last_seen`, "
                             "`total`, `entities`";
    const std::string values = "'{}', 1, " + key +
                               ", `country`, `first_seen`, `last_seen`, `count`, `entities`";
    const Build builds[] = {
        {"band-rule", "index=bl | baseline count by user summary=true", "baseline_model", band},
        {"avg-rule", "index=bl user=u5 | eval b=100 | baseline avg(b) by user summary=true", "baseline_model",
         band},
        {"new-rule", "index=bl | baseline new country by user summary=true", "baseline_values", values},
        {"rare-rule", "index=bl | baseline rare country by user summary=true", "baseline_values", values},
    };
    for (const auto& b : builds) {
      Options o = IntelOptions();
      o.Latest = testing::BuildEnd();
      auto sql = BuildSQL(b.search, o, 0, 0);
      if (!sql) return std::unexpected(sql.error());
      const std::string insert = fmt::format("INSERT INTO {}.{} SELECT ", Quote(testing::kIntelDatabase),
                                             Quote(b.table)) +
                                 fmt::format(fmt::runtime(b.select), b.rule) + "\nFROM (\n" + *sql + "\n)";
      if (auto st = client_->Exec(ctx_, insert); !st) return base::Wrap(st.error(), b.rule + ": " + insert);
    }
    return base::kOk;
  }

  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
    if (standin_) standin_->Stop();
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    if (!standin_) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  static base::Result<std::string> Rows(std::string_view sql) {
    std::string out;
    auto r = client_->QueryTo(ctx_, std::string(sql) + "\nFORMAT TabSeparatedWithNames",
                              [&](std::string_view chunk) -> base::Status {
                                out += chunk;
                                return base::kOk;
                              });
    if (!r) return std::unexpected(r.error());
    const size_t nl = out.find('\n');
    if (nl != std::string::npos) {
      const std::string header = out.substr(0, nl + 1);
      for (size_t at; (at = out.find("\n" + header, nl)) != std::string::npos;) {
        out.erase(at + 1, header.size());
      }
    }
    return out;
  }
  static int64_t Code(const base::Error& e) {
    auto* ce = base::As<ch::Error>(e);
    return ce ? ce->code : -1;
  }
  // The rows of a search as TSV, or a failure in the test.
  static std::string Run(std::string_view query, const Options& o) {
    auto sql = BuildSQL(query, o, 0, 0);
    EXPECT_TRUE(sql) << query << ": " << (sql ? "" : sql.error().message());
    if (!sql) return "";
    auto rows = Rows(*sql);
    EXPECT_TRUE(rows) << query << ": " << (rows ? "" : rows.error().message()) << "\n" << *sql;
    return rows ? *rows : "";
  }

  static inline chstandin::testing::Standin* standin_ = nullptr;
  static inline ch::Client* client_ = nullptr;
  static inline std::string setup_error_;
  static inline base::Context ctx_ = base::Context::Background();
};

TEST_F(IntelIT, GoldenRows) {
  for (const auto& c : testing::IntelCases()) {
    auto sql = BuildSQL(c.query, c.opts, c.events, c.results);
    ASSERT_TRUE(sql) << c.name << ": " << sql.error().message();
    auto rows = Rows(*sql);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().message() << "\n" << *sql;
    const auto path = testing::TestData() / "intel" / (c.name + ".tsv");
    if (testing::UpdateGolden()) {
      testing::WriteFile(path, *rows);
      continue;
    }
    EXPECT_EQ(*rows, testing::ReadFile(path)) << c.name;
  }
}

}  // namespace
}  // namespace orvanel::chsql
