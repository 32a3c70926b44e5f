// A loaded GeoIP database in ClickHouse: the table "geoip" with one partition
// per version, and per version an IP_TRIE network dictionary
// (geoip_v<N>_net: prefix → location id) and a HASHED location dictionary
// (geoip_v<N>_loc: id → place) on each node.
//
//   ORV_TRY(geoip::ensureTable(ctx, c, db, replicated, true));
//   auto counts = ORV_TRY(geoip::write(ctx, c, db, 2, src, nullptr));
//   ORV_TRY(geoip::prepare(ctx, node, db, 2, counts.Networks, replicated));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/geoip/geoip.h"

namespace orvanel::geoip {

// One ClickHouse node GeoIP data must exist on.
struct Node {
  std::string Name;                 // "local" on a single node
  std::optional<ch::Client> Client; // creates, inserts, drops, reloads; none: nothing to do here
  std::optional<ch::Client> Search; // the account searches run under, if its own
  // Without a Client: why this engine made none of it (a cluster's data
  // node); a load names such a node rather than passing it over.
  std::string Unopened;
};

inline constexpr std::string_view kTable = "geoip";
inline constexpr int64_t kRowsPerInsert = 250'000;

std::string q(std::string_view s);
std::string lit(std::string_view s);
// The place columns, in order.
const std::vector<std::string>& PlaceColumns();
// "geoip_v<N>_net", "geoip_v<N>_loc".
std::string NetDict(uint32_t version);
std::string LocDict(uint32_t version);
// The version of a GeoIP dictionary's name; nullopt for other names.
std::optional<uint32_t> DictVersion(std::string_view name);

std::string tableDDL(std::string_view database, bool replicated);
base::Status ensureTable(const base::Context& ctx, const ch::Client& c, std::string_view database,
                         bool replicated, bool check);

using Progress = std::function<void(const Counts&)>;
// Writes one version's rows (its partition dropped first): the 25 reserved
// rows, then the file's. rows_per_insert is the statement size (tests).
base::Result<Counts> write(const base::Context& ctx, const ch::Client& c, std::string_view database,
                           uint32_t version, const Source& src, const Progress& progress,
                           int64_t rows_per_insert = kRowsPerInsert);
// Rows of the version and its distinct non-zero location ids.
base::Result<std::pair<int64_t, int64_t>> tableCounts(const base::Context& ctx, const ch::Client& c,
                                                      std::string_view database, uint32_t version);
// The two CREATE DICTIONARY statements, network first, signed in as
// ch::DictionarySignIn(search, engine) gives.
std::vector<std::string> dictDDL(std::string_view database, uint32_t version, const ch::Client* search,
                                 const ch::Client* engine);
// Status and last exception of one dictionary; empty status when none.
base::Result<std::pair<std::string, std::string>> dictState(const base::Context& ctx, const ch::Client& c,
                                                            std::string_view database, std::string_view name);
// Both dictionaries loaded (a NOT_LOADED or LOADING one reloaded first).
base::Result<bool> ready(const base::Context& ctx, const ch::Client& c, std::string_view database,
                         uint32_t version);
// Makes and loads the node's two dictionaries for the version, after checking
// the node's table holds rows rows of it.
base::Status prepare(const base::Context& ctx, const Node& node, std::string_view database, uint32_t version,
                     int64_t rows, bool replicated);
// Drops the dictionaries (and with partitions, the partitions) of versions
// below version; 0 means every version. Every failure is collected.
base::Status dropBelow(const base::Context& ctx, const ch::Client& c, std::string_view database,
                       uint32_t version, bool partitions);
// The search account may dictGet the network dictionary.
base::Status canRead(const base::Context& ctx, const ch::Client& search, std::string_view database,
                     uint32_t version);

}  // namespace orvanel::geoip
