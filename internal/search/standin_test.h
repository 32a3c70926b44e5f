// For the search tests over the ClickHouse stand-in: a client of it and a
// database of the suite's own, made afresh with the events table and rows.
// Only tests include this.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/ch/client.h"
#include "internal/chsql/builder.h"
#include "internal/schema/events.h"

namespace orvanel::search {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A new client of the stand-in (the caller owns it), or null when
// ORVANEL_TEST_CLICKHOUSE is not set. error says what failed of making db
// with its events table and inserting the rows; it stays empty when all did.
inline ch::Client* OpenEventsDatabase(std::string_view db, const std::vector<std::string>& rows, std::string& error) {
  std::string base = Env("ORVANEL_TEST_CLICKHOUSE");
  if (base.empty()) return nullptr;
  auto c = ch::Client::Open(base, "default");
  if (!c) return nullptr;
  std::string user = Env("ORVANEL_TEST_CLICKHOUSE_USER");
  auto* client = new ch::Client(user.empty() ? *c : c->As(user, Env("ORVANEL_TEST_CLICKHOUSE_PASSWORD")));
  auto ctx = base::Context::Background();
  std::vector<std::string> setup = {fmt::format("DROP DATABASE IF EXISTS {}", chsql::Quote(db))};
  for (auto& s : schema::Statements(db)) setup.push_back(s);
  for (const auto& sql : setup) {
    if (auto st = client->Exec(ctx, sql); !st) {
      error = sql + ": " + st.error().message();
      return client;
    }
  }
  if (auto st = client->Insert(ctx, chsql::Quote(db) + ".`events`", rows); !st) error = st.error().message();
  return client;
}

}  // namespace orvanel::search
