// The base of the tests that send events through the Vector stand-in into
// the ClickHouse stand-in: a database of its own with the events table,
// dropped afterwards, and counting what arrived. Only tests include this.
//
//   class ThingIT : public ingest::testing::PipelineTest {
//    protected:
//     ThingIT() : PipelineTest("orvanel_thing_") {}
//     void SetUp() override {
//       OpenPipeline();
//       if (IsSkipped() || HasFatalFailure()) return;
//       ...
//     }
//     void TearDown() override { ...; DropPipeline(); }
//   };
#pragma once

#include <sys/random.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/ingest/apply.h"
#include "internal/schema/events.h"
#include "internal/testutil/vector.h"
#include "internal/testutil/testutil.h"

namespace orvanel::ingest::testing {

class PipelineTest : public ::testing::Test {
 protected:
  explicit PipelineTest(std::string_view db_prefix) : db_prefix_(db_prefix) {}

  static std::string Env(const char* n) {
    const char* v = std::getenv(n);
    return v ? v : "";
  }

  // Skips without either stand-in; else makes a database of a random name
  // with the events table.
  void OpenPipeline() {
    using namespace std::chrono_literals;
    base_ = Env("ORVANEL_TEST_CLICKHOUSE");
    if (base_.empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    if (testutil::VectorBinary().empty()) GTEST_SKIP() << "no vector executable";
    auto c = ch::Client::Open(base_, "default");
    ASSERT_TRUE(c);
    user_ = Env("ORVANEL_TEST_CLICKHOUSE_USER");
    password_ = Env("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
    client_ = std::make_unique<ch::Client>(user_.empty() ? *c : c->As(user_, password_));
    db_ = testutil::UniqueName(db_prefix_);
    auto ctx = base::Context::Background().WithTimeout(60s);
    ASSERT_TRUE(client_->Exec(ctx, "CREATE DATABASE " + db_));
    ASSERT_TRUE(client_->Exec(ctx, schema::TableStatement(db_, "events", false)));
  }
  void DropPipeline() {
    using namespace std::chrono_literals;
    if (client_) (void)client_->Exec(base::Context::Background().WithTimeout(30s), "DROP DATABASE IF EXISTS " + db_);
  }

  // What renders inputs into dir/vector for this test's database, with
  // Vector's data in dir/vector-data (made here) and its metrics at metrics.
  ingest::ApplyOptions PipelineApply(const std::filesystem::path& dir, const std::string& metrics) const {
    ingest::ApplyOptions o;
    o.Password = password_;
    o.OutDir = dir / "vector";
    o.RenderOptions = ingest::RenderOptions{.ClickHouseEndpoint = base_,
                                            .ClickHouseDatabase = db_,
                                            .ClickHouseUser = user_.empty() ? "default" : user_,
                                            .DataDir = dir / "vector-data",
                                            .ConfigDir = o.OutDir,
                                            .MetricsAddress = metrics};
    std::filesystem::create_directories(dir / "vector-data");
    return o;
  }

  int64_t Rows(std::string_view where) {
    using namespace std::chrono_literals;
    auto r = client_->Query(base::Context::Background().WithTimeout(30s),
                            fmt::format("SELECT count() FROM {}.events WHERE {}", db_, where));
    return r && !r->rows.empty() ? r->rows[0][0].integer() : -1;
  }
  bool Eventually(const std::function<bool()>& f, std::chrono::seconds budget = testutil::kWait) {
    return testutil::WaitUntil(f, budget, std::chrono::milliseconds(200));
  }

  std::string db_prefix_;
  std::string base_, user_, password_, db_;
  std::unique_ptr<ch::Client> client_;
};

}  // namespace orvanel::ingest::testing
