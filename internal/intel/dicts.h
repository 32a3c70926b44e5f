// Build versions in ClickHouse: the merge of the feeds' current batches, less
// the allowlist, into one version of `intel_active`, and that version's three
// dictionaries (network trie, value hash, indicator by id) through which the
// `ioc` command looks values up. Dictionaries sign in to their local source
// as the read-only search account, never as the engine's write account.
//
//   auto sql = mergeSQL(db, 4, batches, allow, now);
//   ORV_CHECK(prepare(ctx, node, db, 4, rows, replicated, allow, now));
//   bool ok = ORV_TRY(ready(ctx, *node.Client, db, 4));
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/intel/manager.h"

namespace orvanel::intel {

// The allowlist's entries that count at a time, each list sorted.
struct AllowParts {
  std::vector<std::string> values, networks, domains;
};
AllowParts allowParts(const std::vector<Allow>& allow, base::Time t);

// The SELECT of a version's rows, in the columns of `intel_active`.
std::string mergeSQL(std::string_view database, int64_t version, const std::vector<FeedBatch>& batches,
                     const std::vector<Allow>& allow, base::Time t);

// The SELECT of a version's listings, in the columns of `intel_listings`:
// every row of the batches, each listing one JSON array of kListingTuple.
std::string listingsSQL(std::string_view database, int64_t version, const std::vector<FeedBatch>& batches);
// Feed, own confidence, threat, tags, ref, first seen, last seen, valid
// until (Unix seconds, 0 for none) and batch.
inline constexpr std::string_view kListingTuple =
    "Tuple(String, UInt8, String, String, String, UInt32, UInt32, UInt32, UInt32)";

std::string NetDict(int64_t version);
std::string ValDict(int64_t version);
std::string IndDict(int64_t version);
std::array<std::string, 3> dictNames(int64_t version);

// The three CREATE DICTIONARY statements (network, value, indicator), their
// sources signed in as ch::DictionarySignIn(search, engine) gives.
std::array<std::string, 3> dictDDL(const ch::Client* search, const ch::Client* engine, std::string_view database,
                                   int64_t version, const std::vector<Allow>& allow, base::Time t);
// Status and last exception; an empty status when the dictionary is absent.
base::Result<std::pair<std::string, std::string>> dictState(const base::Context& ctx, const ch::Client& c,
                                                            std::string_view database, std::string_view name);
// Whether the version's dictionaries are loaded here (a NOT_LOADED or
// LOADING one is reloaded first); a failed reload is not ready, no error.
base::Result<bool> ready(const base::Context& ctx, const ch::Client& c, std::string_view database, int64_t version);
// Makes and loads the version's dictionaries on the node after checking its
// active table holds the build's rows.
base::Status prepare(const base::Context& ctx, const Node& node, std::string_view database, int64_t version,
                     int64_t rows, bool replicated, const std::vector<Allow>& allow, base::Time t);
// Drops the dictionaries (and with partitions, the active and listings
// partitions) of versions below version; 0 means every version. Failures
// are gathered.
base::Status dropBelow(const base::Context& ctx, const ch::Client& c, std::string_view database, int64_t version,
                       bool partitions);

}  // namespace orvanel::intel
