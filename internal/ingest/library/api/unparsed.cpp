/*
 * Looks for a stored event of the sourcetype first, and asks WhyNotParsed for a reason only when
 * the table holds none or no client is given.
 */
#include "internal/ingest/library/api/unparsed.h"

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/chsql/builder.h"
#include "internal/ingest/library/parsed.h"

namespace orvanel::ingest::library::api {

std::string unparsedReason(const base::Context& ctx, ingest::Store& store, const std::optional<ch::Client>& client,
                           const std::string& events, std::string_view sourcetype) {
  if (client) {
    auto r = client->Query(ctx, fmt::format("SELECT 1 FROM {} WHERE `sourcetype` = {} LIMIT 1", events,
                                            chsql::Literal(sourcetype)));
    // An empty string means there is no reason to give: the query failed, or a row came back and
    // events exist.
    if (!r || !r->rows.empty()) return "";
  }
  auto defined = store.Sourcetypes();
  auto inputs = store.Inputs();
  if (!defined || !inputs) return "";
  return ingest::library::WhyNotParsed(*defined, *inputs, sourcetype, absl::Now());
}

}  // namespace orvanel::ingest::library::api
