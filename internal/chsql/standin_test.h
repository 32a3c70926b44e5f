// A ClickHouse stand-in of a suite's own, on the test clusters of
// testdata/cluster.xml, its database made and its events put in once for
// the suite.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/ch/client.h"
#include "internal/chsql/golden_test.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::chsql::testing {

struct ClusterStandin {
  std::unique_ptr<chstandin::testing::Standin> standin;
  std::unique_ptr<ch::Client> client;
  std::string error;  // the set-up's failure, or ""

  // Nothing when ORVANEL_TEST_CLICKHOUSE is not set (standin stays null).
  // Runs setup, then inserts rows into table.
  void Start(std::string_view name, const std::vector<std::string>& setup, const std::string& table,
             const std::vector<std::string>& rows) {
    const char* url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
    if (!url || !*url) return;
    const std::string config = (TestData() / "cluster.xml").string();
    standin = std::make_unique<chstandin::testing::Standin>(chstandin::testing::TempDir(name),
                                                            std::vector<std::string>{"orvanel:pw"},
                                                            std::vector<std::string>{"--config-file", config});
    if (!standin->Start()) {
      error = "the stand-in did not start";
      return;
    }
    auto c = ch::Client::Open(fmt::format("http://127.0.0.1:{}", standin->port()), "");
    if (!c) {
      error = c.error().message();
      return;
    }
    client = std::make_unique<ch::Client>(c->As("orvanel", "pw"));
    auto ctx = base::Context::Background();
    for (const auto& sql : setup) {
      if (auto st = client->Exec(ctx, sql); !st) {
        error = sql + ": " + st.error().message();
        return;
      }
    }
    if (auto st = client->Insert(ctx, table, rows); !st) error = st.error().message();
  }
  void Stop() {
    client.reset();
    if (standin) standin->Stop();
    standin.reset();
  }
};

}  // namespace orvanel::chsql::testing
