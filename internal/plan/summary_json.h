// The JSON forms of the summary values that the summaries document, the
// fill plans and search answers carry.
#pragma once

#include "internal/chsql/builder.h"
#include "internal/json/json.h"
#include "internal/plan/plan.h"

namespace orvanel::chsql {
ORV_JSON(TimeRange, F("from", &TimeRange::From), F("to", &TimeRange::To, kOmitEmpty))
ORV_JSON(SummaryState, F("column", &SummaryState::Column), F("expr", &SummaryState::Expr))
ORV_JSON(FillPart, F("range", &FillPart::Range), F("indexed_from", &FillPart::IndexedFrom, kOmitEmpty),
         F("indexed_to", &FillPart::IndexedTo, kOmitEmpty))
}  // namespace orvanel::chsql

namespace orvanel::plan {
ORV_JSON(SummaryUse, F("id", &SummaryUse::ID), F("name", &SummaryUse::Name), F("span", &SummaryUse::Span),
         F("covered", &SummaryUse::Covered), F("raw", &SummaryUse::Raw), F("explicit", &SummaryUse::Explicit),
         F("merged", &SummaryUse::Merged))
}  // namespace orvanel::plan
