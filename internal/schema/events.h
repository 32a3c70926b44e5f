// The one design of the table that stores events, and the statements that
// create it. Everything here is pure text building; callers run the
// statements with ch::Client::Exec.
//
//   for (const auto& sql : schema::Statements("orvanel")) ORV_CHECK(client.Exec(ctx, sql));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ch/client.h"

namespace orvanel::schema {

// One skip index of the design.
struct Index {
  std::string name;
  std::string expr;
  std::string type;
  int64_t granularity = 0;
  bool operator==(const Index&) const = default;
};

struct ColumnCodec {
  std::string_view column;
  std::string_view codec;
};

// The skip-index list and the codec list, in order: the CREATE statement is
// built from them and the reconciliation compares a table with them.
std::span<const Index> SkipIndexes();
std::span<const ColumnCodec> Codecs();

inline constexpr std::string_view kEventsTable = "events";
inline constexpr std::string_view kDistributedTable = "events_all";
inline constexpr std::string_view kClusterName = "orvanel";

// CREATE DATABASE, then the CREATE of `events` (replicated or not).
std::vector<std::string> StatementsOn(std::string_view database, bool replicated);
std::vector<std::string> Statements(std::string_view database);
// Database, replicated `events` and `events_all`, each ON CLUSTER.
std::vector<std::string> ClusterStatements(std::string_view database, std::string_view cluster);
// An events table of another name (a restore's staging table).
std::string TableStatement(std::string_view database, std::string_view table, bool replicated);
// `events_all` over the cluster "orvanel".
std::string DistributedStatement(std::string_view database);
// An ingest node's `events`: a Distributed table over the cluster "orvanel".
std::string IngestEventsStatement(std::string_view database);
// {"async_insert": "0"} for exactly "events_all", else none.
ch::Settings InsertSettings(std::string_view table);

}  // namespace orvanel::schema
