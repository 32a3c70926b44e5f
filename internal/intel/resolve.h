// Dictionary resolution for searches with ioc: the names of the active
// version's dictionaries and the enrichment settings, after making sure every
// node the search reads holds them loaded (made again where missing) and that
// the node's search account may read them. Tidy removes older versions.
//
//   auto def = m.Resolve(ctx, {{"local", writer, search}});
//   if (!def && def.error().Is(chsql::ErrNoIntel)) ...   // nothing built
#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/intel/manager.h"

namespace orvanel::intel {

// The fields automatic enrichment checks when the settings name none.
inline constexpr std::array<std::string_view, 10> kDefaultMatchFields = {
    "src_ip", "src", "dest_ip", "dest", "url", "query", "domain", "file_hash", "sender", "recipient"};
// A node found ready is not asked again for this long.
inline constexpr auto kFreshFor = std::chrono::seconds(60);

// An error when the search account may not read the version's dictionaries.
base::Status canRead(const base::Context& ctx, const ch::Client& search, std::string_view database, int64_t version);

}  // namespace orvanel::intel
