// Whether the cluster is replicated, as the tables and dictionaries that are
// made beside the events table (GeoIP, threat intelligence, baselines) must
// know: told by the engine of the state store's table.
//
//   bool replicated = ORV_TRY(schema::IsReplicated(ctx, client));
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"

namespace orvanel::schema {

// True when orvanel_meta.documents has a Replicated* engine; false when the
// table is not there; a query error is returned.
base::Result<bool> IsReplicated(const base::Context& ctx, const ch::Client& c);

}  // namespace orvanel::schema
