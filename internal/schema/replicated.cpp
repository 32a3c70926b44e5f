/*
 * Asks system.tables for the engine of one table and takes a name that begins with "Replicated" as
 * yes; a missing table gives no row, hence false.
 */
#include "internal/schema/replicated.h"

namespace orvanel::schema {

base::Result<bool> IsReplicated(const base::Context& ctx, const ch::Client& c) {
  auto r = c.QueryWith(ctx,
                       "SELECT engine FROM system.tables WHERE database = 'orvanel_meta' AND name = 'documents'",
                       "", 0, {});
  if (!r) return base::Fail(r.error());
  if (r->rows.empty() || r->rows[0].empty()) return false;
  const auto& cell = r->rows[0][0];
  return cell.is_text() && cell.text().starts_with("Replicated");
}

}  // namespace orvanel::schema
